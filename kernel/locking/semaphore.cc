// Counting semaphores.
//
// stand-in(kernel/sched): sleeping waiters, signals and time-outs, which need
// the scheduler and the timer wheel. Until then there is one context and no
// interrupts, so a count can only be given back by the waiter itself: down
// spins (showing such a self-deadlock), and the interruptible and timed forms
// behave as down.
#include <omvek/semaphore.h>
#include <omvek/errno.h>
#include <asm/vdso/processor.h>

int down_trylock(semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	int busy = 1;
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

void down(semaphore *sem)
{
	while (down_trylock(sem))
		cpu_relax();
}

int down_interruptible(semaphore *sem)
{
	down(sem);
	return 0;
}

int down_timeout(semaphore *sem, long jiffies)
{
	down(sem);
	return 0;
}

void up(semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	sem->count++;
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
}

// Read-write semaphores.
//
// stand-in(kernel/sched): sleeping waiters and writer preference, which need
// the scheduler; until it exists a blocked caller spins (with one context that
// can only be its own unreleased section).
#include <omvek/rwsem.h>
#include <asm/vdso/processor.h>

int down_read_trylock(rw_semaphore *sem)
{
	int c = atomic_read(&sem->count);
	while (c >= 0)
		if (atomic_try_cmpxchg_acquire(&sem->count, &c, c + 1))
			return 1;
	return 0;
}

int down_write_trylock(rw_semaphore *sem)
{
	int c = 0;
	return atomic_try_cmpxchg_acquire(&sem->count, &c, -1);
}

void down_read(rw_semaphore *sem)
{
	while (!down_read_trylock(sem))
		cpu_relax();
}

void up_read(rw_semaphore *sem)
{
	atomic_sub_return_release(1, &sem->count);
}

void down_write(rw_semaphore *sem)
{
	while (!down_write_trylock(sem))
		cpu_relax();
}

void up_write(rw_semaphore *sem)
{
	atomic_set_release(&sem->count, 0);
}

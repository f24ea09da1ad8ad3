// Counting semaphores.
//
// The count and the wait list change only under the lock with interrupts
// off, so up works from interrupt context. up with sleepers passes its unit
// straight to the first one (the count stays as it is), which keeps the
// grants in arrival order: a new down meanwhile sees no count and queues.
#include <omvek/semaphore.h>
#include <omvek/sched.h>
#include <omvek/sched/wake_q.h>
#include <omvek/wait.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/kernel.h>
#include "lock_section.h"

namespace {

struct semaphore_waiter {
	list_head list;
	task_struct *task;
	bool up;		// set by up when it grants the semaphore to us
};

// Called with the lock held and interrupts off; returns the same way.
int down_common(semaphore *sem, unsigned int state, long timeout)
{
	semaphore_waiter waiter;
	list_add_tail(&waiter.list, &sem->wait_list);
	waiter.task = current;
	waiter.up = false;

	for (;;) {
		if (signal_pending_state(state, current)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&waiter.list);
			return -ETIME;
		}
		__set_current_state(state);
		spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		spin_lock_irq(&sem->lock);
		if (waiter.up)
			return 0;
	}
}

int down_state(semaphore *sem, unsigned int state, long timeout)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	int ret = 0;
	if (sem->count > 0)
		sem->count--;
	else
		ret = down_common(sem, state, timeout);
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

} // namespace

__lockfunc void down(semaphore *sem)
{
	(void)down_state(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

__lockfunc int down_interruptible(semaphore *sem)
{
	return down_state(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
}

__lockfunc int down_killable(semaphore *sem)
{
	return down_state(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT);
}

__lockfunc int down_timeout(semaphore *sem, long ticks)
{
	return down_state(sem, TASK_UNINTERRUPTIBLE, ticks);
}

__lockfunc int down_trylock(semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	int count = (int)sem->count - 1;
	if (count >= 0)
		sem->count = (unsigned int)count;
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	return count < 0;
}

__lockfunc void up(semaphore *sem)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&sem->lock);
	if (list_empty(&sem->wait_list)) {
		// Above the largest signed count a down could no longer take a
		// unit: reported, and the count stays where it is.
		if (!WARN(sem->count >= (unsigned int)INT_MAX, "up: semaphore %px released more often than taken\n",
			  sem))
			sem->count++;
	} else {
		semaphore_waiter *waiter = list_first_entry(&sem->wait_list, semaphore_waiter, list);
		list_del(&waiter->list);
		waiter->up = true;
		wake_q_add(&wake_q, waiter->task);
	}
	_raw_spin_unlock_irqrestore(&sem->lock, flags);
	wake_up_q(&wake_q);
}

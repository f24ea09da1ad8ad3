// The line-discipline semaphore.
//
// Readers are granted all together by the waker, which clears each
// waiter's task field; writers are only woken, one at a time, and must win
// the active part of the count themselves. A reader or writer whose
// time-out ends the wait takes its wait bias back under the wait lock, so a
// grant racing with the time-out is either seen (the lock is held) or
// never made.
#include <omvek/tty_ldsem.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/timer.h>
#include <omvek/jiffies.h>

namespace {

struct ldsem_waiter {
	list_head list;
	task_struct *task;	// a reader's is cleared by the grant
};

// Wakes the first waiting writer, or else grants the readers; wait_lock
// held.
void __ldsem_wake(ld_semaphore *sem)
{
	if (!list_empty(&sem->write_wait)) {
		ldsem_waiter *waiter = list_first_entry(&sem->write_wait, ldsem_waiter, list);
		wake_up_process(waiter->task);
	} else if (!list_empty(&sem->read_wait)) {
		__ldsem_wake_readers(sem);
	}
}

void ldsem_wake(ld_semaphore *sem)
{
	unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
	__ldsem_wake(sem);
	_raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

// The reader's attempt (read bias added, count not positive) becomes a
// wait. True when the lock was taken.
bool down_read_failed(ld_semaphore *sem, int count, long timeout)
{
	int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
	ldsem_waiter waiter;

	_raw_spin_lock_irq(&sem->wait_lock);
	for (;;) {
		if (atomic_try_cmpxchg(&sem->count, &count, count + adjust)) {
			count += adjust;
			break;
		}
		// Granted meanwhile: readers alone hold it.
		if (count > 0) {
			_raw_spin_unlock_irq(&sem->wait_lock);
			return true;
		}
	}
	list_add_tail(&waiter.list, &sem->read_wait);
	sem->wait_readers++;
	waiter.task = get_task_struct(current);
	// Nobody active: nobody else would wake anyone.
	if ((count & LDSEM_ACTIVE_MASK) == 0)
		__ldsem_wake(sem);
	_raw_spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		_raw_spin_lock_irq(&sem->wait_lock);
		if (waiter.task) {
			(void)atomic_add_return(-LDSEM_WAIT_BIAS, &sem->count);
			sem->wait_readers--;
			list_del(&waiter.list);
			_raw_spin_unlock_irq(&sem->wait_lock);
			put_task_struct(waiter.task);
			return false;
		}
		_raw_spin_unlock_irq(&sem->wait_lock);
	}
	return true;
}

// Takes the active part for a woken writer: true when it is this writer's
// alone, else the attempt is withdrawn.
bool writer_trylock(ld_semaphore *sem)
{
	int count = atomic_add_return(LDSEM_ACTIVE_BIAS, &sem->count);
	for (;;) {
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
			return true;
		if (atomic_try_cmpxchg(&sem->count, &count, count - LDSEM_ACTIVE_BIAS))
			return false;
	}
}

// The writer's attempt (write bias added, others active) becomes a wait.
bool down_write_failed(ld_semaphore *sem, int count, long timeout)
{
	int adjust = -LDSEM_ACTIVE_BIAS;
	ldsem_waiter waiter;
	bool locked = false;

	_raw_spin_lock_irq(&sem->wait_lock);
	for (;;) {
		if (atomic_try_cmpxchg(&sem->count, &count, count + adjust))
			break;
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
			_raw_spin_unlock_irq(&sem->wait_lock);
			return true;
		}
	}
	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = current;
	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (!timeout)
			break;
		_raw_spin_unlock_irq(&sem->wait_lock);
		timeout = schedule_timeout(timeout);
		_raw_spin_lock_irq(&sem->wait_lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}
	if (!locked)
		(void)atomic_add_return(-LDSEM_WAIT_BIAS, &sem->count);
	list_del(&waiter.list);
	// Readers that gave way to this writer must not be left asleep.
	if (!locked && list_empty(&sem->write_wait))
		__ldsem_wake_readers(sem);
	_raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	return locked;
}

} // namespace

void __init_ldsem(ld_semaphore *sem, const char *name)
{
	(void)name;
	atomic_set(&sem->count, LDSEM_UNLOCKED);
	sem->wait_readers = 0;
	spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

void __ldsem_wake_readers(ld_semaphore *sem)
{
	// One active bias in, one wait bias out, per reader.
	int adjust = (int)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
	int count = atomic_add_return(adjust, &sem->count);
	while (count <= 0) {
		// A writer got in first: take the grant back.
		if (atomic_try_cmpxchg(&sem->count, &count, count - adjust))
			return;
	}
	ldsem_waiter *waiter, *next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
		task_struct *tsk = waiter->task;
		__atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

int ldsem_down_read(ld_semaphore *sem, long timeout)
{
	int count = atomic_add_return(LDSEM_READ_BIAS, &sem->count);
	if (count > 0)
		return 1;
	return down_read_failed(sem, count, timeout);
}

int ldsem_down_write(ld_semaphore *sem, long timeout)
{
	int count = atomic_add_return(LDSEM_WRITE_BIAS, &sem->count);
	if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
		return 1;
	return down_write_failed(sem, count, timeout);
}

int ldsem_down_read_trylock(ld_semaphore *sem)
{
	int count = atomic_read(&sem->count);
	while (count >= 0) {
		if (atomic_try_cmpxchg(&sem->count, &count, count + LDSEM_READ_BIAS))
			return 1;
	}
	return 0;
}

int ldsem_down_write_trylock(ld_semaphore *sem)
{
	int count = atomic_read(&sem->count);
	while ((count & LDSEM_ACTIVE_MASK) == 0) {
		if (atomic_try_cmpxchg(&sem->count, &count, count + LDSEM_WRITE_BIAS))
			return 1;
	}
	return 0;
}

void ldsem_up_read(ld_semaphore *sem)
{
	int count = atomic_add_return(-LDSEM_READ_BIAS, &sem->count);
	if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
		ldsem_wake(sem);
}

void ldsem_up_write(ld_semaphore *sem)
{
	int count = atomic_add_return(-LDSEM_WRITE_BIAS, &sem->count);
	if (count < 0)
		ldsem_wake(sem);
}

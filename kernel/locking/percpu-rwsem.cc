// Per-CPU read-write semaphores.
//
// Readers and writers that must wait queue as exclusive entries on one wait
// queue; its wake function grants the lock in queue order: any number of
// readers in a row, or one writer.
#include <omvek/percpu-rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/errno.h>
#include <omvek/rcupdate.h>
#include "lock_section.h"

// A waiting reader's entry.
#define WQF_READER 0x08

namespace {

inline void this_cpu_inc_count(percpu_rw_semaphore *sem) { (*this_cpu_ptr(sem->read_count))++; }
inline void this_cpu_dec_count(percpu_rw_semaphore *sem) { (*this_cpu_ptr(sem->read_count))--; }

unsigned int sum_read_count(percpu_rw_semaphore *sem)
{
	unsigned int sum = 0;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpu_possible(cpu))
			sum += READ_ONCE(*per_cpu_ptr(sem->read_count, cpu));
	return sum;
}

bool down_read_trylock_slow(percpu_rw_semaphore *sem)
{
	this_cpu_inc_count(sem);
	smp_mb();
	if (likely(!atomic_read_acquire(&sem->block)))
		return true;
	this_cpu_dec_count(sem);
	// The writer may be waiting for this count to drop.
	percpu_rwsem_wake_writer(sem);
	return false;
}

bool down_write_trylock(percpu_rw_semaphore *sem)
{
	if (atomic_read(&sem->block))
		return false;
	return atomic_xchg(&sem->block, 1) == 0;
}

bool rwsem_trylock(percpu_rw_semaphore *sem, bool reader)
{
	return reader ? down_read_trylock_slow(sem) : down_write_trylock(sem);
}

// Grants the lock to a queued entry, in queue order. A reader granted does
// not count as the one wake-up, so the walk goes on to further readers; a
// writer, or an entry that could not get the lock, ends it.
int percpu_rwsem_wake_function(wait_entry *wq_entry, unsigned int mode, int flags, void *key)
{
	(void)mode;
	(void)flags;
	bool reader = wq_entry->flags & WQF_READER;
	percpu_rw_semaphore *sem = (percpu_rw_semaphore *)key;
	task_struct *p = (task_struct *)wq_entry->private_data;

	if (!rwsem_trylock(sem, reader))
		return 1;
	get_task_struct(p);
	list_del_init(&wq_entry->entry);
	smp_store_release(&wq_entry->private_data, (void *)nullptr);
	wake_up_process(p);
	put_task_struct(p);
	return !reader;
}

void percpu_rwsem_wait(percpu_rw_semaphore *sem, bool reader)
{
	wait_entry wq_entry;
	init_waitqueue_func_entry(&wq_entry, percpu_rwsem_wake_function);
	wq_entry.private_data = current;

	spin_lock_irq(&sem->waiters.lock);
	bool wait = !rwsem_trylock(sem, reader);
	if (wait) {
		wq_entry.flags |= WQ_FLAG_EXCLUSIVE | (reader ? WQF_READER : 0);
		list_add_tail(&wq_entry.entry, &sem->waiters.head);
	}
	spin_unlock_irq(&sem->waiters.lock);

	while (wait) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!smp_load_acquire(&wq_entry.private_data))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

} // namespace

int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name, lock_class_key *key)
{
	(void)name;
	sem->read_count = alloc_percpu(unsigned int);
	if (!sem->read_count)
		return -ENOMEM;
	rcu_sync_init(&sem->rss);
	sem->writer = nullptr;
	__init_waitqueue_head(&sem->waiters, "&sem->waiters", key);
	atomic_set(&sem->block, 0);
	return 0;
}

void percpu_free_rwsem(percpu_rw_semaphore *sem)
{
	if (!sem->read_count)
		return;
	rcu_sync_dtor(&sem->rss);
	free_percpu(sem->read_count);
	sem->read_count = nullptr;
}

void percpu_rwsem_wake_writer(percpu_rw_semaphore *sem)
{
	rcu_read_lock();
	task_struct *writer = READ_ONCE(sem->writer);
	if (writer)
		wake_up_process(writer);
	rcu_read_unlock();
}

__lockfunc bool __percpu_down_read(percpu_rw_semaphore *sem, bool try_only)
{
	if (down_read_trylock_slow(sem))
		return true;
	if (try_only)
		return false;
	percpu_rwsem_wait(sem, true);
	return true;
}

__lockfunc void percpu_down_write(percpu_rw_semaphore *sem)
{
	// From here on every new reader takes the slow path and sees block.
	rcu_sync_enter(&sem->rss);
	if (!down_write_trylock(sem))
		percpu_rwsem_wait(sem, false);

	// block is set: wait for the readers counted before it to leave.
	WRITE_ONCE(sem->writer, current);
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!sum_read_count(sem))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	WRITE_ONCE(sem->writer, (task_struct *)nullptr);
	smp_mb();
}

__lockfunc void percpu_up_write(percpu_rw_semaphore *sem)
{
	atomic_set_release(&sem->block, 0);
	__wake_up(&sem->waiters, TASK_NORMAL, 1, sem);
	rcu_sync_exit(&sem->rss);
}

bool percpu_is_read_locked(percpu_rw_semaphore *sem)
{
	return sum_read_count(sem) && !atomic_read(&sem->block);
}

// Per-CPU read-write semaphores, for read-mostly locks: while no writer is
// around a reader only counts itself on its own processor; a writer pays
// with a grace period that switches every reader to the slow path, then
// waits for the counted readers to leave.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/percpu.h>
#include <omvek/rcu_sync.h>
#include <omvek/wait.h>

struct task_struct;
struct lock_class_key;

struct percpu_rw_semaphore {
	rcu_sync rss;
	unsigned int *read_count;	// per-CPU
	task_struct *writer;		// the writer waiting for readers to leave
	waitqueue_head waiters;
	atomic_t block;			// 1 while a writer holds or takes the lock
};

// 0, or -ENOMEM when the per-CPU counter cannot be allocated.
[[nodiscard]] int __percpu_init_rwsem(percpu_rw_semaphore *sem, const char *name, lock_class_key *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
// Safe on a zeroed semaphore and when called twice.
void percpu_free_rwsem(percpu_rw_semaphore *sem);

// The reader slow path; with try it fails instead of waiting.
bool __percpu_down_read(percpu_rw_semaphore *sem, bool try_only);
void percpu_down_write(percpu_rw_semaphore *sem);
void percpu_up_write(percpu_rw_semaphore *sem);
bool percpu_is_read_locked(percpu_rw_semaphore *sem);
// Wakes the writer waiting for the readers to leave.
void percpu_rwsem_wake_writer(percpu_rw_semaphore *sem);

static inline void percpu_down_read(percpu_rw_semaphore *sem)
{
	if (likely(rcu_sync_is_idle(&sem->rss)))
		(*this_cpu_ptr(sem->read_count))++;
	else
		(void)__percpu_down_read(sem, false);
}

static inline bool percpu_down_read_trylock(percpu_rw_semaphore *sem)
{
	if (likely(rcu_sync_is_idle(&sem->rss))) {
		(*this_cpu_ptr(sem->read_count))++;
		return true;
	}
	return __percpu_down_read(sem, true);
}

static inline void percpu_up_read(percpu_rw_semaphore *sem)
{
	if (likely(rcu_sync_is_idle(&sem->rss))) {
		(*this_cpu_ptr(sem->read_count))--;
	} else {
		// The writer sums the counts after it set block: order our
		// critical section before the decrement it will see.
		smp_mb();
		(*this_cpu_ptr(sem->read_count))--;
		percpu_rwsem_wake_writer(sem);
	}
}

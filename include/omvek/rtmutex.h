// RT-mutexes: sleeping locks whose waiters queue by priority (real-time and
// deadline waiters first, every other task in arrival order among its
// equals) and whose release marks the top waiter to take the lock itself.
// The owner runs at the priority of its highest waiter, and so does every
// owner further along a chain of blocked owners.
//
// Lock order: an rt-mutex's wait lock, then a task's prio_lock, then its
// run-queue lock. The chain walk goes the other way and only try-locks
// wait locks.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/spinlock.h>
#include <omvek/rbtree.h>
#include <omvek/types.h>

struct task_struct;
struct lock_class_key;
struct ww_acquire_ctx;
struct hrtimer_sleeper;
struct wake_q_head;

// owner: the owning task's address, bit 0 set while waiters exist (every
// locker and unlocker then takes the slow path); 0 when free.
struct rt_mutex_base {
	spinlock_t wait_lock;		// taken with interrupts off
	rbtree_root_cached waiters;	// by priority
	atomic_long_t owner;
};

#define RT_MUTEX_HAS_WAITERS 0x1ul

struct rt_mutex {
	rt_mutex_base rtmutex;
};

// The order key of a waiter, in the lock's tree and in its owner's.
struct rt_waiter_node {
	rbtree_node entry;
	int prio;
	u64 deadline;
};

// One sleeping locker, on its own stack.
struct rt_mutex_waiter {
	rt_waiter_node tree;
	rt_waiter_node pi_tree;
	task_struct *task;
	rt_mutex_base *lock;
	unsigned int wake_state;
	ww_acquire_ctx *ww_ctx;
};

#define __RT_MUTEX_BASE_INITIALIZER(name) { {0}, RB_ROOT_CACHED, {0} }
#define DEFINE_RT_MUTEX(name) rt_mutex name = { __RT_MUTEX_BASE_INITIALIZER(name.rtmutex) }

void rt_mutex_base_init(rt_mutex_base *lock);
void __rt_mutex_init(rt_mutex *lock, const char *name, lock_class_key *key);
#define rt_mutex_init(m) __rt_mutex_init((m), #m, nullptr)

void rt_mutex_lock(rt_mutex *lock);
// 0, or -EINTR when a signal (a fatal one for the killable form) ended the
// wait.
[[nodiscard]] int rt_mutex_lock_interruptible(rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_killable(rt_mutex *lock);
// 1 when taken, 0 when not.
int rt_mutex_trylock(rt_mutex *lock);
void rt_mutex_unlock(rt_mutex *lock);

static inline task_struct *rt_mutex_owner(rt_mutex_base *lock)
{
	return (task_struct *)(atomic_long_read(&lock->owner) & ~RT_MUTEX_HAS_WAITERS);
}

static inline bool rt_mutex_base_is_locked(rt_mutex_base *lock) { return rt_mutex_owner(lock) != nullptr; }
static inline bool rt_mutex_is_locked(rt_mutex *lock) { return rt_mutex_base_is_locked(&lock->rtmutex); }

// Steps one chain walk may take ("max_lock_depth"); beyond them it reports
// a deadlock.
extern int max_lock_depth;

// After a priority or policy change of task: walks its chain again if it is
// blocked with a waiter that no longer has its priority.
void rt_mutex_adjust_pi(task_struct *task);

// The highest waiter, or null; wait lock held.
static inline rt_mutex_waiter *rt_mutex_top_waiter(rt_mutex_base *lock)
{
	rbtree_node *leftmost = rb_first_cached(&lock->waiters);
	return leftmost ? rb_entry(leftmost, rt_mutex_waiter, tree.entry) : nullptr;
}

// The futex side. The trylocks skip the fast path (1 taken, 0 not); the
// double-underscore forms expect the wait lock held.
int rt_mutex_futex_trylock(rt_mutex_base *lock);
int __rt_mutex_futex_trylock(rt_mutex_base *lock);
// With the wait lock held: no waiters, the lock is freed (false); else the
// next waiter goes into wqh and rt_mutex_postunlock must follow (true).
bool __rt_mutex_futex_unlock(rt_mutex_base *lock, wake_q_head *wqh);
void rt_mutex_futex_unlock(rt_mutex_base *lock);
void rt_mutex_postunlock(wake_q_head *wqh);

// Proxy locking: one task makes another the owner, or queues a waiter for
// another.
void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner);
void rt_mutex_proxy_unlock(rt_mutex_base *lock);
// 1: taken for task; 0: waiter queued; -EDEADLK: the wait would close a
// cycle or the chain is longer than max_lock_depth (nothing queued, in
// the locked form too).
[[nodiscard]] int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task);
[[nodiscard]] int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task);
// The waiter's task (current) waits interruptibly for the lock its waiter
// was queued on: 0, -EINTR, or -ETIMEDOUT when to's timer fired.
[[nodiscard]] int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter);
// After a failed wait: true if the waiter was still queued and is now
// removed, false if current became the owner meanwhile.
bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter);

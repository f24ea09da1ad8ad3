// The sleeping mutex.
//
// owner holds the owning task's address with three flags in its low bits; a
// free, uncontended lock is 0, so taking and releasing it is one
// compare-and-swap each. Contended lockers spin while the owner runs, then
// sleep on a FIFO wait list; a first waiter that keeps losing asks for the
// lock to be handed to it.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/spinlock.h>
#include <omvek/list.h>
#include <omvek/osq_lock.h>

struct lock_class_key {
	char dummy;
};

struct task_struct;
struct ww_acquire_ctx;

struct mutex {
	atomic_long_t owner;		// task address | MUTEX_FLAG_*
	spinlock_t wait_lock;		// guards wait_list and the hand-off
	optimistic_spin_queue osq;
	list_head wait_list;
};

#define MUTEX_FLAG_WAITERS 0x01ul	// the wait list is non-empty
#define MUTEX_FLAG_HANDOFF 0x02ul	// the first waiter wants the lock handed to it
#define MUTEX_FLAG_PICKUP 0x04ul	// handed to the named task, which must pick it up
#define MUTEX_FLAGS 0x07ul

// One sleeping locker, on its own stack.
struct mutex_waiter {
	list_head list;
	task_struct *task;
	ww_acquire_ctx *ww_ctx;
};

#define __MUTEX_INITIALIZER(lockname) \
	{ {0}, {0}, OSQ_LOCK_UNLOCKED, {&(lockname).wait_list, &(lockname).wait_list} }
#define DEFINE_MUTEX(mutexname) mutex mutexname = __MUTEX_INITIALIZER(mutexname)

void __mutex_init(mutex *lock, const char *name, lock_class_key *key);
void mutex_lock(mutex *lock);
// 0, or -EINTR when a signal ended the wait.
[[nodiscard]] int mutex_lock_interruptible(mutex *lock);
// 0, or -EINTR when a fatal signal ended the wait.
[[nodiscard]] int mutex_lock_killable(mutex *lock);
// mutex_lock with the wait counted as waiting for I/O.
void mutex_lock_io(mutex *lock);
void mutex_unlock(mutex *lock);
// 1 when taken, 0 when not; never sleeps.
int mutex_trylock(mutex *lock);
// Decrements cnt; 1 with the mutex held when it reached 0, else 0.
int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock);

#define mutex_init(m) __mutex_init((m), #m, nullptr)

static inline task_struct *__mutex_owner(mutex *lock)
{
	return (task_struct *)(atomic_long_read(&lock->owner) & ~MUTEX_FLAGS);
}

static inline bool mutex_is_locked(mutex *lock) { return __mutex_owner(lock) != nullptr; }
// Test builds: reports a caller that does not hold the mutex (omvek/spinlock.h).
static __always_inline void lockdep_assert_held(mutex *lock) { __lock_assert("mutex", lock, mutex_is_locked(lock)); }

// Holds a mutex for the rest of the scope.
struct mutex_guard {
	mutex *lock;
	explicit mutex_guard(mutex *l) : lock(l) { mutex_lock(l); }
	~mutex_guard() { mutex_unlock(lock); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;
};

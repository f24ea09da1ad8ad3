// The sleeping mutex.
//
// stand-in(kernel/sched): the scheduler-backed implementation (owner hand-off,
// wait list, optimistic spinning) comes with the scheduler; library code that
// needs a mutex uses only these calls, so it works unchanged then.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/spinlock.h>
#include <omvek/list.h>

struct lock_class_key {
	char dummy;
};

struct mutex {
	atomic_t owner;		// 0 when free; the owner's identity otherwise
	spinlock_t wait_lock;	// guards wait_list
	list_head wait_list;
	const char *name;
};

#define __MUTEX_INITIALIZER(lockname) \
	{ {0}, {0}, {&(lockname).wait_list, &(lockname).wait_list}, #lockname }
#define DEFINE_MUTEX(mutexname) mutex mutexname = __MUTEX_INITIALIZER(mutexname)

void __mutex_init(mutex *lock, const char *name, lock_class_key *key);
void mutex_lock(mutex *lock);
void mutex_unlock(mutex *lock);
int mutex_trylock(mutex *lock);

#define mutex_init(m) __mutex_init((m), #m, nullptr)

static inline bool mutex_is_locked(mutex *lock) { return atomic_read(&lock->owner) != 0; }

// Holds a mutex for the rest of the scope.
struct mutex_guard {
	mutex *lock;
	explicit mutex_guard(mutex *l) : lock(l) { mutex_lock(l); }
	~mutex_guard() { mutex_unlock(lock); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;
};

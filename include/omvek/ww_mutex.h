// Wound/wait mutexes: sets of mutexes that may be taken in any order. Each
// task taking a set does so under an acquire context stamped at its start;
// when two sets collide the younger context backs off (-EDEADLK), releases
// what it holds and retries, so the older one always makes progress.
//
// A class chooses one of two rules: wait-die (a younger context that holds
// locks never waits for an older one) or wound-wait (an older context marks
// a younger holder wounded, which then backs off at its next wait).
#pragma once

#include <omvek/mutex.h>

struct ww_class {
	atomic_long_t stamp;
	unsigned int is_wait_die;
};

#define __WW_CLASS_INITIALIZER(wait_die) { {0}, (wait_die) }
#define DEFINE_WD_CLASS(classname) ww_class classname = __WW_CLASS_INITIALIZER(1)
#define DEFINE_WW_CLASS(classname) ww_class classname = __WW_CLASS_INITIALIZER(0)

struct ww_acquire_ctx {
	task_struct *task;
	unsigned long stamp;		// smaller is older, compared by signed difference
	unsigned int acquired;		// mutexes held through this context
	unsigned short wounded;
	unsigned short is_wait_die;
};

struct ww_mutex {
	mutex base;
	ww_acquire_ctx *ctx;		// the context holding it, if any
};

static inline void ww_mutex_init(ww_mutex *lock, ww_class *ww_class)
{
	(void)ww_class;
	__mutex_init(&lock->base, "ww_mutex", nullptr);
	lock->ctx = nullptr;
}

void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *ww_class);
// The context will take no further locks (only the release follows).
static inline void ww_acquire_done(ww_acquire_ctx *ctx) { (void)ctx; }
static inline void ww_acquire_fini(ww_acquire_ctx *ctx) { (void)ctx; }

// 0; -EALREADY when ctx already holds lock; -EDEADLK when ctx must back off.
[[nodiscard]] int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx);
// As ww_mutex_lock, also -EINTR when a signal ended the wait.
[[nodiscard]] int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx);
// After backing off (ctx holds nothing) a wait cannot fail.
static inline void ww_mutex_lock_slow(ww_mutex *lock, ww_acquire_ctx *ctx)
{
	(void)ww_mutex_lock(lock, ctx);
}
// 1 when taken, 0 when not.
int ww_mutex_trylock(ww_mutex *lock, ww_acquire_ctx *ctx);
void ww_mutex_unlock(ww_mutex *lock);

static inline bool ww_mutex_is_locked(ww_mutex *lock) { return mutex_is_locked(&lock->base); }

// Per-processor reference counts: in per-CPU mode a get or put touches only
// the current processor's counter; a kill switches the count to one shared
// atomic (after an RCU grace period, so that every per-CPU increment in
// flight is folded in) and drops the initial reference, after which the
// release routine runs when the count reaches zero.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/compiler.h>
#include <omvek/gfp.h>
#include <omvek/percpu.h>
#include <omvek/rcupdate.h>
#include <omvek/preempt.h>

struct percpu_ref;
typedef void percpu_ref_func_t(percpu_ref *ref);

// percpu_ref_init flags.
#define PERCPU_REF_INIT_ATOMIC 0x1u	// start in atomic mode
#define PERCPU_REF_INIT_DEAD 0x2u	// start killed, with a count of zero
#define PERCPU_REF_ALLOW_REINIT 0x4u	// keep the per-CPU part while atomic

// Bits of percpu_ref.mode.
#define __PERCPU_REF_ATOMIC 0x1u
#define __PERCPU_REF_DEAD 0x2u

// Added to the shared count while per-CPU counters are in use, so that it
// cannot reach zero before they are folded in.
#define PERCPU_COUNT_BIAS (1L << 30)

struct percpu_ref {
	unsigned long *percpu_count;	// per-CPU counters, wrapping
	unsigned int mode;		// __PERCPU_REF_* bits
	bool force_atomic;		// stay atomic when revived
	bool switching;			// a fold to atomic waits for RCU
	atomic_t count;			// the shared count
	percpu_ref_func_t *release;
	percpu_ref_func_t *confirm_switch;
	rcu_head rcu;
};

// 0 or -ENOMEM; the count starts at one.
[[nodiscard]] int percpu_ref_init(percpu_ref *ref, percpu_ref_func_t *release, unsigned int flags, gfp_t gfp);
// Frees the per-CPU part; the count must be dead or never used.
void percpu_ref_exit(percpu_ref *ref);
// Marks the count dead, switches it to atomic mode and drops the initial
// reference; confirm_kill (may be null) runs once try-gets can no longer succeed.
void percpu_ref_kill_and_confirm(percpu_ref *ref, percpu_ref_func_t *confirm_kill);
static inline void percpu_ref_kill(percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }
// Makes a killed count live again with the initial reference; per-CPU
// unless it was told to stay atomic.
void percpu_ref_resurrect(percpu_ref *ref);
void percpu_ref_reinit(percpu_ref *ref);
void percpu_ref_switch_to_atomic_sync(percpu_ref *ref);
void percpu_ref_switch_to_percpu(percpu_ref *ref);
// True when a killed count reached zero.
bool percpu_ref_is_zero(percpu_ref *ref);

static inline bool percpu_ref_is_dying(percpu_ref *ref)
{
	return READ_ONCE(ref->mode) & __PERCPU_REF_DEAD;
}

// One instruction, so that an interrupt on the same processor cannot tear
// the update; the kernel does not preempt, so the processor stays put.
static __always_inline void __percpu_count_add(unsigned long *p, unsigned long nr)
{
	__asm__ __volatile__("addl %1, %0" : "+m"(*p) : "ri"(nr) : "cc");
}

static inline void percpu_ref_get_many(percpu_ref *ref, unsigned long nr)
{
	rcu_read_lock();
	if (!(READ_ONCE(ref->mode) & __PERCPU_REF_ATOMIC))
		__percpu_count_add(this_cpu_ptr(ref->percpu_count), nr);
	else
		atomic_add((int)nr, &ref->count);
	rcu_read_unlock();
}

static inline void percpu_ref_get(percpu_ref *ref) { percpu_ref_get_many(ref, 1); }

// Succeeds while the count is not zero, killed or not.
static inline bool percpu_ref_tryget_many(percpu_ref *ref, unsigned long nr)
{
	bool ret;
	rcu_read_lock();
	if (!(READ_ONCE(ref->mode) & __PERCPU_REF_ATOMIC)) {
		__percpu_count_add(this_cpu_ptr(ref->percpu_count), nr);
		ret = true;
	} else {
		int old = atomic_read(&ref->count);
		do {
			ret = old != 0;
		} while (ret && !atomic_try_cmpxchg(&ref->count, &old, old + (int)nr));
	}
	rcu_read_unlock();
	return ret;
}

static inline bool percpu_ref_tryget(percpu_ref *ref) { return percpu_ref_tryget_many(ref, 1); }

// Fails once the count was killed.
static inline bool percpu_ref_tryget_live(percpu_ref *ref)
{
	bool ret = false;
	rcu_read_lock();
	unsigned int mode = READ_ONCE(ref->mode);
	if (!(mode & __PERCPU_REF_ATOMIC)) {
		__percpu_count_add(this_cpu_ptr(ref->percpu_count), 1);
		ret = true;
	} else if (!(mode & __PERCPU_REF_DEAD)) {
		int old = atomic_read(&ref->count);
		do {
			ret = old != 0;
		} while (ret && !atomic_try_cmpxchg(&ref->count, &old, old + 1));
	}
	rcu_read_unlock();
	return ret;
}

static inline void percpu_ref_put_many(percpu_ref *ref, unsigned long nr)
{
	rcu_read_lock();
	if (!(READ_ONCE(ref->mode) & __PERCPU_REF_ATOMIC))
		__percpu_count_add(this_cpu_ptr(ref->percpu_count), -nr);
	else if (atomic_sub_return((int)nr, &ref->count) == 0)
		ref->release(ref);
	rcu_read_unlock();
}

static inline void percpu_ref_put(percpu_ref *ref) { percpu_ref_put_many(ref, 1); }

// Reference counts.
//
// refcount_t is a saturating counter: misuse (overflow, increment of a
// released counter, underflow) parks it at REFCOUNT_SATURATED for good and
// warns once per kind, so the object leaks instead of being freed early.
// lockref is a count guarded by a spinlock in the same record. rcuref
// counts objects that readers find under RCU; it keeps "references - 1"
// and tolerates gets that race with the final put.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/spinlock.h>

struct mutex;

struct refcount_struct {
	atomic_t refs;
};
typedef refcount_struct refcount_t;
static_assert(sizeof(refcount_t) == 4);

#define REFCOUNT_INIT(n) {ATOMIC_INIT(n)}
#define REFCOUNT_MAX INT_MAX
// The middle of the negative range: far from both 0 and wrapping, so
// racing increments and decrements cannot move it back to a live value.
#define REFCOUNT_SATURATED ((int)0xc0000000)

enum refcount_saturation_type {
	sat_add_not_zero_overflow = 0,
	sat_add_overflow = 1,
	sat_add_on_zero = 2,
	sat_sub_underflow = 3,
	sat_dec_leak = 4,
};

void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t);
[[nodiscard]] bool refcount_dec_if_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_not_one(refcount_t *r);
[[nodiscard]] bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock);
[[nodiscard]] bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock);
[[nodiscard]] bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags);

static inline void refcount_set(refcount_t *r, int n) { atomic_set(&r->refs, n); }
static inline unsigned int refcount_read(const refcount_t *r) { return atomic_read(&r->refs); }

// Whether old + i leaves the live range, computed without signed overflow.
static __always_inline bool __refcount_wraps(int old, int i) { return (int)((unsigned)old + (unsigned)i) < 0; }

// Adds `i` unless the count is zero; returns the old value in *oldp.
[[nodiscard]] static inline bool __refcount_add_not_zero(int i, refcount_t *r, int *oldp)
{
	int old = refcount_read(r);
	do {
		if (!old)
			break;
	} while (!atomic_try_cmpxchg_relaxed(&r->refs, &old, (int)((unsigned)old + (unsigned)i)));
	if (oldp)
		*oldp = old;
	if (unlikely(old < 0 || __refcount_wraps(old, i)))
		refcount_warn_saturate(r, sat_add_not_zero_overflow);
	return old;
}

[[nodiscard]] static inline bool refcount_add_not_zero(int i, refcount_t *r)
{
	return __refcount_add_not_zero(i, r, nullptr);
}
[[nodiscard]] static inline bool refcount_inc_not_zero(refcount_t *r)
{
	return __refcount_add_not_zero(1, r, nullptr);
}

static inline void __refcount_add(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_add_relaxed(i, &r->refs);
	if (oldp)
		*oldp = old;
	if (unlikely(!old))
		refcount_warn_saturate(r, sat_add_on_zero);
	else if (unlikely(old < 0 || __refcount_wraps(old, i)))
		refcount_warn_saturate(r, sat_add_overflow);
}

static inline void refcount_add(int i, refcount_t *r) { __refcount_add(i, r, nullptr); }
static inline void refcount_inc(refcount_t *r) { __refcount_add(1, r, nullptr); }

// Subtracts `i`; true when that dropped the last reference, with acquire
// ordering so the caller may free the object.
[[nodiscard]] static inline bool __refcount_sub_and_test(int i, refcount_t *r, int *oldp)
{
	int old = atomic_fetch_sub_release(i, &r->refs);
	if (oldp)
		*oldp = old;
	if (old == i) {
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		return true;
	}
	if (unlikely(old < 0 || __refcount_wraps(old, -i)))
		refcount_warn_saturate(r, sat_sub_underflow);
	return false;
}

[[nodiscard]] static inline bool refcount_sub_and_test(int i, refcount_t *r)
{
	return __refcount_sub_and_test(i, r, nullptr);
}
[[nodiscard]] static inline bool refcount_dec_and_test(refcount_t *r)
{
	return __refcount_sub_and_test(1, r, nullptr);
}

// A decrement that must not drop the last reference.
static inline void refcount_dec(refcount_t *r)
{
	if (unlikely(atomic_fetch_sub_release(1, &r->refs) <= 1))
		refcount_warn_saturate(r, sat_dec_leak);
}

// kref: the refcount_t with a release callback.
struct kref {
	refcount_t refcount;
};
#define KREF_INIT(n) {REFCOUNT_INIT(n)}
static inline void kref_init(kref *k) { refcount_set(&k->refcount, 1); }
static inline unsigned int kref_read(const kref *k) { return refcount_read(&k->refcount); }
static inline void kref_get(kref *k) { refcount_inc(&k->refcount); }
static inline bool kref_get_unless_zero(kref *k) { return refcount_inc_not_zero(&k->refcount); }
// Drops a reference; the last one calls release. True if it was called.
static inline bool kref_put(kref *k, void (*release)(kref *k))
{
	if (refcount_dec_and_test(&k->refcount)) {
		release(k);
		return true;
	}
	return false;
}

// lockref: a count guarded by the spinlock beside it. This system has no
// lock-free fast path, so every operation takes the lock.
struct lockref {
	spinlock_t lock;
	int count;
};
static_assert(sizeof(lockref) == 8);
static_assert(offsetof(lockref, count) == 4);

#define LOCKREF_DEAD (-128)

void lockref_get(lockref *lr);
[[nodiscard]] bool lockref_get_not_zero(lockref *lr);
[[nodiscard]] bool lockref_get_not_dead(lockref *lr);
[[nodiscard]] bool lockref_put_not_zero(lockref *lr);
[[nodiscard]] bool lockref_put_or_lock(lockref *lr);
[[nodiscard]] int lockref_put_return(lockref *lr);
void lockref_mark_dead(lockref *lr);

static inline bool __lockref_is_dead(const lockref *lr) { return lr->count < 0; }

// rcuref: the word holds references - 1, read as unsigned zones.
struct rcuref_t {
	atomic_t refcnt;
};
static_assert(sizeof(rcuref_t) == 4);

#define RCUREF_ONEREF 0x00000000U
#define RCUREF_MAXREF 0x7fffffffU
#define RCUREF_SATURATED 0xa0000000U
#define RCUREF_RELEASED 0xc0000000U
#define RCUREF_DEAD 0xe0000000U
#define RCUREF_NOREF 0xffffffffU

[[nodiscard]] bool rcuref_get_slowpath(rcuref_t *ref);
[[nodiscard]] bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt);

static inline void rcuref_init(rcuref_t *ref, unsigned int cnt) { atomic_set(&ref->refcnt, cnt - 1); }

static inline unsigned int rcuref_read(rcuref_t *ref)
{
	unsigned int c = atomic_read(&ref->refcnt);
	return c >= RCUREF_RELEASED ? 0 : c + 1;
}

// Takes a reference unless the object is being released. Called under the
// RCU read lock that keeps the object's memory valid.
[[nodiscard]] static inline bool rcuref_get(rcuref_t *ref)
{
	// An unconditional increment: only a result in the negative zones
	// (saturated, released, dead) needs the slow path to sort it out.
	if (likely(atomic_add_return_relaxed(1, &ref->refcnt) >= 0))
		return true;
	return rcuref_get_slowpath(ref);
}

// Drops a reference; true when it was the last and the caller may destroy
// the object (after an RCU grace period for its readers).
[[nodiscard]] static inline bool rcuref_put(rcuref_t *ref)
{
	int cnt = atomic_sub_return_release(1, &ref->refcnt);
	if (likely(cnt >= 0))
		return false;
	return rcuref_put_slowpath(ref, cnt);
}

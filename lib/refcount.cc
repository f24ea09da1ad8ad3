// Out-of-line parts of the reference counters: the saturation report, the
// decrements that take a lock only when they may drop the last reference,
// lockref and the rcuref slow paths.
#include <omvek/kernel.h>
#include <omvek/refcount.h>
#include <omvek/mutex.h>

// Parks the counter at the saturated value and reports the misuse, once per
// kind.
void refcount_warn_saturate(refcount_t *r, refcount_saturation_type t)
{
	refcount_set(r, REFCOUNT_SATURATED);

	switch (t) {
	case sat_add_not_zero_overflow:
		WARN_ONCE(1, "refcount_t: saturated; leaking memory.");
		break;
	case sat_add_overflow:
		WARN_ONCE(1, "refcount_t: saturated; leaking memory.");
		break;
	case sat_add_on_zero:
		WARN_ONCE(1, "refcount_t: addition on 0; use-after-free.");
		break;
	case sat_sub_underflow:
		WARN_ONCE(1, "refcount_t: underflow; use-after-free.");
		break;
	case sat_dec_leak:
		WARN_ONCE(1, "refcount_t: decrement hit 0; leaking memory.");
		break;
	default:
		WARN_ONCE(1, "refcount_t: unknown saturation event!?.");
	}
}

// Drops the count from exactly 1 to 0 in one step; false (and no change)
// for any other value.
bool refcount_dec_if_one(refcount_t *r)
{
	int val = 1;
	return atomic_try_cmpxchg_release(&r->refs, &val, 0);
}

// Decrements unless the count is 1; false when it is 1 (nothing changes).
// A saturated counter stays put and a released one warns once.
bool refcount_dec_not_one(refcount_t *r)
{
	int val = atomic_read(&r->refs);
	unsigned int n;

	do {
		if (unlikely(val == REFCOUNT_SATURATED))
			return true;
		if (val == 1)
			return false;
		n = (unsigned int)val - 1;
		if (n > (unsigned int)val) {
			WARN_ONCE(1, "refcount_t: underflow; use-after-free.");
			return true;
		}
	} while (!atomic_try_cmpxchg_release(&r->refs, &val, (int)n));
	return true;
}

// Decrements; when that drops the last reference, returns true with `lock`
// held. The lock is taken only when the count may reach zero.
bool refcount_dec_and_lock(refcount_t *r, spinlock_t *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock(lock);
	if (!refcount_dec_and_test(r)) {
		spin_unlock(lock);
		return false;
	}
	return true;
}

// As refcount_dec_and_lock, with a mutex.
bool refcount_dec_and_mutex_lock(refcount_t *r, mutex *lock)
{
	if (refcount_dec_not_one(r))
		return false;
	mutex_lock(lock);
	if (!refcount_dec_and_test(r)) {
		mutex_unlock(lock);
		return false;
	}
	return true;
}

// As refcount_dec_and_lock, disabling interrupts while the lock is held;
// the previous interrupt state goes to *flags.
bool refcount_dec_and_lock_irqsave(refcount_t *r, spinlock_t *lock, unsigned long *flags)
{
	if (refcount_dec_not_one(r))
		return false;
	spin_lock_irqsave(lock, *flags);
	if (!refcount_dec_and_test(r)) {
		spin_unlock_irqrestore(lock, *flags);
		return false;
	}
	return true;
}

// Takes a reference.
void lockref_get(lockref *lr)
{
	spin_lock_guard g(&lr->lock);
	lr->count++;
}

// Takes a reference unless the count is zero or the object is dead.
bool lockref_get_not_zero(lockref *lr)
{
	spin_lock_guard g(&lr->lock);
	if (lr->count <= 0)
		return false;
	lr->count++;
	return true;
}

// Takes a reference unless the object is dead; a zero count is fine.
bool lockref_get_not_dead(lockref *lr)
{
	spin_lock_guard g(&lr->lock);
	if (lr->count < 0)
		return false;
	lr->count++;
	return true;
}

// Drops a reference unless it is the last one (or the object is dead).
bool lockref_put_not_zero(lockref *lr)
{
	spin_lock_guard g(&lr->lock);
	if (lr->count <= 1)
		return false;
	lr->count--;
	return true;
}

// Drops a reference unless it is the last one; for the last one returns
// false with the lock held so the caller can finish the put under it.
bool lockref_put_or_lock(lockref *lr)
{
	spin_lock(&lr->lock);
	if (lr->count <= 1)
		return false;
	lr->count--;
	spin_unlock(&lr->lock);
	return true;
}

// The lock-free put: there is none in this system, so the answer is always
// "not done" and callers take the locked path.
int lockref_put_return(lockref *lr)
{
	return -1;
}

// Marks the object dead; the caller holds the lock.
void lockref_mark_dead(lockref *lr)
{
	BUG_ON(!spin_is_locked(&lr->lock));
	lr->count = LOCKREF_DEAD;
}

// Sorts out an rcuref_get whose increment landed in a negative zone: a get
// on a released or dead object fails and restores the dead value; a
// saturated counter stays saturated and succeeds.
bool rcuref_get_slowpath(rcuref_t *ref)
{
	unsigned int cnt = atomic_read(&ref->refcnt);

	if (cnt >= RCUREF_RELEASED) {
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}
	if (WARN_ONCE(cnt > RCUREF_MAXREF, "rcuref saturated - leaking memory"))
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return true;
}

// Sorts out an rcuref_put whose decrement gave `cnt` in a negative zone.
// True only for the put that takes the word from "no reference" to dead
// without a concurrent get or put getting in between.
bool rcuref_put_slowpath(rcuref_t *ref, unsigned int cnt)
{
	if (cnt == RCUREF_NOREF) {
		if (atomic_cmpxchg_release(&ref->refcnt, (int)RCUREF_NOREF, (int)RCUREF_DEAD) != (int)RCUREF_NOREF)
			return false;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		return true;
	}
	if (WARN_ONCE(cnt >= RCUREF_RELEASED, "rcuref - imbalanced put()")) {
		atomic_set(&ref->refcnt, (int)RCUREF_DEAD);
		return false;
	}
	if (cnt > RCUREF_MAXREF)
		atomic_set(&ref->refcnt, (int)RCUREF_SATURATED);
	return false;
}

// Sleeping mutexes and wound/wait mutexes.
//
// The owner word is changed only by compare-and-swap; the wait list and the
// hand-off decisions only under wait_lock. Wake-ups decided under wait_lock
// are delivered after it is released.
#include <omvek/mutex.h>
#include <omvek/ww_mutex.h>
#include <omvek/sched.h>
#include <omvek/sched/wake_q.h>
#include <omvek/wait.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/rcupdate.h>
#include <asm/vdso/processor.h>
#include <omvek/might_sleep.h>
#include "lock_section.h"

namespace {

inline unsigned long owner_word(mutex *lock) { return (unsigned long)atomic_long_read(&lock->owner); }

inline bool owner_cmpxchg(mutex *lock, unsigned long *old, unsigned long n)
{
	return atomic_long_try_cmpxchg(&lock->owner, (long *)old, (long)n);
}

inline unsigned long owner_fetch_or(mutex *lock, unsigned long bits)
{
	return __atomic_fetch_or((unsigned long *)&lock->owner.counter, bits, __ATOMIC_SEQ_CST);
}

inline unsigned long owner_fetch_andnot(mutex *lock, unsigned long bits)
{
	return __atomic_fetch_and((unsigned long *)&lock->owner.counter, ~bits, __ATOMIC_SEQ_CST);
}

inline task_struct *word_task(unsigned long owner) { return (task_struct *)(owner & ~MUTEX_FLAGS); }

// The trylock step. With handoff (the caller is the first waiter) a lock
// held by someone else is asked to be handed over; that request is no
// acquisition. A lock handed to the caller is picked up here.
bool mutex_trylock_common(mutex *lock, bool handoff)
{
	unsigned long curr = (unsigned long)current;
	unsigned long owner = owner_word(lock);
	for (;;) {
		unsigned long flags = owner & MUTEX_FLAGS;
		unsigned long task = owner & ~MUTEX_FLAGS;
		unsigned long next;
		if (!task) {
			next = curr | flags;
		} else if (flags & MUTEX_FLAG_PICKUP) {
			if (task != curr)
				return false;
			next = owner & ~MUTEX_FLAG_PICKUP;
		} else if (handoff) {
			if (flags & MUTEX_FLAG_HANDOFF)
				return false;
			next = owner | MUTEX_FLAG_HANDOFF;
		} else {
			return false;
		}
		if (owner_cmpxchg(lock, &owner, next))
			return (next & ~MUTEX_FLAGS) == curr;
	}
}

inline bool mutex_trylock_fast(mutex *lock)
{
	unsigned long zero = 0;
	return owner_cmpxchg(lock, &zero, (unsigned long)current);
}

inline bool mutex_unlock_fast(mutex *lock)
{
	unsigned long curr = (unsigned long)current;
	return owner_cmpxchg(lock, &curr, 0);
}

inline bool waiter_is_first(mutex *lock, mutex_waiter *waiter)
{
	return list_first_entry(&lock->wait_list, mutex_waiter, list) == waiter;
}

// Inserts waiter before pos (at the tail when pos is the list head).
void add_waiter(mutex *lock, mutex_waiter *waiter, list_head *pos)
{
	list_add_tail(&waiter->list, pos);
	if (waiter_is_first(lock, waiter))
		owner_fetch_or(lock, MUTEX_FLAG_WAITERS);
}

void remove_waiter(mutex *lock, mutex_waiter *waiter)
{
	list_del(&waiter->list);
	if (list_empty(&lock->wait_list))
		owner_fetch_andnot(lock, MUTEX_FLAGS);
}

// Stores the lock as handed to task (none: released), keeping the waiters
// flag and dropping the hand-off request.
void mutex_handoff(mutex *lock, task_struct *task)
{
	unsigned long owner = owner_word(lock);
	for (;;) {
		unsigned long next = (owner & MUTEX_FLAG_WAITERS) | (unsigned long)task;
		if (task)
			next |= MUTEX_FLAG_PICKUP;
		if (owner_cmpxchg(lock, &owner, next))
			return;
	}
}

// --- Wound/wait rules --------------------------------------------------------

// a started after b.
inline bool ctx_younger(const ww_acquire_ctx *a, const ww_acquire_ctx *b)
{
	return (long)(a->stamp - b->stamp) > 0;
}

inline ww_mutex *to_ww(mutex *lock) { return container_of(lock, ww_mutex, base); }

// Wait-die: a younger waiter that holds locks must die; wake it so that it
// sees so. True when wait-die applies (the walk stops here).
bool ww_die(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx)
{
	(void)lock;
	if (!ctx->is_wait_die)
		return false;
	if (waiter->ww_ctx->acquired > 0 && ctx_younger(waiter->ww_ctx, ctx))
		wake_up_process(waiter->task);
	return true;
}

// Wound-wait: an older context that holds locks and waits for a lock held
// by a younger one wounds the holder.
bool ww_wound(mutex *lock, ww_acquire_ctx *ctx, ww_acquire_ctx *hold_ctx)
{
	task_struct *owner = __mutex_owner(lock);
	if (!hold_ctx || !owner)
		return false;
	if (ctx->acquired > 0 && ctx_younger(hold_ctx, ctx)) {
		hold_ctx->wounded = 1;
		if (owner != current)
			wake_up_process(owner);
		return true;
	}
	return false;
}

// A new holder with ctx looks at the waiters that arrived before it.
void ww_check_waiters(mutex *lock, ww_acquire_ctx *ctx)
{
	mutex_waiter *cur;
	list_for_each_entry(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (ww_die(lock, cur, ctx) || ww_wound(lock, cur->ww_ctx, ctx))
			break;
	}
}

void ww_lock_acquired(ww_mutex *ww, ww_acquire_ctx *ctx)
{
	ctx->acquired++;
	ww->ctx = ctx;
}

void ww_set_context_fastpath(ww_mutex *ww, ww_acquire_ctx *ctx)
{
	ww_lock_acquired(ww, ctx);
	smp_mb();
	if (!(owner_word(&ww->base) & MUTEX_FLAG_WAITERS))
		return;
	spin_lock(&ww->base.wait_lock);
	ww_check_waiters(&ww->base, ctx);
	spin_unlock(&ww->base.wait_lock);
}

inline int ww_kill(ww_acquire_ctx *ctx) { return ctx->acquired > 0 ? -EDEADLK : 0; }

// Whether a waiting context must back off now.
int ww_check_kill(mutex *lock, mutex_waiter *waiter, ww_acquire_ctx *ctx)
{
	if (ctx->acquired == 0)
		return 0;
	if (!ctx->is_wait_die)
		return ctx->wounded ? ww_kill(ctx) : 0;
	ww_acquire_ctx *hold_ctx = READ_ONCE(to_ww(lock)->ctx);
	if (hold_ctx && ctx_younger(ctx, hold_ctx))
		return ww_kill(ctx);
	for (list_head *pos = waiter->list.prev; pos != &lock->wait_list; pos = pos->prev)
		if (list_entry(pos, mutex_waiter, list)->ww_ctx)
			return ww_kill(ctx);
	return 0;
}

// Queues waiter in stamp order: behind the first older context found from
// the tail, ahead of the younger ones (waiters without a context do not
// count).
int ww_add_waiter(mutex_waiter *waiter, mutex *lock, ww_acquire_ctx *ctx)
{
	bool wait_die = ctx->is_wait_die;
	list_head *pos = &lock->wait_list;
	mutex_waiter *cur;
	list_for_each_entry_reverse(cur, &lock->wait_list, list) {
		if (!cur->ww_ctx)
			continue;
		if (ctx_younger(ctx, cur->ww_ctx)) {
			if (wait_die) {
				int ret = ww_kill(ctx);
				if (ret)
					return ret;
			}
			break;
		}
		pos = &cur->list;
		ww_die(lock, cur, ctx);
	}
	add_waiter(lock, waiter, pos);
	if (!wait_die) {
		smp_mb();
		ww_wound(lock, ctx, READ_ONCE(to_ww(lock)->ctx));
	}
	return 0;
}

// --- Optimistic spinning -----------------------------------------------------

bool ww_stop_spinning(mutex *lock, ww_acquire_ctx *ctx, mutex_waiter *waiter)
{
	if (ctx->acquired > 0 && READ_ONCE(to_ww(lock)->ctx))
		return true;
	if (!waiter && (owner_word(lock) & MUTEX_FLAG_WAITERS))
		return true;
	if (waiter && !waiter_is_first(lock, waiter))
		return true;
	return false;
}

// Spins while owner holds the lock and runs; false when spinning stopped
// helping.
bool mutex_spin_on_owner(mutex *lock, task_struct *owner, ww_acquire_ctx *ctx, mutex_waiter *waiter)
{
	bool ret = true;
	rcu_read_lock();
	while (__mutex_owner(lock) == owner) {
		barrier();
		if (!READ_ONCE(owner->running_now) || need_resched() || vcpu_is_preempted((int)task_cpu(owner))) {
			ret = false;
			break;
		}
		if (ctx && ww_stop_spinning(lock, ctx, waiter)) {
			ret = false;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return ret;
}

bool mutex_can_spin_on_owner(mutex *lock)
{
	if (need_resched())
		return false;
	bool ret = true;
	rcu_read_lock();
	task_struct *owner = __mutex_owner(lock);
	if (owner)
		ret = READ_ONCE(owner->running_now) && !vcpu_is_preempted((int)task_cpu(owner));
	rcu_read_unlock();
	return ret;
}

// Spins for the lock while its owner runs. A first waiter (waiter set)
// spins without the spin queue: it is the only waiter allowed to.
bool mutex_optimistic_spin(mutex *lock, ww_acquire_ctx *ctx, mutex_waiter *waiter)
{
	if (!waiter) {
		if (!mutex_can_spin_on_owner(lock) || !osq_lock(&lock->osq))
			goto fail;
	}
	for (;;) {
		if (mutex_trylock_common(lock, false)) {
			if (!waiter)
				osq_unlock(&lock->osq);
			return true;
		}
		task_struct *owner = __mutex_owner(lock);
		if (owner && !mutex_spin_on_owner(lock, owner, ctx, waiter))
			break;
		if (!owner && need_resched())
			break;
		cpu_relax();
	}
	if (!waiter)
		osq_unlock(&lock->osq);
fail:
	if (need_resched()) {
		__set_current_state(TASK_RUNNING);
		schedule_preempt_disabled();
	}
	return false;
}

// --- Slow paths --------------------------------------------------------------

int mutex_lock_common(mutex *lock, unsigned int state, ww_acquire_ctx *ctx)
{
	ww_mutex *ww = ctx ? to_ww(lock) : nullptr;
	if (ctx) {
		if (READ_ONCE(ww->ctx) == ctx)
			return -EALREADY;
		if (ctx->acquired == 0)
			ctx->wounded = 0;
	}

	if (mutex_trylock_common(lock, false) || mutex_optimistic_spin(lock, ctx, nullptr)) {
		if (ctx)
			ww_set_context_fastpath(ww, ctx);
		return 0;
	}

	int ret;
	mutex_waiter waiter;
	spin_lock(&lock->wait_lock);
	if (mutex_trylock_common(lock, false)) {
		if (ctx)
			ww_check_waiters(lock, ctx);
		goto skip_wait;
	}

	waiter.task = current;
	waiter.ww_ctx = ctx;
	if (!ctx) {
		add_waiter(lock, &waiter, &lock->wait_list);
	} else {
		ret = ww_add_waiter(&waiter, lock, ctx);
		if (ret)
			goto err_early;
	}

	set_current_state(state);
	for (;;) {
		if (mutex_trylock_common(lock, false))
			goto acquired;
		if (signal_pending_state(state, current)) {
			ret = -EINTR;
			goto err;
		}
		if (ctx) {
			ret = ww_check_kill(lock, &waiter, ctx);
			if (ret)
				goto err;
		}
		spin_unlock(&lock->wait_lock);
		schedule_preempt_disabled();

		bool first = waiter_is_first(lock, &waiter);
		set_current_state(state);
		if (mutex_trylock_common(lock, first))
			break;
		if (first && mutex_optimistic_spin(lock, ctx, &waiter))
			break;
		spin_lock(&lock->wait_lock);
	}
	spin_lock(&lock->wait_lock);
acquired:
	__set_current_state(TASK_RUNNING);
	if (ctx && !ctx->is_wait_die && !waiter_is_first(lock, &waiter))
		ww_check_waiters(lock, ctx);
	remove_waiter(lock, &waiter);
skip_wait:
	if (ctx)
		ww_lock_acquired(ww, ctx);
	spin_unlock(&lock->wait_lock);
	return 0;

err:
	__set_current_state(TASK_RUNNING);
	remove_waiter(lock, &waiter);
err_early:
	spin_unlock(&lock->wait_lock);
	return ret;
}

} // namespace

static __lockfunc void __mutex_lock_slowpath(mutex *lock)
{
	(void)mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr);
}

static __lockfunc int __mutex_lock_interruptible_slowpath(mutex *lock)
{
	return mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

static __lockfunc int __mutex_lock_killable_slowpath(mutex *lock)
{
	return mutex_lock_common(lock, TASK_KILLABLE, nullptr);
}

static __lockfunc void __mutex_unlock_slowpath(mutex *lock)
{
	unsigned long owner = owner_word(lock);
	// Only the owner releases a mutex: another task's release is reported
	// and ignored, so the owner's own release still finds the lock held.
	if (WARN(word_task(owner) != current, "mutex_unlock: mutex %px not held by %s/%d\n", lock, current->comm,
		 current->pid))
		return;
	for (;;) {
		if (owner & MUTEX_FLAG_HANDOFF)
			break;
		if (owner_cmpxchg(lock, &owner, owner & MUTEX_FLAGS)) {
			if (owner & MUTEX_FLAG_WAITERS)
				break;
			return;
		}
	}

	DEFINE_WAKE_Q(wake_q);
	task_struct *next = nullptr;
	spin_lock(&lock->wait_lock);
	if (!list_empty(&lock->wait_list)) {
		mutex_waiter *waiter = list_first_entry(&lock->wait_list, mutex_waiter, list);
		next = waiter->task;
		wake_q_add(&wake_q, next);
	}
	if (owner & MUTEX_FLAG_HANDOFF)
		mutex_handoff(lock, next);
	spin_unlock(&lock->wait_lock);
	wake_up_q(&wake_q);
}

void __mutex_init(mutex *lock, const char *name, lock_class_key *key)
{
	(void)name;
	(void)key;
	atomic_long_set(&lock->owner, 0);
	spin_lock_init(&lock->wait_lock);
	osq_lock_init(&lock->osq);
	INIT_LIST_HEAD(&lock->wait_list);
}

__lockfunc void mutex_lock(mutex *lock)
{
	might_sleep();
	if (!mutex_trylock_fast(lock))
		__mutex_lock_slowpath(lock);
}

__lockfunc int mutex_lock_interruptible(mutex *lock)
{
	might_sleep();
	if (mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_interruptible_slowpath(lock);
}

__lockfunc int mutex_lock_killable(mutex *lock)
{
	might_sleep();
	if (mutex_trylock_fast(lock))
		return 0;
	return __mutex_lock_killable_slowpath(lock);
}

__lockfunc void mutex_lock_io(mutex *lock)
{
	int token = io_schedule_prepare();
	mutex_lock(lock);
	io_schedule_finish(token);
}

__lockfunc int mutex_trylock(mutex *lock)
{
	return mutex_trylock_common(lock, false);
}

__lockfunc void mutex_unlock(mutex *lock)
{
	if (!mutex_unlock_fast(lock))
		__mutex_unlock_slowpath(lock);
}

int atomic_dec_and_mutex_lock(atomic_t *cnt, mutex *lock)
{
	// Decrement without the lock unless that would reach 0.
	int c = atomic_read(cnt);
	while (c != 1)
		if (atomic_try_cmpxchg(cnt, &c, c - 1))
			return 0;
	mutex_lock(lock);
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

// --- Wound/wait mutexes ------------------------------------------------------

void ww_acquire_init(ww_acquire_ctx *ctx, ww_class *ww_class)
{
	ctx->task = current;
	ctx->stamp = (unsigned long)atomic_long_add_return(1, &ww_class->stamp);
	ctx->acquired = 0;
	ctx->wounded = 0;
	ctx->is_wait_die = (unsigned short)ww_class->is_wait_die;
}

static int ww_mutex_lock_state(ww_mutex *lock, ww_acquire_ctx *ctx, unsigned int state)
{
	if (mutex_trylock_fast(&lock->base)) {
		if (ctx)
			ww_set_context_fastpath(lock, ctx);
		return 0;
	}
	return mutex_lock_common(&lock->base, state, ctx);
}

__lockfunc int ww_mutex_lock(ww_mutex *lock, ww_acquire_ctx *ctx)
{
	return ww_mutex_lock_state(lock, ctx, TASK_UNINTERRUPTIBLE);
}

__lockfunc int ww_mutex_lock_interruptible(ww_mutex *lock, ww_acquire_ctx *ctx)
{
	return ww_mutex_lock_state(lock, ctx, TASK_INTERRUPTIBLE);
}

__lockfunc int ww_mutex_trylock(ww_mutex *lock, ww_acquire_ctx *ctx)
{
	if (!ctx)
		return mutex_trylock(&lock->base);
	if (ctx->acquired == 0)
		ctx->wounded = 0;
	if (!mutex_trylock_common(&lock->base, false))
		return 0;
	ww_set_context_fastpath(lock, ctx);
	return 1;
}

__lockfunc void ww_mutex_unlock(ww_mutex *lock)
{
	if (lock->ctx) {
		if (lock->ctx->acquired > 0)
			lock->ctx->acquired--;
		lock->ctx = nullptr;
	}
	mutex_unlock(&lock->base);
}

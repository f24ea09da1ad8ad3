// Requeueing: waiters move from one futex to another without waking, and
// condition waiters move onto a priority-inheriting mutex's rt-mutex. A
// waiter that wakes early while it is being moved agrees with the
// requeueing task on its fate through its requeue state.
#include <omvek/futex.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/uaccess.h>

// The requeue claims the waiter; false when it woke early and must be
// skipped.
static bool futex_requeue_pi_prepare(futex_q *q, futex_pi_state *pi_state)
{
	int old = atomic_read_acquire(&q->requeue_state);
	for (;;) {
		if (old == Q_REQUEUE_PI_IGNORE)
			return false;
		// Claimed already by the first-waiter attempt (and maybe
		// woken meanwhile): it stays as it is.
		if (old != Q_REQUEUE_PI_NONE)
			break;
		if (atomic_try_cmpxchg(&q->requeue_state, &old, Q_REQUEUE_PI_IN_PROGRESS))
			break;
	}
	q->pi_state = pi_state;
	return true;
}

// Ends the claim: locked 1 (given the lock), 0 (queued on the rt-mutex)
// or an error (rewound).
static void futex_requeue_pi_complete(futex_q *q, int locked)
{
	int old = atomic_read_acquire(&q->requeue_state), n;
	do {
		if (old == Q_REQUEUE_PI_IGNORE)
			return;
		if (locked >= 0) {
			WARN_ON_ONCE(old != Q_REQUEUE_PI_IN_PROGRESS && old != Q_REQUEUE_PI_WAIT);
			n = Q_REQUEUE_PI_DONE + locked;
		} else if (old == Q_REQUEUE_PI_IN_PROGRESS) {
			n = Q_REQUEUE_PI_NONE;
		} else {
			WARN_ON_ONCE(old != Q_REQUEUE_PI_WAIT);
			n = Q_REQUEUE_PI_IGNORE;
		}
	} while (!atomic_try_cmpxchg(&q->requeue_state, &old, n));
}

// The waiter's side after it woke: the verdict.
static int futex_requeue_pi_wakeup_sync(futex_q *q)
{
	int old = atomic_read_acquire(&q->requeue_state), n;
	do {
		if (old >= Q_REQUEUE_PI_DONE)
			return old;
		n = old == Q_REQUEUE_PI_NONE ? Q_REQUEUE_PI_IGNORE : Q_REQUEUE_PI_WAIT;
	} while (!atomic_try_cmpxchg(&q->requeue_state, &old, n));
	// The requeue holds both bucket locks, so the wait is short.
	if (old == Q_REQUEUE_PI_IN_PROGRESS)
		while (atomic_read_acquire(&q->requeue_state) == Q_REQUEUE_PI_WAIT)
			cpu_relax();
	return atomic_read_acquire(&q->requeue_state);
}

static void requeue_futex(futex_q *q, futex_hash_bucket *hb1, futex_hash_bucket *hb2, futex_key *key2)
{
	if (likely(hb1 != hb2)) {
		plist_del(&q->list, &hb1->chain);
		futex_hb_waiters_dec(hb1);
		futex_hb_waiters_inc(hb2);
		plist_add(&q->list, &hb2->chain);
		q->lock_ptr = &hb2->lock;
	}
	q->key = *key2;
}

// The requeue gave the waiter the lock: it leaves the queue and returns.
static void requeue_pi_wake_futex(futex_q *q, futex_key *key, futex_hash_bucket *hb)
{
	q->key = *key;
	__futex_unqueue(q);
	WARN_ON(!q->rt_waiter);
	q->rt_waiter = nullptr;
	q->lock_ptr = &hb->lock;
	task_struct *task = q->task;
	futex_requeue_pi_complete(q, 1);
	wake_up_state(task, TASK_NORMAL);
}

// Tries to give the PI futex at pifutex to the first waiter of key1: 1
// when it got it, 0 when it must queue on the rt-mutex (a PI state is
// held then), or an error.
static int futex_proxy_trylock_atomic(u32 __user *pifutex, futex_hash_bucket *hb1, futex_hash_bucket *hb2,
				      futex_key *key1, futex_key *key2, futex_pi_state **ps,
				      task_struct **exiting, int set_waiters)
{
	u32 curval;
	if (futex_get_value_locked(&curval, pifutex))
		return -EFAULT;
	futex_q *top = futex_top_waiter(hb1, key1);
	if (!top)
		return 0;
	if (!top->rt_waiter || top->pi_state)
		return -EINVAL;
	if (!futex_match(top->requeue_pi_key, key2))
		return -EINVAL;
	if (!futex_requeue_pi_prepare(top, nullptr))
		return -EAGAIN;
	int ret = futex_lock_pi_atomic(pifutex, hb2, key2, ps, top->task, exiting, set_waiters);
	if (ret == 1)
		requeue_pi_wake_futex(top, key2, hb2);
	else if (ret < 0)
		futex_requeue_pi_complete(top, ret);
	// 0: the waiter is moved with the others below.
	return ret;
}

int futex_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
		  u32 *cmpval, int requeue_pi)
{
	futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	futex_pi_state *pi_state = nullptr;
	futex_hash_bucket *hb1, *hb2;
	futex_q *self, *next;
	int task_count = 0, ret;
	DEFINE_WAKE_Q(wake_q);

	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;
	if (requeue_pi) {
		if (uaddr1 == uaddr2 || nr_wake != 1)
			return -EINVAL;
		if (refill_pi_state_cache())
			return -ENOMEM;
	}
retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, false);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi != 0);
	if (unlikely(ret))
		return ret;
	if (requeue_pi && futex_match(&key1, &key2))
		return -EINVAL;
	hb1 = futex_hash(&key1);
	hb2 = futex_hash(&key2);
retry_private:
	// Counted first, so that wakers of key 2 do not skip the bucket
	// while waiters move into it.
	futex_hb_waiters_inc(hb2);
	double_lock_hb(hb1, hb2);

	if (cmpval) {
		u32 curval;
		ret = futex_get_value_locked(&curval, uaddr1);
		if (unlikely(ret)) {
			double_unlock_hb(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			if (get_user(curval, uaddr1))
				return -EFAULT;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}

	if (requeue_pi) {
		task_struct *exiting = nullptr;
		ret = futex_proxy_trylock_atomic(uaddr2, hb1, hb2, &key1, &key2, &pi_state, &exiting, nr_requeue);
		switch (ret) {
		case 0:
			break;
		case 1:
			task_count++;
			ret = 0;
			break;
		case -EFAULT:
			double_unlock_hb(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			ret = fault_in_user_writeable(uaddr2);
			if (!ret)
				goto retry;
			return ret;
		case -EBUSY:
		case -EAGAIN:
			double_unlock_hb(hb1, hb2);
			futex_hb_waiters_dec(hb2);
			wait_for_owner_exiting(ret, exiting);
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}

	plist_for_each_entry_safe(self, next, &hb1->chain, list) {
		if (task_count - nr_wake >= nr_requeue)
			break;
		if (!futex_match(&self->key, &key1))
			continue;
		// A PI waiter must not be requeued by the plain form nor a plain
		// one by the PI form.
		if ((requeue_pi && !self->rt_waiter) || (!requeue_pi && self->rt_waiter) || self->pi_state) {
			ret = -EINVAL;
			break;
		}
		if (!requeue_pi) {
			if (++task_count <= nr_wake)
				futex_wake_mark(&wake_q, self);
			else
				requeue_futex(self, hb1, hb2, &key2);
			continue;
		}
		if (!futex_match(self->requeue_pi_key, &key2)) {
			ret = -EINVAL;
			break;
		}
		get_pi_state(pi_state);
		if (!futex_requeue_pi_prepare(self, pi_state)) {
			put_pi_state(pi_state);
			continue;
		}
		ret = rt_mutex_start_proxy_lock(&pi_state->pi_mutex, self->rt_waiter, self->task);
		if (ret == 1) {
			requeue_pi_wake_futex(self, &key2, hb2);
			task_count++;
			ret = 0;
		} else if (!ret) {
			requeue_futex(self, hb1, hb2, &key2);
			futex_requeue_pi_complete(self, 0);
			task_count++;
		} else {
			self->pi_state = nullptr;
			put_pi_state(pi_state);
			futex_requeue_pi_complete(self, ret);
			break;
		}
	}
	// The reference the first-waiter attempt took.
	put_pi_state(pi_state);

out_unlock:
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	futex_hb_waiters_dec(hb2);
	return ret ? ret : task_count;
}

// A wait-requeue-PI waiter that woke before any requeue: off the first
// futex, with the reason.
static int handle_early_requeue_pi_wakeup(futex_hash_bucket *hb, futex_q *q, hrtimer_sleeper *timeout)
{
	WARN_ON_ONCE(&hb->lock != q->lock_ptr);
	plist_del(&q->list, &hb->chain);
	futex_hb_waiters_dec(hb);
	if (timeout && !READ_ONCE(timeout->task))
		return -ETIMEDOUT;
	if (signal_pending(current))
		return -ERESTARTNOINTR;
	return -EWOULDBLOCK;
}

int futex_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset,
			  u32 __user *uaddr2)
{
	hrtimer_sleeper timeout, *to;
	rt_mutex_waiter rt_waiter = {};
	futex_key key2 = FUTEX_KEY_INIT;
	futex_hash_bucket *hb;
	futex_q q = {};
	int res, ret;

	if (uaddr == uaddr2 || !bitset)
		return -EINVAL;
	to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);

	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, true);
	if (unlikely(ret))
		goto out;
	q.bitset = bitset;
	q.rt_waiter = &rt_waiter;
	q.requeue_pi_key = &key2;

	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out;
	if (futex_match(&q.key, &key2)) {
		futex_q_unlock(hb);
		ret = -EINVAL;
		goto out;
	}
	futex_wait_queue(hb, &q, to);

	switch (futex_requeue_pi_wakeup_sync(&q)) {
	case Q_REQUEUE_PI_IGNORE:
		spin_lock(&hb->lock);
		ret = handle_early_requeue_pi_wakeup(hb, &q, to);
		spin_unlock(&hb->lock);
		break;

	case Q_REQUEUE_PI_LOCKED:
		ret = 0;
		if (q.pi_state && q.pi_state->owner != current) {
			spin_lock(q.lock_ptr);
			ret = fixup_pi_owner(uaddr2, &q, true);
			put_pi_state(q.pi_state);
			spin_unlock(q.lock_ptr);
			ret = ret < 0 ? ret : 0;
		}
		break;

	case Q_REQUEUE_PI_DONE: {
		rt_mutex_base *pi_mutex = &q.pi_state->pi_mutex;
		ret = rt_mutex_wait_proxy_lock(pi_mutex, to, &rt_waiter);
		spin_lock(q.lock_ptr);
		if (ret && !rt_mutex_cleanup_proxy_lock(pi_mutex, &rt_waiter))
			ret = 0;
		res = fixup_pi_owner(uaddr2, &q, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		futex_unqueue_pi(&q);
		spin_unlock(q.lock_ptr);
		// Moved already: the wait cannot be restarted from the start.
		if (ret == -EINTR)
			ret = -EWOULDBLOCK;
		break;
	}
	default:
		BUG();
	}
out:
	futex_destroy_timer(to);
	return ret;
}

// Priority-inheriting futexes: the word holds the owner's thread id, and a
// contended futex gets a PI state whose rt-mutex is owned by proxy for the
// user owner, so that waiters lend it their priority.
#include <omvek/futex.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/mutex.h>
#include <omvek/pid.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/slab.h>
#include <omvek/uaccess.h>
#include <asm/futex.h>

static inline u32 task_tid(task_struct *p)
{
	return (u32)__task_pid_nr_ns(p, PIDTYPE_PID, nullptr);
}

// ---- PI states -------------------------------------------------------------

int refill_pi_state_cache(void)
{
	if (likely(current->pi_state_cache))
		return 0;
	futex_pi_state *ps = (futex_pi_state *)kzalloc(sizeof(*ps), GFP_KERNEL);
	if (!ps)
		return -ENOMEM;
	INIT_LIST_HEAD(&ps->list);
	ps->owner = nullptr;
	atomic_set(&ps->refcount, 1);
	ps->key = FUTEX_KEY_INIT;
	current->pi_state_cache = ps;
	return 0;
}

// The spare, taken while spinlocks are held.
static futex_pi_state *alloc_pi_state(void)
{
	futex_pi_state *ps = current->pi_state_cache;
	WARN_ON(!ps);
	current->pi_state_cache = nullptr;
	return ps;
}

// Moves the state from its owner's list to new_owner's (none: only
// unlinks); the state's wait lock is held.
static void pi_state_update_owner(futex_pi_state *ps, task_struct *new_owner)
{
	task_struct *old_owner = ps->owner;
	if (old_owner) {
		spin_lock(&old_owner->prio_lock);
		WARN_ON(list_empty(&ps->list));
		list_del_init(&ps->list);
		spin_unlock(&old_owner->prio_lock);
	}
	if (new_owner) {
		spin_lock(&new_owner->prio_lock);
		WARN_ON(!list_empty(&ps->list));
		list_add(&ps->list, &new_owner->pi_state_list);
		ps->owner = new_owner;
		spin_unlock(&new_owner->prio_lock);
	}
}

void get_pi_state(futex_pi_state *ps)
{
	WARN_ON_ONCE(!atomic_inc_not_zero(&ps->refcount));
}

void put_pi_state(futex_pi_state *ps)
{
	if (!ps)
		return;
	if (!atomic_dec_and_test(&ps->refcount))
		return;
	if (ps->owner) {
		unsigned long flags = _raw_spin_lock_irqsave(&ps->pi_mutex.wait_lock);
		pi_state_update_owner(ps, nullptr);
		rt_mutex_proxy_unlock(&ps->pi_mutex);
		_raw_spin_unlock_irqrestore(&ps->pi_mutex.wait_lock, flags);
	}
	if (current->pi_state_cache) {
		kfree(ps);
	} else {
		// Kept as the spare: the next contended lock needs no allocation.
		ps->owner = nullptr;
		atomic_set(&ps->refcount, 1);
		current->pi_state_cache = ps;
	}
}

// Installs the spare as the PI state of key, owned by proxy for p.
static void __attach_to_pi_owner(task_struct *p, futex_key *key, futex_pi_state **ps)
{
	futex_pi_state *pi_state = alloc_pi_state();
	rt_mutex_init_proxy_locked(&pi_state->pi_mutex, p);
	pi_state->key = *key;
	WARN_ON(!list_empty(&pi_state->list));
	list_add(&pi_state->list, &p->pi_state_list);
	pi_state->owner = p;
	*ps = pi_state;
}

// Joins the PI state of the queued waiters after checking it against the
// word.
static int attach_to_pi_state(u32 __user *uaddr, u32 uval, futex_pi_state *pi_state, futex_pi_state **ps)
{
	if (unlikely(!pi_state))
		return -EINVAL;
	u32 pid = uval & FUTEX_TID_MASK, uval2;
	int ret = 0;
	_raw_spin_lock_irq(&pi_state->pi_mutex.wait_lock);
	if (futex_get_value_locked(&uval2, uaddr)) {
		ret = -EFAULT;
		goto out;
	}
	if (uval != uval2) {
		ret = -EAGAIN;
		goto out;
	}
	if (uval & FUTEX_OWNER_DIED) {
		if (!pi_state->owner) {
			if (pid)
				ret = -EINVAL;
			goto attach;
		}
		if (!pid)
			goto attach;
	} else if (!pi_state->owner) {
		ret = -EINVAL;
		goto out;
	}
	if (pid != task_tid(pi_state->owner)) {
		ret = -EINVAL;
		goto out;
	}
attach:
	if (!ret) {
		get_pi_state(pi_state);
		*ps = pi_state;
	}
out:
	_raw_spin_unlock_irq(&pi_state->pi_mutex.wait_lock);
	return ret;
}

// The owner named by the word is gone or going: -EBUSY while its clean-up
// runs, else the word decides between -EFAULT, -EAGAIN and -ESRCH.
static int handle_exit_race(u32 __user *uaddr, u32 uval, task_struct *tsk)
{
	if (tsk && tsk->futex_state != FUTEX_STATE_DEAD)
		return -EBUSY;
	u32 uval2;
	if (futex_get_value_locked(&uval2, uaddr))
		return -EFAULT;
	if (uval2 != uval)
		return -EAGAIN;
	return -ESRCH;
}

static int attach_to_pi_owner(u32 __user *uaddr, u32 uval, futex_key *key, futex_pi_state **ps,
			      task_struct **exiting)
{
	pid_t pid = (pid_t)(uval & FUTEX_TID_MASK);
	if (!pid)
		return -EAGAIN;
	task_struct *p = find_get_task_by_vpid(pid);
	if (!p)
		return handle_exit_race(uaddr, uval, nullptr);
	if (unlikely(p->flags & PF_KTHREAD)) {
		put_task_struct(p);
		return -EPERM;
	}
	// The owner's exit clean-up sets its state under the same lock: it
	// either sees our state on its list or we see it exiting.
	_raw_spin_lock_irq(&p->prio_lock);
	if (unlikely(p->futex_state != FUTEX_STATE_OK)) {
		int ret = handle_exit_race(uaddr, uval, p);
		_raw_spin_unlock_irq(&p->prio_lock);
		if (ret == -EBUSY)
			*exiting = p;
		else
			put_task_struct(p);
		return ret;
	}
	__attach_to_pi_owner(p, key, ps);
	_raw_spin_unlock_irq(&p->prio_lock);
	put_task_struct(p);
	return 0;
}

static int lock_pi_update_atomic(u32 __user *uaddr, u32 uval, u32 newval)
{
	u32 curval;
	int err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
	if (unlikely(err))
		return err;
	return curval != uval ? -EAGAIN : 0;
}

int futex_lock_pi_atomic(u32 __user *uaddr, futex_hash_bucket *hb, futex_key *key, futex_pi_state **ps,
			 task_struct *task, task_struct **exiting, int set_waiters)
{
	u32 uval, newval, vpid = task_tid(task);
	if (futex_get_value_locked(&uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) == vpid)
		return -EDEADLK;

	futex_q *top = futex_top_waiter(hb, key);
	if (top)
		return attach_to_pi_state(uaddr, uval, top->pi_state, ps);

	// Free (perhaps with the owner-died bit): take it.
	if (!(uval & FUTEX_TID_MASK)) {
		newval = (uval & FUTEX_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		int ret = lock_pi_update_atomic(uaddr, uval, newval);
		if (ret)
			return ret;
		// Waiters are about to be requeued onto the lock: they need
		// the state at once.
		if (set_waiters) {
			_raw_spin_lock_irq(&task->prio_lock);
			__attach_to_pi_owner(task, key, ps);
			_raw_spin_unlock_irq(&task->prio_lock);
		}
		return 1;
	}

	newval = uval | FUTEX_WAITERS;
	int ret = lock_pi_update_atomic(uaddr, uval, newval);
	if (ret)
		return ret;
	return attach_to_pi_owner(uaddr, newval, key, ps, exiting);
}

void wait_for_owner_exiting(int ret, task_struct *exiting)
{
	if (ret != -EBUSY) {
		WARN_ON_ONCE(exiting);
		return;
	}
	if (WARN_ON_ONCE(!exiting))
		return;
	// Held for the whole futex clean-up of the exiting task.
	mutex_lock(&exiting->futex_exit_mutex);
	mutex_unlock(&exiting->futex_exit_mutex);
	put_task_struct(exiting);
}

void futex_unqueue_pi(futex_q *q)
{
	__futex_unqueue(q);
	BUG_ON(!q->pi_state);
	put_pi_state(q->pi_state);
	q->pi_state = nullptr;
}

// ---- Owner fix-up -----------------------------------------------------------

// Makes the word and the state name the right owner after a steal or a
// failed wait: argowner is current (it holds the lock) or null (whoever
// holds the rt-mutex). Wait lock and bucket lock held; both may be
// dropped and retaken.
static int __fixup_pi_state_owner(u32 __user *uaddr, futex_q *q, task_struct *argowner)
{
	futex_pi_state *ps = q->pi_state;
	task_struct *oldowner = ps->owner, *newowner;
	u32 uval, curval, newval, newtid;
	int err = 0;
retry:
	if (!argowner) {
		if (oldowner != current)
			return 0;	// somebody else fixed it
		if (__rt_mutex_futex_trylock(&ps->pi_mutex))
			return 1;
		newowner = rt_mutex_owner(&ps->pi_mutex);
		if (unlikely(!newowner)) {
			err = -EAGAIN;
			goto handle_err;
		}
	} else {
		WARN_ON_ONCE(argowner != current);
		if (oldowner == current)
			return 1;
		newowner = argowner;
	}

	newtid = task_tid(newowner) | FUTEX_WAITERS;
	if (!oldowner)
		newtid |= FUTEX_OWNER_DIED;
	err = futex_get_value_locked(&uval, uaddr);
	if (err)
		goto handle_err;
	for (;;) {
		newval = (uval & FUTEX_OWNER_DIED) | newtid;
		err = futex_cmpxchg_value_locked(&curval, uaddr, uval, newval);
		if (err)
			goto handle_err;
		if (curval == uval)
			break;
		uval = curval;
	}
	pi_state_update_owner(ps, newowner);
	return argowner == current;

handle_err:
	_raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
	spin_unlock(q->lock_ptr);
	switch (err) {
	case -EFAULT:
		err = fault_in_user_writeable(uaddr);
		break;
	case -EAGAIN:
		cond_resched();
		err = 0;
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	spin_lock(q->lock_ptr);
	_raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
	if (ps->owner != oldowner)
		return argowner == current;
	if (err) {
		// The word cannot be written: at least the kernel side names
		// the real owner.
		pi_state_update_owner(ps, rt_mutex_owner(&ps->pi_mutex));
		return err;
	}
	goto retry;
}

static int fixup_pi_state_owner(u32 __user *uaddr, futex_q *q, task_struct *argowner)
{
	futex_pi_state *ps = q->pi_state;
	_raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
	int ret = __fixup_pi_state_owner(uaddr, q, argowner);
	_raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
	return ret;
}

int fixup_pi_owner(u32 __user *uaddr, futex_q *q, int locked)
{
	if (locked) {
		int ret = 0;
		if (q->pi_state->owner != current)
			ret = fixup_pi_state_owner(uaddr, q, current);
		return ret < 0 ? ret : locked;
	}
	if (q->pi_state->owner == current)
		return fixup_pi_state_owner(uaddr, q, nullptr);
	if (WARN_ON_ONCE(rt_mutex_owner(&q->pi_state->pi_mutex) == current))
		return fixup_pi_state_owner(uaddr, q, current);
	return 0;
}

// ---- Lock and unlock ----------------------------------------------------------

int futex_lock_pi(u32 __user *uaddr, unsigned int flags, ktime_t *time, int trylock)
{
	hrtimer_sleeper timeout, *to;
	task_struct *exiting = nullptr;
	rt_mutex_waiter rt_waiter = {};
	futex_hash_bucket *hb;
	futex_q q = {};
	q.bitset = FUTEX_BITSET_MATCH_ANY;
	int res, ret;

	if (refill_pi_state_cache())
		return -ENOMEM;
	to = futex_setup_timer(time, &timeout, flags, 0);
retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q.key, true);
	if (unlikely(ret))
		goto out;
retry_private:
	hb = futex_q_lock(&q);
	ret = futex_lock_pi_atomic(uaddr, hb, &q.key, &q.pi_state, current, &exiting, 0);
	if (unlikely(ret)) {
		switch (ret) {
		case 1:
			ret = 0;
			goto out_unlock;
		case -EFAULT:
			goto uaddr_faulted;
		case -EBUSY:
		case -EAGAIN:
			futex_q_unlock(hb);
			wait_for_owner_exiting(ret, exiting);
			exiting = nullptr;
			cond_resched();
			goto retry;
		default:
			goto out_unlock;
		}
	}
	WARN_ON(!q.pi_state);
	__futex_queue(&q, hb);

	if (trylock) {
		ret = rt_mutex_futex_trylock(&q.pi_state->pi_mutex);
		ret = ret ? 0 : -EWOULDBLOCK;
		goto no_block;
	}

	// The wait lock is taken before the bucket lock goes, so an unlocker
	// always finds the futex waiter and the rt-mutex waiter together.
	_raw_spin_lock_irq(&q.pi_state->pi_mutex.wait_lock);
	spin_unlock(q.lock_ptr);
	ret = __rt_mutex_start_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter, current);
	_raw_spin_unlock_irq(&q.pi_state->pi_mutex.wait_lock);
	if (ret) {
		if (ret == 1)
			ret = 0;
		goto cleanup;
	}
	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	ret = rt_mutex_wait_proxy_lock(&q.pi_state->pi_mutex, to, &rt_waiter);

cleanup:
	spin_lock(q.lock_ptr);
	// Under the bucket lock: the lock may have come to us after the wait
	// gave up.
	if (ret && !rt_mutex_cleanup_proxy_lock(&q.pi_state->pi_mutex, &rt_waiter))
		ret = 0;

no_block:
	res = fixup_pi_owner(uaddr, &q, !ret);
	if (res)
		ret = res < 0 ? res : 0;
	futex_unqueue_pi(&q);
	spin_unlock(q.lock_ptr);
	goto out;

out_unlock:
	futex_q_unlock(hb);
out:
	futex_destroy_timer(to);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;

uaddr_faulted:
	futex_q_unlock(hb);
	ret = fault_in_user_writeable(uaddr);
	if (ret)
		goto out;
	if (!(flags & FLAGS_SHARED))
		goto retry_private;
	goto retry;
}

// Hands the lock to the rt-mutex's top waiter; called with the state's
// wait lock held, which it releases.
static int wake_futex_pi(u32 __user *uaddr, u32 uval, futex_pi_state *ps)
{
	DEFINE_WAKE_Q(wqh);
	bool postunlock = false;
	u32 curval, newval;
	int ret = 0;
	rt_mutex_waiter *top = rt_mutex_top_waiter(&ps->pi_mutex);
	task_struct *new_owner = top ? top->task : nullptr;
	if (WARN_ON_ONCE(!new_owner)) {
		ret = -EAGAIN;
		goto out_unlock;
	}
	newval = FUTEX_WAITERS | task_tid(new_owner);
	if (futex_cmpxchg_value_locked(&curval, uaddr, uval, newval)) {
		ret = -EFAULT;
	} else if (curval != uval) {
		// A racing waiter only added the waiters bit: try again.
		ret = (curval & FUTEX_TID_MASK) == (uval & FUTEX_TID_MASK) ? -EAGAIN : -EINVAL;
	}
	if (!ret) {
		pi_state_update_owner(ps, new_owner);
		postunlock = __rt_mutex_futex_unlock(&ps->pi_mutex, &wqh);
	}
out_unlock:
	_raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
	if (postunlock)
		rt_mutex_postunlock(&wqh);
	return ret;
}

int futex_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	u32 curval, uval, vpid = task_tid(current);
	futex_key key = FUTEX_KEY_INIT;
	int ret;
retry:
	if (get_user(uval, uaddr))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, true);
	if (ret)
		return ret;
	{
		futex_hash_bucket *hb = futex_hash(&key);
		spin_lock(&hb->lock);
		futex_q *top = futex_top_waiter(hb, &key);
		if (top) {
			futex_pi_state *ps = top->pi_state;
			ret = -EINVAL;
			if (!ps || ps->owner != current) {
				spin_unlock(&hb->lock);
				return ret;
			}
			get_pi_state(ps);
			_raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
			spin_unlock(&hb->lock);
			ret = wake_futex_pi(uaddr, uval, ps);
			put_pi_state(ps);
			if (!ret)
				return 0;
			if (ret == -EFAULT)
				goto pi_faulted;
			if (ret == -EAGAIN)
				goto pi_retry;
			return ret;
		}

		// No waiters: the word goes to 0, dropping the owner-died bit too.
		ret = futex_cmpxchg_value_locked(&curval, uaddr, uval, 0);
		spin_unlock(&hb->lock);
		if (ret == -EFAULT)
			goto pi_faulted;
		if (ret)
			return ret;
		return curval == uval ? 0 : -EAGAIN;
	}

pi_retry:
	cond_resched();
	goto retry;
pi_faulted:
	ret = fault_in_user_writeable(uaddr);
	if (!ret)
		goto retry;
	return ret;
}

// Waiting and waking on futex words: plain and bitset waits, wakes, the
// wake-op command and vectored waits.
#include <omvek/futex.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/printk.h>
#include <omvek/restart_block.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/uaccess.h>
#include <asm/futex.h>

int futex_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	futex_key key = FUTEX_KEY_INIT;
	int ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &key, false);
	if (unlikely(ret))
		return ret;
	futex_hash_bucket *hb = futex_hash(&key);
	// Nobody queued or about to queue: no lock to take.
	if (!futex_hb_waiters_pending(hb))
		return 0;

	DEFINE_WAKE_Q(wake_q);
	{
		spin_lock_guard g(&hb->lock);
		futex_q *q, *n;
		plist_for_each_entry_safe(q, n, &hb->chain, list) {
			if (!futex_match(&q->key, &key))
				continue;
			if (q->pi_state || q->rt_waiter) {
				ret = -EINVAL;
				break;
			}
			if (!(q->bitset & bitset))
				continue;
			futex_wake_mark(&wake_q, q);
			// The count is checked after the wake, so 0 wakes one.
			if (++ret >= nr_wake)
				break;
		}
	}
	wake_up_q(&wake_q);
	return ret;
}

// Applies the encoded operation to *uaddr and evaluates its comparison:
// the truth value, or an error.
static int futex_atomic_op_inuser(unsigned int encoded_op, u32 __user *uaddr)
{
	unsigned int op = (encoded_op & 0x70000000) >> 28;
	unsigned int cmp = (encoded_op & 0x0f000000) >> 24;
	int oparg = (int)(encoded_op << 8) >> 20;
	int cmparg = (int)(encoded_op << 20) >> 20;
	int oldval;

	if (encoded_op & (FUTEX_OP_OPARG_SHIFT << 28)) {
		if (oparg < 0 || oparg > 31) {
			if (printk_ratelimit())
				pr_info("futex_wake_op: %s tries to shift op by %d; fix this program\n",
					current->comm, oparg);
			oparg &= 31;
		}
		oparg = (int)(1u << oparg);
	}
	if (op > FUTEX_OP_XOR)
		return -ENOSYS;
	pagefault_disable();
	int ret = arch_futex_atomic_op_inuser((int)op, (u32)oparg, &oldval, uaddr);
	pagefault_enable();
	if (ret)
		return ret;

	switch (cmp) {
	case FUTEX_OP_CMP_EQ: return oldval == cmparg;
	case FUTEX_OP_CMP_NE: return oldval != cmparg;
	case FUTEX_OP_CMP_LT: return oldval < cmparg;
	case FUTEX_OP_CMP_GE: return oldval >= cmparg;
	case FUTEX_OP_CMP_LE: return oldval <= cmparg;
	case FUTEX_OP_CMP_GT: return oldval > cmparg;
	default: return -ENOSYS;
	}
}

int futex_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2,
		  int op)
{
	futex_key key1 = FUTEX_KEY_INIT, key2 = FUTEX_KEY_INIT;
	DEFINE_WAKE_Q(wake_q);
	int ret;
retry:
	ret = get_futex_key(uaddr1, flags & FLAGS_SHARED, &key1, false);
	if (unlikely(ret))
		return ret;
	ret = get_futex_key(uaddr2, flags & FLAGS_SHARED, &key2, true);
	if (unlikely(ret))
		return ret;
	futex_hash_bucket *hb1 = futex_hash(&key1);
	futex_hash_bucket *hb2 = futex_hash(&key2);
retry_private:
	double_lock_hb(hb1, hb2);
	int op_ret = futex_atomic_op_inuser((unsigned int)op, uaddr2);
	if (unlikely(op_ret < 0)) {
		double_unlock_hb(hb1, hb2);
		if (op_ret != -EFAULT)
			return op_ret;
		ret = fault_in_user_writeable(uaddr2);
		if (ret)
			return ret;
		cond_resched();
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}

	futex_q *q, *n;
	plist_for_each_entry_safe(q, n, &hb1->chain, list) {
		if (!futex_match(&q->key, &key1))
			continue;
		if (q->pi_state || q->rt_waiter) {
			ret = -EINVAL;
			goto out_unlock;
		}
		futex_wake_mark(&wake_q, q);
		if (++ret >= nr_wake)
			break;
	}
	if (op_ret > 0) {
		int op_woken = 0;
		plist_for_each_entry_safe(q, n, &hb2->chain, list) {
			if (!futex_match(&q->key, &key2))
				continue;
			if (q->pi_state || q->rt_waiter) {
				ret = -EINVAL;
				goto out_unlock;
			}
			futex_wake_mark(&wake_q, q);
			if (++op_woken >= nr_wake2)
				break;
		}
		ret += op_woken;
	}
out_unlock:
	double_unlock_hb(hb1, hb2);
	wake_up_q(&wake_q);
	return ret;
}

void futex_wait_queue(futex_hash_bucket *hb, futex_q *q, hrtimer_sleeper *timeout)
{
	// The state is set before queueing: a wake that comes after the
	// bucket lock is dropped finds us in it and makes us runnable.
	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	futex_queue(q, hb);
	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
	// Already woken (unqueued) or already timed out: no sleep.
	if (likely(!plist_node_empty(&q->list)) && (!timeout || READ_ONCE(timeout->task)))
		schedule();
	__set_current_state(TASK_RUNNING);
}

int futex_wait_setup(u32 __user *uaddr, u32 val, unsigned int flags, futex_q *q, futex_hash_bucket **hb)
{
	u32 uval;
	int ret;
retry:
	ret = get_futex_key(uaddr, flags & FLAGS_SHARED, &q->key, false);
	if (unlikely(ret))
		return ret;
retry_private:
	*hb = futex_q_lock(q);
	ret = futex_get_value_locked(&uval, uaddr);
	if (ret) {
		futex_q_unlock(*hb);
		ret = get_user(uval, uaddr);
		if (ret)
			return -EFAULT;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}
	if (uval != val) {
		futex_q_unlock(*hb);
		return -EWOULDBLOCK;
	}
	return 0;
}

int futex_wait(u32 __user *uaddr, unsigned int flags, u32 val, ktime_t *abs_time, u32 bitset)
{
	if (!bitset)
		return -EINVAL;
	hrtimer_sleeper timeout, *to;
	futex_q q = {};
	q.bitset = bitset;
	to = futex_setup_timer(abs_time, &timeout, flags, current->timer_slack_ns);
	futex_hash_bucket *hb;
	int ret;
retry:
	ret = futex_wait_setup(uaddr, val, flags, &q, &hb);
	if (ret)
		goto out;
	futex_wait_queue(hb, &q, to);

	ret = 0;
	if (!futex_unqueue(&q))
		goto out;	// woken
	ret = -ETIMEDOUT;
	if (to && !READ_ONCE(to->task))
		goto out;
	// A wake-up without a waker or a signal: queue again.
	if (!signal_pending(current))
		goto retry;
	ret = -ERESTARTSYS;
	if (!abs_time)
		goto out;
	{
		restart_record *restart = &current->restart_block;
		restart->futex.uaddr = uaddr;
		restart->futex.val = val;
		restart->futex.time = (u64)*abs_time;
		restart->futex.bitset = bitset;
		restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
		restart->fn = futex_wait_restart;
		ret = -ERESTART_RESTARTBLOCK;
	}
out:
	futex_destroy_timer(to);
	return ret;
}

long futex_wait_restart(restart_record *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	ktime_t t, *tp = nullptr;
	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = (ktime_t)restart->futex.time;
		tp = &t;
	}
	restart->fn = do_no_restart_syscall;
	return (long)futex_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

// ---- Vectored waits --------------------------------------------------------

// Unqueues every entry: the highest index of one that had been woken, or
// -1.
static int unqueue_multiple(futex_vector *v, int count)
{
	int ret = -1;
	for (int i = 0; i < count; i++)
		if (!futex_unqueue(&v[i].q))
			ret = i;
	return ret;
}

// Queues every entry whose word still holds its value: 0 with all queued
// (the task state set), the index of an entry already woken, or an error.
static int futex_wait_multiple_setup(futex_vector *vs, int count, int *woken)
{
	bool retry = false;
	u32 uval;
	int ret;
retry:
	for (int i = 0; i < count; i++) {
		// Private keys do not change: only shared ones are rebuilt.
		if ((vs[i].w.flags & FUTEX_PRIVATE_FLAG) && retry)
			continue;
		ret = get_futex_key((u32 __user *)(unsigned long)vs[i].w.uaddr,
				    (vs[i].w.flags & FUTEX_PRIVATE_FLAG) ? 0 : FLAGS_SHARED, &vs[i].q.key, false);
		if (unlikely(ret))
			return ret;
	}

	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	for (int i = 0; i < count; i++) {
		u32 __user *uaddr = (u32 __user *)(unsigned long)vs[i].w.uaddr;
		futex_q *q = &vs[i].q;
		u32 val = (u32)vs[i].w.val;
		futex_hash_bucket *hb = futex_q_lock(q);
		ret = futex_get_value_locked(&uval, uaddr);
		if (!ret && uval == val) {
			futex_queue(q, hb);
			continue;
		}
		futex_q_unlock(hb);
		__set_current_state(TASK_RUNNING);

		// An entry queued so far may have been woken meanwhile: that
		// wake must not be lost.
		*woken = unqueue_multiple(vs, i);
		if (*woken >= 0)
			return 1;
		if (ret) {
			if (get_user(uval, uaddr))
				return -EFAULT;
			retry = true;
			goto retry;
		}
		if (uval != val)
			return -EWOULDBLOCK;
	}
	return 0;
}

static void futex_sleep_multiple(futex_vector *vs, unsigned int count, hrtimer_sleeper *to)
{
	if (to && !READ_ONCE(to->task))
		return;
	for (unsigned int i = 0; i < count; i++)
		if (!READ_ONCE(vs[i].q.lock_ptr))
			return;
	schedule();
}

int futex_wait_multiple(futex_vector *vs, unsigned int count, hrtimer_sleeper *to)
{
	int ret;
	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	for (;;) {
		int woken = -1;
		ret = futex_wait_multiple_setup(vs, (int)count, &woken);
		if (ret) {
			if (ret > 0)
				ret = woken;
			return ret;
		}
		futex_sleep_multiple(vs, count, to);
		__set_current_state(TASK_RUNNING);
		ret = unqueue_multiple(vs, (int)count);
		if (ret >= 0)
			return ret;
		if (to && !READ_ONCE(to->task))
			return -ETIMEDOUT;
		if (signal_pending(current))
			return -ERESTARTSYS;
		// A spurious wake-up: queue again.
	}
}

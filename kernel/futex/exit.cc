// What happens to a task's futexes when it exits or executes a new
// program: the robust list it registered is walked (each lock it still
// holds is marked owner-died and one waiter woken), and the PI futexes it
// owns go to their top waiters. Waiters that meet the exiting owner sleep
// on its futex exit mutex until this is over.
#include <omvek/futex.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/mutex.h>
#include <omvek/pid.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/uaccess.h>

static inline u32 task_tid(task_struct *p)
{
	return (u32)__task_pid_nr_ns(p, PIDTYPE_PID, nullptr);
}

// Hands every PI futex the task still owns to its top waiter.
static void exit_pi_state_list(task_struct *curr)
{
	_raw_spin_lock_irq(&curr->prio_lock);
	while (!list_empty(&curr->pi_state_list)) {
		futex_pi_state *ps = list_entry(curr->pi_state_list.next, futex_pi_state, list);
		futex_key key = ps->key;
		futex_hash_bucket *hb = futex_hash(&key);
		// Being freed by its last user: look again once it is gone.
		if (!atomic_inc_not_zero(&ps->refcount)) {
			_raw_spin_unlock_irq(&curr->prio_lock);
			cpu_relax();
			_raw_spin_lock_irq(&curr->prio_lock);
			continue;
		}
		_raw_spin_unlock_irq(&curr->prio_lock);

		spin_lock(&hb->lock);
		_raw_spin_lock_irq(&ps->pi_mutex.wait_lock);
		spin_lock(&curr->prio_lock);
		// An unlocker may have moved it meanwhile.
		if (curr->pi_state_list.next != &ps->list) {
			spin_unlock(&curr->prio_lock);
			_raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
			spin_unlock(&hb->lock);
			put_pi_state(ps);
			_raw_spin_lock_irq(&curr->prio_lock);
			continue;
		}
		WARN_ON(ps->owner != curr);
		list_del_init(&ps->list);
		ps->owner = nullptr;
		spin_unlock(&curr->prio_lock);
		_raw_spin_unlock_irq(&ps->pi_mutex.wait_lock);
		spin_unlock(&hb->lock);

		rt_mutex_futex_unlock(&ps->pi_mutex);
		put_pi_state(ps);
		_raw_spin_lock_irq(&curr->prio_lock);
	}
	_raw_spin_unlock_irq(&curr->prio_lock);
}

// Reads one robust-list pointer: the address without bit 0, and bit 0 (PI).
static int fetch_robust_entry(u32 *entry, u32 __user *from, unsigned int *pi)
{
	u32 uentry;
	if (get_user(uentry, from))
		return -EFAULT;
	*entry = uentry & ~1u;
	*pi = uentry & 1;
	return 0;
}

// The futex at uaddr whose owner curr is dying: 0, or -1 when the walk
// must stop.
static int handle_futex_death(u32 __user *uaddr, task_struct *curr, bool pi, bool pending_op)
{
	u32 uval, nval, mval;
	if ((unsigned long)uaddr % sizeof(u32))
		return -1;
retry:
	if (get_user(uval, uaddr))
		return -1;
	if ((uval & FUTEX_TID_MASK) != task_tid(curr)) {
		// Died between taking the lock in user space and storing its
		// id: a waiter may sleep on a lock nobody will release.
		if (pending_op && !pi && (!(uval & FUTEX_TID_MASK) || !(uval & FUTEX_WAITERS)))
			(void)futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
		return 0;
	}
	mval = (uval & FUTEX_WAITERS) | FUTEX_OWNER_DIED;
	int err = futex_cmpxchg_value_locked(&nval, uaddr, uval, mval);
	if (err) {
		switch (err) {
		case -EFAULT:
			if (fault_in_user_writeable(uaddr))
				return -1;
			goto retry;
		case -EAGAIN:
			cond_resched();
			goto retry;
		default:
			WARN_ON_ONCE(1);
			return err;
		}
	}
	if (nval != uval)
		goto retry;
	// PI futexes are handed on by the release of their PI states.
	if (!pi && (uval & FUTEX_WAITERS))
		(void)futex_wake(uaddr, FLAGS_SHARED, 1, FUTEX_BITSET_MATCH_ANY);
	return 0;
}

static void exit_robust_list(task_struct *curr)
{
	robust_list_head __user *head = curr->robust_list;
	unsigned int limit = ROBUST_LIST_LIMIT, pi, pip, next_pi;
	u32 entry, next_entry, pending;
	s32 futex_offset;

	if (fetch_robust_entry(&entry, &head->list.next, &pi))
		return;
	if (get_user(futex_offset, &head->futex_offset))
		return;
	if (fetch_robust_entry(&pending, &head->list_op_pending, &pip))
		return;

	next_entry = 0;
	while (entry != (u32)(unsigned long)&head->list) {
		// The next pointer first: handling the entry may release it to
		// another thread that reuses its memory.
		int rc = fetch_robust_entry(&next_entry, (u32 __user *)(unsigned long)entry, &next_pi);
		if (entry != pending &&
		    handle_futex_death((u32 __user *)(unsigned long)(entry + (u32)futex_offset), curr, pi, false))
			return;
		if (rc)
			return;
		entry = next_entry;
		pi = next_pi;
		// Cycles and overlong lists end here.
		if (!--limit)
			break;
		cond_resched();
	}
	if (pending)
		(void)handle_futex_death((u32 __user *)(unsigned long)(pending + (u32)futex_offset), curr, pip,
					 true);
}

static void futex_cleanup(task_struct *tsk)
{
	if (unlikely(tsk->robust_list)) {
		exit_robust_list(tsk);
		tsk->robust_list = nullptr;
	}
	if (unlikely(!list_empty(&tsk->pi_state_list)))
		exit_pi_state_list(tsk);
}

static void futex_cleanup_begin(task_struct *tsk)
{
	// Lockers that meet the exiting owner sleep on this mutex until the
	// clean-up is over instead of spinning.
	mutex_lock(&tsk->futex_exit_mutex);
	_raw_spin_lock_irq(&tsk->prio_lock);
	tsk->futex_state = FUTEX_STATE_EXITING;
	_raw_spin_unlock_irq(&tsk->prio_lock);
}

static void futex_cleanup_end(task_struct *tsk, unsigned int state)
{
	tsk->futex_state = state;
	mutex_unlock(&tsk->futex_exit_mutex);
}

void futex_exec_release(task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_OK);
}

void futex_exit_release(task_struct *tsk)
{
	futex_cleanup_begin(tsk);
	futex_cleanup(tsk);
	futex_cleanup_end(tsk, FUTEX_STATE_DEAD);
	kfree(tsk->pi_state_cache);
	tsk->pi_state_cache = nullptr;
}

void futex_exit_recursive(task_struct *tsk)
{
	if (tsk->futex_state == FUTEX_STATE_EXITING)
		mutex_unlock(&tsk->futex_exit_mutex);
	tsk->futex_state = FUTEX_STATE_DEAD;
}

void futex_init_task(task_struct *tsk)
{
	tsk->robust_list = nullptr;
	INIT_LIST_HEAD(&tsk->pi_state_list);
	tsk->pi_state_cache = nullptr;
	tsk->futex_state = FUTEX_STATE_OK;
	mutex_init(&tsk->futex_exit_mutex);
}

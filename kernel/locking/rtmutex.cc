// RT-mutexes with priority inheritance.
//
// The waiters' tree and the owner word's has-waiters bit change only under
// the wait lock (interrupts off); with the bit set nobody takes or releases
// the lock on the fast path. Unlock does not pass the lock on: it deboosts
// the owner, clears it, keeps the bit, and wakes the top waiter, which
// takes the lock itself; nothing of lower priority can get in before it.
//
// Each owner keeps the top waiter of every lock it holds in its pi tree
// (under its prio_lock) and runs at the priority of the highest of them.
// When a new top waiter arrives at a lock whose owner is itself blocked,
// the chain walk carries the change along the blocked owners, one lock at
// a time, re-checking the chain at every step because all locks are
// dropped between steps.
#include <omvek/rtmutex.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/hrtimer.h>
#include <omvek/wait.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/preempt.h>
#include <omvek/osq_lock.h>
#include <asm/vdso/processor.h>
#include "lock_section.h"

// The /proc/sys/kernel "max_lock_depth" file.
int max_lock_depth = 1024;

namespace {

enum class chain_walk {
	minimum,	// ordinary locking: follow only a changed top waiter
	full,		// proxy locking: the whole chain, detecting deadlock
};

inline unsigned long owner_word(rt_mutex_base *lock) { return (unsigned long)atomic_long_read(&lock->owner); }

inline bool owner_cmpxchg(rt_mutex_base *lock, unsigned long *old, unsigned long n)
{
	return atomic_long_try_cmpxchg(&lock->owner, (long *)old, (long)n);
}

inline void owner_set(rt_mutex_base *lock, unsigned long v)
{
	__atomic_store_n(&lock->owner.counter, (long)v, __ATOMIC_SEQ_CST);
}

// Real-time and deadline tasks wait by their priority; every other task
// waits as 120, so that ordinary tasks queue in arrival order.
inline int waiter_prio(const task_struct *p)
{
	return p->eff_prio < MAX_RT_PRIO ? p->eff_prio : DEFAULT_PRIO;
}

// stand-in(kernel/sched): deadline entities; every task's deadline reads 0
// until the deadline class keeps one.
inline u64 task_deadline(const task_struct *) { return 0; }

inline bool node_less(const rt_waiter_node *a, const rt_waiter_node *b)
{
	if (a->prio < b->prio)
		return true;
	// Deadline waiters (negative priorities) of equal priority: the
	// earlier deadline first.
	if (a->prio == b->prio && a->prio < 0)
		return (s64)(a->deadline - b->deadline) < 0;
	return false;
}

inline bool node_equal(const rt_waiter_node *a, const rt_waiter_node *b)
{
	if (a->prio != b->prio)
		return false;
	return a->prio >= 0 || a->deadline == b->deadline;
}

// The task as a waiter would be now.
inline rt_waiter_node task_node(const task_struct *p)
{
	rt_waiter_node n = {};
	n.prio = waiter_prio(p);
	n.deadline = task_deadline(p);
	return n;
}

inline void waiter_update_prio(rt_mutex_waiter *waiter, const task_struct *task)
{
	waiter->tree.prio = waiter_prio(task);
	waiter->tree.deadline = task_deadline(task);
}

// The pi node takes a copy of the tree node, made under the owner's
// prio_lock, so the owner's tree never sees a key change under it.
inline void waiter_clone_prio(rt_mutex_waiter *waiter)
{
	waiter->pi_tree.prio = waiter->tree.prio;
	waiter->pi_tree.deadline = waiter->tree.deadline;
}

bool node_entry_less(const rbtree_node *a, const rbtree_node *b)
{
	return node_less(rb_entry(a, rt_waiter_node, entry), rb_entry(b, rt_waiter_node, entry));
}

inline rt_mutex_waiter *top_waiter(rt_mutex_base *lock)
{
	rbtree_node *leftmost = rb_first_cached(&lock->waiters);
	return leftmost ? rb_entry(leftmost, rt_mutex_waiter, tree.entry) : nullptr;
}

inline bool has_waiters(rt_mutex_base *lock) { return !RB_EMPTY_ROOT(&lock->waiters.rb_root); }

void enqueue_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
	rb_add_cached(&waiter->tree.entry, &lock->waiters, node_entry_less);
}

void dequeue_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
	if (RB_EMPTY_NODE(&waiter->tree.entry))
		return;
	rb_erase_cached(&waiter->tree.entry, &lock->waiters);
	RB_CLEAR_NODE(&waiter->tree.entry);
}

inline rt_mutex_waiter *task_top_pi_waiter(task_struct *p)
{
	rbtree_node *leftmost = rb_first_cached(&p->pi_waiters);
	return leftmost ? rb_entry(leftmost, rt_mutex_waiter, pi_tree.entry) : nullptr;
}

inline bool task_has_pi_waiters(task_struct *p) { return !RB_EMPTY_ROOT(&p->pi_waiters.rb_root); }

void enqueue_pi(task_struct *task, rt_mutex_waiter *waiter)
{
	rb_add_cached(&waiter->pi_tree.entry, &task->pi_waiters, node_entry_less);
}

void dequeue_pi(task_struct *task, rt_mutex_waiter *waiter)
{
	if (!waiter || RB_EMPTY_NODE(&waiter->pi_tree.entry))
		return;
	rb_erase_cached(&waiter->pi_tree.entry, &task->pi_waiters);
	RB_CLEAR_NODE(&waiter->pi_tree.entry);
}

// Re-evaluates p's priority from its pi tree; p's prio_lock held.
void adjust_prio(task_struct *p)
{
	rt_mutex_waiter *top = task_top_pi_waiter(p);
	rt_mutex_setprio(p, top ? top->task : nullptr);
}

inline rt_mutex_base *task_blocked_on_lock(task_struct *p)
{
	return p->pi_blocked_on ? p->pi_blocked_on->lock : nullptr;
}

void set_owner(rt_mutex_base *lock, task_struct *owner)
{
	unsigned long val = (unsigned long)owner;
	if (has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	__atomic_exchange_n((unsigned long *)&lock->owner.counter, val, __ATOMIC_SEQ_CST);
}

// After a slow acquisition or a failed trylock (acquire: by exchange) or a
// cleanup (by a plain store): the bit goes when the tree is empty.
void fixup_waiters_bit(rt_mutex_base *lock, bool acquire_lock)
{
	unsigned long owner = owner_word(lock);
	if (has_waiters(lock) || !(owner & RT_MUTEX_HAS_WAITERS))
		return;
	if (acquire_lock)
		__atomic_exchange_n((unsigned long *)&lock->owner.counter, owner & ~RT_MUTEX_HAS_WAITERS,
				    __ATOMIC_SEQ_CST);
	else
		owner_set(lock, owner & ~RT_MUTEX_HAS_WAITERS);
}

// The trylock step, wait lock held. waiter null: a task not queued, which
// may only take the lock ahead of every queued waiter.
bool try_to_take_rt_mutex(rt_mutex_base *lock, task_struct *task, rt_mutex_waiter *waiter)
{
	// From here on every other locker and unlocker takes the slow path.
	__atomic_fetch_or((unsigned long *)&lock->owner.counter, RT_MUTEX_HAS_WAITERS, __ATOMIC_SEQ_CST);
	if (rt_mutex_owner(lock))
		return false;
	if (waiter) {
		rt_mutex_waiter *top = top_waiter(lock);
		if (waiter != top) {
			if (!top || !node_less(&waiter->tree, &top->tree))
				return false;
		}
		dequeue_waiter(lock, waiter);
	} else if (has_waiters(lock)) {
		rt_waiter_node me = task_node(task);
		if (!node_less(&me, &top_waiter(lock)->tree))
			return false;
		// The top waiter stays queued.
	} else {
		goto takeit;
	}
	{
		unsigned long flags = _raw_spin_lock_irqsave(&task->prio_lock);
		task->pi_blocked_on = nullptr;
		// The new owner is at least as strong as the remaining top
		// waiter, so its own priority needs no change.
		if (has_waiters(lock))
			enqueue_pi(task, top_waiter(lock));
		_raw_spin_unlock_irqrestore(&task->prio_lock, flags);
	}
takeit:
	set_owner(lock, task);
	return true;
}

// Walks the chain of blocked owners from task (referenced by the caller;
// the reference is dropped here), requeueing each waiter with its task's
// new priority and boosting or deboosting the next owner. Called with no
// lock held and interrupts on. 0, or -EDEADLK for a cycle or a chain
// longer than max_lock_depth.
int adjust_prio_chain(task_struct *task, chain_walk mode, rt_mutex_base *orig_lock, rt_mutex_base *next_lock,
		      rt_mutex_waiter *orig_waiter, task_struct *top_task)
{
	static int prev_max;
	rt_mutex_waiter *waiter;
	rt_mutex_waiter *top = orig_waiter;
	rt_mutex_waiter *prerequeue_top;
	rt_mutex_base *lock;
	bool detect_deadlock = mode == chain_walk::full;
	bool requeue = true;
	int ret = 0;
	int depth = 0;

again:
	if (++depth > max_lock_depth) {
		if (prev_max != max_lock_depth) {
			prev_max = max_lock_depth;
			pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->comm,
				top_task->pid);
		}
		put_task_struct(task);
		return -EDEADLK;
	}
retry:
	_raw_spin_lock_irq(&task->prio_lock);
	waiter = task->pi_blocked_on;
	// Each check below finds the chain changed since the last step:
	// whoever changed it walks it again.
	if (!waiter)
		goto out_unlock_pi;
	if (orig_waiter && !rt_mutex_owner(orig_lock))
		goto out_unlock_pi;
	if (next_lock != waiter->lock)
		goto out_unlock_pi;
	if (top) {
		if (!task_has_pi_waiters(task))
			goto out_unlock_pi;
		if (top != task_top_pi_waiter(task)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}
	{
		rt_waiter_node now = task_node(task);
		if (node_equal(&waiter->tree, &now)) {
			if (!detect_deadlock)
				goto out_unlock_pi;
			requeue = false;
		}
	}

	lock = waiter->lock;
	// The lock order is wait lock before prio_lock: only a try here.
	if (!_raw_spin_trylock(&lock->wait_lock)) {
		_raw_spin_unlock_irq(&task->prio_lock);
		cpu_relax();
		goto retry;
	}
	if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
		_raw_spin_unlock(&lock->wait_lock);
		ret = -EDEADLK;
		goto out_unlock_pi;
	}

	if (!requeue) {
		// Only following the chain for deadlock detection.
		_raw_spin_unlock(&task->prio_lock);
		put_task_struct(task);
		if (!rt_mutex_owner(lock)) {
			_raw_spin_unlock_irq(&lock->wait_lock);
			return 0;
		}
		task = get_task_struct(rt_mutex_owner(lock));
		_raw_spin_lock(&task->prio_lock);
		next_lock = task_blocked_on_lock(task);
		top = top_waiter(lock);
		_raw_spin_unlock(&task->prio_lock);
		_raw_spin_unlock_irq(&lock->wait_lock);
		if (!next_lock)
			goto out_put_task;
		goto again;
	}

	prerequeue_top = top_waiter(lock);
	dequeue_waiter(lock, waiter);
	waiter_update_prio(waiter, task);
	enqueue_waiter(lock, waiter);
	_raw_spin_unlock(&task->prio_lock);
	put_task_struct(task);

	if (!rt_mutex_owner(lock)) {
		// Released meanwhile: a new top waiter must be woken to take it.
		rt_mutex_waiter *now_top = top_waiter(lock);
		if (prerequeue_top != now_top)
			wake_up_state(now_top->task, now_top->wake_state);
		_raw_spin_unlock_irq(&lock->wait_lock);
		return 0;
	}

	task = get_task_struct(rt_mutex_owner(lock));
	_raw_spin_lock(&task->prio_lock);
	if (waiter == top_waiter(lock)) {
		// Boost: the requeued waiter is the lock's top waiter now.
		dequeue_pi(task, prerequeue_top);
		waiter_clone_prio(waiter);
		enqueue_pi(task, waiter);
		adjust_prio(task);
	} else if (prerequeue_top == waiter) {
		// Deboost: it was the top waiter and is no longer; the new top
		// waiter is followed from here.
		dequeue_pi(task, waiter);
		waiter = top_waiter(lock);
		waiter_clone_prio(waiter);
		enqueue_pi(task, waiter);
		adjust_prio(task);
	}
	next_lock = task_blocked_on_lock(task);
	top = top_waiter(lock);
	_raw_spin_unlock(&task->prio_lock);
	_raw_spin_unlock_irq(&lock->wait_lock);
	if (!next_lock)
		goto out_put_task;
	// Without detection the walk goes on only while the change reaches
	// the top of the next lock.
	if (!detect_deadlock && waiter != top)
		goto out_put_task;
	goto again;

out_unlock_pi:
	_raw_spin_unlock_irq(&task->prio_lock);
out_put_task:
	put_task_struct(task);
	return ret;
}

// Queues waiter for task on lock and boosts the owner; wait lock held
// (interrupts off), dropped around a chain walk.
int task_blocks_on_rt_mutex(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task, chain_walk mode)
{
	task_struct *owner = rt_mutex_owner(lock);
	if (owner == task)
		return -EDEADLK;

	rt_mutex_waiter *prev_top = nullptr;
	_raw_spin_lock(&task->prio_lock);
	waiter->task = task;
	waiter->lock = lock;
	waiter_update_prio(waiter, task);
	waiter_clone_prio(waiter);
	if (has_waiters(lock))
		prev_top = top_waiter(lock);
	enqueue_waiter(lock, waiter);
	task->pi_blocked_on = waiter;
	_raw_spin_unlock(&task->prio_lock);

	if (!owner)
		return 0;

	bool walk = false;
	_raw_spin_lock(&owner->prio_lock);
	if (waiter == top_waiter(lock)) {
		dequeue_pi(owner, prev_top);
		enqueue_pi(owner, waiter);
		adjust_prio(owner);
		if (owner->pi_blocked_on)
			walk = true;
	} else if (mode == chain_walk::full) {
		walk = true;
	}
	rt_mutex_base *next_lock = task_blocked_on_lock(owner);
	_raw_spin_unlock(&owner->prio_lock);
	if (!walk || !next_lock)
		return 0;

	get_task_struct(owner);
	_raw_spin_unlock_irq(&lock->wait_lock);
	int res = adjust_prio_chain(owner, mode, lock, next_lock, waiter, task);
	_raw_spin_lock_irq(&lock->wait_lock);
	return res;
}

// Takes a waiter that gave up (signal, time-out, deadlock) off the lock
// and corrects the owner's priority and its chain; wait lock held.
void remove_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
	bool is_top = waiter == top_waiter(lock);
	task_struct *owner = rt_mutex_owner(lock);
	// The waiter's own task: for a proxy waiter that is not current. A
	// waiter refused before it was queued has none.
	task_struct *task = waiter->task;
	if (!task)
		return;

	_raw_spin_lock(&task->prio_lock);
	dequeue_waiter(lock, waiter);
	task->pi_blocked_on = nullptr;
	_raw_spin_unlock(&task->prio_lock);

	if (!owner || !is_top)
		return;

	_raw_spin_lock(&owner->prio_lock);
	dequeue_pi(owner, waiter);
	if (has_waiters(lock)) {
		rt_mutex_waiter *top = top_waiter(lock);
		waiter_clone_prio(top);
		enqueue_pi(owner, top);
	}
	adjust_prio(owner);
	rt_mutex_base *next_lock = task_blocked_on_lock(owner);
	_raw_spin_unlock(&owner->prio_lock);
	if (!next_lock)
		return;

	get_task_struct(owner);
	_raw_spin_unlock_irq(&lock->wait_lock);
	(void)adjust_prio_chain(owner, chain_walk::minimum, lock, next_lock, nullptr, task);
	_raw_spin_lock_irq(&lock->wait_lock);
}

// The top waiter spins while the owner runs instead of sleeping.
bool spin_on_owner(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *owner)
{
	bool changed = false;
	rcu_read_lock();
	for (;;) {
		if (rt_mutex_owner(lock) != owner) {
			changed = true;
			break;
		}
		if (!READ_ONCE(owner->running_now) || vcpu_is_preempted((int)task_cpu(owner)) || need_resched() ||
		    top_waiter(lock) != waiter)
			break;
		cpu_relax();
	}
	rcu_read_unlock();
	return changed;
}

// Wait lock held, task state set; returns with both still so.
int slowlock_block(rt_mutex_base *lock, unsigned int state, hrtimer_sleeper *timeout, rt_mutex_waiter *waiter)
{
	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			return 0;
		if (timeout && !READ_ONCE(timeout->task))
			return -ETIMEDOUT;
		if (signal_pending_state(state, current))
			return -EINTR;
		task_struct *owner = top_waiter(lock) == waiter ? rt_mutex_owner(lock) : nullptr;
		_raw_spin_unlock_irq(&lock->wait_lock);
		if (!owner || !spin_on_owner(lock, waiter, owner))
			schedule();
		_raw_spin_lock_irq(&lock->wait_lock);
		set_current_state(state);
	}
}

__noreturn void deadlock_forever(void)
{
	WARN(true, "rtmutex deadlock detected\n");
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
	}
}

void init_waiter(rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree.entry);
	RB_CLEAR_NODE(&waiter->pi_tree.entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->wake_state = TASK_NORMAL;
	waiter->ww_ctx = nullptr;
}

int rt_mutex_slowlock(rt_mutex_base *lock, unsigned int state)
{
	unsigned long flags = _raw_spin_lock_irqsave(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, current, nullptr)) {
		fixup_waiters_bit(lock, true);
		_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}

	rt_mutex_waiter waiter;
	init_waiter(&waiter);
	set_current_state(state);
	int ret = task_blocks_on_rt_mutex(lock, &waiter, current, chain_walk::minimum);
	if (!ret)
		ret = slowlock_block(lock, state, nullptr, &waiter);
	if (ret) {
		__set_current_state(TASK_RUNNING);
		remove_waiter(lock, &waiter);
		if (ret == -EDEADLK) {
			// An ordinary lock that would deadlock never returns.
			fixup_waiters_bit(lock, true);
			_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
			deadlock_forever();
		}
	}
	__set_current_state(TASK_RUNNING);
	fixup_waiters_bit(lock, true);
	_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

// Wait lock held: deboosts current, frees the lock keeping the bit, and
// puts the top waiter (which stays queued) into wqh.
void mark_wakeup_next_waiter(wake_q_head *wqh, rt_mutex_base *lock)
{
	_raw_spin_lock(&current->prio_lock);
	rt_mutex_waiter *waiter = top_waiter(lock);
	dequeue_pi(current, waiter);
	adjust_prio(current);
	owner_set(lock, RT_MUTEX_HAS_WAITERS);
	wake_q_add(wqh, waiter->task);
	_raw_spin_unlock(&current->prio_lock);
}

void rt_mutex_slowunlock(rt_mutex_base *lock)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&lock->wait_lock);
	while (!has_waiters(lock)) {
		unsigned long owner = (unsigned long)rt_mutex_owner(lock);
		owner_set(lock, owner);
		_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		if (owner_cmpxchg(lock, &owner, 0))
			return;
		flags = _raw_spin_lock_irqsave(&lock->wait_lock);
	}
	mark_wakeup_next_waiter(&wake_q, lock);
	// Deboosted already: no preemption before the waiter is woken.
	preempt_disable();
	_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	wake_up_q(&wake_q);
	preempt_enable();
}

inline bool fast_lock(rt_mutex_base *lock)
{
	unsigned long zero = 0;
	return owner_cmpxchg(lock, &zero, (unsigned long)current);
}

} // namespace

void rt_mutex_base_init(rt_mutex_base *lock)
{
	spin_lock_init(&lock->wait_lock);
	lock->waiters = RB_ROOT_CACHED;
	atomic_long_set(&lock->owner, 0);
}

void __rt_mutex_init(rt_mutex *lock, const char *name, lock_class_key *key)
{
	(void)name;
	(void)key;
	rt_mutex_base_init(&lock->rtmutex);
}

__lockfunc void rt_mutex_lock(rt_mutex *lock)
{
	if (!fast_lock(&lock->rtmutex))
		(void)rt_mutex_slowlock(&lock->rtmutex, TASK_UNINTERRUPTIBLE);
}

__lockfunc int rt_mutex_lock_interruptible(rt_mutex *lock)
{
	if (fast_lock(&lock->rtmutex))
		return 0;
	return rt_mutex_slowlock(&lock->rtmutex, TASK_INTERRUPTIBLE);
}

__lockfunc int rt_mutex_lock_killable(rt_mutex *lock)
{
	if (fast_lock(&lock->rtmutex))
		return 0;
	return rt_mutex_slowlock(&lock->rtmutex, TASK_KILLABLE);
}

__lockfunc int rt_mutex_trylock(rt_mutex *lock)
{
	rt_mutex_base *base = &lock->rtmutex;
	if (fast_lock(base))
		return 1;
	// An owned lock fails without touching the wait lock.
	if (rt_mutex_owner(base))
		return 0;
	return rt_mutex_futex_trylock(base);
}

__lockfunc void rt_mutex_unlock(rt_mutex *lock)
{
	unsigned long curr = (unsigned long)current;
	if (!owner_cmpxchg(&lock->rtmutex, &curr, 0))
		rt_mutex_slowunlock(&lock->rtmutex);
}

int __rt_mutex_futex_trylock(rt_mutex_base *lock)
{
	int ret = try_to_take_rt_mutex(lock, current, nullptr);
	fixup_waiters_bit(lock, true);
	return ret;
}

int rt_mutex_futex_trylock(rt_mutex_base *lock)
{
	unsigned long flags = _raw_spin_lock_irqsave(&lock->wait_lock);
	int ret = __rt_mutex_futex_trylock(lock);
	_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
}

bool __rt_mutex_futex_unlock(rt_mutex_base *lock, wake_q_head *wqh)
{
	if (!has_waiters(lock)) {
		owner_set(lock, 0);
		return false;
	}
	mark_wakeup_next_waiter(wqh, lock);
	return true;
}

void rt_mutex_futex_unlock(rt_mutex_base *lock)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&lock->wait_lock);
	bool postunlock = __rt_mutex_futex_unlock(lock, &wake_q);
	_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	if (postunlock)
		rt_mutex_postunlock(&wake_q);
}

void rt_mutex_postunlock(wake_q_head *wqh)
{
	wake_up_q(wqh);
}

void rt_mutex_init_proxy_locked(rt_mutex_base *lock, task_struct *proxy_owner)
{
	rt_mutex_base_init(lock);
	set_owner(lock, proxy_owner);
}

void rt_mutex_proxy_unlock(rt_mutex_base *lock)
{
	owner_set(lock, has_waiters(lock) ? RT_MUTEX_HAS_WAITERS : 0);
}

int __rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
{
	if (try_to_take_rt_mutex(lock, task, nullptr))
		return 1;
	init_waiter(waiter);
	int ret = task_blocks_on_rt_mutex(lock, waiter, task, chain_walk::full);
	// The owner left while the chain was walked: the waiter will be the
	// one to take the lock, so there is nothing to undo.
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	return ret;
}

int rt_mutex_start_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
{
	_raw_spin_lock_irq(&lock->wait_lock);
	int ret = __rt_mutex_start_proxy_lock(lock, waiter, task);
	if (unlikely(ret < 0))
		remove_waiter(lock, waiter);
	_raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

int rt_mutex_wait_proxy_lock(rt_mutex_base *lock, hrtimer_sleeper *to, rt_mutex_waiter *waiter)
{
	_raw_spin_lock_irq(&lock->wait_lock);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = slowlock_block(lock, TASK_INTERRUPTIBLE, to, waiter);
	__set_current_state(TASK_RUNNING);
	fixup_waiters_bit(lock, true);
	_raw_spin_unlock_irq(&lock->wait_lock);
	return ret;
}

bool rt_mutex_cleanup_proxy_lock(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
	bool cleanup = false;
	_raw_spin_lock_irq(&lock->wait_lock);
	// The waiter may have been handed the lock after the wait gave up.
	(void)try_to_take_rt_mutex(lock, current, waiter);
	if (rt_mutex_owner(lock) != current) {
		remove_waiter(lock, waiter);
		cleanup = true;
	}
	fixup_waiters_bit(lock, false);
	_raw_spin_unlock_irq(&lock->wait_lock);
	return cleanup;
}

void rt_mutex_adjust_pi(task_struct *task)
{
	unsigned long flags = _raw_spin_lock_irqsave(&task->prio_lock);
	rt_mutex_waiter *waiter = task->pi_blocked_on;
	rt_waiter_node now = task_node(task);
	if (!waiter || node_equal(&waiter->tree, &now)) {
		_raw_spin_unlock_irqrestore(&task->prio_lock, flags);
		return;
	}
	rt_mutex_base *next_lock = waiter->lock;
	_raw_spin_unlock_irqrestore(&task->prio_lock, flags);
	get_task_struct(task);
	(void)adjust_prio_chain(task, chain_walk::minimum, nullptr, next_lock, nullptr, task);
}

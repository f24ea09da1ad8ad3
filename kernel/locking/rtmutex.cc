// RT-mutexes.
//
// The waiters' tree and the owner word's has-waiters bit change only under
// the wait lock (interrupts off); with the bit set nobody takes or releases
// the lock on the fast path. Unlock does not pass the lock on: it clears
// the owner, keeps the bit, and wakes the top waiter, which takes the lock
// itself; nothing of lower priority can get in before it.
//
// stand-in(kernel/sched): priority inheritance. The owner's pi tree of top
// waiters, its boost to the top waiter's priority and the chain walk along
// blocked owners (with its deadlock detection and "max_lock_depth") need
// the task's pi lock, pi waiters and blocked-on fields and the scheduler's
// priority change (rt_mutex_setprio); until they exist waiters queue and
// are granted by priority, but an owner keeps its own priority. Proxy
// locking waits for the same.
#include <omvek/rtmutex.h>
#include <omvek/sched.h>
#include <omvek/sched/wake_q.h>
#include <omvek/wait.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/osq_lock.h>
#include <asm/vdso/processor.h>
#include "lock_section.h"

namespace {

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

inline rt_mutex_waiter *top_waiter(rt_mutex_base *lock)
{
	rbtree_node *leftmost = rb_first_cached(&lock->waiters);
	return leftmost ? rb_entry(leftmost, rt_mutex_waiter, tree.entry) : nullptr;
}

inline bool has_waiters(rt_mutex_base *lock) { return !RB_EMPTY_ROOT(&lock->waiters.rb_root); }

void enqueue_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
	rb_add_cached(&waiter->tree.entry, &lock->waiters, [](const rbtree_node *a, const rbtree_node *b) {
		return node_less(rb_entry(a, rt_waiter_node, entry), rb_entry(b, rt_waiter_node, entry));
	});
}

void dequeue_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
	rb_erase_cached(&waiter->tree.entry, &lock->waiters);
	RB_CLEAR_NODE(&waiter->tree.entry);
}

void set_owner(rt_mutex_base *lock, task_struct *owner)
{
	unsigned long val = (unsigned long)owner;
	if (has_waiters(lock))
		val |= RT_MUTEX_HAS_WAITERS;
	__atomic_exchange_n((unsigned long *)&lock->owner.counter, val, __ATOMIC_SEQ_CST);
}

// After a slow acquisition or a failed trylock: the bit goes when the tree
// is empty.
void fixup_waiters_bit(rt_mutex_base *lock)
{
	unsigned long owner = owner_word(lock);
	if (!has_waiters(lock) && (owner & RT_MUTEX_HAS_WAITERS))
		__atomic_exchange_n((unsigned long *)&lock->owner.counter, owner & ~RT_MUTEX_HAS_WAITERS,
				    __ATOMIC_SEQ_CST);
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
		if (waiter != top && !node_less(&waiter->tree, &top->tree))
			return false;
		dequeue_waiter(lock, waiter);
	} else if (has_waiters(lock)) {
		rt_waiter_node me = {};
		me.prio = waiter_prio(task);
		if (!node_less(&me, &top_waiter(lock)->tree))
			return false;
	}
	set_owner(lock, task);
	return true;
}

int task_blocks_on_rt_mutex(rt_mutex_base *lock, rt_mutex_waiter *waiter, task_struct *task)
{
	if (rt_mutex_owner(lock) == task)
		return -EDEADLK;
	waiter->task = task;
	waiter->lock = lock;
	waiter->tree.prio = waiter->pi_tree.prio = waiter_prio(task);
	waiter->tree.deadline = waiter->pi_tree.deadline = 0;
	enqueue_waiter(lock, waiter);
	return 0;
}

void remove_waiter(rt_mutex_base *lock, rt_mutex_waiter *waiter)
{
	dequeue_waiter(lock, waiter);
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

int slowlock_block(rt_mutex_base *lock, unsigned int state, rt_mutex_waiter *waiter)
{
	for (;;) {
		if (try_to_take_rt_mutex(lock, current, waiter))
			return 0;
		if (signal_pending_state(state, current))
			return -EINTR;
		task_struct *owner = top_waiter(lock) == waiter ? rt_mutex_owner(lock) : nullptr;
		spin_unlock_irq(&lock->wait_lock);
		if (!owner || !spin_on_owner(lock, waiter, owner))
			schedule();
		spin_lock_irq(&lock->wait_lock);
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

int rt_mutex_slowlock(rt_mutex_base *lock, unsigned int state)
{
	unsigned long flags = _raw_spin_lock_irqsave(&lock->wait_lock);
	if (try_to_take_rt_mutex(lock, current, nullptr)) {
		fixup_waiters_bit(lock);
		_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
		return 0;
	}

	rt_mutex_waiter waiter;
	RB_CLEAR_NODE(&waiter.tree.entry);
	RB_CLEAR_NODE(&waiter.pi_tree.entry);
	waiter.wake_state = TASK_NORMAL;
	waiter.ww_ctx = nullptr;

	set_current_state(state);
	int ret = task_blocks_on_rt_mutex(lock, &waiter, current);
	if (!ret)
		ret = slowlock_block(lock, state, &waiter);
	if (ret) {
		__set_current_state(TASK_RUNNING);
		if (ret == -EDEADLK) {
			fixup_waiters_bit(lock);
			_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
			deadlock_forever();
		}
		remove_waiter(lock, &waiter);
	}
	__set_current_state(TASK_RUNNING);
	fixup_waiters_bit(lock);
	_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	return ret;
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
	// The top waiter stays queued and takes the lock itself; the bit
	// keeps everybody else on the slow path, behind it.
	rt_mutex_waiter *waiter = top_waiter(lock);
	owner_set(lock, RT_MUTEX_HAS_WAITERS);
	wake_q_add(&wake_q, waiter->task);
	_raw_spin_unlock_irqrestore(&lock->wait_lock, flags);
	wake_up_q(&wake_q);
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
	unsigned long flags = _raw_spin_lock_irqsave(&base->wait_lock);
	int ret = try_to_take_rt_mutex(base, current, nullptr);
	fixup_waiters_bit(base);
	_raw_spin_unlock_irqrestore(&base->wait_lock, flags);
	return ret;
}

__lockfunc void rt_mutex_unlock(rt_mutex *lock)
{
	unsigned long curr = (unsigned long)current;
	if (!owner_cmpxchg(&lock->rtmutex, &curr, 0))
		rt_mutex_slowunlock(&lock->rtmutex);
}

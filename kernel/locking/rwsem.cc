// Read-write semaphores.
//
// The count word changes only by atomic add or compare-and-swap; the wait
// list, the waiters' task fields and the hand-off decisions only under
// wait_lock with interrupts off. Wake-ups are collected under the lock and
// delivered after it is released.
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/sched/wake_q.h>
#include <omvek/wait.h>
#include <omvek/jiffies.h>
#include <omvek/errno.h>
#include <omvek/bug.h>
#include <omvek/rcupdate.h>
#include <asm/vdso/processor.h>
#include <omvek/might_sleep.h>
#include "lock_section.h"

namespace {

enum waiter_type { WAITING_WRITER = 0, WAITING_READER = 1 };
enum wake_type { WAKE_ANY = 0, WAKE_READERS = 1, WAKE_READ_OWNED = 2 };

// A waiter may demand hand-off this many ticks after it queued.
constexpr unsigned long RWSEM_WAIT_TIMEOUT = 1;
// Readers granted by one wake call.
constexpr int MAX_READERS_WAKEUP = 256;

struct rwsem_waiter {
	list_head list;
	task_struct *task;	// cleared by the waker to grant a reader
	int type;
	unsigned long timeout;
	bool handoff_set;
};

inline long *count_ptr(rw_semaphore *sem) { return &sem->count.counter; }
inline long count_read(rw_semaphore *sem) { return atomic_long_read(&sem->count); }
inline long count_fetch_add(rw_semaphore *sem, long v) { return __atomic_fetch_add(count_ptr(sem), v, __ATOMIC_SEQ_CST); }
inline long count_add_return(rw_semaphore *sem, long v) { return __atomic_add_fetch(count_ptr(sem), v, __ATOMIC_SEQ_CST); }
inline bool count_cmpxchg(rw_semaphore *sem, long *old, long n)
{
	return __atomic_compare_exchange_n(count_ptr(sem), old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

inline unsigned long owner_read(rw_semaphore *sem) { return (unsigned long)atomic_long_read(&sem->owner); }
inline void owner_set(rw_semaphore *sem, unsigned long v) { atomic_long_set(&sem->owner, (long)v); }

inline void rwsem_set_owner(rw_semaphore *sem) { owner_set(sem, (unsigned long)current); }
inline void rwsem_clear_owner(rw_semaphore *sem) { owner_set(sem, 0); }

// Keeps the not-spinnable mark as it was.
inline void rwsem_set_reader_owned_by(rw_semaphore *sem, task_struct *task)
{
	owner_set(sem, (unsigned long)task | RWSEM_READER_OWNED | (owner_read(sem) & RWSEM_NONSPINNABLE));
}
inline void rwsem_set_reader_owned(rw_semaphore *sem) { rwsem_set_reader_owned_by(sem, current); }

// Marks a reader-owned lock as not worth spinning on.
void rwsem_set_nonspinnable(rw_semaphore *sem)
{
	long owner = atomic_long_read(&sem->owner);
	do {
		if (!(owner & RWSEM_READER_OWNED) || (owner & RWSEM_NONSPINNABLE))
			return;
	} while (!atomic_long_try_cmpxchg(&sem->owner, &owner, owner | (long)RWSEM_NONSPINNABLE));
}

inline void rwsem_clear_nonspinnable(rw_semaphore *sem)
{
	if (owner_read(sem) & RWSEM_NONSPINNABLE)
		__atomic_fetch_and((unsigned long *)&sem->owner.counter, ~RWSEM_NONSPINNABLE, __ATOMIC_SEQ_CST);
}

inline task_struct *owner_task(unsigned long owner) { return (task_struct *)(owner & ~RWSEM_OWNER_FLAGS_MASK); }

inline bool rt_task(const task_struct *p) { return p->eff_prio < MAX_RT_PRIO; }

inline rwsem_waiter *first_waiter(rw_semaphore *sem)
{
	return list_first_entry(&sem->wait_list, rwsem_waiter, list);
}

// Unlinks waiter; an empty list takes the waiters and hand-off bits along.
// True while waiters remain.
bool rwsem_del_waiter(rw_semaphore *sem, rwsem_waiter *waiter)
{
	list_del(&waiter->list);
	if (!list_empty(&sem->wait_list))
		return true;
	__atomic_fetch_and((unsigned long *)count_ptr(sem), ~(unsigned long)(RWSEM_FLAG_WAITERS | RWSEM_FLAG_HANDOFF),
			   __ATOMIC_SEQ_CST);
	return false;
}

// Collects the tasks to wake; wait_lock held, list non-empty.
void rwsem_mark_wake(rw_semaphore *sem, int wake_type, wake_q_head *wake_q)
{
	rwsem_waiter *waiter = first_waiter(sem);
	if (waiter->type == WAITING_WRITER) {
		// A writer takes the lock itself; other writers may still
		// steal it.
		if (wake_type == WAKE_ANY)
			wake_q_add(wake_q, waiter->task);
		return;
	}
	if (count_read(sem) < 0)
		return;

	long adjustment = 0;
	if (wake_type != WAKE_READ_OWNED) {
		adjustment = RWSEM_READER_BIAS;
		long oldcount = count_fetch_add(sem, adjustment);
		if (oldcount & RWSEM_WRITER_LOCKED) {
			// A writer stole the lock; a reader that waited long
			// enough asks for it to be handed over.
			if (!(oldcount & RWSEM_FLAG_HANDOFF) && time_after(jiffies, waiter->timeout)) {
				adjustment -= RWSEM_FLAG_HANDOFF;
				waiter->handoff_set = true;
			}
			count_fetch_add(sem, -adjustment);
			return;
		}
		rwsem_set_reader_owned_by(sem, waiter->task);
	}

	LIST_HEAD(wlist);
	int woken = 0;
	rwsem_waiter *tmp;
	list_for_each_entry_safe(waiter, tmp, &sem->wait_list, list) {
		if (waiter->type == WAITING_WRITER)
			continue;
		woken++;
		list_move_tail(&waiter->list, &wlist);
		if (woken >= MAX_READERS_WAKEUP)
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;
	long count = count_read(sem);
	if (list_empty(&sem->wait_list)) {
		adjustment -= RWSEM_FLAG_WAITERS;
		if (count & RWSEM_FLAG_HANDOFF)
			adjustment -= RWSEM_FLAG_HANDOFF;
	} else if (woken && (count & RWSEM_FLAG_HANDOFF)) {
		adjustment -= RWSEM_FLAG_HANDOFF;
	}
	if (adjustment)
		count_fetch_add(sem, adjustment);

	list_for_each_entry_safe(waiter, tmp, &wlist, list) {
		task_struct *task = waiter->task;
		get_task_struct(task);
		list_del(&waiter->list);
		// The waiter may return as soon as it sees the null.
		smp_store_release(&waiter->task, (task_struct *)nullptr);
		wake_q_add_safe(wake_q, task);
	}
}

// Wakes whoever can run after a release that left no lock held.
void rwsem_cond_wake_waiter(rw_semaphore *sem, long count, wake_q_head *wake_q)
{
	if (count & RWSEM_WRITER_LOCKED)
		return;
	int wake_type;
	if (count & RWSEM_READER_MASK) {
		wake_type = WAKE_READERS;
	} else {
		wake_type = WAKE_ANY;
		rwsem_clear_nonspinnable(sem);
	}
	rwsem_mark_wake(sem, wake_type, wake_q);
}

// Takes an interrupted waiter out; wait_lock held, released on return.
void rwsem_del_wake_waiter(rw_semaphore *sem, rwsem_waiter *waiter, wake_q_head *wake_q)
{
	bool first = first_waiter(sem) == waiter;
	if (rwsem_del_waiter(sem, waiter) && first)
		rwsem_mark_wake(sem, WAKE_ANY, wake_q);
	spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(wake_q))
		wake_up_q(wake_q);
}

// --- Writer spinning ---------------------------------------------------------

enum owner_state { OWNER_NULL = 1, OWNER_WRITER = 2, OWNER_READER = 4, OWNER_NONSPINNABLE = 8 };

inline int owner_state_of(unsigned long owner)
{
	if (owner & RWSEM_NONSPINNABLE)
		return OWNER_NONSPINNABLE;
	if (owner & RWSEM_READER_OWNED)
		return OWNER_READER;
	return owner_task(owner) ? OWNER_WRITER : OWNER_NULL;
}

inline bool owner_on_cpu(task_struct *owner)
{
	return READ_ONCE(owner->running_now) && !vcpu_is_preempted((int)task_cpu(owner));
}

bool rwsem_can_spin_on_owner(rw_semaphore *sem)
{
	if (need_resched())
		return false;
	bool ret = true;
	rcu_read_lock();
	unsigned long owner = owner_read(sem);
	if (owner & RWSEM_NONSPINNABLE)
		ret = false;
	else if (!(owner & RWSEM_READER_OWNED) && owner_task(owner))
		ret = owner_on_cpu(owner_task(owner));
	rcu_read_unlock();
	return ret;
}

int rwsem_spin_on_owner(rw_semaphore *sem)
{
	unsigned long owner = owner_read(sem);
	int state = owner_state_of(owner);
	if (state != OWNER_WRITER)
		return state;
	task_struct *task = owner_task(owner);
	rcu_read_lock();
	for (;;) {
		unsigned long now = owner_read(sem);
		if (now != owner) {
			state = owner_state_of(now);
			break;
		}
		if (need_resched() || !owner_on_cpu(task)) {
			state = OWNER_NONSPINNABLE;
			break;
		}
		cpu_relax();
	}
	rcu_read_unlock();
	return state;
}

bool rwsem_try_write_lock_unqueued(rw_semaphore *sem)
{
	long count = count_read(sem);
	while (!(count & (RWSEM_LOCK_MASK | RWSEM_FLAG_HANDOFF))) {
		if (count_cmpxchg(sem, &count, count | RWSEM_WRITER_LOCKED)) {
			rwsem_set_owner(sem);
			return true;
		}
	}
	return false;
}

// How long a writer may spin on readers: 10 us plus 0.5 us a reader, at most
// 30 readers counted.
u64 rwsem_rspin_threshold(rw_semaphore *sem)
{
	unsigned long readers = (unsigned long)count_read(sem) >> RWSEM_READER_SHIFT;
	if (readers > 30)
		readers = 30;
	return local_clock() + 10000 + 500 * (u64)readers;
}

bool rwsem_optimistic_spin(rw_semaphore *sem)
{
	bool taken = false;
	int prev_state = OWNER_NULL;
	unsigned int loop = 0;
	u64 rspin_threshold = 0;

	if (!osq_lock(&sem->osq))
		return false;
	for (;;) {
		int state = rwsem_spin_on_owner(sem);
		if (state == OWNER_NONSPINNABLE)
			break;
		taken = rwsem_try_write_lock_unqueued(sem);
		if (taken)
			break;
		if (state == OWNER_READER) {
			if (prev_state != OWNER_READER) {
				if (owner_read(sem) & RWSEM_NONSPINNABLE)
					break;
				rspin_threshold = rwsem_rspin_threshold(sem);
				loop = 0;
			} else if (!(++loop & 0xf) && local_clock() > rspin_threshold) {
				rwsem_set_nonspinnable(sem);
				break;
			}
		}
		if (state != OWNER_WRITER) {
			if (need_resched())
				break;
			if (rt_task(current) && prev_state != OWNER_WRITER)
				break;
		}
		prev_state = state;
		cpu_relax();
	}
	osq_unlock(&sem->osq);
	return taken;
}

// --- Slow paths --------------------------------------------------------------

// Entered with the count already raised by a reader bias.
int rwsem_down_read_slowpath(rw_semaphore *sem, long count, unsigned int state)
{
	long adjustment = -RWSEM_READER_BIAS;
	unsigned long rcnt = (unsigned long)count >> RWSEM_READER_SHIFT;
	DEFINE_WAKE_Q(wake_q);

	// No stealing from a phase of several readers: queue behind the
	// writer that is waiting.
	unsigned long owner = owner_read(sem);
	if ((owner & RWSEM_READER_OWNED) && rcnt > 1 && !(count & RWSEM_WRITER_LOCKED))
		goto queue;

	if (!(count & (RWSEM_WRITER_LOCKED | RWSEM_FLAG_HANDOFF))) {
		rwsem_set_reader_owned(sem);
		// The first reader in brings the other waiting readers along.
		if (rcnt == 1 && (count & RWSEM_FLAG_WAITERS)) {
			spin_lock_irq(&sem->wait_lock);
			if (!list_empty(&sem->wait_list))
				rwsem_mark_wake(sem, WAKE_READ_OWNED, &wake_q);
			spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
		}
		return 0;
	}

queue:
	rwsem_waiter waiter;
	waiter.task = current;
	waiter.type = WAITING_READER;
	waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;
	waiter.handoff_set = false;

	spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		// Nobody to queue behind and no writer: the bias already
		// taken is the read lock.
		if (!(count_read(sem) & RWSEM_WRITER_LOCKED)) {
			spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += RWSEM_FLAG_WAITERS;
	}
	list_add_tail(&waiter.list, &sem->wait_list);
	count = count_add_return(sem, adjustment);
	rwsem_cond_wake_waiter(sem, count, &wake_q);
	spin_unlock_irq(&sem->wait_lock);
	if (!wake_q_empty(&wake_q))
		wake_up_q(&wake_q);

	for (;;) {
		set_current_state(state);
		if (!smp_load_acquire(&waiter.task))
			break;
		if (signal_pending_state(state, current)) {
			spin_lock_irq(&sem->wait_lock);
			if (waiter.task) {
				wake_q_init(&wake_q);
				rwsem_del_wake_waiter(sem, &waiter, &wake_q);
				__set_current_state(TASK_RUNNING);
				return -EINTR;
			}
			// Granted meanwhile: the lock is ours.
			spin_unlock_irq(&sem->wait_lock);
			break;
		}
		schedule_preempt_disabled();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Tries to take the write lock for a queued waiter, or to ask for hand-off;
// wait_lock held.
bool rwsem_try_write_lock(rw_semaphore *sem, rwsem_waiter *waiter)
{
	rwsem_waiter *first = first_waiter(sem);
	long count = count_read(sem), next;
	do {
		bool has_handoff = count & RWSEM_FLAG_HANDOFF;
		if (has_handoff && first->handoff_set && first != waiter)
			return false;
		next = count;
		if (count & RWSEM_LOCK_MASK) {
			if (has_handoff || (!rt_task(waiter->task) && !time_after(jiffies, waiter->timeout)))
				return false;
			next |= RWSEM_FLAG_HANDOFF;
		} else {
			next |= RWSEM_WRITER_LOCKED;
			next &= ~RWSEM_FLAG_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				next &= ~RWSEM_FLAG_WAITERS;
		}
	} while (!count_cmpxchg(sem, &count, next));

	if (next & RWSEM_FLAG_HANDOFF) {
		first->handoff_set = true;
		return false;
	}
	list_del(&waiter->list);
	rwsem_set_owner(sem);
	return true;
}

int rwsem_down_write_slowpath(rw_semaphore *sem, unsigned int state)
{
	if (rwsem_can_spin_on_owner(sem) && rwsem_optimistic_spin(sem))
		return 0;

	DEFINE_WAKE_Q(wake_q);
	rwsem_waiter waiter;
	waiter.task = current;
	waiter.type = WAITING_WRITER;
	waiter.timeout = jiffies + RWSEM_WAIT_TIMEOUT;
	waiter.handoff_set = false;

	spin_lock_irq(&sem->wait_lock);
	list_add_tail(&waiter.list, &sem->wait_list);
	if (first_waiter(sem) != &waiter) {
		rwsem_cond_wake_waiter(sem, count_read(sem), &wake_q);
		if (!wake_q_empty(&wake_q)) {
			// The readers woken hold the lock; let them run
			// before this writer sleeps.
			spin_unlock_irq(&sem->wait_lock);
			wake_up_q(&wake_q);
			wake_q_init(&wake_q);
			spin_lock_irq(&sem->wait_lock);
		}
	} else {
		__atomic_fetch_or((unsigned long *)count_ptr(sem), (unsigned long)RWSEM_FLAG_WAITERS, __ATOMIC_SEQ_CST);
	}

	set_current_state(state);
	for (;;) {
		if (rwsem_try_write_lock(sem, &waiter))
			break;
		spin_unlock_irq(&sem->wait_lock);
		if (signal_pending_state(state, current)) {
			__set_current_state(TASK_RUNNING);
			spin_lock_irq(&sem->wait_lock);
			rwsem_del_wake_waiter(sem, &waiter, &wake_q);
			return -EINTR;
		}
		// The writer the lock is being handed to spins on its
		// owner instead of sleeping when that helps.
		if (waiter.handoff_set && rwsem_spin_on_owner(sem) == OWNER_NULL) {
			spin_lock_irq(&sem->wait_lock);
			continue;
		}
		schedule_preempt_disabled();
		set_current_state(state);
		spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&sem->wait_lock);
	return 0;
}

void rwsem_wake(rw_semaphore *sem, int wake_type)
{
	DEFINE_WAKE_Q(wake_q);
	unsigned long flags = _raw_spin_lock_irqsave(&sem->wait_lock);
	if (!list_empty(&sem->wait_list))
		rwsem_mark_wake(sem, wake_type, &wake_q);
	_raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
	wake_up_q(&wake_q);
}

inline int down_read_common(rw_semaphore *sem, unsigned int state)
{
	long count = count_add_return(sem, RWSEM_READER_BIAS);
	if (count < 0) {
		WARN_ONCE(true, "rwsem: reader count overflow\n");
		rwsem_set_nonspinnable(sem);
	}
	if (!(count & RWSEM_READ_FAILED_MASK)) {
		rwsem_set_reader_owned(sem);
		return 0;
	}
	return rwsem_down_read_slowpath(sem, count, state);
}

inline bool down_write_fast(rw_semaphore *sem)
{
	long zero = 0;
	if (!count_cmpxchg(sem, &zero, RWSEM_WRITER_LOCKED))
		return false;
	rwsem_set_owner(sem);
	return true;
}

} // namespace

void __init_rwsem(rw_semaphore *sem, const char *name, lock_class_key *key)
{
	(void)name;
	(void)key;
	atomic_long_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	osq_lock_init(&sem->osq);
	spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->wait_list);
}

__lockfunc void down_read(rw_semaphore *sem)
{
	might_sleep();
	(void)down_read_common(sem, TASK_UNINTERRUPTIBLE);
}

__lockfunc int down_read_interruptible(rw_semaphore *sem)
{
	might_sleep();
	return down_read_common(sem, TASK_INTERRUPTIBLE);
}

__lockfunc int down_read_killable(rw_semaphore *sem)
{
	might_sleep();
	return down_read_common(sem, TASK_KILLABLE);
}

__lockfunc int down_read_trylock(rw_semaphore *sem)
{
	long count = count_read(sem);
	while (!(count & RWSEM_READ_FAILED_MASK)) {
		if (count_cmpxchg(sem, &count, count + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

__lockfunc void up_read(rw_semaphore *sem)
{
	long count = count_add_return(sem, -RWSEM_READER_BIAS);
	if (!(count & (RWSEM_READER_MASK | RWSEM_WRITER_LOCKED)) && (count & RWSEM_FLAG_WAITERS)) {
		rwsem_clear_nonspinnable(sem);
		rwsem_wake(sem, WAKE_ANY);
	}
}

__lockfunc void down_write(rw_semaphore *sem)
{
	might_sleep();
	if (!down_write_fast(sem))
		(void)rwsem_down_write_slowpath(sem, TASK_UNINTERRUPTIBLE);
}

__lockfunc int down_write_killable(rw_semaphore *sem)
{
	might_sleep();
	if (down_write_fast(sem))
		return 0;
	return rwsem_down_write_slowpath(sem, TASK_KILLABLE);
}

__lockfunc int down_write_trylock(rw_semaphore *sem)
{
	return down_write_fast(sem);
}

__lockfunc void up_write(rw_semaphore *sem)
{
	rwsem_clear_owner(sem);
	long old = count_fetch_add(sem, -RWSEM_WRITER_LOCKED);
	if (old & RWSEM_FLAG_WAITERS)
		rwsem_wake(sem, WAKE_ANY);
}

__lockfunc void downgrade_write(rw_semaphore *sem)
{
	long old = count_fetch_add(sem, -RWSEM_WRITER_LOCKED + RWSEM_READER_BIAS);
	rwsem_set_reader_owned(sem);
	if (old & RWSEM_FLAG_WAITERS)
		rwsem_wake(sem, WAKE_READ_OWNED);
}

// Notifier chains.
//
// The list is sorted by priority, highest first; a new entry goes after all
// entries of equal or higher priority. Entries are linked with a publishing
// store so that calls can walk the chain without the writers' lock, and
// every call reads an entry's successor before calling it, so a callback
// may unregister itself.
#include <omvek/notifier.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/rcupdate.h>

static int notifier_chain_register(notifier_block **nl, notifier_block *n, bool unique_priority)
{
	while ((*nl) != nullptr) {
		if (unlikely((*nl) == n)) {
			WARN(1, "notifier callback %ps already registered", (void *)n->notifier_call);
			return -EEXIST;
		}
		if (n->priority > (*nl)->priority)
			break;
		if (n->priority == (*nl)->priority && unique_priority)
			return -EBUSY;
		nl = &((*nl)->next);
	}
	n->next = *nl;
	rcu_assign_pointer(*nl, n);
	return 0;
}

static int notifier_chain_unregister(notifier_block **nl, notifier_block *n)
{
	while ((*nl) != nullptr) {
		if ((*nl) == n) {
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &((*nl)->next);
	}
	return -ENOENT;
}

// Calls at most nr_to_call entries (-1: all) until one sets the stop bit;
// *nr_calls (when given) counts the calls made.
static int notifier_call_chain(notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	int ret = NOTIFY_DONE;
	notifier_block *nb = rcu_dereference_raw(*nl);

	while (nb && nr_to_call) {
		notifier_block *next_nb = rcu_dereference_raw(nb->next);

		ret = nb->notifier_call(nb, val, v);
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next_nb;
		nr_to_call--;
	}
	return ret;
}

// Calls with val_up; on a stop, tells the entries already called with
// val_down, in chain order.
static int notifier_call_chain_robust(notifier_block **nl, unsigned long val_up,
				      unsigned long val_down, void *v)
{
	int nr = 0;
	int ret = notifier_call_chain(nl, val_up, v, -1, &nr);
	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

// Atomic chains: changes under a spinlock, calls under the RCU read lock.

int atomic_notifier_chain_register(atomic_notifier_chain_head *nh, notifier_block *n)
{
	unsigned long flags = _raw_spin_lock_irqsave(&nh->lock);
	int ret = notifier_chain_register(&nh->head, n, false);
	_raw_spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_register_unique_prio(atomic_notifier_chain_head *nh, notifier_block *n)
{
	unsigned long flags = _raw_spin_lock_irqsave(&nh->lock);
	int ret = notifier_chain_register(&nh->head, n, true);
	_raw_spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_unregister(atomic_notifier_chain_head *nh, notifier_block *n)
{
	unsigned long flags = _raw_spin_lock_irqsave(&nh->lock);
	int ret = notifier_chain_unregister(&nh->head, n);
	_raw_spin_unlock_irqrestore(&nh->lock, flags);
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(atomic_notifier_chain_head *nh, unsigned long val, void *v)
{
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	rcu_read_unlock();
	return ret;
}

bool atomic_notifier_call_chain_is_empty(atomic_notifier_chain_head *nh)
{
	return !rcu_access_pointer(nh->head);
}

// Blocking chains: changes write-lock the semaphore, calls read-lock it.
// While start-up is single-threaded, changes need no lock.

static int __blocking_notifier_chain_register(blocking_notifier_chain_head *nh,
					      notifier_block *n, bool unique_priority)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n, unique_priority);

	down_write(&nh->rwsem);
	int ret = notifier_chain_register(&nh->head, n, unique_priority);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_register(blocking_notifier_chain_head *nh, notifier_block *n)
{
	return __blocking_notifier_chain_register(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(blocking_notifier_chain_head *nh,
						 notifier_block *n)
{
	return __blocking_notifier_chain_register(nh, n, true);
}

int blocking_notifier_chain_unregister(blocking_notifier_chain_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);

	down_write(&nh->rwsem);
	int ret = notifier_chain_unregister(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain_robust(blocking_notifier_chain_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	int ret = NOTIFY_DONE;

	// An empty chain is checked without the semaphore.
	if (rcu_access_pointer(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain(blocking_notifier_chain_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;

	if (rcu_access_pointer(nh->head)) {
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
		up_read(&nh->rwsem);
	}
	return ret;
}

// Raw chains: the owner serialises everything.

int raw_notifier_chain_register(raw_notifier_chain_head *nh, notifier_block *n)
{
	return notifier_chain_register(&nh->head, n, false);
}

int raw_notifier_chain_unregister(raw_notifier_chain_head *nh, notifier_block *n)
{
	return notifier_chain_unregister(&nh->head, n);
}

int raw_notifier_call_chain_robust(raw_notifier_chain_head *nh, unsigned long val_up,
				   unsigned long val_down, void *v)
{
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

int raw_notifier_call_chain(raw_notifier_chain_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

// SRCU chains: changes under the mutex, calls inside an SRCU read section.

int srcu_notifier_chain_register(srcu_notifier_chain_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_register(&nh->head, n, false);

	mutex_lock(&nh->lock);
	int ret = notifier_chain_register(&nh->head, n, false);
	mutex_unlock(&nh->lock);
	return ret;
}

int srcu_notifier_chain_unregister(srcu_notifier_chain_head *nh, notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_unregister(&nh->head, n);

	mutex_lock(&nh->lock);
	int ret = notifier_chain_unregister(&nh->head, n);
	mutex_unlock(&nh->lock);
	synchronize_srcu(&nh->srcu);
	return ret;
}

int srcu_notifier_call_chain(srcu_notifier_chain_head *nh, unsigned long val, void *v)
{
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

int srcu_init_notifier_head(srcu_notifier_chain_head *nh)
{
	__mutex_init(&nh->lock, "&nh->mutex", nullptr);
	nh->head = nullptr;
	return init_srcu_struct(&nh->srcu);
}

// The die chain of the trap code.

ATOMIC_NOTIFIER_HEAD(die_notifier_chain);

int notify_die(enum die_val val, const char *str, entry_register_frame *regs, long err,
	       int trap, int sig)
{
	die_args args = {
		.regs = regs,
		.str = str,
		.err = err,
		.trapnr = trap,
		.signr = sig,
	};
	return atomic_notifier_call_chain(&die_notifier_chain, val, &args);
}

int register_die_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_register(&die_notifier_chain, nb);
}

int unregister_die_notifier(notifier_block *nb)
{
	return atomic_notifier_chain_unregister(&die_notifier_chain, nb);
}

// klist: lists with per-node reference counts, walkable while nodes are
// added and removed.
#include <omvek/kernel.h>
#include <omvek/klist.h>
#include <omvek/sched.h>

namespace {

constexpr unsigned long node_dead = 1;

inline klist *knode_klist(klist_node *n) { return (klist *)((unsigned long)READ_ONCE(n->n_klist) & ~node_dead); }
inline bool knode_dead(klist_node *n) { return (unsigned long)READ_ONCE(n->n_klist) & node_dead; }

inline void knode_set_klist(klist_node *n, klist *k)
{
	WRITE_ONCE(n->n_klist, (void *)k);
	WARN_ON(knode_dead(n));
}

inline void knode_kill(klist_node *n)
{
	WRITE_ONCE(n->n_klist, (void *)((unsigned long)n->n_klist | node_dead));
}

inline klist_node *to_klist_node(list_head *n) { return container_of(n, klist_node, n_node); }

// A task in klist_remove, waiting on its own stack for the node's release.
struct klist_remove_waiter {
	list_head list;
	klist_node *node;
	task_struct *process;
	int woken;
};

DEFINE_SPINLOCK(klist_remove_lock);
LIST_HEAD(klist_remove_waiters);

void klist_node_init(klist *k, klist_node *n)
{
	INIT_LIST_HEAD(&n->n_node);
	kref_init(&n->n_ref);
	knode_set_klist(n, k);
	if (k->get)
		k->get(n);
}

// The last reference is gone; called with the list lock held.
void klist_release(kref *ref)
{
	klist_node *n = container_of(ref, klist_node, n_ref);
	klist_remove_waiter *waiter, *tmp;

	WARN_ON(!knode_dead(n));
	list_del(&n->n_node);

	spin_lock(&klist_remove_lock);
	list_for_each_entry_safe(waiter, tmp, &klist_remove_waiters, list) {
		if (waiter->node != n)
			continue;
		list_del(&waiter->list);
		// The waiter lives on a stack that may be gone as soon as it
		// sees itself woken: take the task first.
		task_struct *task = waiter->process;
		__atomic_store_n(&waiter->woken, 1, __ATOMIC_SEQ_CST);
		wake_up_process(task);
	}
	spin_unlock(&klist_remove_lock);
	knode_set_klist(n, nullptr);
}

// Drops a reference under the list lock; true when that released the node.
bool klist_dec_and_del(klist_node *n) { return kref_put(&n->n_ref, klist_release); }

void klist_put(klist_node *n, bool kill)
{
	klist *k = knode_klist(n);
	void (*put)(klist_node *);

	// Not on any list any more: the node was released already, and there
	// is neither a lock to take nor a reference to drop.
	if (WARN_ON(!k))
		return;
	put = k->put;

	spin_lock(&k->k_lock);
	if (kill) {
		// A second delete has no reference of its own to drop; dropping
		// one anyway would take an iterator's and free the node under it.
		if (WARN_ON(knode_dead(n))) {
			spin_unlock(&k->k_lock);
			return;
		}
		knode_kill(n);
	}
	if (!klist_dec_and_del(n))
		put = nullptr;
	spin_unlock(&k->k_lock);
	if (put)
		put(n);
}

} // namespace

// Initialises an empty klist with its get and put hooks (either may be none).
void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *))
{
	INIT_LIST_HEAD(&k->k_list);
	spin_lock_init(&k->k_lock);
	k->get = get;
	k->put = put;
}

// Adds `n` at the front of `k` with one reference, the list's own.
void klist_add_head(klist_node *n, klist *k)
{
	klist_node_init(k, n);
	spin_lock_guard g(&k->k_lock);
	list_add(&n->n_node, &k->k_list);
}

// Adds `n` at the end of `k` with one reference, the list's own.
void klist_add_tail(klist_node *n, klist *k)
{
	klist_node_init(k, n);
	spin_lock_guard g(&k->k_lock);
	list_add_tail(&n->n_node, &k->k_list);
}

// Adds `n` right after `pos`, on pos's list.
void klist_add_behind(klist_node *n, klist_node *pos)
{
	klist *k = knode_klist(pos);
	klist_node_init(k, n);
	spin_lock_guard g(&k->k_lock);
	list_add(&n->n_node, &pos->n_node);
}

// Adds `n` right before `pos`, on pos's list.
void klist_add_before(klist_node *n, klist_node *pos)
{
	klist *k = knode_klist(pos);
	klist_node_init(k, n);
	spin_lock_guard g(&k->k_lock);
	list_add_tail(&n->n_node, &pos->n_node);
}

// Marks `n` dead and drops the list's reference; the node leaves the list
// when the last iterator standing on it moves on. Deleting a node twice
// only warns.
void klist_del(klist_node *n)
{
	klist_put(n, true);
}

// As klist_del, and waits (uninterruptibly, so process context only) until
// the node has actually been released.
void klist_remove(klist_node *n)
{
	klist_remove_waiter waiter;

	// Nothing will ever release a node that is not on a list.
	if (WARN_ON(!knode_klist(n)))
		return;

	waiter.node = n;
	waiter.process = current;
	waiter.woken = 0;
	spin_lock(&klist_remove_lock);
	list_add(&waiter.list, &klist_remove_waiters);
	spin_unlock(&klist_remove_lock);

	klist_del(n);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (__atomic_load_n(&waiter.woken, __ATOMIC_SEQ_CST))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

// Whether `n` is on a list (possibly dead, waiting for its release).
bool klist_node_attached(klist_node *n)
{
	return READ_ONCE(n->n_klist) != nullptr;
}

// Starts a walk of `k` at `n`; when `n` is already being released the walk
// starts from the beginning instead.
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n)
{
	i->i_klist = k;
	i->i_cur = nullptr;
	if (n && kref_get_unless_zero(&n->n_ref))
		i->i_cur = n;
}

// Starts a walk of `k` from the beginning.
void klist_iter_init(klist *k, klist_iter *i)
{
	klist_iter_init_node(k, i, nullptr);
}

// Ends a walk, dropping the reference on the current node.
void klist_iter_exit(klist_iter *i)
{
	if (i->i_cur) {
		klist_put(i->i_cur, false);
		i->i_cur = nullptr;
	}
}

namespace {

// One step of a walk, forwards or backwards; skips dead nodes.
template <bool forward>
klist_node *klist_step(klist_iter *i)
{
	void (*put)(klist_node *) = i->i_klist->put;
	klist_node *last = i->i_cur;
	list_head *head = &i->i_klist->k_list;
	list_head *next;
	unsigned long flags;

	spin_lock_irqsave(&i->i_klist->k_lock, flags);

	if (last) {
		// Read the neighbour before the reference drop can unlink last.
		next = forward ? last->n_node.next : last->n_node.prev;
		if (!klist_dec_and_del(last))
			put = nullptr;
	} else {
		next = forward ? head->next : head->prev;
	}

	i->i_cur = nullptr;
	while (next != head) {
		klist_node *n = to_klist_node(next);
		if (likely(!knode_dead(n))) {
			kref_get(&n->n_ref);
			i->i_cur = n;
			break;
		}
		next = forward ? next->next : next->prev;
	}

	spin_unlock_irqrestore(&i->i_klist->k_lock, flags);

	if (put && last)
		put(last);
	return i->i_cur;
}

} // namespace

// Moves the walk to the next live node and returns it, or none at the end.
klist_node *klist_next(klist_iter *i)
{
	return klist_step<true>(i);
}

// Moves the walk to the previous live node and returns it, or none at the
// start.
klist_node *klist_prev(klist_iter *i)
{
	return klist_step<false>(i);
}

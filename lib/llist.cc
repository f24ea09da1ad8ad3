// Lock-less list push, pop and reversal.
#include <omvek/llist.h>

// Pushes the pre-linked chain new_first ... new_last in one step. Returns
// true when the list was empty before, so the caller knows whether a
// consumer needs a kick. The compare-and-exchange is a full barrier: what
// the chain's nodes hold is visible to whoever takes the list.
bool llist_add_batch(llist_link *new_first, llist_link *new_last, llist_anchor *head)
{
	llist_link *first = READ_ONCE(head->newest);

	do {
		new_last->older = first;
	} while (!try_cmpxchg(&head->newest, &first, new_first));

	return !first;
}

// Pops the newest node, or none. Callers must serialise among themselves: a
// concurrent pop could free the node this one is reading; pushes may run
// at the same time.
llist_link *llist_del_first(llist_anchor *head)
{
	llist_link *entry = READ_ONCE(head->newest), *next;

	do {
		if (!entry)
			return nullptr;
		next = READ_ONCE(entry->older);
	} while (!try_cmpxchg(&head->newest, &entry, next));

	return entry;
}

// Reverses a detached chain in place, so that entries taken at once can be
// handled oldest first; returns the new first node.
llist_link *llist_reverse_order(llist_link *head)
{
	llist_link *new_head = nullptr;

	while (head) {
		llist_link *tmp = head;
		head = head->older;
		tmp->older = new_head;
		new_head = tmp;
	}
	return new_head;
}

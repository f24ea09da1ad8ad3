// Priority-sorted lists. Insertion walks the ring of distinct priorities,
// not every node; removal is constant time. Every list change goes through
// the checked list operations.
#include <omvek/kernel.h>
#include <omvek/plist.h>

// Adds `node` behind every node of lower or equal priority. A node that
// still looks linked draws a warning and is inserted anyway.
void plist_add(plist_node *node, plist_head *head)
{
	plist_node *first, *iter, *prev = nullptr;
	list_head *node_next = &head->node_list;

	WARN_ON(!plist_node_empty(node));
	WARN_ON(!list_empty(&node->prio_list));

	if (plist_head_empty(head))
		goto ins_node;

	first = iter = plist_first(head);
	do {
		if (node->prio < iter->prio) {
			node_next = &iter->node_list;
			break;
		}
		prev = iter;
		iter = list_entry(iter->prio_list.next, plist_node, prio_list);
	} while (iter != first);

	// Joining an existing run of its priority keeps the node off the
	// ring; otherwise it becomes the ring entry for its priority, placed
	// before the stop node (or at the ring's end after a full turn).
	if (!prev || prev->prio != node->prio)
		list_add_tail(&node->prio_list, &iter->prio_list);
ins_node:
	list_add_tail(&node->node_list, node_next);
}

// Removes `node`; a follower of the same priority takes its ring place.
void plist_del(plist_node *node, plist_head *head)
{
	if (!list_empty(&node->prio_list)) {
		if (node->node_list.next != &head->node_list) {
			plist_node *next = list_entry(node->node_list.next, plist_node, node_list);
			if (list_empty(&next->prio_list))
				list_add(&next->prio_list, &node->prio_list);
		}
		list_del_init(&node->prio_list);
	}
	list_del_init(&node->node_list);
}

// Moves `node` behind the other nodes of its priority, so that equal
// priorities take turns. The node must be queued on a non-empty head.
void plist_requeue(plist_node *node, plist_head *head)
{
	plist_node *iter;
	list_head *node_next = &head->node_list;

	BUG_ON(plist_head_empty(head));
	BUG_ON(plist_node_empty(node));

	if (node == plist_last(head))
		return;
	iter = plist_next(node);
	if (node->prio != iter->prio)
		return;

	plist_del(node, head);

	for (; &iter->node_list != &head->node_list; iter = plist_next(iter)) {
		if (node->prio != iter->prio) {
			node_next = &iter->node_list;
			break;
		}
	}
	list_add_tail(&node->node_list, node_next);
}

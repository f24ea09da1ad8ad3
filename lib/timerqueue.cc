// Timer queue: a red-black tree ordered by expiry with the earliest node
// cached, so that the next timer to fire is found in constant time.
#include <omvek/kernel.h>
#include <omvek/timerqueue.h>

namespace {
bool expires_before(rbtree_node *a, rbtree_node *b)
{
	return container_of(a, timerqueue_node, node)->expires < container_of(b, timerqueue_node, node)->expires;
}
} // namespace

// Queues `node` by expiry; equal expiry times go after the nodes already
// queued, so they fire in the order they were added. Returns true if the
// node is now the earliest.
bool timerqueue_add(timerqueue_head *head, timerqueue_node *node)
{
	// Re-adding a queued node would corrupt the tree's links; it is a
	// caller bug worth a report, but the node goes in regardless.
	WARN_ON_ONCE(!RB_EMPTY_NODE(&node->node));
	return rb_add_cached(&node->node, &head->rb_root, expires_before) != nullptr;
}

// Removes `node` and marks it unqueued; returns true if the queue still
// holds nodes. Removing a node that is not queued only warns.
bool timerqueue_del(timerqueue_head *head, timerqueue_node *node)
{
	// An unqueued node has no links to undo, and its children may be
	// stale: erasing it could only damage the tree.
	if (WARN_ON_ONCE(RB_EMPTY_NODE(&node->node)))
		return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
	rb_erase_cached(&node->node, &head->rb_root);
	RB_CLEAR_NODE(&node->node);
	return !RB_EMPTY_ROOT(&head->rb_root.rb_root);
}

// The node after `node` in expiry order, or none.
timerqueue_node *timerqueue_iterate_next(timerqueue_node *node)
{
	if (!node)
		return nullptr;
	rbtree_node *next = rb_next(&node->node);
	return next ? container_of(next, timerqueue_node, node) : nullptr;
}

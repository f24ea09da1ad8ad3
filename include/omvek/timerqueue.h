// Timer queue: timed nodes sorted by expiry in a red-black tree whose
// cached leftmost node is the earliest. Users hold their queue's lock.
#pragma once

#include <omvek/rbtree.h>

struct timerqueue_node {
	rbtree_node node;
	s64 expires;	// nanoseconds in the user's clock
};

struct timerqueue_head {
	rbtree_root_cached rb_root;
};

static_assert(offsetof(timerqueue_node, expires) == 12);

bool timerqueue_add(timerqueue_head *head, timerqueue_node *node);
bool timerqueue_del(timerqueue_head *head, timerqueue_node *node);
timerqueue_node *timerqueue_iterate_next(timerqueue_node *node);

static inline timerqueue_node *timerqueue_getnext(timerqueue_head *head)
{
	rbtree_node *leftmost = rb_first_cached(&head->rb_root);
	return leftmost ? container_of(leftmost, timerqueue_node, node) : nullptr;
}

// Nodes start unqueued: the removal marker is what timerqueue_add expects.
static inline void timerqueue_init(timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }
static inline bool timerqueue_node_queued(timerqueue_node *node) { return !RB_EMPTY_NODE(&node->node); }
static inline void timerqueue_init_head(timerqueue_head *head) { head->rb_root = RB_ROOT_CACHED; }

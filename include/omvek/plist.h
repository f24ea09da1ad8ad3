// Priority-sorted lists. All nodes sit on the node list in ascending
// priority (equal priorities in insertion order); the first node of each
// distinct priority is also on a second ring, the priority list, so that
// insertion skips whole runs of equal priority. Users hold their own lock.
#pragma once

#include <omvek/list.h>

struct plist_node {
	int prio;		// lower values sort first
	list_head prio_list;	// linked only while first of its priority
	list_head node_list;	// linked while queued
};

struct plist_head {
	list_head node_list;
};

static_assert(sizeof(plist_node) == 20);
static_assert(offsetof(plist_node, prio_list) == 4);
static_assert(offsetof(plist_node, node_list) == 12);

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).node_list)}
#define PLIST_HEAD(head) plist_head head = PLIST_HEAD_INIT(head)

static inline void plist_head_init(plist_head *head) { INIT_LIST_HEAD(&head->node_list); }

static inline void plist_node_init(plist_node *node, int prio)
{
	node->prio = prio;
	INIT_LIST_HEAD(&node->prio_list);
	INIT_LIST_HEAD(&node->node_list);
}

void plist_add(plist_node *node, plist_head *head);
void plist_del(plist_node *node, plist_head *head);
void plist_requeue(plist_node *node, plist_head *head);

static inline bool plist_head_empty(const plist_head *head) { return list_empty(&head->node_list); }
static inline bool plist_node_empty(const plist_node *node) { return list_empty(&node->node_list); }

#define plist_first_entry(head, type, member) container_of(plist_first(head), type, member)
#define plist_last_entry(head, type, member) container_of(plist_last(head), type, member)
#define plist_next(pos) list_next_entry(pos, node_list)
#define plist_prev(pos) list_prev_entry(pos, node_list)

static inline plist_node *plist_first(const plist_head *head)
{
	return list_entry(head->node_list.next, plist_node, node_list);
}

static inline plist_node *plist_last(const plist_head *head)
{
	return list_entry(head->node_list.prev, plist_node, node_list);
}

#define plist_for_each(pos, head) list_for_each_entry(pos, &(head)->node_list, node_list)
#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->node_list, mem.node_list)
#define plist_for_each_entry_safe(pos, n, head, m) \
	list_for_each_entry_safe(pos, n, &(head)->node_list, m.node_list)

// Lock-less lists: singly linked stacks that any number of producers push
// onto from any context, NMI included, without a lock. Consumers take the
// whole list at once (llist_del_all) or pop single entries; poppers must be
// serialised among themselves, pushers need not be.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>

struct llist_link {
	llist_link *older;	// next older node, none at the end
};

struct llist_anchor {
	llist_link *newest;	// none when empty
};

#define LLIST_HEAD_INIT(name) {nullptr}
#define LLIST_HEAD(name) llist_anchor name = LLIST_HEAD_INIT(name)

bool llist_add_batch(llist_link *new_first, llist_link *new_last, llist_anchor *head);
llist_link *llist_del_first(llist_anchor *head);
llist_link *llist_reverse_order(llist_link *head);

static inline void init_llist_head(llist_anchor *list) { list->newest = nullptr; }
static inline void init_llist_node(llist_link *node) { node->older = node; }
// Whether the node is not on a list: init_llist_node marks it so.
static inline bool llist_on_list(const llist_link *node) { return node->older != node; }

static inline bool llist_empty(const llist_anchor *head) { return READ_ONCE(head->newest) == nullptr; }
static inline llist_link *llist_next(llist_link *node) { return node->older; }

// Pushes one node; true when the list was empty before.
static inline bool llist_add(llist_link *n, llist_anchor *head) { return llist_add_batch(n, n, head); }

// Takes the whole list, newest first.
static inline llist_link *llist_del_all(llist_anchor *head) { return xchg(&head->newest, (llist_link *)nullptr); }

#define llist_entry(ptr, type, member) container_of(ptr, type, member)
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->older)
#define llist_for_each_safe(pos, n, node) \
	for ((pos) = (node); (pos) && ((n) = (pos)->older, true); (pos) = (n))
#define llist_for_each_entry(pos, node, member) \
	for (llist_link *__cur = (node); \
	     __cur && ((pos) = llist_entry(__cur, __typeof__(*(pos)), member), true); __cur = __cur->older)
// The body may free or re-push `pos`: its successor is read first.
#define llist_for_each_entry_safe(pos, n, node, member) \
	for (llist_link *__cur = (node), *__nxt = nullptr; \
	     __cur && (__nxt = __cur->older, (pos) = llist_entry(__cur, __typeof__(*(pos)), member), \
		       (n) = __nxt ? llist_entry(__nxt, __typeof__(*(pos)), member) : nullptr, true); \
	     __cur = __nxt)

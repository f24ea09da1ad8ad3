// Doubly linked intrusive lists and hash lists.
#pragma once

#include <omvek/compiler.h>

struct list_head {
	list_head *next, *prev;
};

struct hlist_node {
	hlist_node *next, **pprev;
};

struct hlist_head {
	hlist_node *first;
};

#define LIST_POISON1 ((list_head *)0x100)
#define LIST_POISON2 ((list_head *)0x122)

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) list_head name = LIST_HEAD_INIT(name)

static inline void INIT_LIST_HEAD(list_head *list)
{
	WRITE_ONCE(list->next, list);
	WRITE_ONCE(list->prev, list);
}

// Every insertion and removal is checked first; a corrupted list (a
// neighbour that does not point back, a null or poisoned link, a double
// add) is reported once per attempt and left as it is rather than made
// worse. The checks run inline; the reports are out of line.
bool __list_add_valid_or_report(list_head *n, list_head *prev, list_head *next);
bool __list_del_entry_valid_or_report(list_head *entry);

static __always_inline bool __list_add_valid(list_head *n, list_head *prev, list_head *next)
{
	if (likely(prev && next && next->prev == prev && prev->next == next && n != prev && n != next))
		return true;
	return __list_add_valid_or_report(n, prev, next);
}

static __always_inline bool __list_del_entry_valid(list_head *entry)
{
	list_head *prev = entry->prev, *next = entry->next;
	if (likely(next && prev && next != LIST_POISON1 && prev != LIST_POISON2 &&
		   prev->next == entry && next->prev == entry))
		return true;
	return __list_del_entry_valid_or_report(entry);
}

static inline void __list_add(list_head *n, list_head *prev, list_head *next)
{
	if (!__list_add_valid(n, prev, next))
		return;
	next->prev = n;
	n->next = next;
	n->prev = prev;
	WRITE_ONCE(prev->next, n);
}

static inline void list_add(list_head *n, list_head *head) { __list_add(n, head, head->next); }
static inline void list_add_tail(list_head *n, list_head *head) { __list_add(n, head->prev, head); }

static inline void __list_del(list_head *prev, list_head *next)
{
	next->prev = prev;
	WRITE_ONCE(prev->next, next);
}

static inline void __list_del_entry(list_head *entry)
{
	if (!__list_del_entry_valid(entry))
		return;
	__list_del(entry->prev, entry->next);
}

static inline void list_del(list_head *entry)
{
	__list_del_entry(entry);
	entry->next = LIST_POISON1;
	entry->prev = LIST_POISON2;
}

static inline void list_del_init(list_head *entry)
{
	__list_del_entry(entry);
	INIT_LIST_HEAD(entry);
}

static inline void list_replace(list_head *old, list_head *n)
{
	n->next = old->next;
	n->next->prev = n;
	n->prev = old->prev;
	n->prev->next = n;
}

static inline void list_move(list_head *list, list_head *head)
{
	__list_del_entry(list);
	list_add(list, head);
}

static inline void list_move_tail(list_head *list, list_head *head)
{
	__list_del_entry(list);
	list_add_tail(list, head);
}

static inline bool list_is_last(const list_head *list, const list_head *head) { return list->next == head; }
static inline bool list_empty(const list_head *head) { return READ_ONCE(head->next) == head; }
static inline bool list_is_singular(const list_head *head) { return !list_empty(head) && head->next == head->prev; }

static inline void __list_splice(const list_head *list, list_head *prev, list_head *next)
{
	list_head *first = list->next, *last = list->prev;
	first->prev = prev;
	prev->next = first;
	last->next = next;
	next->prev = last;
}

static inline void list_splice_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head, head->next);
		INIT_LIST_HEAD(list);
	}
}

static inline void list_splice_tail_init(list_head *list, list_head *head)
{
	if (!list_empty(list)) {
		__list_splice(list, head->prev, head);
		INIT_LIST_HEAD(list);
	}
}

#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member) \
	(!list_empty(ptr) ? list_first_entry(ptr, type, member) : nullptr)
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)

#define list_for_each(pos, head) for (pos = (head)->next; pos != (head); pos = pos->next)
#define list_for_each_safe(pos, n, head) \
	for (pos = (head)->next, n = pos->next; pos != (head); pos = n, n = pos->next)
#define list_for_each_entry(pos, head, member) \
	for (pos = list_first_entry(head, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member) \
	for (pos = list_last_entry(head, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_prev_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member) \
	for (pos = list_first_entry(head, __typeof__(*pos), member), n = list_next_entry(pos, member); \
	     &pos->member != (head); pos = n, n = list_next_entry(n, member))

#define HLIST_HEAD_INIT {nullptr}
static inline void INIT_HLIST_HEAD(hlist_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_NODE(hlist_node *h) { h->next = nullptr; h->pprev = nullptr; }
static inline bool hlist_unhashed(const hlist_node *h) { return !h->pprev; }
static inline bool hlist_empty(const hlist_head *h) { return !READ_ONCE(h->first); }

static inline void __hlist_del(hlist_node *n)
{
	hlist_node *next = n->next, **pprev = n->pprev;
	WRITE_ONCE(*pprev, next);
	if (next)
		next->pprev = pprev;
}

static inline void hlist_del_init(hlist_node *n)
{
	if (!hlist_unhashed(n)) {
		__hlist_del(n);
		INIT_HLIST_NODE(n);
	}
}

static inline void hlist_add_head(hlist_node *n, hlist_head *h)
{
	hlist_node *first = h->first;
	n->next = first;
	if (first)
		first->pprev = &n->next;
	WRITE_ONCE(h->first, n);
	n->pprev = &h->first;
}

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)

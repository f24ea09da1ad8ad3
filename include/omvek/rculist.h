// List operations for lists that readers walk under RCU: a new entry is
// complete before the store that links it (release ordering), and a
// removed entry keeps its forward link so that a reader standing on it can
// walk on. Writers serialise among themselves.
#pragma once

#include <omvek/list.h>
#include <omvek/rcupdate.h>

static inline void __list_add_rcu(list_head *n, list_head *prev, list_head *next)
{
	if (!__list_add_valid(n, prev, next))
		return;
	n->next = next;
	n->prev = prev;
	rcu_assign_pointer(prev->next, n);
	next->prev = n;
}

static inline void list_add_rcu(list_head *n, list_head *head) { __list_add_rcu(n, head, head->next); }
static inline void list_add_tail_rcu(list_head *n, list_head *head) { __list_add_rcu(n, head->prev, head); }

// Unlinks the entry; only its back link is poisoned, and it may be freed
// only after a grace period.
static inline void list_del_rcu(list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = LIST_POISON2;
}

#define list_entry_rcu(ptr, type, member) container_of(READ_ONCE(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member) \
	for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member); &pos->member != (head); \
	     pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))

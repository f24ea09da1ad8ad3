// klist: a list that may be walked while nodes come and go. Each node has
// its own reference count; an iterator holds a reference on the node it
// stands on, and a deleted node is only marked dead, to be unlinked when
// its last reference goes. Walks may sleep between steps.
//
// Locks: each klist's k_lock guards its links and the counts' drops to
// zero (taken with interrupts disabled by iteration steps); the global
// waiter lock of klist_remove nests inside it. Put hooks run after k_lock
// is released.
#pragma once

#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/spinlock.h>

struct klist_node;

struct klist {
	spinlock_t k_lock;
	list_head k_list;
	void (*get)(klist_node *n);	// called as a node is added, or none
	void (*put)(klist_node *n);	// called once a node is released, or none
} __aligned(sizeof(void *));

struct klist_node {
	// The owning klist, with bit 0 set once the node is dead (deleted
	// but possibly still referenced); none when not on a list.
	void *n_klist;
	list_head n_node;
	kref n_ref;
};

static_assert(offsetof(klist, k_list) == 4);
static_assert(offsetof(klist_node, n_node) == 4);
static_assert(offsetof(klist_node, n_ref) == 12);

struct klist_iter {
	klist *i_klist;
	klist_node *i_cur;	// holds a reference, or none
};

#define KLIST_INIT(_name, _get, _put) {{0}, LIST_HEAD_INIT((_name).k_list), _get, _put}
#define DEFINE_KLIST(_name, _get, _put) klist _name = KLIST_INIT(_name, _get, _put)

void klist_init(klist *k, void (*get)(klist_node *), void (*put)(klist_node *));
void klist_add_head(klist_node *n, klist *k);
void klist_add_tail(klist_node *n, klist *k);
void klist_add_behind(klist_node *n, klist_node *pos);
void klist_add_before(klist_node *n, klist_node *pos);
void klist_del(klist_node *n);
void klist_remove(klist_node *n);
bool klist_node_attached(klist_node *n);

void klist_iter_init(klist *k, klist_iter *i);
void klist_iter_init_node(klist *k, klist_iter *i, klist_node *n);
void klist_iter_exit(klist_iter *i);
klist_node *klist_prev(klist_iter *i);
klist_node *klist_next(klist_iter *i);

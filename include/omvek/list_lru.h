// Lists of reclaimable objects that their owners keep for shrinkers: the
// objects are counted, added and removed lazily, and a walk hands each one
// to a callback that decides whether to take it off.
//
// stand-in(mm): per-node arrays, per-cgroup lists and shrinker bits. This
// build has one node and no memory cgroups, so every item sits on one list.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>

struct mem_cgroup;

// What a walk callback did with an item.
enum class walk_verdict {
	removed = 0,	   // taken off, lock still held
	removed_retry = 1, // taken off, lock dropped and retaken
	rotate = 2,	   // move it to the tail
	skip = 3,
	retry = 4,	   // lock dropped and retaken, item not taken
};

// One list and its count; count may go transiently negative and is read
// clamped at 0.
struct list_lru_list {
	list_head list;
	long nr_items;
};

// The node's lock guards its list and its total.
struct list_lru_per_node {
	spinlock_t lock;
	list_lru_list root;
	long nr_items;
};

struct list_lru {
	list_lru_per_node node;
	int shrinker_index;
	u8 cgroup_aware;
};

typedef walk_verdict (*list_lru_walk_cb)(list_head *item, list_lru_list *list, spinlock_t *lock,
					 void *cb_arg);

// Initialises lru; 0 (the single node is embedded, so nothing can fail).
[[nodiscard]] int list_lru_init(list_lru *lru);
void list_lru_destroy(list_lru *lru);
// True when item was added (its link was empty) or removed (it was on it).
bool list_lru_add(list_lru *lru, list_head *item);
bool list_lru_del(list_lru *lru, list_head *item);
// For walk callbacks, with the node lock held: take item off its list
// (re-initialised) or move it onto the callback's private list head.
void list_lru_isolate(list_lru_list *list, list_head *item);
void list_lru_isolate_move(list_lru_list *list, list_head *item, list_head *head);
unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg);
unsigned long list_lru_count_node(list_lru *lru, int nid);
static inline unsigned long list_lru_count(list_lru *lru) { return list_lru_count_node(lru, 0); }
// Walks at most *nr_to_walk items from the head under the node lock, calling
// isolate on each; returns the number removed and lowers *nr_to_walk.
unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
				void *cb_arg, unsigned long *nr_to_walk);
unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk);

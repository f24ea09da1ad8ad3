// Reclaimable-object lists: one list per lru in this single-node build.
#include <omvek/list_lru.h>

int list_lru_init(list_lru *lru)
{
	spin_lock_init(&lru->node.lock);
	INIT_LIST_HEAD(&lru->node.root.list);
	lru->node.root.nr_items = 0;
	lru->node.nr_items = 0;
	lru->shrinker_index = -1;
	lru->cgroup_aware = 0;
	return 0;
}

void list_lru_destroy(list_lru *lru)
{
	lru->shrinker_index = -1;
}

bool list_lru_add(list_lru *lru, list_head *item)
{
	list_lru_per_node *nlru = &lru->node;
	spin_lock_guard g(&nlru->lock);

	if (!list_empty(item))
		return false;
	list_add_tail(item, &nlru->root.list);
	nlru->root.nr_items++;
	nlru->nr_items++;
	return true;
}

bool list_lru_del(list_lru *lru, list_head *item)
{
	list_lru_per_node *nlru = &lru->node;
	spin_lock_guard g(&nlru->lock);

	if (list_empty(item))
		return false;
	list_del_init(item);
	nlru->root.nr_items--;
	nlru->nr_items--;
	return true;
}

void list_lru_isolate(list_lru_list *list, list_head *item)
{
	list_del_init(item);
	list->nr_items--;
}

void list_lru_isolate_move(list_lru_list *list, list_head *item, list_head *head)
{
	list_move(item, head);
	list->nr_items--;
}

unsigned long list_lru_count_one(list_lru *lru, int nid, mem_cgroup *memcg)
{
	long n = READ_ONCE(lru->node.root.nr_items);
	return n > 0 ? n : 0;
}

unsigned long list_lru_count_node(list_lru *lru, int nid)
{
	long n = READ_ONCE(lru->node.nr_items);
	return n > 0 ? n : 0;
}

// Called with the node lock held. The budget is lowered before each callback
// so that items that keep asking for a retry cannot hold the walk forever.
static unsigned long __list_lru_walk_one(list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
					 unsigned long *nr_to_walk)
{
	list_lru_per_node *nlru = &lru->node;
	assert_spin_locked(&nlru->lock);
	list_lru_list *l = &nlru->root;
	unsigned long isolated = 0;
	list_head *item, *n;

restart:
	list_for_each_safe(item, n, &l->list) {
		if (!*nr_to_walk)
			break;
		--*nr_to_walk;

		switch (isolate(item, l, &nlru->lock, cb_arg)) {
		case walk_verdict::removed_retry:
			isolated++;
			nlru->nr_items--;
			goto restart;
		case walk_verdict::removed:
			isolated++;
			nlru->nr_items--;
			break;
		case walk_verdict::rotate:
			list_move_tail(item, &l->list);
			break;
		case walk_verdict::skip:
			break;
		case walk_verdict::retry:
			goto restart;
		}
	}
	return isolated;
}

unsigned long list_lru_walk_one(list_lru *lru, int nid, mem_cgroup *memcg, list_lru_walk_cb isolate,
				void *cb_arg, unsigned long *nr_to_walk)
{
	spin_lock_guard g(&lru->node.lock);
	return __list_lru_walk_one(lru, isolate, cb_arg, nr_to_walk);
}

unsigned long list_lru_walk_node(list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
				 unsigned long *nr_to_walk)
{
	return list_lru_walk_one(lru, nid, nullptr, isolate, cb_arg, nr_to_walk);
}

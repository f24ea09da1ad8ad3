#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "host_support.h"
#include <omvek/plist.h>

namespace {

std::vector<plist_node *> nodes_of(plist_head *h)
{
	std::vector<plist_node *> out;
	plist_node *p;
	plist_for_each(p, h)
		out.push_back(p);
	return out;
}

// The node list must be sorted and the ring must hold exactly the first
// node of each distinct priority, in order.
void check_structure(plist_head *h)
{
	auto all = nodes_of(h);
	std::vector<plist_node *> firsts;
	for (size_t i = 0; i < all.size(); i++) {
		if (i) {
			ASSERT_LE(all[i - 1]->prio, all[i]->prio);
		}
		if (i == 0 || all[i - 1]->prio != all[i]->prio)
			firsts.push_back(all[i]);
	}
	// A ring of one is a self-linked (empty-looking) link.
	for (size_t i = 0; i < all.size(); i++) {
		bool on_ring = std::find(firsts.begin(), firsts.end(), all[i]) != firsts.end();
		ASSERT_EQ(!list_empty(&all[i]->prio_list), on_ring && firsts.size() > 1) << "node " << i;
	}
	if (all.empty())
		return;
	plist_node *p = all[0];
	for (size_t k = 0; k < firsts.size(); k++) {
		ASSERT_EQ(p, firsts[k]);
		p = list_entry(p->prio_list.next, plist_node, prio_list);
	}
	ASSERT_EQ(p, all[0]) << "ring does not close";
}

TEST(plist, order_and_ring)
{
	PLIST_HEAD(head);
	plist_node n[4];
	int prios[4] = {5, 1, 5, 3};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prios[i]);
		plist_add(&n[i], &head);
	}
	std::vector<plist_node *> expect = {&n[1], &n[3], &n[0], &n[2]};
	EXPECT_EQ(nodes_of(&head), expect);
	check_structure(&head);
	EXPECT_TRUE(list_empty(&n[2].prio_list));

	// Deleting the first of the run of 5s puts the second on the ring.
	plist_del(&n[0], &head);
	EXPECT_FALSE(list_empty(&n[2].prio_list));
	EXPECT_TRUE(plist_node_empty(&n[0]));
	EXPECT_TRUE(list_empty(&n[0].prio_list));
	check_structure(&head);
}

TEST(plist, requeue_rotates_equal_priorities)
{
	PLIST_HEAD(head);
	plist_node n[4];
	int prios[4] = {2, 2, 2, 9};
	for (int i = 0; i < 4; i++) {
		plist_node_init(&n[i], prios[i]);
		plist_add(&n[i], &head);
	}
	plist_requeue(&n[0], &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_node *>{&n[1], &n[2], &n[0], &n[3]}));
	check_structure(&head);

	// The only node of its priority, and the last node, stay put.
	plist_requeue(&n[3], &head);
	plist_requeue(&n[0], &head);
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_node *>{&n[1], &n[2], &n[0], &n[3]}));
	check_structure(&head);
}

TEST(plist, adding_linked_node_warns)
{
	PLIST_HEAD(head);
	PLIST_HEAD(other);
	plist_node a, b;
	plist_node_init(&a, 1);
	plist_node_init(&b, 1);
	plist_add(&a, &other);
	plist_del(&a, &other);
	host::clear_warnings();
	plist_add(&a, &head);
	EXPECT_EQ(host::warnings(), 0u);
	// Stale links from a list it was never removed from.
	b.node_list.next = b.node_list.prev = &other.node_list;
	plist_add(&b, &head);
	EXPECT_EQ(host::warnings(), 1u);
	EXPECT_EQ(nodes_of(&head), (std::vector<plist_node *>{&a, &b}));
}

TEST(plist, random_against_model)
{
	std::mt19937 rng(5);
	constexpr int pool = 120;
	std::vector<plist_node> n(pool);
	std::vector<long> seq(pool);
	std::map<std::pair<int, long>, int> model;
	PLIST_HEAD(head);
	for (auto &x : n)
		plist_node_init(&x, 0);
	long counter = 0;
	for (int step = 0; step < 3000; step++) {
		int i = rng() % pool;
		if (plist_node_empty(&n[i])) {
			n[i].prio = (int)(rng() % 12) - 6;
			seq[i] = counter++;
			plist_add(&n[i], &head);
			model.emplace(std::make_pair(n[i].prio, seq[i]), i);
		} else if (rng() % 3 == 0) {
			plist_requeue(&n[i], &head);
			model.erase(std::make_pair(n[i].prio, seq[i]));
			seq[i] = counter++;
			model.emplace(std::make_pair(n[i].prio, seq[i]), i);
		} else {
			plist_del(&n[i], &head);
			model.erase(std::make_pair(n[i].prio, seq[i]));
		}
		auto got = nodes_of(&head);
		ASSERT_EQ(got.size(), model.size());
		size_t k = 0;
		for (auto &m : model)
			ASSERT_EQ(got[k++], &n[m.second]) << "step " << step;
		check_structure(&head);
		if (HasFatalFailure())
			return;
	}
}

} // namespace

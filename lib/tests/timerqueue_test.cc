#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "host_support.h"
#include <omvek/timerqueue.h>

namespace {

std::vector<timerqueue_node *> in_order(timerqueue_head *head)
{
	std::vector<timerqueue_node *> out;
	for (auto *n = timerqueue_getnext(head); n; n = timerqueue_iterate_next(n))
		out.push_back(n);
	return out;
}

TEST(timerqueue, add_reports_new_earliest_and_keeps_fifo_for_ties)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	struct {
		s64 expires;
		bool earliest;
	} steps[] = {{100, true}, {100, false}, {50, true}, {-5, true}, {100, false}, {-5, false}};
	timerqueue_node n[6];
	for (int i = 0; i < 6; i++) {
		timerqueue_init(&n[i]);
		n[i].expires = steps[i].expires;
		EXPECT_EQ(timerqueue_add(&head, &n[i]), steps[i].earliest) << "step " << i;
		EXPECT_TRUE(timerqueue_node_queued(&n[i]));
	}
	std::vector<timerqueue_node *> expect = {&n[3], &n[5], &n[2], &n[0], &n[1], &n[4]};
	EXPECT_EQ(in_order(&head), expect);
}

TEST(timerqueue, removing_last_node_empties_queue)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, b;
	timerqueue_init(&a);
	timerqueue_init(&b);
	a.expires = 1;
	b.expires = 2;
	timerqueue_add(&head, &a);
	timerqueue_add(&head, &b);
	EXPECT_TRUE(timerqueue_del(&head, &a));
	EXPECT_EQ(timerqueue_getnext(&head), &b);
	EXPECT_FALSE(timerqueue_node_queued(&a));
	EXPECT_FALSE(timerqueue_del(&head, &b));
	EXPECT_EQ(timerqueue_getnext(&head), nullptr);
	EXPECT_EQ(head.rb_root.rb_root.rb_node, nullptr);
	EXPECT_EQ(timerqueue_iterate_next(nullptr), nullptr);
}

TEST(timerqueue, misuse_warns_once_and_leaves_queue_intact)
{
	timerqueue_head head;
	timerqueue_init_head(&head);
	timerqueue_node a, stale;
	timerqueue_init(&a);
	a.expires = 7;
	timerqueue_add(&head, &a);

	// A node that was never queued, with junk children: removing it must
	// not touch the tree.
	timerqueue_init(&stale);
	stale.node.rb_left = &a.node;
	stale.node.rb_right = &a.node;
	host::clear_warnings();
	EXPECT_TRUE(timerqueue_del(&head, &stale));
	EXPECT_TRUE(timerqueue_del(&head, &stale));
	EXPECT_EQ(host::warnings(), 1u);
	EXPECT_EQ(in_order(&head), std::vector<timerqueue_node *>{&a});
}

TEST(timerqueue, random_against_model)
{
	std::mt19937 rng(99);
	constexpr int pool = 200;
	std::vector<timerqueue_node> n(pool);
	std::vector<long> seq(pool);
	std::multimap<std::pair<s64, long>, int> model;
	timerqueue_head head;
	timerqueue_init_head(&head);
	for (auto &x : n)
		timerqueue_init(&x);
	long counter = 0;
	for (int step = 0; step < 4000; step++) {
		int i = rng() % pool;
		if (!timerqueue_node_queued(&n[i])) {
			n[i].expires = (s64)(rng() % 100) - 50;
			seq[i] = counter++;
			bool earliest = model.empty() || n[i].expires < model.begin()->first.first;
			EXPECT_EQ(timerqueue_add(&head, &n[i]), earliest);
			model.emplace(std::make_pair(n[i].expires, seq[i]), i);
		} else {
			model.erase(std::make_pair(n[i].expires, seq[i]));
			EXPECT_EQ(timerqueue_del(&head, &n[i]), !model.empty());
		}
		if (step % 8 == 0) {
			auto got = in_order(&head);
			ASSERT_EQ(got.size(), model.size());
			size_t k = 0;
			for (auto &m : model)
				ASSERT_EQ(got[k++], &n[m.second]) << "step " << step;
		}
	}
}

} // namespace

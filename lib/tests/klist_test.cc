#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host_support.h"
#include <omvek/klist.h>

namespace {

struct dev {
	klist_node node;
	int id;
};

dev *to_dev(klist_node *n) { return container_of(n, dev, node); }

std::vector<int> got, put;
void get_hook(klist_node *n) { got.push_back(to_dev(n)->id); }
void put_hook(klist_node *n) { put.push_back(to_dev(n)->id); }

std::vector<int> walk(klist *k, bool backwards = false)
{
	std::vector<int> ids;
	klist_iter it;
	klist_iter_init(k, &it);
	while (klist_node *n = backwards ? klist_prev(&it) : klist_next(&it))
		ids.push_back(to_dev(n)->id);
	klist_iter_exit(&it);
	return ids;
}

struct klist_fixture : ::testing::Test {
	klist k;
	dev d[6];
	void SetUp() override
	{
		got.clear();
		put.clear();
		klist_init(&k, get_hook, put_hook);
		for (int i = 0; i < 6; i++)
			d[i].id = i;
	}
};

TEST_F(klist_fixture, add_positions_and_hooks)
{
	klist_add_tail(&d[1].node, &k);
	klist_add_head(&d[0].node, &k);
	klist_add_tail(&d[4].node, &k);
	klist_add_behind(&d[2].node, &d[1].node);
	klist_add_before(&d[3].node, &d[4].node);
	EXPECT_EQ(walk(&k), (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_EQ(walk(&k, true), (std::vector<int>{4, 3, 2, 1, 0}));
	EXPECT_EQ(got, (std::vector<int>{1, 0, 4, 2, 3}));
	EXPECT_TRUE(klist_node_attached(&d[2].node));

	klist_del(&d[2].node);
	EXPECT_FALSE(klist_node_attached(&d[2].node));
	EXPECT_EQ(put, std::vector<int>{2});
	EXPECT_EQ(walk(&k), (std::vector<int>{0, 1, 3, 4}));
	EXPECT_TRUE(put == std::vector<int>{2}) << "walking must not release live nodes";
}

TEST_F(klist_fixture, node_deleted_under_iterator_stays_until_it_moves)
{
	for (int i = 0; i < 4; i++)
		klist_add_tail(&d[i].node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	ASSERT_EQ(to_dev(klist_next(&it))->id, 0);
	ASSERT_EQ(to_dev(klist_next(&it))->id, 1);

	klist_del(&d[1].node);
	EXPECT_TRUE(put.empty());
	EXPECT_TRUE(klist_node_attached(&d[1].node));
	// Another walk does not see the dead node.
	EXPECT_EQ(walk(&k), (std::vector<int>{0, 2, 3}));

	// Deleting the next node too: the walk skips it.
	klist_del(&d[2].node);
	EXPECT_EQ(put, std::vector<int>{2});
	ASSERT_EQ(to_dev(klist_next(&it))->id, 3);
	EXPECT_EQ(put, (std::vector<int>{2, 1})) << "put hook runs when the iterator leaves";
	EXPECT_FALSE(klist_node_attached(&d[1].node));
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
}

TEST_F(klist_fixture, start_at_node)
{
	for (int i = 0; i < 4; i++)
		klist_add_tail(&d[i].node, &k);
	klist_iter it;
	klist_iter_init_node(&k, &it, &d[2].node);
	EXPECT_EQ(it.i_cur, &d[2].node);
	EXPECT_EQ(to_dev(klist_next(&it))->id, 3);
	klist_iter_exit(&it);
	EXPECT_EQ(it.i_cur, nullptr);
	klist_iter_init_node(&k, &it, &d[2].node);
	EXPECT_EQ(to_dev(klist_prev(&it))->id, 1);
	klist_iter_exit(&it);
	EXPECT_TRUE(put.empty());
}

TEST_F(klist_fixture, double_delete_warns_and_keeps_iterator_reference)
{
	klist_add_tail(&d[0].node, &k);
	klist_add_tail(&d[1].node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	ASSERT_EQ(klist_next(&it), &d[0].node);
	host::clear_warnings();
	klist_del(&d[0].node);
	EXPECT_EQ(host::warnings(), 0u);
	klist_del(&d[0].node);
	EXPECT_EQ(host::warnings(), 1u);
	// The iterator's reference survived the bad second delete.
	EXPECT_TRUE(klist_node_attached(&d[0].node));
	EXPECT_EQ(klist_next(&it), &d[1].node);
	EXPECT_FALSE(klist_node_attached(&d[0].node));
	klist_iter_exit(&it);
	// Deleting a released node warns and does nothing else.
	klist_del(&d[0].node);
	EXPECT_EQ(host::warnings(), 2u);
	EXPECT_EQ(put, std::vector<int>{0});
	EXPECT_EQ(walk(&k), std::vector<int>{1});
}

TEST_F(klist_fixture, remove_waits_for_iterators)
{
	klist_add_tail(&d[0].node, &k);
	klist_add_tail(&d[1].node, &k);
	klist_iter it;
	klist_iter_init(&k, &it);
	ASSERT_EQ(klist_next(&it), &d[0].node);

	std::atomic<bool> returned{false};
	std::thread remover([&] {
		klist_remove(&d[0].node);
		returned = true;
	});
	std::this_thread::sleep_for(std::chrono::milliseconds(200));
	EXPECT_FALSE(returned.load()) << "klist_remove returned while an iterator held the node";
	EXPECT_EQ(klist_next(&it), &d[1].node);
	remover.join();
	EXPECT_TRUE(returned.load());
	EXPECT_FALSE(klist_node_attached(&d[0].node));
	klist_iter_exit(&it);

	// With no iterator on it, removal returns at once.
	klist_remove(&d[1].node);
	EXPECT_TRUE(walk(&k).empty());
	EXPECT_EQ(put, (std::vector<int>{0, 1}));
}

} // namespace

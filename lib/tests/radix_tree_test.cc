#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "host_support.h"
#include "xarray_check.h"

#include <omvek/radix-tree.h>

namespace {

using xa_check::check;

void *P(unsigned long n) { return (void *)(n << 2); }

struct radix_tree_test : ::testing::Test {
	long baseline;
	void SetUp() override
	{
		static bool init;
		if (!init) {
			radix_tree_init();
			init = true;
		}
		radix_tree_cpu_dead(0);
		host::rcu_flush();
		host::clear_warnings();
		host::reset_alloc_stats();
		baseline = host::live_objects();
	}
	// The root is an xarray record: its destroy frees any tree.
	void expect_no_leak(radix_tree_root *root)
	{
		xa_destroy(root);
		radix_tree_cpu_dead(0);
		host::rcu_flush();
		EXPECT_EQ(baseline, host::live_objects());
	}
};

std::vector<unsigned long> walk(const radix_tree_root *root, unsigned long start, unsigned flags)
{
	std::vector<unsigned long> seen;
	radix_chunk_iter iter;
	for (void **slot = radix_tree_iter_init(&iter, start);
	     slot || (slot = radix_tree_next_chunk(root, &iter, flags));
	     slot = radix_tree_next_slot(slot, &iter, flags))
		seen.push_back(iter.index);
	return seen;
}

TEST_F(radix_tree_test, head_then_levels)
{
	RADIX_TREE(root, GFP_KERNEL);
	ASSERT_EQ(0, radix_tree_insert(&root, 0, P(1)));
	EXPECT_EQ(P(1), root.head) << "index 0 of an empty tree goes into the head";
	EXPECT_EQ(-EEXIST, radix_tree_insert(&root, 0, P(2)));

	ASSERT_EQ(0, radix_tree_insert(&root, 64, P(3)));
	ASSERT_TRUE(xa_is_node(root.head));
	radix_tree_node *top = xa_to_node(root.head);
	EXPECT_EQ(6, top->shift);
	ASSERT_TRUE(xa_is_node(top->slots[1]));
	EXPECT_EQ(0, xa_to_node(top->slots[1])->shift);
	EXPECT_EQ("", check(&root));

	radix_tree_node *node;
	void **slot;
	EXPECT_EQ(P(3), __radix_tree_lookup(&root, 64, &node, &slot));
	EXPECT_EQ(xa_to_node(top->slots[1]), node);
	EXPECT_EQ(&node->slots[0], slot);
	EXPECT_EQ(nullptr, radix_tree_lookup(&root, 65));
	EXPECT_EQ(nullptr, radix_tree_lookup_slot(&root, 65));
	EXPECT_EQ(nullptr, radix_tree_lookup(&root, 1UL << 20)) << "beyond the reach";

	radix_tree_tag_set(&root, 64, 1);
	EXPECT_EQ(nullptr, radix_tree_delete_item(&root, 64, P(9))) << "not the expected item";
	EXPECT_EQ(P(3), radix_tree_delete(&root, 64));
	EXPECT_EQ(P(1), root.head) << "shrunk back into the head";
	EXPECT_FALSE(radix_tree_tagged(&root, 1));
	radix_tree_tag_set(&root, 0, 2);
	EXPECT_TRUE(radix_tree_tagged(&root, 2));
	EXPECT_EQ(P(1), radix_tree_delete(&root, 0));
	EXPECT_TRUE(radix_tree_empty(&root));
	EXPECT_FALSE(radix_tree_tagged(&root, 2)) << "the last delete clears the root tags";
	EXPECT_EQ(nullptr, radix_tree_delete(&root, 0));
	expect_no_leak(&root);
}

TEST_F(radix_tree_test, tags_follow_entries)
{
	RADIX_TREE(root, GFP_KERNEL);
	for (unsigned long i = 0; i < 300; i++)
		ASSERT_EQ(0, radix_tree_insert(&root, i * 3, P(i + 1)));
	for (unsigned long i : {3UL, 6UL, 99UL, 600UL, 897UL})
		EXPECT_EQ(P(i / 3 + 1), radix_tree_tag_set(&root, i, 0));
	EXPECT_EQ("", check(&root));
	EXPECT_TRUE(radix_tree_tag_get(&root, 99, 0));
	EXPECT_FALSE(radix_tree_tag_get(&root, 99, 1));
	EXPECT_FALSE(radix_tree_tag_get(&root, 9, 0));
	EXPECT_FALSE(radix_tree_tag_get(&root, 100, 0));

	void *results[10];
	ASSERT_EQ(4u, radix_tree_gang_lookup_tag(&root, results, 4, 10, 0));
	EXPECT_EQ(P(3), results[0]);
	EXPECT_EQ(P(300), results[3]);
	void **slots[10];
	ASSERT_EQ(2u, radix_tree_gang_lookup_tag_slot(&root, slots, 0, 2, 0));
	EXPECT_EQ(P(2), *slots[0]);
	EXPECT_EQ(0u, radix_tree_gang_lookup_tag(&root, results, 0, 0, 0));

	EXPECT_EQ(P(34), radix_tree_tag_clear(&root, 99, 0));
	EXPECT_EQ(nullptr, radix_tree_tag_clear(&root, 100, 0)) << "absent index";
	EXPECT_EQ(P(201), radix_tree_delete(&root, 600)) << "deleting drops the tags";
	EXPECT_EQ("", check(&root));
	EXPECT_EQ((std::vector<unsigned long>{3, 6, 897}), walk(&root, 0, RADIX_TREE_ITER_TAGGED | 0));
	for (unsigned long i : {3UL, 6UL, 897UL})
		radix_tree_tag_clear(&root, i, 0);
	EXPECT_FALSE(radix_tree_tagged(&root, 0));
	radix_chunk_iter iter;
	radix_tree_iter_init(&iter, 0);
	EXPECT_EQ(nullptr, radix_tree_next_chunk(&root, &iter, RADIX_TREE_ITER_TAGGED | 0));
	expect_no_leak(&root);
}

TEST_F(radix_tree_test, chunk_iteration)
{
	RADIX_TREE(root, GFP_KERNEL);
	std::vector<unsigned long> keys = {1, 2, 3, 5, 63, 64, 65, 4096, 70000, 0x80000000UL, 0xffffffffUL};
	for (unsigned long k : keys)
		ASSERT_EQ(0, radix_tree_insert(&root, k, P(k & 0xffff ? k & 0xffff : 7)));
	EXPECT_EQ(keys, walk(&root, 0, 0));
	EXPECT_EQ((std::vector<unsigned long>{4096, 70000, 0x80000000UL, 0xffffffffUL}), walk(&root, 100, 0));
	EXPECT_EQ((std::vector<unsigned long>{1, 2, 3}), walk(&root, 1, RADIX_TREE_ITER_CONTIG))
		<< "a contiguous walk stops at the first hole";
	EXPECT_EQ((std::vector<unsigned long>{}), walk(&root, 4, RADIX_TREE_ITER_CONTIG));

	// Tagged chunks carry at most 32 slots of tags at a time.
	RADIX_TREE(dense, GFP_KERNEL);
	std::vector<unsigned long> tagged;
	for (unsigned long i = 0; i < 200; i++) {
		ASSERT_EQ(0, radix_tree_insert(&dense, i, P(i + 1)));
		if (i % 5 == 0 || i == 63 || i == 64) {
			radix_tree_tag_set(&dense, i, 2);
			tagged.push_back(i);
		}
	}
	EXPECT_EQ(tagged, walk(&dense, 0, RADIX_TREE_ITER_TAGGED | 2));

	// A next index of 0 after a non-zero index is the end of the walk.
	radix_chunk_iter iter;
	iter.index = 0xffffffffUL;
	iter.next_index = 0;
	EXPECT_EQ(nullptr, radix_tree_next_chunk(&root, &iter, 0));

	void *results[4];
	ASSERT_EQ(4u, radix_tree_gang_lookup(&root, results, 3, 4));
	EXPECT_EQ(P(3), results[0]);
	EXPECT_EQ(P(64), results[3]);

	// Deleting during a walk.
	radix_chunk_iter it;
	void **slot;
	radix_tree_for_each_slot(slot, &dense, &it, 0) {
		if (it.index % 2)
			radix_tree_iter_delete(&dense, &it, slot);
	}
	EXPECT_EQ(nullptr, radix_tree_lookup(&dense, 199));
	EXPECT_EQ(P(199), radix_tree_lookup(&dense, 198));
	EXPECT_EQ("", check(&dense));
	xa_destroy(&dense);
	expect_no_leak(&root);
}

TEST_F(radix_tree_test, replace_keeps_counts)
{
	RADIX_TREE(root, GFP_KERNEL);
	ASSERT_EQ(0, radix_tree_insert(&root, 10, P(1)));
	ASSERT_EQ(0, radix_tree_insert(&root, 11, xa_mk_value(5)));
	void **slot = radix_tree_lookup_slot(&root, 10);
	ASSERT_NE(nullptr, slot);
	radix_tree_node *node;
	__radix_tree_lookup(&root, 11, &node, &slot);
	__radix_tree_replace(&root, node, slot, P(2));
	EXPECT_EQ(0, node->value_count);
	__radix_tree_replace(&root, node, slot, nullptr);
	EXPECT_EQ(nullptr, radix_tree_lookup(&root, 11));
	EXPECT_EQ("", check(&root));
	host::clear_warnings();
	radix_tree_replace_slot(&root, radix_tree_lookup_slot(&root, 10), P(3));
	EXPECT_EQ(0UL, host::warnings());
	EXPECT_EQ(P(3), radix_tree_lookup(&root, 10));
	expect_no_leak(&root);
}

TEST_F(radix_tree_test, preload_reserve_backs_atomic_inserts)
{
	RADIX_TREE(root, GFP_ATOMIC);
	ASSERT_EQ(0, radix_tree_preload(GFP_KERNEL));
	EXPECT_EQ(unsigned(RADIX_PRELOAD_NODES), radix_tree_preloads[0].count);
	EXPECT_EQ(0, radix_tree_maybe_preload(GFP_KERNEL)) << "already full";
	EXPECT_EQ(unsigned(RADIX_PRELOAD_NODES), radix_tree_preloads[0].count);

	// The cache refuses: the node comes from the reserve.
	host::fail_alloc_after(0);
	ASSERT_EQ(0, radix_tree_insert(&root, 5, P(1)));
	EXPECT_EQ(unsigned(RADIX_PRELOAD_NODES - 1), radix_tree_preloads[0].count);
	radix_tree_preload_end();
	ASSERT_EQ(0, radix_tree_insert(&root, 1UL << 30, P(2)));
	EXPECT_EQ("", check(&root));

	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, radix_tree_preload(GFP_KERNEL));
	host::fail_alloc_after(-1);
	EXPECT_EQ(0, radix_tree_maybe_preload(GFP_ATOMIC)) << "cannot sleep: nothing to do";

	EXPECT_EQ(0, radix_tree_cpu_dead(0));
	EXPECT_EQ(0u, radix_tree_preloads[0].count);
	EXPECT_EQ(nullptr, radix_tree_preloads[0].nodes);
	expect_no_leak(&root);
}

TEST_F(radix_tree_test, failed_allocation_keeps_entries)
{
	for (long k = 0;; k++) {
		RADIX_TREE(root, GFP_ATOMIC);
		ASSERT_EQ(0, radix_tree_insert(&root, 0, P(1)));
		ASSERT_EQ(0, radix_tree_insert(&root, 7, P(2)));
		host::fail_alloc_after(k);
		int err = radix_tree_insert(&root, 0x40000000, P(3));
		host::fail_alloc_after(-1);
		EXPECT_EQ(P(1), radix_tree_lookup(&root, 0));
		EXPECT_EQ(P(2), radix_tree_lookup(&root, 7));
		if (!err) {
			EXPECT_EQ(P(3), radix_tree_lookup(&root, 0x40000000));
			EXPECT_EQ("", check(&root));
			expect_no_leak(&root);
			EXPECT_GT(k, 3);
			break;
		}
		ASSERT_EQ(-ENOMEM, err);
		EXPECT_EQ(nullptr, radix_tree_lookup(&root, 0x40000000));
		EXPECT_EQ("", check(&root, true));
		// What was built stays and is used by the next attempt.
		ASSERT_EQ(0, radix_tree_insert(&root, 0x40000000, P(3)));
		EXPECT_EQ("", check(&root));
		expect_no_leak(&root);
	}
}

TEST_F(radix_tree_test, random_operations_match_model)
{
	std::mt19937 rng(4242);
	RADIX_TREE(root, GFP_KERNEL);
	std::map<unsigned long, std::pair<void *, unsigned>> model; // entry, tags
	for (int op = 0; op < 20000; op++) {
		unsigned long index;
		switch (rng() % 4) {
		case 0:
			index = rng() % 200;
			break;
		case 1:
			index = rng();
			break;
		case 2:
			index = (unsigned long)(rng() % 64) << (6 * (rng() % 6));
			break;
		default: {
			auto m = model.lower_bound(rng());
			index = m != model.end() ? m->first : model.empty() ? 0 : model.begin()->first;
			break;
		}
		}
		auto it = model.find(index);
		switch (rng() % 8) {
		case 0:
		case 1:
		case 2: {
			void *item = rng() % 3 ? P(op + 1) : xa_mk_value(op);
			int err = radix_tree_insert(&root, index, item);
			ASSERT_EQ(it == model.end() ? 0 : -EEXIST, err);
			if (!err)
				model[index] = {item, 0};
			break;
		}
		case 3:
		case 4:
			ASSERT_EQ(it == model.end() ? nullptr : it->second.first, radix_tree_delete(&root, index));
			model.erase(index);
			break;
		case 5:
			if (it != model.end()) {
				unsigned tag = rng() % 3;
				if (rng() % 2) {
					radix_tree_tag_set(&root, index, tag);
					it->second.second |= 1u << tag;
				} else {
					radix_tree_tag_clear(&root, index, tag);
					it->second.second &= ~(1u << tag);
				}
			}
			break;
		case 6: {
			ASSERT_EQ(it == model.end() ? nullptr : it->second.first, radix_tree_lookup(&root, index));
			for (unsigned tag = 0; tag < 3; tag++)
				ASSERT_EQ(it != model.end() && ((it->second.second >> tag) & 1),
					  bool(radix_tree_tag_get(&root, index, tag)));
			break;
		}
		default: {
			void *results[16];
			unsigned tag = rng() % 4;
			unsigned n = tag == 3 ? radix_tree_gang_lookup(&root, results, index, 16)
					      : radix_tree_gang_lookup_tag(&root, results, index, 16, tag);
			unsigned want = 0;
			for (auto m = model.lower_bound(index); m != model.end() && want < 16; ++m) {
				if (tag != 3 && !((m->second.second >> tag) & 1))
					continue;
				ASSERT_LT(want, n);
				ASSERT_EQ(m->second.first, results[want]) << "from " << index;
				want++;
			}
			ASSERT_EQ(want, n);
		}
		}
		if (op % 500 == 0) {
			ASSERT_EQ("", check(&root)) << "after operation " << op;
			host::rcu_flush();
		}
	}
	ASSERT_EQ("", check(&root));
	for (auto &kv : model)
		ASSERT_EQ(kv.second.first, radix_tree_delete(&root, kv.first));
	EXPECT_TRUE(radix_tree_empty(&root));
	expect_no_leak(&root);
}

} // namespace

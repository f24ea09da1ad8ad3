#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "host_support.h"
#include "xarray_check.h"

#include <omvek/err.h>
#include <omvek/idr.h>

namespace {

using xa_check::check_idr;

void *P(unsigned long n) { return (void *)(n << 2); }

struct idr_test : ::testing::Test {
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
		host::clear_log();
		host::reset_alloc_stats();
		baseline = host::live_objects();
	}
	void expect_no_leak()
	{
		radix_tree_cpu_dead(0);
		host::rcu_flush();
		EXPECT_EQ(baseline, host::live_objects());
	}
};

// ---- IDR ---------------------------------------------------------------------------

TEST_F(idr_test, lowest_free_id_and_limits)
{
	DEFINE_IDR(idr);
	for (int want = 0; want < 300; want++)
		ASSERT_EQ(want, idr_alloc(&idr, P(want + 1), 0, 0, GFP_KERNEL));
	EXPECT_EQ("", check_idr(&idr.root));
	EXPECT_EQ(P(101), idr_remove(&idr, 100));
	EXPECT_EQ(P(201), idr_remove(&idr, 200));
	EXPECT_EQ(nullptr, idr_remove(&idr, 200)) << "already free";
	EXPECT_EQ(100, idr_alloc(&idr, P(1000), 0, 0, GFP_KERNEL));
	EXPECT_EQ(200, idr_alloc(&idr, P(1001), 150, 0, GFP_KERNEL));
	EXPECT_EQ(300, idr_alloc(&idr, P(1002), 0, 0, GFP_KERNEL));
	EXPECT_EQ(-ENOSPC, idr_alloc(&idr, P(1), 5, 5, GFP_KERNEL)) << "end - 1 is below start";
	EXPECT_EQ(-ENOSPC, idr_alloc(&idr, P(1), 10, 301, GFP_KERNEL)) << "all of 10..300 taken";
	EXPECT_EQ(301, idr_alloc(&idr, P(1), 10, 302, GFP_KERNEL));
	EXPECT_EQ(1 << 20, idr_alloc(&idr, P(2), 1 << 20, 0, GFP_KERNEL));
	EXPECT_EQ(0x7fffffff, idr_alloc(&idr, P(3), 0x7fffffff, 0, GFP_KERNEL));
	EXPECT_EQ(-ENOSPC, idr_alloc(&idr, P(3), 0x7fffffff, 0, GFP_KERNEL));

	host::clear_warnings();
	EXPECT_EQ(-EINVAL, idr_alloc(&idr, P(1), -1, 0, GFP_KERNEL));
	EXPECT_EQ(1UL, host::warnings());

	EXPECT_EQ(P(1000), idr_find(&idr, 100));
	EXPECT_EQ(nullptr, idr_find(&idr, 302));
	EXPECT_EQ("", check_idr(&idr.root));
	idr_destroy(&idr);
	EXPECT_TRUE(idr_is_empty(&idr));
	expect_no_leak();
}

TEST_F(idr_test, null_pointers_still_hold_their_id)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(0, idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL));
	EXPECT_EQ(1, idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL));
	EXPECT_EQ(nullptr, idr_find(&idr, 0));
	EXPECT_EQ(nullptr, idr_replace(&idr, P(5), 0)) << "allocated: replaced, old pointer null";
	EXPECT_EQ(P(5), idr_find(&idr, 0));
	EXPECT_EQ(P(5), idr_remove(&idr, 0));
	EXPECT_EQ(ERR_PTR(-ENOENT), idr_replace(&idr, P(6), 0)) << "removed ids cannot be replaced";
	EXPECT_EQ(ERR_PTR(-ENOENT), idr_replace(&idr, P(6), 5000));
	EXPECT_EQ(0, idr_alloc(&idr, nullptr, 0, 0, GFP_KERNEL));
	EXPECT_EQ(nullptr, idr_remove(&idr, 0)) << "the null pointer comes back";
	EXPECT_EQ(0, idr_alloc(&idr, P(2), 0, 0, GFP_KERNEL)) << "and the id is free again";
	EXPECT_EQ("", check_idr(&idr.root));
	idr_destroy(&idr);
	expect_no_leak();
}

TEST_F(idr_test, cyclic_allocation_wraps_to_start)
{
	DEFINE_IDR(idr);
	EXPECT_EQ(10, idr_alloc_cyclic(&idr, P(1), 10, 14, GFP_KERNEL));
	EXPECT_EQ(11, idr_alloc_cyclic(&idr, P(2), 10, 14, GFP_KERNEL));
	EXPECT_EQ(12, idr_alloc_cyclic(&idr, P(3), 10, 14, GFP_KERNEL));
	idr_remove(&idr, 11);
	EXPECT_EQ(13, idr_alloc_cyclic(&idr, P(4), 10, 14, GFP_KERNEL)) << "goes on after the last id";
	EXPECT_EQ(11, idr_alloc_cyclic(&idr, P(5), 10, 14, GFP_KERNEL)) << "wraps to the lowest free";
	EXPECT_EQ(-ENOSPC, idr_alloc_cyclic(&idr, P(6), 10, 14, GFP_KERNEL));
	idr_set_cursor(&idr, 3);
	EXPECT_EQ(-ENOSPC, idr_alloc_cyclic(&idr, P(6), 10, 14, GFP_KERNEL)) << "a cursor below start";
	idr_remove(&idr, 12);
	EXPECT_EQ(12, idr_alloc_cyclic(&idr, P(7), 10, 14, GFP_KERNEL));
	EXPECT_EQ(13u, idr_get_cursor(&idr));
	idr_destroy(&idr);
	expect_no_leak();
}

TEST_F(idr_test, base_offsets_ids)
{
	idr idr;
	idr_init_base(&idr, 1);
	EXPECT_EQ(1, idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL)) << "ids start at the base";
	EXPECT_EQ(2, idr_alloc(&idr, P(2), 0, 0, GFP_KERNEL));
	EXPECT_EQ(P(1), idr_find(&idr, 1));
	EXPECT_EQ(nullptr, idr_find(&idr, 0));
	EXPECT_EQ(nullptr, idr_remove(&idr, 0));
	u32 id = 0;
	EXPECT_EQ(-ENOSPC, idr_alloc_u32(&idr, P(3), &id, 0, GFP_KERNEL)) << "max below the base";
	id = 0xfffffff0;
	ASSERT_EQ(0, idr_alloc_u32(&idr, P(3), &id, 0xffffffff, GFP_KERNEL));
	EXPECT_EQ(0xfffffff0u, id);
	EXPECT_EQ(P(3), idr_find(&idr, 0xfffffff0));
	EXPECT_EQ("", check_idr(&idr.root));

	int next = 0;
	EXPECT_EQ(P(1), idr_get_next(&idr, &next));
	EXPECT_EQ(1, next);
	next = 3;
	host::clear_warnings();
	EXPECT_EQ(nullptr, idr_get_next(&idr, &next)) << "the next id does not fit an int";
	EXPECT_EQ(1UL, host::warnings());
	unsigned long nextul = 3;
	EXPECT_EQ(P(3), idr_get_next_ul(&idr, &nextul));
	EXPECT_EQ(0xfffffff0UL, nextul);
	idr_destroy(&idr);
	expect_no_leak();
}

TEST_F(idr_test, walks_in_id_order)
{
	DEFINE_IDR(idr);
	std::vector<int> ids = {0, 1, 2, 63, 64, 4000, 70000, 1 << 24};
	for (int id : ids)
		ASSERT_EQ(id, idr_alloc(&idr, P(id + 1), id, 0, GFP_KERNEL));
	ASSERT_EQ(5, idr_alloc(&idr, nullptr, 5, 0, GFP_KERNEL)) << "null entries are not visited";

	static std::vector<int> seen;
	seen.clear();
	EXPECT_EQ(0, idr_for_each(&idr, [](int id, void *p, void *) { seen.push_back(id); return 0; }, nullptr));
	EXPECT_EQ(ids, seen);
	seen.clear();
	EXPECT_EQ(7, idr_for_each(&idr, [](int id, void *, void *) { seen.push_back(id); return id == 63 ? 7 : 0; },
				  nullptr));
	EXPECT_EQ(4u, seen.size());

	std::vector<int> walked;
	void *entry;
	int id;
	idr_for_each_entry(&idr, entry, id) {
		EXPECT_EQ(P(id + 1), entry);
		walked.push_back(id);
	}
	EXPECT_EQ(ids, walked);
	idr_destroy(&idr);
	expect_no_leak();
}

TEST_F(idr_test, get_free_on_empty_tree_builds_a_leaf)
{
	DEFINE_IDR(idr);
	radix_chunk_iter iter;
	radix_tree_iter_init(&iter, 0);
	void **slot = idr_get_free(&idr.root, &iter, GFP_KERNEL, 0);
	ASSERT_FALSE(IS_ERR(slot));
	ASSERT_TRUE(xa_is_node(idr.root.head));
	radix_tree_node *leaf = xa_to_node(idr.root.head);
	EXPECT_EQ(0, leaf->shift);
	EXPECT_EQ(&leaf->slots[0], slot);
	EXPECT_EQ(0UL, iter.index);
	EXPECT_EQ(1UL, iter.next_index);
	idr_destroy(&idr);
	expect_no_leak();
}

TEST_F(idr_test, uninitialised_idr_is_repaired_with_a_warning)
{
	idr idr{};
	host::clear_warnings();
	EXPECT_EQ(0, idr_alloc(&idr, P(1), 0, 0, GFP_KERNEL));
	EXPECT_EQ(1UL, host::warnings());
	EXPECT_EQ(1, idr_alloc(&idr, P(2), 0, 0, GFP_KERNEL));
	EXPECT_EQ(1UL, host::warnings());
	EXPECT_EQ("", check_idr(&idr.root));
	idr_destroy(&idr);
	expect_no_leak();
}

TEST_F(idr_test, preload_and_allocation_failure)
{
	DEFINE_IDR(idr);
	for (int i = 0; i < 64; i++)
		ASSERT_EQ(i, idr_alloc(&idr, P(i + 1), 0, 0, GFP_KERNEL));

	// Under a spin lock: preload first, then the atomic allocation may
	// fall back on the reserve.
	idr_preload(GFP_KERNEL);
	host::fail_alloc_after(0);
	EXPECT_EQ(64, idr_alloc(&idr, P(65), 0, 0, GFP_NOWAIT));
	idr_preload_end();
	host::fail_alloc_after(-1);

	// Without a reserve every failing node allocation is -ENOMEM and
	// leaves the ids as they were.
	radix_tree_cpu_dead(0);
	for (long k = 0;; k++) {
		host::fail_alloc_after(k);
		int id = idr_alloc(&idr, P(99), 1 << 28, 0, GFP_KERNEL);
		host::fail_alloc_after(-1);
		for (int i = 0; i <= 64; i++)
			ASSERT_EQ(P(i + 1), idr_find(&idr, i));
		ASSERT_EQ("", check_idr(&idr.root, true));
		if (id >= 0) {
			EXPECT_EQ(1 << 28, id);
			EXPECT_GT(k, 0);
			break;
		}
		ASSERT_EQ(-ENOMEM, id);
		EXPECT_EQ(nullptr, idr_find(&idr, 1 << 28));
	}
	EXPECT_EQ("", check_idr(&idr.root));
	idr_destroy(&idr);
	expect_no_leak();
}

TEST_F(idr_test, random_operations_match_model)
{
	std::mt19937 rng(99);
	DEFINE_IDR(idr);
	std::map<int, void *> model;
	for (int op = 0; op < 12000; op++) {
		unsigned kind = rng() % 10;
		if (kind < 5) {
			int start = rng() % 3 ? rng() % 200 : rng() % 100000;
			int end = rng() % 2 ? 0 : start + 1 + rng() % 50;
			void *ptr = rng() % 8 ? P(op + 1) : nullptr;
			int want = start;
			while (model.count(want))
				want++;
			if (end > 0 && want >= end)
				want = -ENOSPC;
			ASSERT_EQ(want, idr_alloc(&idr, ptr, start, end, GFP_KERNEL));
			if (want >= 0)
				model[want] = ptr;
		} else if (kind < 8 && !model.empty()) {
			auto it = model.lower_bound(rng() % 100000);
			if (it == model.end())
				it = model.begin();
			ASSERT_EQ(it->second, idr_remove(&idr, it->first));
			model.erase(it);
		} else if (kind < 9 && !model.empty()) {
			auto it = model.lower_bound(rng() % 1000);
			if (it == model.end())
				it = model.begin();
			void *ptr = P(op + 7);
			ASSERT_EQ(it->second, idr_replace(&idr, ptr, it->first));
			it->second = ptr;
		} else {
			int id = rng() % 300;
			auto it = model.find(id);
			ASSERT_EQ(it == model.end() ? nullptr : it->second, idr_find(&idr, id));
			int next = id;
			void *entry = idr_get_next(&idr, &next);
			auto m = model.lower_bound(id);
			while (m != model.end() && !m->second)
				++m;
			if (m == model.end()) {
				ASSERT_EQ(nullptr, entry);
			} else {
				ASSERT_EQ(m->second, entry);
				ASSERT_EQ(m->first, next);
			}
		}
		if (op % 400 == 0) {
			ASSERT_EQ("", check_idr(&idr.root)) << "after operation " << op;
			host::rcu_flush();
		}
	}
	ASSERT_EQ("", check_idr(&idr.root));
	for (auto &kv : model)
		ASSERT_EQ(kv.second, idr_remove(&idr, kv.first));
	EXPECT_TRUE(idr_is_empty(&idr));
	expect_no_leak();
}

// ---- IDA ---------------------------------------------------------------------------

bool chunk_has_room(const void *entry)
{
	if (xa_is_value(entry))
		return true;
	const ida_leaf_bitmap *b = (const ida_leaf_bitmap *)entry;
	for (unsigned long w : b->bitmap)
		if (w != ~0UL)
			return true;
	return false;
}

std::string check_ida(const ida *ida) { return xa_check::check_with_room(&ida->xa, chunk_has_room); }

TEST_F(idr_test, ida_value_entry_then_bitmap)
{
	DEFINE_IDA(ida);
	EXPECT_EQ(0, ida_alloc(&ida, GFP_KERNEL));
	EXPECT_EQ(xa_mk_value(1), ida.xa.head) << "the first ids live in a value entry";
	for (int want = 1; want < 31; want++)
		ASSERT_EQ(want, ida_alloc(&ida, GFP_KERNEL));
	EXPECT_TRUE(xa_is_value(xa_load(&ida.xa, 0)));
	EXPECT_EQ(31, ida_alloc(&ida, GFP_KERNEL));
	void *chunk = xa_load(&ida.xa, 0);
	ASSERT_FALSE(xa_is_value(chunk)) << "id 31 moves the chunk into a bitmap";
	EXPECT_EQ(0xffffffffUL, ((ida_leaf_bitmap *)chunk)->bitmap[0]);
	EXPECT_EQ("", check_ida(&ida));

	for (int want = 32; want < 1024; want++)
		ASSERT_EQ(want, ida_alloc(&ida, GFP_KERNEL));
	EXPECT_FALSE(xa_get_mark(&ida.xa, 0, XA_FREE)) << "a full chunk loses its free mark";
	EXPECT_EQ(1024, ida_alloc(&ida, GFP_KERNEL));
	EXPECT_EQ("", check_ida(&ida));

	ida_free(&ida, 500);
	EXPECT_TRUE(xa_get_mark(&ida.xa, 0, XA_FREE));
	EXPECT_EQ(500, ida_alloc(&ida, GFP_KERNEL));
	EXPECT_EQ(1025, ida_alloc(&ida, GFP_KERNEL));

	// Emptying a bitmap chunk frees it.
	for (int id = 0; id < 1024; id++)
		ida_free(&ida, id);
	EXPECT_EQ(nullptr, xa_load(&ida.xa, 0));
	EXPECT_EQ("", check_ida(&ida));
	ida_destroy(&ida);
	EXPECT_TRUE(ida_is_empty(&ida));
	expect_no_leak();
}

TEST_F(idr_test, ida_ranges)
{
	DEFINE_IDA(ida);
	struct {
		unsigned min, max;
		int want;
	} cases[] = {
		{5, 10, 5},
		{5, 10, 6},
		{0x80000000u, ~0u, -ENOSPC}, // min with the top bit set
		{0x7ffffffe, ~0u, 0x7ffffffe}, // max with the top bit set is INT_MAX
		{0x7ffffffe, ~0u, 0x7fffffff},
		{0x7ffffffe, ~0u, -ENOSPC},
		{20, 19, -ENOSPC},
		{3000, 3000, 3000},
		{3000, 3000, -ENOSPC},
		{1000, 2000, 1000},
		{0, 4, 0},
	};
	for (auto &c : cases)
		EXPECT_EQ(c.want, ida_alloc_range(&ida, c.min, c.max, GFP_KERNEL)) << c.min << ".." << c.max;
	EXPECT_EQ("", check_ida(&ida));

	host::clear_warnings();
	host::clear_log();
	ida_free(&ida, 5);
	ida_free(&ida, 5);
	EXPECT_EQ(1UL, host::warnings());
	EXPECT_NE(std::string::npos, host::log().find("ida_free called for id=5 which is not allocated."));
	ida_free(&ida, 77777);
	ida_free(&ida, 40);
	EXPECT_EQ(3UL, host::warnings());
	ida_free(&ida, 0x80000001u);
	EXPECT_EQ(3UL, host::warnings()) << "ids with the top bit set are ignored";
	ida_destroy(&ida);
	expect_no_leak();
}

TEST_F(idr_test, ida_absorbs_allocation_failures)
{
	for (long k = 0; k < 8; k++) {
		DEFINE_IDA(ida);
		for (int i = 0; i < 31; i++)
			ASSERT_EQ(i, ida_alloc(&ida, GFP_KERNEL));
		host::fail_alloc_after(k);
		EXPECT_EQ(31, ida_alloc(&ida, GFP_KERNEL)) << "failure at allocation " << k;
		EXPECT_EQ(1 << 20, ida_alloc_min(&ida, 1 << 20, GFP_KERNEL)) << "failure at allocation " << k;
		host::fail_alloc_after(-1);
		EXPECT_EQ("", check_ida(&ida));
		ida_destroy(&ida);
		expect_no_leak();
	}
}

TEST_F(idr_test, ida_random_operations_match_model)
{
	std::mt19937 rng(5);
	DEFINE_IDA(ida);
	std::set<unsigned> used;
	for (int op = 0; op < 12000; op++) {
		if (rng() % 5 < 3) {
			unsigned min = rng() % 4 ? rng() % 3000 : rng() % 200000;
			unsigned max = rng() % 3 ? ~0u : min + rng() % 2100;
			unsigned want = min;
			while (used.count(want))
				want++;
			int got = ida_alloc_range(&ida, min, max, GFP_KERNEL);
			if (want > max) {
				ASSERT_EQ(-ENOSPC, got);
			} else {
				ASSERT_EQ((int)want, got);
				used.insert(want);
			}
		} else if (!used.empty()) {
			auto it = used.lower_bound(rng() % 200000);
			if (it == used.end())
				it = used.begin();
			ida_free(&ida, *it);
			used.erase(it);
		}
		if (op % 500 == 0) {
			ASSERT_EQ("", check_ida(&ida)) << "after operation " << op;
		}
	}
	EXPECT_EQ(0UL, host::warnings());
	ida_destroy(&ida);
	expect_no_leak();
}

} // namespace

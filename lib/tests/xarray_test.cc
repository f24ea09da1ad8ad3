#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "host_support.h"
#include "xarray_check.h"

#include <omvek/radix-tree.h>
#include <omvek/xarray.h>

namespace {

using xa_check::check;

void ensure_node_cache()
{
	static bool done;
	if (!done) {
		radix_tree_init();
		done = true;
	}
}

// Distinct, never-dereferenced pointer entries.
void *P(unsigned long n) { return (void *)(n << 2); }
void *V(unsigned long n) { return xa_mk_value(n); }

// Every present entry with its marks, as readers see them.
struct item {
	unsigned long index;
	void *entry;
	unsigned marks;
	bool operator==(const item &o) const
	{
		return index == o.index && entry == o.entry && marks == o.marks;
	}
};
std::vector<item> dump(xarray *xa)
{
	std::vector<item> out;
	unsigned long index;
	void *entry;
	xa_for_each(xa, index, entry) {
		unsigned marks = 0;
		for (unsigned m = 0; m < XA_MAX_MARKS; m++)
			if (xa_get_mark(xa, index, m) && !(xa_track_free(xa) && m == XA_FREE))
				marks |= 1u << m;
		out.push_back({index, entry, marks});
	}
	return out;
}

struct xarray_test : ::testing::Test {
	long baseline;
	void SetUp() override
	{
		ensure_node_cache();
		host::rcu_flush();
		host::clear_warnings();
		host::reset_alloc_stats();
		baseline = host::live_objects();
	}
	void expect_no_leak(xarray *xa)
	{
		xa_destroy(xa);
		host::rcu_flush();
		EXPECT_EQ(baseline, host::live_objects());
	}
};

radix_tree_node *top_node(const xarray *xa)
{
	return xa_is_node(xa->head) ? xa_to_node(xa->head) : nullptr;
}

// ---- Encoding -------------------------------------------------------------------

TEST(xarray_encoding, entry_words)
{
	struct {
		void *entry;
		unsigned long word;
		bool value, internal, node, sibling, err;
	} cases[] = {
		{V(0), 1, true, false, false, false, false},
		{V(0x7fffffff), 0xffffffff, true, false, false, false, false},
		{P(1), 4, false, false, false, false, false},
		{xa_mk_sibling(0), 2, false, true, false, true, false},
		{xa_mk_sibling(62), 250, false, true, false, true, false},
		{XA_RETRY, 1026, false, true, false, false, false},
		{XA_ZERO, 1030, false, true, false, false, false},
		{(void *)0x4002, 0x4002, false, true, true, false, false},
		{XA_ERROR(-ENOMEM), (unsigned long)(-ENOMEM * 4 + 2), false, true, false, false, true},
		{XA_ERROR(-4095), 0xffffc006, false, true, false, false, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.word);
		EXPECT_EQ(c.word, (unsigned long)c.entry);
		EXPECT_EQ(c.value, xa_is_value(c.entry));
		EXPECT_EQ(c.internal, xa_is_internal(c.entry));
		EXPECT_EQ(c.node, xa_is_node(c.entry));
		EXPECT_EQ(c.sibling, xa_is_sibling(c.entry));
		EXPECT_EQ(c.err, xa_is_err(c.entry));
	}
	EXPECT_EQ(-ENOMEM, xa_err(XA_ERROR(-ENOMEM)));
	EXPECT_EQ(0, xa_err(XA_ZERO));
	EXPECT_EQ(0x7fffffffUL, xa_to_value(V(0x7fffffff)));
}

// ---- Shape of the tree ------------------------------------------------------------

TEST_F(xarray_test, grows_and_shrinks_level_by_level)
{
	DEFINE_XARRAY(xa);

	EXPECT_EQ(nullptr, xa_store(&xa, 0, P(1), GFP_KERNEL));
	EXPECT_EQ(P(1), xa.head) << "index 0 alone lives in the head";

	xa_store(&xa, 1, P(2), GFP_KERNEL);
	radix_tree_node *leaf = top_node(&xa);
	ASSERT_NE(nullptr, leaf);
	EXPECT_EQ(0, leaf->shift);
	EXPECT_EQ(P(1), leaf->slots[0]);
	EXPECT_EQ(2, leaf->count);

	xa_store(&xa, 64, V(3), GFP_KERNEL);
	radix_tree_node *top = top_node(&xa);
	ASSERT_NE(leaf, top);
	EXPECT_EQ(6, top->shift);
	EXPECT_EQ(xa_mk_node(leaf), top->slots[0]);
	EXPECT_EQ(top, leaf->parent);
	EXPECT_EQ("", check(&xa));

	EXPECT_EQ(V(3), xa_erase(&xa, 64));
	EXPECT_EQ(leaf, top_node(&xa)) << "erasing 64 shrinks back to the leaf";
	EXPECT_EQ(nullptr, leaf->parent);
	EXPECT_EQ(XA_RCU_FREE, top->array) << "the old top waits for RCU";
	EXPECT_EQ("", check(&xa));

	EXPECT_EQ(P(2), xa_erase(&xa, 1));
	EXPECT_EQ(P(1), xa.head);
	EXPECT_EQ(XA_RETRY, leaf->slots[0]) << "late readers of the freed leaf must retry";
	EXPECT_EQ(P(1), xa_erase(&xa, 0));
	EXPECT_EQ(nullptr, xa.head);
	host::rcu_flush();
	EXPECT_EQ(baseline, host::live_objects());
}

TEST_F(xarray_test, sparse_and_dense_ranges)
{
	std::vector<unsigned long> dense, sparse, edges;
	for (unsigned long i = 0; i < 1000; i++)
		dense.push_back(i);
	for (unsigned s = 0; s < 32; s++)
		sparse.push_back(1UL << s);
	for (unsigned long i = 0; i < 20; i++)
		sparse.push_back(0x9e3779b9UL * (i + 1));
	edges = {0xffffffffUL, 0xfffffffeUL, 0xffffffc0UL, 0x80000000UL, 0x7fffffffUL, 0, 63, 64, 4095, 4096};

	for (auto *set : {&dense, &sparse, &edges}) {
		DEFINE_XARRAY(xa);
		std::map<unsigned long, void *> model;
		unsigned long n = 1;
		for (unsigned long index : *set) {
			void *entry = n % 3 ? P(n) : V(n);
			n++;
			EXPECT_EQ(model.count(index) ? model[index] : nullptr, xa_store(&xa, index, entry, GFP_KERNEL));
			model[index] = entry;
		}
		ASSERT_EQ("", check(&xa));
		for (auto &[index, entry] : model) {
			EXPECT_EQ(entry, xa_load(&xa, index)) << index;
			if (index && !model.count(index - 1)) {
				EXPECT_EQ(nullptr, xa_load(&xa, index - 1)) << index - 1;
			}
		}
		std::vector<item> seen = dump(&xa);
		ASSERT_EQ(model.size(), seen.size());
		auto it = model.begin();
		for (auto &s : seen) {
			EXPECT_EQ(it->first, s.index);
			EXPECT_EQ(it->second, s.entry);
			++it;
		}
		// Erase from both ends towards the middle.
		std::vector<unsigned long> keys;
		for (auto &kv : model)
			keys.push_back(kv.first);
		for (size_t lo = 0, hi = keys.size(); lo < hi;) {
			unsigned long index = (lo + hi) % 2 ? keys[lo++] : keys[--hi];
			EXPECT_EQ(model[index], xa_erase(&xa, index));
			ASSERT_EQ("", check(&xa)) << "after erasing " << index;
		}
		EXPECT_EQ(nullptr, xa.head);
		host::rcu_flush();
		EXPECT_EQ(baseline, host::live_objects());
	}
}

// ---- Marks -----------------------------------------------------------------------------

TEST_F(xarray_test, marks_propagate_and_are_found)
{
	DEFINE_XARRAY(xa);
	const unsigned long indexes[] = {3, 70, 4100, 262144, 0x7fffffff, 0xffffffff};
	for (unsigned long i : indexes)
		xa_store(&xa, i, P(i & 0xffff ? i & 0xffff : 9), GFP_KERNEL);

	xa_set_mark(&xa, 4100, XA_MARK_1);
	xa_set_mark(&xa, 0xffffffff, XA_MARK_1);
	xa_set_mark(&xa, 70, XA_MARK_2);
	xa_set_mark(&xa, 5, XA_MARK_1); // absent: no effect
	EXPECT_EQ("", check(&xa));
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_1));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_0));
	EXPECT_TRUE(xa_get_mark(&xa, 4100, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 4100, XA_MARK_2));
	EXPECT_FALSE(xa_get_mark(&xa, 5, XA_MARK_1));
	EXPECT_FALSE(xa_get_mark(&xa, 4101, XA_MARK_1));

	std::vector<unsigned long> found;
	unsigned long index;
	void *entry;
	xa_for_each_marked(&xa, index, entry, XA_MARK_1)
		found.push_back(index);
	EXPECT_EQ((std::vector<unsigned long>{4100, 0xffffffff}), found);

	// A bounded search stops before max.
	index = 0;
	EXPECT_EQ(nullptr, xa_find(&xa, &index, 4099, XA_MARK_1));
	index = 4101;
	EXPECT_NE(nullptr, xa_find(&xa, &index, ~0UL, XA_MARK_1));
	EXPECT_EQ(0xffffffffUL, index);

	xa_clear_mark(&xa, 4100, XA_MARK_1);
	xa_erase(&xa, 0xffffffff);
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1)) << "the root summary goes with the last marked entry";
	EXPECT_TRUE(xa_marked(&xa, XA_MARK_2));
	xa_store(&xa, 70, P(71), GFP_KERNEL);
	EXPECT_TRUE(xa_get_mark(&xa, 70, XA_MARK_2)) << "replacing an entry keeps its marks";
	xa_erase(&xa, 70);
	xa_store(&xa, 70, P(72), GFP_KERNEL);
	EXPECT_FALSE(xa_get_mark(&xa, 70, XA_MARK_2)) << "erasing drops the marks";
	EXPECT_EQ("", check(&xa));
	expect_no_leak(&xa);
}

TEST_F(xarray_test, find_extract_and_edges)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 10; i < 200; i += 7)
		xa_store(&xa, i, V(i), GFP_KERNEL);
	xa_store(&xa, 0xffffffff, P(1), GFP_KERNEL);
	xa_set_mark(&xa, 17, XA_MARK_0);
	xa_set_mark(&xa, 94, XA_MARK_0);

	unsigned long index = 0xffffffff;
	EXPECT_EQ(nullptr, xa_find_after(&xa, &index, ~0UL, XA_ANY)) << "no index after the last";
	index = 11;
	EXPECT_EQ(V(17), xa_find(&xa, &index, ~0UL, XA_ANY));
	EXPECT_EQ(17UL, index);
	EXPECT_EQ(V(24), xa_find_after(&xa, &index, ~0UL, XA_ANY));
	index = 200;
	EXPECT_EQ(P(1), xa_find(&xa, &index, ~0UL, 5)) << "filters of 3 and more mean any entry";

	void *dst[8];
	EXPECT_EQ(0u, xa_extract(&xa, dst, 0, ~0UL, 0, XA_ANY));
	ASSERT_EQ(3u, xa_extract(&xa, dst, 20, 40, 8, XA_ANY));
	EXPECT_EQ(V(24), dst[0]);
	EXPECT_EQ(V(38), dst[2]);
	ASSERT_EQ(2u, xa_extract(&xa, dst, 0, ~0UL, 8, XA_MARK_0));
	EXPECT_EQ(V(94), dst[1]);
	EXPECT_EQ(1u, xa_extract(&xa, dst, 0, ~0UL, 1, XA_MARK_0));
	expect_no_leak(&xa);
}

TEST_F(xarray_test, zero_entries_reserve_indexes)
{
	DEFINE_XARRAY(xa);
	ASSERT_EQ(0, xa_insert(&xa, 5, nullptr, GFP_KERNEL));
	EXPECT_EQ(nullptr, xa_load(&xa, 5));
	EXPECT_EQ(-EBUSY, xa_insert(&xa, 5, P(1), GFP_KERNEL)) << "a zero entry counts as occupied";
	unsigned long index = 0;
	EXPECT_EQ(nullptr, xa_find(&xa, &index, ~0UL, XA_ANY)) << "finds skip zero entries";
	xa_release(&xa, 5);
	EXPECT_EQ(nullptr, xa.head);
	ASSERT_EQ(0, xa_reserve(&xa, 9, GFP_KERNEL));
	EXPECT_EQ(nullptr, xa_cmpxchg(&xa, 9, nullptr, P(3), GFP_KERNEL)) << "not empty: no exchange";
	EXPECT_EQ(nullptr, xa_load(&xa, 9));
	EXPECT_EQ(nullptr, xa_cmpxchg(&xa, 9, XA_ZERO, P(3), GFP_KERNEL));
	EXPECT_EQ(P(3), xa_load(&xa, 9));
	EXPECT_EQ(P(3), xa_cmpxchg(&xa, 9, P(4), P(5), GFP_KERNEL));
	EXPECT_EQ(P(3), xa_load(&xa, 9));
	EXPECT_EQ("", check(&xa));
	expect_no_leak(&xa);
}

TEST_F(xarray_test, advanced_entries_are_refused)
{
	DEFINE_XARRAY(xa);
	void *bad[] = {XA_RETRY, xa_mk_sibling(3), (void *)0x12342, XA_ERROR(-EIO)};
	for (void *e : bad) {
		host::clear_warnings();
		EXPECT_EQ(XA_ERROR(-EINVAL), xa_store(&xa, 1, e, GFP_KERNEL));
		EXPECT_EQ(-EINVAL, xa_insert(&xa, 1, e, GFP_KERNEL));
		EXPECT_EQ(2UL, host::warnings());
	}
	EXPECT_EQ(nullptr, xa.head);
	DEFINE_XARRAY(plain);
	u32 id;
	host::clear_warnings();
	EXPECT_EQ(-EINVAL, xa_alloc(&plain, &id, P(1), xa_limit_32b, GFP_KERNEL)) << "not an allocating array";
	EXPECT_EQ(1UL, host::warnings());
}

// ---- Allocating arrays ------------------------------------------------------------------

TEST_F(xarray_test, alloc_takes_lowest_free_index_in_limit)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 id;
	for (u32 want = 0; want < 200; want++) {
		ASSERT_EQ(0, xa_alloc(&xa, &id, P(want + 1), xa_limit_32b, GFP_KERNEL));
		ASSERT_EQ(want, id);
	}
	EXPECT_EQ(P(51), xa_erase(&xa, 50));
	EXPECT_TRUE(xa_get_mark(&xa, 50, XA_FREE)) << "erasing frees the index";
	EXPECT_EQ(P(131), xa_erase(&xa, 130));
	ASSERT_EQ(0, xa_alloc(&xa, &id, P(1000), xa_limit_32b, GFP_KERNEL));
	EXPECT_EQ(50u, id);
	ASSERT_EQ(0, xa_alloc(&xa, &id, nullptr, XA_LIMIT(100, 1000), GFP_KERNEL));
	EXPECT_EQ(130u, id);
	EXPECT_EQ(nullptr, xa_load(&xa, 130)) << "a null entry is reserved as a zero entry";
	ASSERT_EQ(0, xa_alloc(&xa, &id, P(7), XA_LIMIT(5000000, 6000000), GFP_KERNEL));
	EXPECT_EQ(5000000u, id);
	EXPECT_EQ(-EBUSY, xa_alloc(&xa, &id, P(7), XA_LIMIT(10, 20), GFP_KERNEL));
	EXPECT_EQ(-EBUSY, xa_alloc(&xa, &id, P(7), XA_LIMIT(30, 29), GFP_KERNEL));
	EXPECT_EQ("", check(&xa));

	// The very top of the index space.
	ASSERT_EQ(0, xa_alloc(&xa, &id, P(8), XA_LIMIT(0xfffffffe, 0xffffffff), GFP_KERNEL));
	EXPECT_EQ(0xfffffffeu, id);
	ASSERT_EQ(0, xa_alloc(&xa, &id, P(9), XA_LIMIT(0xfffffffe, 0xffffffff), GFP_KERNEL));
	EXPECT_EQ(0xffffffffu, id);
	EXPECT_EQ(-EBUSY, xa_alloc(&xa, &id, P(9), XA_LIMIT(0xfffffffe, 0xffffffff), GFP_KERNEL));
	EXPECT_EQ("", check(&xa));
	expect_no_leak(&xa);
}

TEST_F(xarray_test, alloc1_never_hands_out_zero)
{
	DEFINE_XARRAY_ALLOC1(xa);
	u32 id;
	ASSERT_EQ(0, xa_alloc(&xa, &id, P(1), xa_limit_32b, GFP_KERNEL));
	EXPECT_EQ(1u, id);
	ASSERT_EQ(0, xa_alloc(&xa, &id, P(2), xa_limit_32b, GFP_KERNEL));
	EXPECT_EQ(2u, id);
	EXPECT_EQ("", check(&xa));
	xa_erase(&xa, 1);
	xa_erase(&xa, 2);
	EXPECT_EQ(nullptr, xa.head) << "the tree shrinks back past the zero entry";
	EXPECT_FALSE(xa_marked(&xa, XA_FREE));
	ASSERT_EQ(0, xa_alloc(&xa, &id, P(3), xa_limit_32b, GFP_KERNEL));
	EXPECT_EQ(1u, id);
	expect_no_leak(&xa);
	EXPECT_EQ("", check(&xa));
}

TEST_F(xarray_test, alloc_cyclic_wraps)
{
	DEFINE_XARRAY_ALLOC(xa);
	u32 id, next = 0xffffffff;
	EXPECT_EQ(0, xa_alloc_cyclic(&xa, &id, P(1), xa_limit_32b, &next, GFP_KERNEL));
	EXPECT_EQ(0xffffffffu, id);
	EXPECT_EQ(0u, next);
	EXPECT_TRUE(xa.flags & XA_ALLOC_WRAPPED);
	EXPECT_EQ(1, xa_alloc_cyclic(&xa, &id, P(2), xa_limit_32b, &next, GFP_KERNEL)) << "reports the wrap";
	EXPECT_EQ(0u, id);
	EXPECT_FALSE(xa.flags & XA_ALLOC_WRAPPED);
	EXPECT_EQ(0, xa_alloc_cyclic(&xa, &id, P(3), xa_limit_32b, &next, GFP_KERNEL));
	EXPECT_EQ(1u, id);

	// In a small range: continue after the last id, wrap to the lowest free.
	DEFINE_XARRAY_ALLOC(small);
	next = 0;
	const xa_id_limit lim = XA_LIMIT(10, 13);
	for (u32 want : {10u, 11u, 12u, 13u}) {
		ASSERT_LE(0, xa_alloc_cyclic(&small, &id, P(want), lim, &next, GFP_KERNEL));
		EXPECT_EQ(want, id);
	}
	xa_erase(&small, 11);
	EXPECT_EQ(1, xa_alloc_cyclic(&small, &id, P(99), lim, &next, GFP_KERNEL));
	EXPECT_EQ(11u, id);
	EXPECT_EQ(-EBUSY, xa_alloc_cyclic(&small, &id, P(99), lim, &next, GFP_KERNEL));
	EXPECT_EQ("", check(&small));
	xa_destroy(&small);
	expect_no_leak(&xa);
}

// ---- Multi-index entries -------------------------------------------------------------------

// A cursor-layer store that also keeps the free mark right, as the normal
// layer does.
void store_cleared(xa_cursor *xas, void *entry)
{
	xas_lock(xas);
	xas_store(xas, entry);
	if (xa_track_free(xas->array))
		xas_clear_mark(xas, XA_FREE);
	xas_unlock(xas);
}

void *store_order(xarray *xa, unsigned long index, unsigned order, void *entry)
{
	XA_STATE_ORDER(xas, xa, index, order);
	void *old;
	do {
		xas_lock(&xas);
		old = xas_store(&xas, entry);
		xas_unlock(&xas);
	} while (xas_nomem(&xas, GFP_KERNEL));
	EXPECT_EQ(0, xas_error(&xas));
	return old;
}

TEST_F(xarray_test, multi_index_entries)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 5, P(1), GFP_KERNEL);
	xa_set_mark(&xa, 5, XA_MARK_1);
	xa_store(&xa, 100, P(2), GFP_KERNEL);
	xa_store(&xa, 70, P(3), GFP_KERNEL);

	// Order 2 over 4..7 takes over index 5 and its mark.
	store_order(&xa, 6, 2, P(10));
	ASSERT_EQ("", check(&xa));
	for (unsigned long i = 4; i < 8; i++) {
		EXPECT_EQ(P(10), xa_load(&xa, i)) << i;
		EXPECT_TRUE(xa_get_mark(&xa, i, XA_MARK_1)) << i;
	}
	EXPECT_EQ(nullptr, xa_load(&xa, 3));
	EXPECT_EQ(nullptr, xa_load(&xa, 8));

	// Order 6 over 64..127 replaces a whole leaf, which waits for RCU with
	// retry entries where readers could still find its entries.
	radix_tree_node *leaf = xa_to_node(top_node(&xa)->slots[1]);
	store_order(&xa, 64, 6, V(20));
	ASSERT_EQ("", check(&xa));
	EXPECT_EQ(XA_RCU_FREE, leaf->array);
	EXPECT_EQ(XA_RETRY, leaf->slots[70 - 64]);
	EXPECT_EQ(XA_RETRY, leaf->slots[100 - 64]);
	EXPECT_EQ(nullptr, leaf->slots[0]);
	EXPECT_EQ(1u, host::rcu_pending());
	EXPECT_EQ(V(20), xa_load(&xa, 100));
	EXPECT_EQ(V(20), xa_load(&xa, 127));
	EXPECT_EQ(nullptr, xa_load(&xa, 128));

	// Each entry is seen once, at the first index searched from.
	std::vector<std::pair<unsigned long, void *>> seen;
	unsigned long index;
	void *entry;
	xa_for_each(&xa, index, entry)
		seen.push_back({index, entry});
	ASSERT_EQ(2u, seen.size());
	EXPECT_EQ(P(10), seen[0].second);
	EXPECT_EQ(4UL, seen[0].first);
	EXPECT_EQ(V(20), seen[1].second);
	EXPECT_EQ(64UL, seen[1].first);

	// A single-index store inside the range replaces the entry for all of
	// it; an erase anywhere in the range removes all of it.
	EXPECT_EQ(P(10), xa_store(&xa, 7, P(11), GFP_KERNEL));
	EXPECT_EQ(P(11), xa_load(&xa, 4));
	EXPECT_EQ(P(11), xa_erase(&xa, 5));
	for (unsigned long i = 4; i < 8; i++)
		EXPECT_EQ(nullptr, xa_load(&xa, i));
	EXPECT_FALSE(xa_marked(&xa, XA_MARK_1));
	ASSERT_EQ("", check(&xa));
	EXPECT_EQ(V(20), xa_erase(&xa, 90));
	EXPECT_EQ(nullptr, xa.head);

	// Conflicts of a planned store: the entries it would overwrite.
	for (unsigned long i : {1UL, 3UL, 9UL})
		xa_store(&xa, i, P(i), GFP_KERNEL);
	XA_STATE_ORDER(xas, &xa, 0, 3);
	std::vector<void *> conflicts;
	xas_lock(&xas);
	xas_for_each_conflict(&xas, entry)
		conflicts.push_back(entry);
	xas_store(&xas, P(50));
	EXPECT_EQ(0, xas_error(&xas));
	xas_unlock(&xas);
	EXPECT_EQ((std::vector<void *>{P(1), P(3)}), conflicts);
	EXPECT_EQ(P(50), xa_load(&xa, 7));
	EXPECT_EQ(P(9), xa_load(&xa, 9));
	EXPECT_EQ("", check(&xa));
	expect_no_leak(&xa);
}

TEST_F(xarray_test, multi_index_entry_edges)
{
	// An entry covering 0..63 in slot 0 of the top must not be folded
	// into the head, which holds index 0 only.
	DEFINE_XARRAY(xa);
	xa_store(&xa, 100, P(1), GFP_KERNEL);
	store_order(&xa, 0, 6, P(2));
	EXPECT_EQ(P(1), xa_erase(&xa, 100));
	EXPECT_EQ(P(2), xa_load(&xa, 63));
	EXPECT_EQ("", check(&xa));

	// A paused walk resumes after the whole entry.
	xa_destroy(&xa);
	store_order(&xa, 4, 2, P(3));
	xa_store(&xa, 9, P(4), GFP_KERNEL);
	std::vector<unsigned long> seen;
	XA_STATE(xas, &xa, 0);
	void *entry;
	xas_for_each(&xas, entry, ~0UL) {
		seen.push_back(xas.index);
		xas_pause(&xas);
	}
	EXPECT_EQ((std::vector<unsigned long>{4, 9}), seen);
	expect_no_leak(&xa);

	// On an allocating array every index of an erased entry is free again.
	DEFINE_XARRAY_ALLOC(ids);
	u32 id;
	ASSERT_EQ(0, xa_alloc(&ids, &id, P(5), xa_limit_32b, GFP_KERNEL));
	XA_STATE_ORDER(multi, &ids, 4, 2);
	do {
		store_cleared(&multi, P(6));
	} while (xas_nomem(&multi, GFP_KERNEL));
	EXPECT_EQ("", check(&ids));
	ASSERT_EQ(0, xa_alloc(&ids, &id, P(7), xa_limit_32b, GFP_KERNEL));
	EXPECT_EQ(1u, id);
	EXPECT_EQ(P(6), xa_erase(&ids, 5));
	EXPECT_EQ("", check(&ids));
	ASSERT_EQ(0, xa_alloc(&ids, &id, P(8), XA_LIMIT(3, 100), GFP_KERNEL));
	EXPECT_EQ(3u, id);
	ASSERT_EQ(0, xa_alloc(&ids, &id, P(8), XA_LIMIT(3, 100), GFP_KERNEL));
	EXPECT_EQ(4u, id);
	xa_destroy(&ids);
}

// An erase of order n clears every slot of its range, whatever sits there:
// single entries, smaller multi-index entries and whole subtrees.
TEST_F(xarray_test, multi_index_erase_clears_whole_range)
{
	static const struct {
		unsigned long stored[3];
		unsigned long erase_index;
		unsigned order;
		bool inner;	// an order-1 entry at erase_index + 2 as well
	} cases[] = {
		{{3, 100, 0}, 0, 2, false},
		{{1, 70, 2000}, 0, 10, false},
		{{1, 70, 2000}, 0, 10, true},
		{{5, 9, 0}, 4, 2, true},
		{{2, 64 + 7, 130}, 64, 6, true},
	};
	for (u32 flags : {0u, (u32)XA_FLAGS_ALLOC}) {
		for (const auto &c : cases) {
			xarray xa;
			xa_init_flags(&xa, flags);
			for (unsigned long i : c.stored)
				if (i)
					xa_store(&xa, i, P(i), GFP_KERNEL);
			if (c.inner)
				store_order(&xa, c.erase_index + 2, 1, P(99));
			store_order(&xa, c.erase_index, c.order, nullptr);
			ASSERT_EQ("", check(&xa)) << c.erase_index << " order " << c.order;
			unsigned long end = c.erase_index + (1UL << c.order);
			for (unsigned long i : c.stored) {
				if (!i)
					continue;
				bool inside = i >= c.erase_index && i < end;
				EXPECT_EQ(inside ? nullptr : P(i), xa_load(&xa, i))
					<< "index " << i << " after erasing " << c.erase_index << " order "
					<< c.order;
			}
			for (unsigned long i = c.erase_index; i < end; i++)
				ASSERT_EQ(nullptr, xa_load(&xa, i)) << i;
			xa_destroy(&xa);
		}
	}
}

// A marked search that starts inside a marked multi-index entry finds it.
TEST_F(xarray_test, marked_search_from_inside_multi_index_entry)
{
	DEFINE_XARRAY(xa);
	xa_store(&xa, 100, P(1), GFP_KERNEL);
	store_order(&xa, 4, 2, P(2));
	xa_set_mark(&xa, 5, XA_MARK_0);
	ASSERT_TRUE(xa_get_mark(&xa, 6, XA_MARK_0));

	for (unsigned long start : {4UL, 6UL, 7UL}) {
		unsigned long index = start;
		EXPECT_EQ(P(2), xa_find(&xa, &index, 50, XA_MARK_0)) << start;
		EXPECT_TRUE(index >= 4 && index <= 7) << index;
		void *got[4] = {};
		EXPECT_EQ(1u, xa_extract(&xa, got, start, 50, 4, XA_MARK_0)) << start;
		EXPECT_EQ(P(2), got[0]);
	}
	// Searching on from inside the entry moves past it.
	unsigned long index = 6;
	EXPECT_EQ(nullptr, xa_find_after(&xa, &index, 50, XA_MARK_0));
	index = 8;
	EXPECT_EQ(nullptr, xa_find(&xa, &index, 50, XA_MARK_0));
	xa_destroy(&xa);
}

// ---- Cursor walks ----------------------------------------------------------------------------

TEST_F(xarray_test, cursor_steps_across_nodes)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 60; i < 70; i++)
		xa_store(&xa, i, V(i), GFP_KERNEL);
	xa_store(&xa, 4095, V(4095), GFP_KERNEL);
	xa_store(&xa, 4096, V(4096), GFP_KERNEL);

	XA_STATE(xas, &xa, 58);
	rcu_read_lock();
	EXPECT_EQ(nullptr, xas_load(&xas));
	for (unsigned long i = 59; i < 72; i++)
		EXPECT_EQ(i >= 60 && i < 70 ? V(i) : nullptr, __xas_next(&xas)) << i;
	xas_set(&xas, 4094);
	xas_load(&xas);
	EXPECT_EQ(V(4095), __xas_next(&xas));
	EXPECT_EQ(V(4096), __xas_next(&xas));
	EXPECT_EQ(V(4095), __xas_prev(&xas));
	EXPECT_EQ(nullptr, __xas_prev(&xas));
	xas_set(&xas, 61);
	xas_load(&xas);
	EXPECT_EQ(V(60), __xas_prev(&xas));
	EXPECT_EQ(nullptr, __xas_prev(&xas));
	rcu_read_unlock();

	// Pausing resumes after the entry in hand.
	std::vector<unsigned long> seen;
	xas_set(&xas, 0);
	void *entry;
	xas_for_each(&xas, entry, ~0UL) {
		seen.push_back(xas.index);
		xas_pause(&xas);
	}
	EXPECT_EQ(12u, seen.size());
	EXPECT_EQ(4096UL, seen.back());

	// Pausing on the last index of the space ends the walk.
	xa_store(&xa, 0xffffffff, P(1), GFP_KERNEL);
	xas_set(&xas, 0xffffffff);
	EXPECT_EQ(P(1), xas_load(&xas));
	xas_pause(&xas);
	EXPECT_EQ(XA_CURSOR_BOUNDS, xas.node);
	expect_no_leak(&xa);
}

TEST_F(xarray_test, delete_node_and_update_callback)
{
	DEFINE_XARRAY(xa);
	for (unsigned long i = 0; i < 200; i++)
		xa_store(&xa, i, P(i + 1), GFP_KERNEL);
	radix_tree_node *second_leaf = xa_to_node(top_node(&xa)->slots[1]);
	static std::vector<const radix_tree_node *> updated;
	updated.clear();
	xa_lock(&xa);
	xa_delete_node(second_leaf, [](radix_tree_node *n) { updated.push_back(n); });
	xa_unlock(&xa);
	EXPECT_EQ(nullptr, xa_load(&xa, 64));
	EXPECT_EQ(nullptr, xa_load(&xa, 127));
	EXPECT_EQ(P(129), xa_load(&xa, 128));
	EXPECT_EQ(P(64), xa_load(&xa, 63));
	EXPECT_NE(std::find(updated.begin(), updated.end(), second_leaf), updated.end());
	EXPECT_EQ(0, second_leaf->count);
	EXPECT_EQ("", check(&xa));
	expect_no_leak(&xa);
}

// ---- Allocation failure --------------------------------------------------------------------------

struct nomem_case {
	const char *name;
	u32 flags;
	std::vector<unsigned long> setup;
	unsigned long index;
};

TEST_F(xarray_test, failed_node_allocation_leaves_array_unchanged)
{
	const nomem_case cases[] = {
		{"empty, deep index", 0, {}, 0x12345678},
		{"head entry, top index", 0, {0}, 0xffffffff},
		{"one leaf, grow two levels", 0, {1, 2, 3}, 300000},
		{"existing path, new leaf", 0, {5, 4096 * 3}, 4096 * 3 + 64},
		{"tracking array", XA_FLAGS_ALLOC, {0, 1, 2}, 1UL << 20},
		{"zero-busy array", XA_FLAGS_ALLOC1, {}, 77},
	};
	for (const nomem_case &c : cases) {
		SCOPED_TRACE(c.name);
		int failures = 0;
		for (long k = 0;; k++) {
			xarray xa;
			xa_init_flags(&xa, c.flags);
			for (unsigned long i : c.setup) {
				xa_store(&xa, i, V(i), GFP_KERNEL);
				xa_set_mark(&xa, i, XA_MARK_2);
			}
			const std::vector<item> before = dump(&xa);
			const u32 flags_before = xa.flags;

			XA_STATE(xas, &xa, c.index);
			host::fail_alloc_after(k);
			store_cleared(&xas, P(7));
			host::fail_alloc_after(-1);
			if (!xas_error(&xas)) {
				EXPECT_EQ(P(7), xa_load(&xa, c.index));
				EXPECT_EQ("", check(&xa));
				expect_no_leak(&xa);
				break;
			}
			failures++;
			ASSERT_EQ(-ENOMEM, xas_error(&xas));
			EXPECT_EQ(before, dump(&xa)) << "failure at allocation " << k;
			EXPECT_EQ(flags_before & XA_MARK_ROOT(2), xa.flags & XA_MARK_ROOT(2));
			EXPECT_EQ("", check(&xa, true)) << "failure at allocation " << k;

			// A failed spare allocation gives up with -ENOMEM ...
			host::fail_alloc_after(0);
			EXPECT_FALSE(xas_nomem(&xas, GFP_KERNEL));
			EXPECT_EQ(-ENOMEM, xas_error(&xas));
			// ... a retry with memory gets there.
			xas_set(&xas, c.index);
			do {
				store_cleared(&xas, P(7));
			} while (xas_nomem(&xas, GFP_KERNEL));
			EXPECT_EQ(0, xas_error(&xas));
			EXPECT_EQ(P(7), xa_load(&xa, c.index));
			EXPECT_EQ("", check(&xa));
			expect_no_leak(&xa);
		}
		EXPECT_GT(failures, 0);

		// The normal layer retries by itself: every single failure is
		// absorbed.
		for (long k = 0; k <= failures; k++) {
			xarray xa;
			xa_init_flags(&xa, c.flags);
			for (unsigned long i : c.setup)
				xa_store(&xa, i, V(i), GFP_KERNEL);
			host::fail_alloc_after(k);
			EXPECT_EQ(nullptr, xa_store(&xa, c.index, P(8), GFP_KERNEL));
			host::fail_alloc_after(-1);
			EXPECT_EQ(P(8), xa_load(&xa, c.index));
			EXPECT_EQ("", check(&xa));
			expect_no_leak(&xa);
		}
	}
}

// ---- Randomised comparison with a plain model ---------------------------------------------------

struct model_entry {
	void *entry; // XA_ZERO for a reserved index
	unsigned marks;
};

unsigned long pick_index(std::mt19937 &rng, const std::map<unsigned long, model_entry> &model)
{
	switch (rng() % 8) {
	case 0:
	case 1:
	case 2:
		return rng() % 300;
	case 3:
		return 70000 + rng() % 500;
	case 4:
		return rng();
	case 5:
		return 0xffffffffUL - rng() % 130;
	case 6:
		return (unsigned long)(rng() % 64) << (6 * (rng() % 6));
	default:
		if (model.empty())
			return rng() % 64;
		auto it = model.lower_bound(rng());
		if (it == model.end())
			it = model.begin();
		return it->first;
	}
}

void compare_with_model(xarray *xa, const std::map<unsigned long, model_entry> &model)
{
	std::vector<item> want;
	for (auto &[index, m] : model)
		if (!xa_is_zero(m.entry))
			want.push_back({index, m.entry, m.marks});
	ASSERT_EQ(want, dump(xa));
	for (unsigned mark = 0; mark < XA_MAX_MARKS; mark++) {
		bool any = false;
		for (auto &[index, m] : model)
			any |= (m.marks >> mark) & 1;
		ASSERT_EQ(any, xa_marked(xa, mark)) << "root summary of mark " << mark;
		std::vector<unsigned long> found, expect;
		unsigned long index;
		void *entry;
		xa_for_each_marked(xa, index, entry, mark)
			found.push_back(index);
		for (auto &[i, m] : model)
			if (((m.marks >> mark) & 1) && !xa_is_zero(m.entry))
				expect.push_back(i);
		ASSERT_EQ(expect, found) << "mark " << mark;
	}
}

TEST_F(xarray_test, random_operations_match_model)
{
	std::mt19937 rng(20240611);
	DEFINE_XARRAY(xa);
	std::map<unsigned long, model_entry> model;
	unsigned long serial = 1;

	for (int op = 0; op < 30000; op++) {
		unsigned long index = pick_index(rng, model);
		auto it = model.find(index);
		void *cur = it == model.end() ? nullptr : it->second.entry;
		void *cur_seen = xa_is_zero(cur) ? nullptr : cur;
		unsigned kind = rng() % 16;
		if (kind < 5) {
			void *entry = rng() % 2 ? P(serial++) : V(serial++);
			ASSERT_EQ(cur_seen, xa_store(&xa, index, entry, GFP_KERNEL));
			if (it == model.end())
				model[index] = {entry, 0};
			else
				it->second.entry = entry;
		} else if (kind < 9) {
			ASSERT_EQ(cur_seen, xa_erase(&xa, index));
			model.erase(index);
		} else if (kind < 10) {
			void *entry = rng() % 4 ? P(serial++) : nullptr;
			int err = xa_insert(&xa, index, entry, GFP_KERNEL);
			ASSERT_EQ(cur ? -EBUSY : 0, err);
			if (!cur)
				model[index] = {entry ? entry : XA_ZERO, 0};
		} else if (kind < 11) {
			void *entry = P(serial++);
			void *old = rng() % 2 ? cur : P(1);
			ASSERT_EQ(cur_seen, xa_cmpxchg(&xa, index, old, entry, GFP_KERNEL));
			if (old == cur) {
				if (it == model.end())
					model[index] = {entry, 0};
				else
					it->second.entry = entry;
			}
		} else if (kind < 13) {
			xa_mark_t mark = rng() % XA_MAX_MARKS;
			xa_set_mark(&xa, index, mark);
			if (it != model.end())
				it->second.marks |= 1u << mark;
		} else if (kind < 14) {
			xa_mark_t mark = rng() % XA_MAX_MARKS;
			xa_clear_mark(&xa, index, mark);
			if (it != model.end())
				it->second.marks &= ~(1u << mark);
		} else {
			// Readers: a load, and a bounded search from the index.
			ASSERT_EQ(cur_seen, xa_load(&xa, index));
			xa_mark_t filter = rng() % 4 == 3 ? XA_ANY : rng() % XA_MAX_MARKS;
			unsigned long max = index + rng() % 100000;
			if (max < index)
				max = ~0UL;
			unsigned long found = index;
			void *entry = xa_find(&xa, &found, max, filter);
			auto m = model.lower_bound(index);
			while (m != model.end() && m->first <= max &&
			       (xa_is_zero(m->second.entry) ||
				(filter < XA_MAX_MARKS && !((m->second.marks >> filter) & 1))))
				++m;
			if (m == model.end() || m->first > max) {
				ASSERT_EQ(nullptr, entry) << "find from " << index;
			} else {
				ASSERT_EQ(m->second.entry, entry) << "find from " << index;
				ASSERT_EQ(m->first, found);
			}
		}
		if (op % 100 == 0) {
			ASSERT_EQ("", check(&xa)) << "after operation " << op;
		}
		if (op % 500 == 0) {
			ASSERT_NO_FATAL_FAILURE(compare_with_model(&xa, model));
			host::rcu_flush();
		}
		// Now and then empty a large part to exercise shrinking.
		if (op % 7000 == 6999) {
			for (auto m = model.begin(); m != model.end();) {
				if (rng() % 4) {
					ASSERT_EQ(xa_is_zero(m->second.entry) ? nullptr : m->second.entry,
						  xa_erase(&xa, m->first));
					m = model.erase(m);
				} else {
					++m;
				}
			}
			ASSERT_EQ("", check(&xa));
		}
	}
	ASSERT_EQ("", check(&xa));
	ASSERT_NO_FATAL_FAILURE(compare_with_model(&xa, model));
	expect_no_leak(&xa);
}

TEST_F(xarray_test, random_allocations_match_model)
{
	std::mt19937 rng(77);
	for (u32 flags : {XA_FLAGS_ALLOC, XA_FLAGS_ALLOC1}) {
		xarray xa;
		xa_init_flags(&xa, flags);
		std::set<u32> used;
		u32 first = flags & XA_ZERO_BUSY ? 1 : 0;
		for (int op = 0; op < 8000; op++) {
			if (rng() % 3) {
				u32 lo = rng() % 4 ? first : rng() % 5000;
				u32 hi = rng() % 4 ? 0xffffffff : lo + rng() % 300;
				xa_id_limit lim = XA_LIMIT(lo, hi);
				u32 want = std::max(lo, first);
				while (used.count(want) && want <= hi)
					want++;
				u32 id = 0;
				int err = xa_alloc(&xa, &id, rng() % 5 ? P(op + 1) : nullptr, lim, GFP_KERNEL);
				if (want > hi) {
					ASSERT_EQ(-EBUSY, err);
				} else {
					ASSERT_EQ(0, err);
					ASSERT_EQ(want, id);
					used.insert(id);
				}
			} else if (!used.empty()) {
				auto it = used.lower_bound(rng() % 6000);
				if (it == used.end())
					it = used.begin();
				xa_erase(&xa, *it);
				used.erase(it);
			}
			if (op % 400 == 0) {
				ASSERT_EQ("", check(&xa)) << "after operation " << op;
			}
		}
		ASSERT_EQ("", check(&xa));
		expect_no_leak(&xa);
	}
}

} // namespace

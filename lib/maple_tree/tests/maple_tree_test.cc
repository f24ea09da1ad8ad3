#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "host_support.h"
#include "maple_check.h"

using mtcheck::val;

namespace {

void ensure_cache()
{
	static bool done;
	if (!done) {
		maple_tree_init();
		done = true;
	}
}

// A tree with leak accounting: every node must be gone after the test.
struct MapleTest : ::testing::Test {
	maple_tree mt;
	long live_before = 0;

	void SetUp() override
	{
		ensure_cache();
		host::reset_alloc_stats();
		host::clear_warnings();
		live_before = host::live_objects();
		mt_init(&mt);
	}
	void TearDown() override
	{
		mtree_destroy(&mt);
		host::rcu_flush();
		EXPECT_EQ(live_before, host::live_objects()) << "nodes leaked";
	}
	void init(u32 flags) { mt_init_flags(&mt, flags); }
	void store(u32 a, u32 b, void *e) { ASSERT_EQ(0, mtree_store_range(&mt, a, b, e, GFP_KERNEL)); }
	std::string check(bool fill = true) { return mtcheck::check(&mt, fill); }
	std::vector<mtcheck::range> all_ranges()
	{
		mtcheck::checker c{&mt, false};
		c.run();
		return c.ranges;
	}
};

// Fills 0 .. 10 * n with single-index entries every 10 indexes.
void fill_sparse(maple_tree *mt, u32 n)
{
	for (u32 i = 0; i < n; i++)
		ASSERT_EQ(0, mtree_store_range(mt, i * 10, i * 10 + 5, val(i), GFP_KERNEL));
}

// Splits non-empty ranges of the leaf holding idx (from its start, or from its
// end) into two until the leaf is full.
void fill_leaf(maple_tree *mt, u32 idx, bool from_end)
{
	for (int guard = 0; guard < 64; guard++) {
		MA_STATE(w, mt, idx, idx);
		mas_walk(&w);
		maple_node *node = mas_mn(&w);
		u32 *pivots = ma_pivots(node, maple_kind_leaf);
		void **slots = ma_slots(node, maple_kind_leaf);
		u8 end = mas_data_end(&w);
		if (end == MAPLE_RANGE_SLOTS - 1)
			return;
		bool split = false;
		for (int k = 0; k <= end && !split; k++) {
			int i = from_end ? end - k : k;
			u32 first = i ? pivots[i - 1] + 1 : w.min;
			u32 last = i < end ? pivots[i] : w.max;
			if (!slots[i] || last == first)
				continue;
			if (from_end) {
				ASSERT_EQ(0, mtree_store_range(mt, last, last, val(last + 1000000), GFP_KERNEL));
			}
			else
				ASSERT_EQ(0, mtree_store_range(mt, first, first, val(first + 1000000), GFP_KERNEL));
			split = true;
		}
		ASSERT_TRUE(split) << "no range left to split";
	}
	FAIL() << "leaf never filled";
}

// Ranges 3i..3i+2 over 0 .. 3n - 1.
void fill_triples(maple_tree *mt, u32 n)
{
	for (u32 i = 0; i < n; i++)
		ASSERT_EQ(0, mtree_store_range(mt, i * 3, i * 3 + 2, val(i), GFP_KERNEL));
}

TEST_F(MapleTest, empty_and_single_entry_trees)
{
	EXPECT_EQ(nullptr, mtree_load(&mt, 0));
	EXPECT_EQ(nullptr, mtree_load(&mt, 12345));
	EXPECT_EQ(0u, mt_height(&mt));
	EXPECT_TRUE(mtree_empty(&mt));

	// 0..0 with a plain entry lives in the root word, without a node.
	store(0, 0, val(7));
	EXPECT_EQ(val(7), mt.root);
	EXPECT_EQ(0u, mt_height(&mt));
	EXPECT_EQ(live_before, host::live_objects());
	EXPECT_EQ(val(7), mtree_load(&mt, 0));
	EXPECT_EQ(nullptr, mtree_load(&mt, 1));

	MA_STATE(mas, &mt, 0, 0);
	EXPECT_EQ(val(7), mas_walk(&mas));
	EXPECT_EQ(MA_ROOT, mas.node);
	EXPECT_EQ(0u, mas.last);
	mas_set(&mas, 9);
	EXPECT_EQ(nullptr, mas_walk(&mas));
	EXPECT_EQ(MA_NONE, mas.node);
	EXPECT_EQ(1u, mas.index);
	EXPECT_EQ(U32_MAX, mas.last);

	// Storing at 1..1 expands the root into a leaf [0..0][1..1][2..max].
	store(1, 1, val(8));
	EXPECT_EQ(1u, mt_height(&mt));
	std::vector<mtcheck::range> want = {{0, 0, val(7)}, {1, 1, val(8)}, {2, U32_MAX, nullptr}};
	EXPECT_EQ(want, all_ranges());
	EXPECT_EQ("", check());
}

TEST_F(MapleTest, store_into_empty_tree_makes_three_ranges)
{
	store(5, 5, val(1));
	std::vector<mtcheck::range> want = {{0, 4, nullptr}, {5, 5, val(1)}, {6, U32_MAX, nullptr}};
	EXPECT_EQ(want, all_ranges());
	EXPECT_EQ(1u, mt_height(&mt));

	// A null store over part of an empty range changes nothing.
	store(100, 200, nullptr);
	EXPECT_EQ(want, all_ranges());
	store(0, 2, nullptr);
	EXPECT_EQ(want, all_ranges());
}

TEST_F(MapleTest, erasing_last_entry_empties_tree)
{
	store(5, 9, val(1));
	EXPECT_EQ(1, host::live_objects() - live_before);
	EXPECT_EQ(val(1), mtree_erase(&mt, 7));
	EXPECT_EQ(nullptr, mt.root);
	EXPECT_EQ(0u, mt_height(&mt));
	EXPECT_EQ(live_before, host::live_objects());
	EXPECT_EQ(nullptr, mtree_erase(&mt, 7));
}

TEST_F(MapleTest, insert_refuses_occupied_indexes)
{
	store(10, 19, val(1));
	store(30, 39, val(2));
	const struct {
		u32 first, last;
		int ret;
	} cases[] = {
		{10, 19, -EEXIST}, {5, 10, -EEXIST}, {19, 25, -EEXIST}, {12, 14, -EEXIST},
		{0, 100, -EEXIST}, {25, 35, -EEXIST}, {20, 29, 0}, {40, 40, 0}, {0, 9, 0}, {41, U32_MAX, 0},
		{15, 10, -EINVAL},
	};
	for (const auto &c : cases) {
		std::vector<mtcheck::range> before = mtcheck::contents(&mt);
		int ret = mtree_insert_range(&mt, c.first, c.last, val(100 + c.first), GFP_KERNEL);
		EXPECT_EQ(c.ret, ret) << c.first << ".." << c.last;
		if (ret) {
			EXPECT_EQ(before, mtcheck::contents(&mt)) << c.first << ".." << c.last;
		} else {
			EXPECT_EQ(val(100 + c.first), mtree_load(&mt, c.last));
		}
		EXPECT_EQ("", check());
	}
	// A single root entry occupies index 0.
	maple_tree one;
	mt_init(&one);
	ASSERT_EQ(0, mtree_insert(&one, 0, val(1), GFP_KERNEL));
	EXPECT_EQ(-EEXIST, mtree_insert_range(&one, 0, 4, val(2), GFP_KERNEL));
	EXPECT_EQ(0, mtree_insert_range(&one, 1, 4, val(2), GFP_KERNEL));
	EXPECT_EQ(val(1), mtree_load(&one, 0));
	EXPECT_EQ(val(2), mtree_load(&one, 4));
	mtree_destroy(&one);
}

TEST_F(MapleTest, reserved_entries_are_refused)
{
	EXPECT_EQ(-EINVAL, mtree_store(&mt, 3, (void *)1026, GFP_KERNEL));
	EXPECT_EQ(-EINVAL, mtree_insert(&mt, 3, (void *)6, GFP_KERNEL));
	EXPECT_EQ(2u, host::warnings());
	EXPECT_EQ(-EINVAL, mtree_store_range(&mt, 9, 3, val(1), GFP_KERNEL));
	MA_STATE(rev, &mt, 9, 3);
	mas_store(&rev, val(1));
	EXPECT_EQ(-EINVAL, mas_err(&rev));
	EXPECT_EQ(-EINVAL, mas_store_gfp(&rev, val(1), GFP_KERNEL));
	EXPECT_EQ(-EINVAL, mas_preallocate(&rev, val(1), GFP_KERNEL));
	mas_destroy(&rev);
	EXPECT_TRUE(mtree_empty(&mt));
	// The zero entry is stored (it expands the root) but reads as empty.
	store(0, 0, (void *)1030);
	EXPECT_EQ(1u, mt_height(&mt));
	EXPECT_EQ(nullptr, mtree_load(&mt, 0));
}

TEST_F(MapleTest, walk_finds_range_bounds)
{
	store(10, 19, val(1));
	for (u32 i = 10; i <= 19; i++) {
		MA_STATE(mas, &mt, i, i);
		EXPECT_EQ(val(1), mas_walk(&mas));
		EXPECT_EQ(10u, mas.index);
		EXPECT_EQ(19u, mas.last);
	}
	MA_STATE(mas, &mt, 25, 25);
	EXPECT_EQ(nullptr, mas_walk(&mas));
	EXPECT_EQ(20u, mas.index);
	EXPECT_EQ(U32_MAX, mas.last);
}

TEST_F(MapleTest, find_next_and_prev_iterate_every_range_once)
{
	fill_sparse(&mt, 500);	// several levels
	ASSERT_GE(mt_height(&mt), 2u);

	MA_STATE(mas, &mt, 0, 0);
	void *entry;
	u32 n = 0;
	mas_for_each(&mas, entry, 2000) {
		EXPECT_EQ(val(n), entry);
		EXPECT_EQ(n * 10, mas.index);
		EXPECT_EQ(n * 10 + 5, mas.last);
		n++;
	}
	EXPECT_EQ(201u, n);	// 0 .. 2000: the last starts at 2000

	// After the last entry a larger limit continues where the cursor stood.
	mas_set(&mas, 3000);
	EXPECT_EQ(val(300), mas_walk(&mas));
	EXPECT_EQ(nullptr, mas_next(&mas, 3005));
	EXPECT_EQ(MA_OVERFLOW, mas.node);
	EXPECT_EQ(val(301), mas_next(&mas, 4000));
	EXPECT_EQ(3010u, mas.index);

	// Range steps visit the empty ranges between entries too.
	mas_set(&mas, 0);
	mas_walk(&mas);
	EXPECT_EQ(nullptr, mas_next_range(&mas, U32_MAX));
	EXPECT_EQ(6u, mas.index);
	EXPECT_EQ(9u, mas.last);

	// Backwards from the top.
	mas_set(&mas, U32_MAX);
	n = 500;
	while ((entry = mas_prev(&mas, 0)) != nullptr) {
		n--;
		ASSERT_EQ(val(n), entry);
		EXPECT_EQ(n * 10, mas.index);
	}
	EXPECT_EQ(0u, n);
	EXPECT_EQ(MA_UNDERFLOW, mas.node);

	MA_STATE(rev, &mt, 4995, 4995);
	EXPECT_EQ(val(499), mas_find_rev(&rev, 0));
	EXPECT_EQ(val(498), mas_find_rev(&rev, 0));
	EXPECT_EQ(val(497), mas_find_rev(&rev, 4970));
	EXPECT_EQ(nullptr, mas_find_rev(&rev, 4970));

	// mas_prev from index 0 underflows.
	MA_STATE(zero, &mt, 0, 0);
	EXPECT_EQ(nullptr, mas_prev(&zero, 0));
	EXPECT_EQ(MA_UNDERFLOW, zero.node);

	// A paused iteration restarts after last.
	MA_STATE(p, &mt, 0, 0);
	EXPECT_EQ(val(0), mas_find(&p, U32_MAX));
	mas_pause(&p);
	EXPECT_EQ(val(1), mas_find(&p, U32_MAX));
	EXPECT_EQ(10u, p.index);
}

// Cursor steps on trees without nodes follow the status rules: the single
// entry lives at index 0 and every other index reads as one empty range.
TEST_F(MapleTest, cursor_steps_on_empty_and_single_entry_trees)
{
	enum op { next, prev, find, find_rev };
	const struct {
		bool single;
		op what;
		u32 index, limit;
		void *result;
		maple_enode *status;
		u32 after_index;
	} cases[] = {
		{true, next, 0, 10, nullptr, MA_NONE, 1},
		{true, prev, 5, 0, val(1), MA_ROOT, 0},
		{true, prev, 5, 3, nullptr, MA_UNDERFLOW, 1},
		{true, find, 0, 10, val(1), MA_ROOT, 0},
		{true, find, 3, 10, nullptr, MA_NONE, 1},
		{true, find_rev, 10, 0, val(1), MA_ROOT, 0},
		{true, find_rev, 10, 2, nullptr, MA_NONE, 1},
		{false, next, 0, 10, nullptr, MA_NONE, 0},
		{false, prev, 5, 0, nullptr, MA_NONE, 0},
		{false, find, 7, 10, nullptr, MA_NONE, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.single << " op " << c.what << " index " << c.index);
		mtree_destroy(&mt);
		init(0);
		if (c.single)
			store(0, 0, val(1));
		MA_STATE(mas, &mt, c.index, c.index);
		void *r = nullptr;
		switch (c.what) {
		case next: r = mas_next(&mas, c.limit); break;
		case prev: r = mas_prev(&mas, c.limit); break;
		case find: r = mas_find(&mas, c.limit); break;
		case find_rev: r = mas_find_rev(&mas, c.limit); break;
		}
		EXPECT_EQ(c.result, r);
		EXPECT_EQ(c.status, mas.node);
		EXPECT_EQ(c.after_index, mas.index);
	}
	// After the single entry, iterations end.
	mtree_destroy(&mt);
	init(0);
	store(0, 0, val(1));
	MA_STATE(f, &mt, 0, 0);
	EXPECT_EQ(val(1), mas_find(&f, U32_MAX));
	EXPECT_EQ(nullptr, mas_find(&f, U32_MAX));
	EXPECT_EQ(MA_NONE, f.node);
	MA_STATE(r, &mt, 50, 50);
	EXPECT_EQ(val(1), mas_find_rev(&r, 0));
	EXPECT_EQ(nullptr, mas_find_rev(&r, 0));
}

// A cursor whose range its user moved without a reset still writes where
// it names: backwards in the same leaf, into another leaf, and erases.
TEST_F(MapleTest, moved_cursor_writes_where_it_names)
{
	fill_sparse(&mt, 300);
	mtcheck::ref_map ref;
	for (u32 i = 0; i < 300; i++)
		ref.store(i * 10, i * 10 + 5, val(i));
	const struct {
		u32 walk_to, first, last;
		bool erase;
	} moves[] = {
		{1205, 1191, 1193, false}, {1205, 1207, 1208, false}, {2005, 13, 14, false},
		{13, 2501, 2502, false}, {2995, 1001, 1001, true}, {505, 507, 2200, false},
	};
	for (const auto &mv : moves) {
		SCOPED_TRACE(mv.first);
		MA_STATE(mas, &mt, mv.walk_to, mv.walk_to);
		mas_walk(&mas);
		mas.index = mv.first;
		mas.last = mv.last;
		if (mv.erase) {
			void *want = ref.load(mv.first);
			auto it = ref.find(mv.first);
			EXPECT_EQ(want, mas_erase(&mas));
			ref.store(it->first, it->second.first, nullptr);
		} else {
			mas_store(&mas, val(7000 + mv.first));
			ASSERT_FALSE(mas_is_err(&mas));
			ref.store(mv.first, mv.last, val(7000 + mv.first));
		}
		mas_destroy(&mas);
		ASSERT_EQ("", check());
		ASSERT_EQ(ref.contents(), mtcheck::contents(&mt));
	}
}

TEST_F(MapleTest, mt_find_and_neighbours)
{
	store(100, 199, val(1));
	store(300, U32_MAX, val(2));
	u32 index = 0;
	EXPECT_EQ(val(1), mt_find(&mt, &index, 1000));
	EXPECT_EQ(200u, index);
	EXPECT_EQ(val(2), mt_find(&mt, &index, 1000));
	EXPECT_EQ(0u, index);	// after a range that ends at the top
	EXPECT_EQ(nullptr, mt_find_after(&mt, &index, 1000));
	index = 250;
	EXPECT_EQ(nullptr, mt_find(&mt, &index, 299));
	index = 5;
	EXPECT_EQ(nullptr, mt_find(&mt, &index, 4));

	EXPECT_EQ(val(2), mt_next(&mt, 150, U32_MAX));
	EXPECT_EQ(nullptr, mt_next(&mt, 150, 250));
	EXPECT_EQ(val(1), mt_prev(&mt, 500, 0));
	EXPECT_EQ(nullptr, mt_prev(&mt, 150, 0));

	u32 count = 0;
	void *entry;
	index = 0;
	mt_for_each(&mt, entry, index, U32_MAX)
		count++;
	EXPECT_EQ(2u, count);

	// The zero entry reserves its range but reads as empty.
	store(10, 19, (void *)1030);
	index = 0;
	EXPECT_EQ(val(1), mt_find(&mt, &index, 1000));
	EXPECT_EQ(nullptr, mtree_load(&mt, 15));
	MA_STATE(z, &mt, 15, 15);
	EXPECT_EQ((void *)1030, mas_walk(&z));
}

TEST_F(MapleTest, leaf_split_keeps_minimum_and_no_empty_end)
{
	// Single indexes 0, 2, 4, ... with empty ranges between, until the
	// first split.
	u32 n = 0;
	while (mt_height(&mt) < 2) {
		store(n * 2, n * 2, val(n));
		n++;
	}
	mtcheck::checker c{&mt, true};
	ASSERT_TRUE(c.run()) << c.error;
	EXPECT_EQ(2u, c.leaves);
	maple_node *root = mte_to_node(mte_safe_root(mt.root));
	maple_kind rk = maple_kind_range;
	for (int s = 0; s < 2; s++) {
		maple_node *ln = mte_to_node((maple_enode *)ma_slots(root, rk)[s]);
		u32 max = s ? U32_MAX : ma_pivots(root, rk)[0];
		u8 end = ma_data_end(ln, maple_kind_leaf, ma_pivots(ln, maple_kind_leaf), max);
		EXPECT_GE(end + 1, 14) << "leaf " << s;
		if (!s) {
			EXPECT_NE(nullptr, ma_slots(ln, maple_kind_leaf)[end]) << "left leaf ends empty";
		}
	}
	for (u32 i = 0; i < n; i++)
		EXPECT_EQ(val(i), mtree_load(&mt, i * 2));
}

// Grows a tree to several levels in each mode, then shrinks it back by
// erasing, with the structure checked after every step.
TEST_F(MapleTest, splits_and_rebalances_at_every_level)
{
	const u32 modes[] = {0, MT_RCU, MT_TRACK_GAPS, MT_TRACK_GAPS | MT_RCU};
	for (u32 flags : modes) {
		SCOPED_TRACE(flags);
		mtree_destroy(&mt);
		init(flags);
		u32 n = 0, max_height = 0;
		// Ascending, then descending stores exercise both push directions.
		for (; n < 6000; n++) {
			u32 i = n < 3000 ? n : 8999 - n;
			ASSERT_EQ(0, mtree_store_range(&mt, i * 4, i * 4 + 1, val(i), GFP_KERNEL));
			if (n % 97 == 0 || mt_height(&mt) != max_height) {
				ASSERT_EQ("", check()) << "after store " << n;
				max_height = mt_height(&mt);
			}
		}
		EXPECT_GE(max_height, 3u);
		ASSERT_EQ("", check());
		// Erase from the middle outwards, then everything.
		u32 h = mt_height(&mt);
		for (u32 k = 0; k < 6000; k++) {
			u32 i = (k * 7919) % 6000;	// a permutation of 0..5999
			EXPECT_EQ(val(i), mtree_erase(&mt, i * 4));
			u32 nh = mt_height(&mt);
			EXPECT_LE(nh, h);
			if (k % 101 == 0 || nh != h) {
				ASSERT_EQ("", check()) << "after erase " << k;
			}
			h = nh;
		}
		EXPECT_TRUE(mtree_empty(&mt));
		EXPECT_EQ(0u, mt_height(&mt));
		host::rcu_flush();
		EXPECT_EQ(live_before, host::live_objects());
	}
}

TEST_F(MapleTest, middle_leaf_erased_merges_with_sibling)
{
	fill_sparse(&mt, 200);
	ASSERT_EQ(2u, mt_height(&mt));
	// Empty out the leaves one index range at a time; the rest stays put.
	for (u32 i = 40; i < 80; i++) {
		EXPECT_EQ(val(i), mtree_erase(&mt, i * 10));
		ASSERT_EQ("", check()) << "after erasing " << i;
	}
	for (u32 i = 0; i < 200; i++)
		EXPECT_EQ(i >= 40 && i < 80 ? nullptr : val(i), mtree_load(&mt, i * 10 + 3));
	// Down to a single leaf: the root becomes that leaf and the height drops.
	for (u32 i = 0; i < 200; i++)
		if (i >= 8)
			mtree_erase(&mt, i * 10);
	EXPECT_EQ(1u, mt_height(&mt));
	EXPECT_EQ("", check());
}

TEST_F(MapleTest, range_stores_spanning_many_nodes)
{
	const u32 modes[] = {0, MT_RCU, MT_TRACK_GAPS | MT_RCU};
	for (u32 flags : modes) {
		SCOPED_TRACE(flags);
		mtree_destroy(&mt);
		init(flags);
		mtcheck::ref_map ref;
		for (u32 i = 0; i < 4000; i++) {
			store(i * 10, i * 10 + 5, val(i));
			ref.store(i * 10, i * 10 + 5, val(i));
		}
		ASSERT_GE(mt_height(&mt), 3u);
		const struct {
			u32 a, b;
			bool null;
		} spans[] = {
			{1003, 25007, false}, {103, 150, true}, {5000, 5000 + 6000, true}, {1, 39990, false},
			{39990, U32_MAX, true}, {0, 17, true}, {20, 29, true},
		};
		for (const auto &s : spans) {
			void *e = s.null ? nullptr : val(77777 + s.a);
			store(s.a, s.b, e);
			ref.store(s.a, s.b, e);
			ASSERT_EQ("", check()) << s.a << ".." << s.b;
			ASSERT_EQ(ref.contents(), mtcheck::contents(&mt)) << s.a << ".." << s.b;
		}
		// Covering everything leaves one leaf; a null store empties the tree.
		store(0, U32_MAX, val(5));
		EXPECT_EQ(1u, mt_height(&mt));
		store(0, U32_MAX, nullptr);
		EXPECT_TRUE(mtree_empty(&mt));
	}
}

TEST_F(MapleTest, null_store_to_leaf_end_merges_with_next_leaf)
{
	fill_sparse(&mt, 100);
	ASSERT_EQ(2u, mt_height(&mt));
	maple_node *root = mte_to_node(mte_safe_root(mt.root));
	u32 leaf_max = ma_pivots(root, maple_kind_range)[0];
	// Null from the last entry of the first leaf to its end (a spanning store).
	MA_STATE(mas, &mt, leaf_max, leaf_max);
	void *last_entry = mas_walk(&mas);
	ASSERT_NE(nullptr, last_entry);
	store(mas.index, leaf_max, nullptr);
	EXPECT_EQ("", check());
	// One empty range from after the previous entry into the next leaf.
	MA_STATE(m2, &mt, leaf_max, leaf_max);
	EXPECT_EQ(nullptr, mas_walk(&m2));
	EXPECT_EQ(leaf_max - 9, m2.index);
	EXPECT_EQ(leaf_max + 4, m2.last);
}

TEST_F(MapleTest, three_way_split_when_two_full_leaves_overlap)
{
	const u32 modes[] = {0, MT_RCU, MT_TRACK_GAPS};
	for (u32 flags : modes) {
		SCOPED_TRACE(flags);
		mtree_destroy(&mt);
		init(flags);
		fill_triples(&mt, 3000);
		// Two neighbouring full leaves whose boundary ranges are 2 long.
		MA_STATE(w, &mt, 3000, 3000);
		mas_walk(&w);
		u32 lmax = w.max;
		fill_leaf(&mt, lmax, false);
		fill_leaf(&mt, lmax + 1, true);
		mtcheck::checker before{&mt, true};
		ASSERT_TRUE(before.run()) << before.error;
		MA_STATE(l, &mt, lmax, lmax);
		ASSERT_NE(nullptr, mas_walk(&l));
		ASSERT_EQ(lmax, l.last);
		ASSERT_LT(l.index, lmax);
		MA_STATE(r, &mt, lmax + 1, lmax + 1);
		ASSERT_NE(nullptr, mas_walk(&r));
		ASSERT_GT(r.last, lmax + 1);

		// Overwrite the last index of one and the first of the other: 65
		// slots of data, which need three leaves.
		mtcheck::ref_map ref;
		for (const auto &x : mtcheck::contents(&mt))
			ref.store(x.first, x.last, x.entry);
		store(lmax, lmax + 1, val(4242));
		ref.store(lmax, lmax + 1, val(4242));
		mtcheck::checker after{&mt, true};
		ASSERT_TRUE(after.run()) << after.error;
		EXPECT_EQ(before.leaves + 1, after.leaves);
		EXPECT_EQ(ref.contents(), mtcheck::contents(&mt));
	}
}

TEST_F(MapleTest, preallocation_counts_and_no_allocation)
{
	init(MT_RCU);
	fill_triples(&mt, 600);
	ASSERT_EQ(2u, mt_height(&mt));

	// Exact overwrite: nothing to allocate.
	MA_STATE(ex, &mt, 300, 302);
	unsigned long calls = host::alloc_calls();
	ASSERT_EQ(0, mas_preallocate(&ex, val(1), GFP_KERNEL));
	EXPECT_EQ(0u, mas_allocated(&ex));
	EXPECT_EQ(calls, host::alloc_calls());
	mas_store_prealloc(&ex, val(1));
	EXPECT_EQ(calls, host::alloc_calls());
	EXPECT_EQ(val(1), mtree_load(&mt, 301));

	// A store inside one range of a leaf with room: one new node.
	u32 mid = 0;
	for (u32 i = 0; i < 600 && !mid; i++) {
		MA_STATE(w, &mt, i * 3 + 1, i * 3 + 1);
		if (mas_walk(&w) && w.index == i * 3 && w.last == i * 3 + 2 && mas_data_end(&w) < 30)
			mid = i * 3 + 1;
	}
	ASSERT_NE(0u, mid);
	MA_STATE(ns, &mt, mid, mid);
	ASSERT_EQ(0, mas_preallocate(&ns, val(2), GFP_KERNEL));
	EXPECT_EQ(1u, mas_allocated(&ns));
	calls = host::alloc_calls();
	mas_store_prealloc(&ns, val(2));
	EXPECT_EQ(calls, host::alloc_calls());
	EXPECT_EQ(val(2), mtree_load(&mt, mid));

	// A store that splits a full leaf of a height-2 tree: 1 + 2 * 2 nodes.
	fill_leaf(&mt, 900, false);
	MA_STATE(w, &mt, 900, 900);
	mas_walk(&w);
	u32 at = w.max - 1;	// inside the leaf's last range, which is 3 long
	MA_STATE(sp, &mt, at, at);
	ASSERT_EQ(0, mas_preallocate(&sp, val(3), GFP_KERNEL));
	EXPECT_EQ(5u, mas_allocated(&sp));
	calls = host::alloc_calls();
	mas_store_prealloc(&sp, val(3));
	EXPECT_EQ(calls, host::alloc_calls()) << "the preallocated store allocated";
	EXPECT_EQ(0u, mas_allocated(&sp)) << "unused nodes are released";
	EXPECT_EQ(val(3), mtree_load(&mt, at));
	EXPECT_EQ("", check());

	// A failed preallocation leaves nothing behind.
	MA_STATE(f, &mt, 5, 1500);
	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, mas_preallocate(&f, val(4), GFP_KERNEL));
	host::fail_alloc_after(-1);
	EXPECT_EQ(0u, mas_allocated(&f));
	EXPECT_EQ(MA_START, f.node);
}

TEST_F(MapleTest, expected_entries_and_bulk_load)
{
	MA_STATE(mas, &mt, 0, 0);
	ASSERT_EQ(0, mas_expected_entries(&mas, 100));
	EXPECT_EQ(11u, mas_allocated(&mas));
	mas_destroy(&mas);
	EXPECT_EQ(live_before, host::live_objects());

	const u32 counts[] = {40, 47, 100, 200, 300, 555, 1000};
	const struct {
		u32 flags;
		bool rcu_at_end;	// readers arrive before the cursor is finished
	} modes[] = {{0, false}, {MT_TRACK_GAPS, false}, {0, true}, {MT_TRACK_GAPS, true}};
	u32 repaired = 0;
	for (const auto &m : modes) {
		for (u32 n : counts) for (u32 trim : {0u, 10u}) {
			SCOPED_TRACE(testing::Message() << "flags " << m.flags << " rcu " << m.rcu_at_end << " n " << n
							<< " trim " << trim);
			mtree_destroy(&mt);
			host::rcu_flush();
			init(m.flags);
			MA_STATE(b, &mt, 0, 0);
			ASSERT_EQ(0, mas_expected_entries(&b, n));
			for (u32 i = 0; i < n; i++) {
				b.index = i * 3;
				b.last = i * 3 + 1;
				mas_store(&b, val(i));
				ASSERT_FALSE(mas_is_err(&b));
			}
			// The cursor trims the tail, which leaves the last leaf
			// short, and is marked as a bulk split of that leaf marks
			// it, so that mas_destroy repairs it.
			u32 kept = n - trim;
			if (trim) {
				b.index = kept * 3;
				b.last = U32_MAX;
				mas_store(&b, nullptr);
				ASSERT_FALSE(mas_is_err(&b));
				b.flags |= MA_REBALANCE;
			}
			{
				MA_STATE(l, &mt, U32_MAX, U32_MAX);
				mas_walk(&l);
				if (!mte_is_root(l.node) && mas_data_end(&l) + 1 < mt_min_slots[maple_kind_leaf] - 1)
					repaired++;
			}
			if (m.rcu_at_end)
				mt_set_in_rcu(&mt);
			mas_destroy(&b);
			ASSERT_EQ(0u, mas_allocated(&b));
			mtcheck::checker c{&mt, false};
			ASSERT_TRUE(c.run()) << c.error;
			for (u32 i = 0; i < n; i++)
				ASSERT_EQ(i < kept ? val(i) : nullptr, mtree_load(&mt, i * 3 + 1));
			// The last leaf is no shorter than the repair threshold
			// unless it is the root.
			MA_STATE(l, &mt, U32_MAX, U32_MAX);
			mas_walk(&l);
			if (!mte_is_root(l.node)) {
				EXPECT_GE(mas_data_end(&l) + 1, mt_min_slots[maple_kind_leaf] - 1);
			}
		}
	}
	EXPECT_GE(repaired, 16u) << "the short last leaf was rarely repaired";
}

// A bulk load needs a tree nobody reads: in RCU mode it is refused with an
// error and nothing is held, and the tree takes the entries the normal way.
TEST_F(MapleTest, expected_entries_refused_in_rcu_mode)
{
	for (u32 flags : {(u32)MT_RCU, (u32)(MT_RCU | MT_TRACK_GAPS)}) {
		mtree_destroy(&mt);
		host::rcu_flush();
		init(flags);
		MA_STATE(b, &mt, 0, 0);
		EXPECT_EQ(-EINVAL, mas_expected_entries(&b, 6));
		EXPECT_EQ(0u, mas_allocated(&b));
		for (u32 i = 0; i < 6; i++) {
			b.index = i * 3;
			b.last = i * 3 + 1;
			ASSERT_EQ(0, mas_store_gfp(&b, val(i), GFP_KERNEL));
		}
		mas_destroy(&b);
		for (u32 i = 0; i < 6; i++)
			EXPECT_EQ(val(i), mtree_load(&mt, i * 3 + 1));
		EXPECT_EQ("", check());
	}
}

TEST_F(MapleTest, rcu_destroy_defers_freeing_and_marks_nodes_dead)
{
	init(MT_RCU);
	fill_sparse(&mt, 300);
	ASSERT_GE(mt_height(&mt), 2u);
	// A reader that sits in a leaf while the tree goes away.
	MA_STATE(reader, &mt, 1234, 1234);
	mas_walk(&reader);
	maple_node *leaf = mas_mn(&reader);
	long live = host::live_objects();
	mtree_destroy(&mt);
	EXPECT_TRUE(mtree_empty(&mt));
	EXPECT_EQ(live, host::live_objects()) << "freed before the grace period";
	EXPECT_TRUE(ma_dead_node(leaf));
	host::rcu_flush();
	EXPECT_EQ(live_before, host::live_objects());
}

TEST_F(MapleTest, rcu_mode_replaces_nodes_instead_of_changing_them)
{
	init(MT_RCU);
	fill_sparse(&mt, 100);
	MA_STATE(reader, &mt, 23, 23);
	EXPECT_EQ(val(2), mas_walk(&reader));
	maple_node *leaf = mas_mn(&reader);
	// A node store in RCU mode builds a new leaf and marks the old one dead.
	store(21, 22, val(9));
	EXPECT_TRUE(ma_dead_node(leaf));
	EXPECT_LT(0u, host::rcu_pending());
	// The reader meets the dead node, walks again and carries on.
	EXPECT_EQ(val(3), mas_next(&reader, U32_MAX));
	EXPECT_EQ(30u, reader.index);
	EXPECT_EQ(val(9), mtree_load(&mt, 22));
	host::rcu_flush();
}

// Readers without any lock while a writer keeps replacing nodes: a reader
// sees, for every index, the entry of some moment (an entry of that index's
// range, never another range's and never a torn value). Replaced nodes are
// only freed after the readers are done (the grace period).
TEST_F(MapleTest, rcu_readers_see_consistent_entries_during_writes)
{
	init(MT_RCU);
	constexpr u32 n = 3000, rounds = 6;
	for (u32 i = 0; i < n; i++)
		store(i * 10, i * 10 + 5, val(i));
	std::atomic<bool> stop{false};
	std::atomic<u32> bad{0}, reads{0};
	auto reader = [&](u32 seed) {
		u32 x = seed;
		while (!stop.load(std::memory_order_relaxed)) {
			x = x * 1103515245 + 12345;
			u32 index = (x >> 8) % (n * 10);
			void *e = mtree_load(&mt, index);
			u32 slot = index / 10, off = index % 10;
			unsigned long w = (unsigned long)e;
			if (e) {
				// Entries are val(round * n + slot) and sit on 0..5 or
				// (odd rounds) 1..7 of their ten indexes.
				if (!(w & 1) || (w >> 1) % n != slot || off > 7)
					bad++;
			}
			reads++;
		}
	};
	std::thread r1(reader, 1), r2(reader, 2);
	for (u32 round = 1; round <= rounds; round++) {
		for (u32 k = 0; k < n; k++) {
			u32 i = (k * 7919) % n;
			u32 a = i * 10 + (round % 2), b = i * 10 + (round % 2 ? 7 : 5);
			ASSERT_EQ(0, mtree_store_range(&mt, i * 10, i * 10 + 9, nullptr, GFP_KERNEL));
			ASSERT_EQ(0, mtree_store_range(&mt, a, b, val(round * n + i), GFP_KERNEL));
		}
	}
	stop = true;
	r1.join();
	r2.join();
	EXPECT_EQ(0u, bad.load());
	EXPECT_LT(50u, reads.load());
	EXPECT_EQ("", check());
}

TEST_F(MapleTest, gap_search_edge_cases)
{
	init(MT_TRACK_GAPS);
	MA_STATE(mas, &mt, 0, 0);
	ASSERT_EQ(0, mas_empty_area(&mas, 0, 99, 10));
	EXPECT_EQ(0u, mas.index);
	EXPECT_EQ(9u, mas.last);
	mas_reset(&mas);
	ASSERT_EQ(0, mas_empty_area_rev(&mas, 0, 99, 10));
	EXPECT_EQ(90u, mas.index);
	EXPECT_EQ(99u, mas.last);

	const struct {
		u32 min, max, size;
		int ret;
	} bad[] = {{10, 5, 1, -EINVAL}, {0, 99, 0, -EINVAL}, {0, 8, 10, -EINVAL}, {5, 5, 2, -EINVAL}};
	for (const auto &b : bad) {
		mas_reset(&mas);
		EXPECT_EQ(b.ret, mas_empty_area(&mas, b.min, b.max, b.size));
		mas_reset(&mas);
		EXPECT_EQ(b.ret, mas_empty_area_rev(&mas, b.min, b.max, b.size));
	}

	// Only an entry at index 0 (in the root word).
	store(0, 0, val(1));
	mas_reset(&mas);
	ASSERT_EQ(0, mas_empty_area(&mas, 0, 100, 5));
	EXPECT_EQ(1u, mas.index);
	mas_reset(&mas);
	EXPECT_EQ(-EBUSY, mas_empty_area(&mas, 0, 0, 1));
	mas_reset(&mas);
	EXPECT_EQ(-EBUSY, mas_empty_area(&mas, 0, 4, 5));
	mtree_erase(&mt, 0);

	store(10, 19, val(1));
	store(30, 39, val(2));
	const struct {
		bool rev;
		u32 min, max, size, index, last;
	} found[] = {
		{false, 0, 100, 10, 0, 9}, {false, 15, 100, 10, 20, 29}, {true, 0, 35, 10, 20, 29},
		{true, 0, 100, 10, 91, 100}, {false, 12, 29, 5, 20, 24}, {true, 0, 19, 10, 0, 9},
	};
	for (const auto &f : found) {
		mas_reset(&mas);
		int ret = f.rev ? mas_empty_area_rev(&mas, f.min, f.max, f.size) : mas_empty_area(&mas, f.min, f.max, f.size);
		EXPECT_EQ(0, ret) << f.min << ".." << f.max;
		EXPECT_EQ(f.index, mas.index) << f.min << ".." << f.max;
		EXPECT_EQ(f.last, mas.last) << f.min << ".." << f.max;
	}
	mas_reset(&mas);
	EXPECT_EQ(-EBUSY, mas_empty_area(&mas, 10, 39, 11));
	mas_reset(&mas);
	EXPECT_EQ(-EBUSY, mas_empty_area_rev(&mas, 12, 35, 11));
}

// A reverse search over the whole index space: the run below an entry that
// reaches the top is found, however the bounds wrap.
TEST_F(MapleTest, reverse_gap_search_over_whole_space)
{
	init(MT_TRACK_GAPS);
	store(10, U32_MAX, val(1));
	const struct {
		u32 min, max, size;
		int ret;
		u32 index;
	} cases[] = {
		{0, U32_MAX, 3, 0, 7}, {0, U32_MAX, 10, 0, 0}, {0, U32_MAX, 11, -EBUSY, 0},
		{0, 9, 10, 0, 0}, {5, U32_MAX, 5, 0, 5}, {5, U32_MAX, 6, -EBUSY, 0},
	};
	for (const auto &c : cases) {
		MA_STATE(mas, &mt, 0, 0);
		EXPECT_EQ(c.ret, mas_empty_area_rev(&mas, c.min, c.max, c.size)) << c.min << " size " << c.size;
		if (!c.ret) {
			EXPECT_EQ(c.index, mas.index) << c.min << " size " << c.size;
			EXPECT_EQ(c.index + c.size - 1, mas.last);
		}
	}
	u32 start = 0;
	ASSERT_EQ(0, mtree_alloc_rrange(&mt, &start, val(2), 4, 0, U32_MAX, GFP_KERNEL));
	EXPECT_EQ(6u, start);
	EXPECT_EQ(val(2), mtree_load(&mt, 9));
	EXPECT_EQ(-EBUSY, mtree_alloc_rrange(&mt, &start, val(3), 7, 0, U32_MAX, GFP_KERNEL));
	EXPECT_EQ("", check());
}

// A cursor that found a run goes on searching from there once the caller
// has filled the run, without skipping anything.
TEST_F(MapleTest, continued_gap_searches)
{
	init(MT_TRACK_GAPS);
	mtcheck::ref_map ref;
	for (u32 i = 0; i < 2000; i++) {
		u32 a = i * 10 + (i % 3), b = i * 10 + 6 + (i % 2);
		store(a, b, val(i));
		ref.store(a, b, val(i));
	}
	for (bool rev : {false, true}) {
		SCOPED_TRACE(rev);
		MA_STATE(mas, &mt, 0, 0);
		u32 lo = 5000, hi = 9000;
		for (int k = 0; k < 300; k++) {
			int ret = rev ? mas_empty_area_rev(&mas, lo, hi, 2) : mas_empty_area(&mas, lo, hi, 2);
			int64_t want = rev ? ref.empty_area_rev(lo, hi, 2) : ref.empty_area(lo, hi, 2);
			ASSERT_EQ(0, ret) << k;
			ASSERT_EQ(want, (int64_t)mas.index) << k;
			ref.store(mas.index, mas.last, val(100000 + k));
			mas_store(&mas, val(100000 + k));
			ASSERT_FALSE(mas_is_err(&mas));
		}
		mas_destroy(&mas);	// replaced nodes came back to the cursor
		ASSERT_EQ("", check());
		ASSERT_EQ(ref.contents(), mtcheck::contents(&mt));
	}
}

TEST_F(MapleTest, erase_raises_parent_gap_to_merged_run)
{
	init(MT_TRACK_GAPS);
	fill_sparse(&mt, 400);
	store(3996, U32_MAX, val(1));	// no huge gap at the end
	ASSERT_GE(mt_height(&mt), 2u);
	// Erase a run of neighbours: the empty ranges merge into one gap of
	// 996..1099, the largest in the tree.
	for (u32 i = 100; i < 110; i++)
		mtree_erase(&mt, i * 10);
	ASSERT_EQ("", check());
	MA_STATE(w, &mt, 1000, 1000);
	EXPECT_EQ(nullptr, mas_walk(&w));
	EXPECT_EQ(996u, w.index);
	EXPECT_EQ(1099u, w.last);
	// Every ancestor's metadata gap names the slot on the path to it.
	maple_enode *e = w.node;
	while (!mte_is_root(e)) {
		u8 slot = mte_parent_slot(e);
		maple_node *p = mte_parent(e);
		EXPECT_EQ(slot, ma_meta_gap(p, maple_kind_gapped));
		EXPECT_EQ(104u, ma_gaps(p, maple_kind_gapped)[slot]);
		e = mt_mk_node(p, maple_kind_gapped);
	}
	MA_STATE(mas, &mt, 0, 0);
	ASSERT_EQ(0, mas_empty_area(&mas, 0, 3000, 50));
	EXPECT_EQ(996u, mas.index);
	mas_reset(&mas);
	ASSERT_EQ(0, mas_empty_area_rev(&mas, 0, 3000, 50));
	EXPECT_EQ(1050u, mas.index);
	EXPECT_EQ(1099u, mas.last);
}

TEST_F(MapleTest, alloc_range_and_rrange)
{
	u32 start = 0;
	EXPECT_EQ(-EINVAL, mtree_alloc_range(&mt, &start, val(1), 10, 0, 100, GFP_KERNEL));
	mtree_destroy(&mt);
	init(MT_TRACK_GAPS);
	EXPECT_EQ(-EINVAL, mtree_alloc_range(&mt, &start, (void *)4094, 10, 0, 100, GFP_KERNEL));
	EXPECT_EQ(1u, host::warnings());
	for (u32 i = 0; i < 10; i++) {
		ASSERT_EQ(0, mtree_alloc_range(&mt, &start, val(i), 10, 0, 100, GFP_KERNEL));
		EXPECT_EQ(i * 10, start);
	}
	EXPECT_EQ(-EBUSY, mtree_alloc_range(&mt, &start, val(11), 10, 0, 100, GFP_KERNEL));
	ASSERT_EQ(0, mtree_alloc_range(&mt, &start, val(11), 1, 0, 100, GFP_KERNEL));
	EXPECT_EQ(100u, start);
	ASSERT_EQ(0, mtree_alloc_rrange(&mt, &start, val(12), 1000, 0, 5000, GFP_KERNEL));
	EXPECT_EQ(4001u, start);
	ASSERT_EQ(0, mtree_alloc_rrange(&mt, &start, val(13), 1000, 0, 5000, GFP_KERNEL));
	EXPECT_EQ(3001u, start);
	EXPECT_EQ(val(13), mtree_load(&mt, 4000));
	EXPECT_EQ("", check());
	// Many allocations grow the tree and keep the gaps right.
	for (u32 i = 0; i < 3000; i++) {
		ASSERT_EQ(0, mtree_alloc_range(&mt, &start, val(i), 1 + i % 7, 0, U32_MAX, GFP_KERNEL));
		if (i % 3 == 0)
			mtree_erase(&mt, start);
	}
	EXPECT_EQ("", check());
}

// Every node allocation of a write fails in turn: the write reports -ENOMEM
// and the tree is left exactly as it was.
TEST_F(MapleTest, allocation_failure_leaves_tree_unchanged)
{
	const u32 modes[] = {0, MT_RCU, MT_TRACK_GAPS | MT_RCU};
	for (u32 flags : modes) {
		SCOPED_TRACE(flags);
		mtree_destroy(&mt);
		host::rcu_flush();
		init(flags);
		const struct {
			u32 a, b;
			bool null;
			int allocates;	// 0 never, 1 in RCU mode, 2 always
		} writes[] = {
			{3000 * 3 / 2, 3000 * 3 / 2, false, 1},
			{100, 25000, false, 2},		// spanning store
			{2000, 2100, true, 1},
			{0, U32_MAX, false, 2},		// new root
			{0, U32_MAX, true, 0},		// empties the tree
			{4500, 4500, false, 2},		// split of a full leaf
		};
		for (const auto &w : writes) {
			SCOPED_TRACE(w.a);
			fill_triples(&mt, 3000);
			fill_leaf(&mt, 4500, false);
			std::vector<mtcheck::range> before = mtcheck::contents(&mt);
			u32 h = mt_height(&mt);
			bool failed_once = false;
			for (long k = 0;; k++) {
				host::fail_alloc_after(k);
				MA_STATE(mas, &mt, w.a, w.b);
				mas_store(&mas, w.null ? nullptr : val(424242));
				host::fail_alloc_after(-1);
				if (!mas_is_err(&mas)) {
					mas_destroy(&mas);
					break;
				}
				failed_once = true;
				EXPECT_EQ(-ENOMEM, mas_err(&mas));
				mas_destroy(&mas);
				ASSERT_EQ(before, mtcheck::contents(&mt)) << "allocation " << k;
				ASSERT_EQ(h, mt_height(&mt));
				ASSERT_EQ("", check());
				ASSERT_LT(k, 100);
			}
			if (w.allocates == 2 || (w.allocates && (flags & MT_RCU))) {
				EXPECT_TRUE(failed_once);
			}
			if (!w.allocates) {
				EXPECT_FALSE(failed_once);
			}
			ASSERT_EQ("", check());
			store(0, U32_MAX, nullptr);
		}
	}
	// The locked interface retries with the caller's gfp after a failure.
	host::fail_alloc_after(0);
	EXPECT_EQ(0, mtree_store_range(&mt, 5, 9, val(1), GFP_KERNEL));
	EXPECT_EQ(val(1), mtree_load(&mt, 7));
}

// When the retry cannot get every node either, the write gives up with
// -ENOMEM, holds no nodes and has changed nothing.
TEST_F(MapleTest, nomem_retry_failure_reports_enomem)
{
	fill_triples(&mt, 3000);
	std::vector<mtcheck::range> before = mtcheck::contents(&mt);
	const long fail_at[] = {0, 1};	// no node at all, or only some
	for (long k : fail_at) {
		SCOPED_TRACE(k);
		MA_STATE(mas, &mt, 100, 30000);
		host::fail_alloc_after(k);
		mas_store(&mas, val(1));
		ASSERT_TRUE(mas_is_err(&mas));
		host::fail_alloc_after(k);
		EXPECT_FALSE(mas_nomem(&mas, GFP_NOWAIT));
		host::fail_alloc_after(-1);
		EXPECT_EQ(-ENOMEM, mas_err(&mas));
		EXPECT_EQ(0u, mas_allocated(&mas));
		EXPECT_EQ(before, mtcheck::contents(&mt));
	}
}

} // namespace

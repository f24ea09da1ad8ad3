#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "host_support.h"
#include <omvek/assoc_array.h>
#include <omvek/err.h>
#include <omvek/slab.h>

namespace {

// 64-bit keys, so that the walk crosses a chunk boundary.
struct key {
	u32 w[2];
	bool operator<(const key &o) const { return w[1] != o.w[1] ? w[1] < o.w[1] : w[0] < o.w[0]; }
	bool operator==(const key &o) const { return w[0] == o.w[0] && w[1] == o.w[1]; }
};

// A reference-counted object: the array holds one reference, garbage
// collection takes another for a kept copy, free_object drops one.
struct object {
	key k;
	int refs;
	int id;
};

long objects_freed;

unsigned long chunk_of(const key &k, int level) { return level / 32 < 2 ? k.w[level / 32] : 0; }

const assoc_array_key_ops ops = {
	.get_key_chunk = [](const void *ik, int level) { return chunk_of(*(const key *)ik, level); },
	.get_object_key_chunk = [](const void *o, int level) { return chunk_of(((const object *)o)->k, level); },
	.compare_object = [](const void *o, const void *ik) { return ((const object *)o)->k == *(const key *)ik; },
	.diff_objects =
		[](const void *o, const void *ik) {
			const key &a = ((const object *)o)->k, &b = *(const key *)ik;
			for (int i = 0; i < 2; i++)
				if (u32 x = a.w[i] ^ b.w[i])
					return i * 32 + __builtin_ctz(x);
			return -1;
		},
	.free_object =
		[](void *o) {
			auto *obj = (object *)o;
			if (--obj->refs == 0) {
				objects_freed++;
				delete obj;
			}
		},
};

// Untagging, as the implementation does.
bool meta(const assoc_array_ptr *p) { return (unsigned long)p & 1; }
bool shortcut(const assoc_array_ptr *p) { return ((unsigned long)p & 3) == 3; }
assoc_array_fanout_node *node_of(const assoc_array_ptr *p) { return (assoc_array_fanout_node *)((unsigned long)p & ~3UL); }
assoc_array_skip_record *sc_of(const assoc_array_ptr *p) { return (assoc_array_skip_record *)((unsigned long)p & ~3UL); }

unsigned segment(const key &k, int level) { return (chunk_of(k, level & ~31) >> (level & 31)) & 15; }

// Checks the whole structure below `p` (reached at `level`, with `back`
// and `slot` as its expected back pointer and parent slot); every key
// below must have `prefix_bits` low bits equal to `prefix`'s. Returns the
// number of leaves and collects the objects.
unsigned long check(const assoc_array_ptr *p, int level, const assoc_array_ptr *back, int slot, const key &prefix,
		    int prefix_bits, std::vector<object *> &out)
{
	auto agrees = [&](const key &k) {
		for (int b = 0; b < prefix_bits; b++)
			if (((k.w[b / 32] ^ prefix.w[b / 32]) >> (b % 32)) & 1)
				return false;
		return true;
	};
	if (shortcut(p)) {
		auto *s = sc_of(p);
		EXPECT_EQ(s->back_pointer, back);
		EXPECT_EQ(s->parent_slot, slot);
		EXPECT_GE(s->skip_to_level, level + 4) << "shortcut that skips nothing";
		EXPECT_EQ(s->skip_to_level % 4, 0);
		key sk{};
		int chunks = (s->skip_to_level + 31) / 32;
		for (int i = 0; i < chunks; i++)
			sk.w[i] = s->index_key[i];
		EXPECT_TRUE(agrees(sk)) << "shortcut key off the path";
		if (s->skip_to_level % 32) {
			EXPECT_EQ(s->index_key[chunks - 1] >> (s->skip_to_level % 32), 0u) << "bits beyond skip level";
		}
		return check(s->next_node, s->skip_to_level, p, 0, sk, s->skip_to_level, out);
	}
	auto *n = node_of(p);
	EXPECT_EQ(n->back_pointer, back);
	EXPECT_EQ(n->parent_slot, slot);
	unsigned long leaves = 0;
	std::set<unsigned> meta_slots;
	for (int i = 0; i < 16; i++)
		if (n->slots[i] && meta(n->slots[i]))
			meta_slots.insert(i);
	for (int i = 0; i < 16; i++) {
		assoc_array_ptr *c = n->slots[i];
		if (!c)
			continue;
		if (!meta(c)) {
			auto *o = (object *)c;
			EXPECT_TRUE(agrees(o->k)) << "leaf outside its prefix";
			EXPECT_EQ(meta_slots.count(segment(o->k, level)), 0u) << "leaf hidden behind metadata";
			out.push_back(o);
			leaves++;
			continue;
		}
		// Everything below slot i has segment i at this level.
		key child_prefix = prefix;
		child_prefix.w[level / 32] &= ~(15u << (level % 32));
		child_prefix.w[level / 32] |= (u32)i << (level % 32);
		leaves += check(c, level + 4, p, i, child_prefix, level + 4, out);
	}
	EXPECT_EQ(n->nr_leaves_on_branch, leaves) << "node count at level " << level;
	return leaves;
}

std::vector<object *> check_array(const assoc_array *a)
{
	std::vector<object *> out;
	if (!a->root) {
		EXPECT_EQ(a->nr_leaves_on_tree, 0u);
		return out;
	}
	unsigned long n = check(a->root, 0, nullptr, 0, key{}, 0, out);
	EXPECT_EQ(a->nr_leaves_on_tree, n);
	EXPECT_GT(n, 0u) << "empty tree left behind";
	return out;
}

object *make(key k, int id)
{
	return new object{k, 1, id};
}

void apply(assoc_array_edit *e)
{
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_apply_edit(e);
}

struct assoc_test : ::testing::Test {
	assoc_array a;
	long live_before;
	void SetUp() override
	{
		assoc_array_init(&a);
		host::rcu_flush();
		host::reset_alloc_stats();
		host::clear_warnings();
		objects_freed = 0;
		live_before = host::live_objects();
	}
	void TearDown() override
	{
		assoc_array_destroy(&a, &ops);
		host::rcu_flush();
		EXPECT_EQ(host::live_objects(), live_before) << "metadata leaked";
	}
	void insert(key k, int id) { apply(assoc_array_insert(&a, &ops, &k, make(k, id))); }
	object *find(key k) { return (object *)assoc_array_find(&a, &ops, &k); }
};

TEST_F(assoc_test, empty_array)
{
	key k{{1, 2}};
	EXPECT_EQ(find(k), nullptr);
	EXPECT_EQ(assoc_array_iterate(&a, [](const void *, void *) { return 1; }, nullptr), 0);
	EXPECT_EQ(assoc_array_delete(&a, &ops, &k), nullptr);
	EXPECT_EQ(assoc_array_clear(&a, &ops), nullptr);
	EXPECT_EQ(assoc_array_gc(&a, &ops, [](void *, void *) { return true; }, nullptr), 0);
}

TEST_F(assoc_test, full_root_splits_into_child_node)
{
	// Fifteen keys with low nibble 0, one with 1: the seventeenth (nibble
	// 0) splits the root into a node with a child of sixteen.
	for (u32 i = 0; i < 15; i++)
		insert(key{{i << 4, 0}}, i);
	insert(key{{1, 0}}, 15);
	ASSERT_FALSE(shortcut(a.root));
	EXPECT_EQ(a.nr_leaves_on_tree, 16u);
	insert(key{{15u << 4, 0}}, 16);
	EXPECT_EQ(a.nr_leaves_on_tree, 17u);
	auto *root = node_of(a.root);
	ASSERT_TRUE(root->slots[0] && meta(root->slots[0]) && !shortcut(root->slots[0]));
	EXPECT_EQ(node_of(root->slots[0])->nr_leaves_on_branch, 16u);
	EXPECT_EQ(check_array(&a).size(), 17u);
	for (u32 i = 0; i < 15; i++)
		ASSERT_EQ(find(key{{i << 4, 0}})->id, (int)i);
	EXPECT_EQ(find(key{{1, 0}})->id, 15);
	EXPECT_EQ(find(key{{2, 0}}), nullptr);

	// Deleting one of the seventeen collapses everything into one node of
	// sixteen leaves.
	key gone{{3u << 4, 0}};
	apply(assoc_array_delete(&a, &ops, &gone));
	EXPECT_EQ(a.nr_leaves_on_tree, 16u);
	ASSERT_FALSE(meta(a.root) && shortcut(a.root));
	root = node_of(a.root);
	int leaves = 0;
	for (auto *p : root->slots) {
		EXPECT_FALSE(p && meta(p));
		leaves += p != nullptr;
	}
	EXPECT_EQ(leaves, 16);
	EXPECT_EQ(find(gone), nullptr);
	EXPECT_EQ(check_array(&a).size(), 16u);
	host::rcu_flush();
	EXPECT_EQ(objects_freed, 1);
}

TEST_F(assoc_test, clustered_keys_make_a_shortcut_and_split_it)
{
	// Seventeen keys agreeing in their low 40 bits: the root becomes a
	// shortcut over the common part.
	for (u32 i = 0; i < 17; i++)
		insert(key{{0xabcdef12, 0x34 | (i << 8)}}, i);
	ASSERT_TRUE(shortcut(a.root));
	EXPECT_EQ(sc_of(a.root)->skip_to_level, 40);
	EXPECT_EQ(check_array(&a).size(), 17u);

	// A key that leaves the common part at bit 20 splits the shortcut:
	// a shorter shortcut, a node at level 20, a shortcut for the rest.
	insert(key{{0xab0def12, 0x34}}, 100);
	EXPECT_EQ(check_array(&a).size(), 18u);
	ASSERT_TRUE(shortcut(a.root));
	EXPECT_EQ(sc_of(a.root)->skip_to_level, 20);
	// One that differs in the second nibble: the root shortcut keeps the
	// first nibble and a node takes the second.
	insert(key{{0xabcdef02, 0x34}}, 102);
	EXPECT_EQ(check_array(&a).size(), 19u);
	ASSERT_TRUE(shortcut(a.root));
	EXPECT_EQ(sc_of(a.root)->skip_to_level, 4);
	// And one that differs in the very first nibble: a node at the root.
	insert(key{{0xabcdef13, 0x34}}, 101);
	EXPECT_EQ(check_array(&a).size(), 20u);
	ASSERT_FALSE(shortcut(a.root));
	EXPECT_EQ(find(key{{0xabcdef02, 0x34}})->id, 102);
	for (u32 i = 0; i < 17; i++)
		ASSERT_EQ(find(key{{0xabcdef12, 0x34 | (i << 8)}})->id, (int)i);
	EXPECT_EQ(find(key{{0xab0def12, 0x34}})->id, 100);
	EXPECT_EQ(find(key{{0xabcdef13, 0x34}})->id, 101);
	EXPECT_EQ(find(key{{0xabcdef12, 0x35}}), nullptr);
}

TEST_F(assoc_test, replace_keeps_count_and_frees_old_after_grace_period)
{
	key k{{42, 7}};
	insert(k, 1);
	object *replacement = make(k, 2);
	assoc_array_edit *e = assoc_array_insert(&a, &ops, &k, replacement);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_apply_edit(e);
	EXPECT_EQ(a.nr_leaves_on_tree, 1u);
	EXPECT_EQ(find(k), replacement);
	EXPECT_EQ(objects_freed, 0) << "freed before the grace period";
	host::rcu_flush();
	EXPECT_EQ(objects_freed, 1);
}

TEST_F(assoc_test, set_object_and_cancel)
{
	key k{{5, 0}};
	object *first = make(k, 1), *second = make(k, 2);
	assoc_array_edit *e = assoc_array_insert(&a, &ops, &k, first);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_insert_set_object(e, second);
	assoc_array_apply_edit(e);
	EXPECT_EQ(find(k), second);
	delete first;

	// Cancelling a splitting insertion leaves tree and count alone.
	for (u32 i = 1; i < 16; i++)
		insert(key{{i << 4 | 5, 0}}, i);
	std::vector<object *> before = check_array(&a);
	key k2{{0x105, 0}};
	object *third = make(k2, 3);
	e = assoc_array_insert(&a, &ops, &k2, third);
	ASSERT_FALSE(IS_ERR_OR_NULL(e));
	assoc_array_cancel_edit(e);
	delete third;
	EXPECT_EQ(check_array(&a), before);
	EXPECT_EQ(a.nr_leaves_on_tree, 16u);
	EXPECT_EQ(find(k2), nullptr);
}

TEST_F(assoc_test, deleting_last_object_empties_array)
{
	key k{{9, 9}};
	insert(k, 1);
	key other{{9, 8}};
	EXPECT_EQ(assoc_array_delete(&a, &ops, &other), nullptr);
	apply(assoc_array_delete(&a, &ops, &k));
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	host::rcu_flush();
	EXPECT_EQ(objects_freed, 1);
}

TEST_F(assoc_test, clear_frees_everything_after_grace_period)
{
	for (u32 i = 0; i < 100; i++)
		insert(key{{i * 2654435761u, i}}, i);
	apply(assoc_array_clear(&a, &ops));
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	EXPECT_EQ(objects_freed, 0);
	host::rcu_flush();
	EXPECT_EQ(objects_freed, 100);
}

TEST_F(assoc_test, iterate_visits_all_and_stops_early)
{
	std::set<int> ids;
	for (u32 i = 0; i < 200; i++)
		insert(key{{i * 0x01010101u, i & 3}}, i);
	EXPECT_EQ(assoc_array_iterate(
			  &a,
			  [](const void *o, void *d) {
				  ((std::set<int> *)d)->insert(((const object *)o)->id);
				  return 0;
			  },
			  &ids),
		  0);
	EXPECT_EQ(ids.size(), 200u);
	int seen = 0;
	EXPECT_EQ(assoc_array_iterate(
			  &a, [](const void *, void *d) { return ++*(int *)d == 5 ? 77 : 0; }, &seen),
		  77);
	EXPECT_EQ(seen, 5);
}

bool keep_even(void *o, void *)
{
	auto *obj = (object *)o;
	if (obj->id % 2)
		return false;
	obj->refs++; // the copy's reference
	return true;
}

TEST_F(assoc_test, gc_keeps_chosen_objects_and_compacts)
{
	for (u32 i = 0; i < 300; i++)
		insert(key{{(i % 7) << 4 | (i % 3), i}}, i);
	ASSERT_EQ(assoc_array_gc(&a, &ops, keep_even, nullptr), 0);
	EXPECT_EQ(a.nr_leaves_on_tree, 150u);
	EXPECT_EQ(check_array(&a).size(), 150u);
	host::rcu_flush();
	EXPECT_EQ(objects_freed, 150);
	for (u32 i = 0; i < 300; i++) {
		object *o = find(key{{(i % 7) << 4 | (i % 3), i}});
		ASSERT_EQ(o != nullptr, i % 2 == 0) << i;
		if (o) {
			EXPECT_EQ(o->refs, 1);
		}
	}

	// Keeping nothing leaves an empty array.
	ASSERT_EQ(assoc_array_gc(&a, &ops, [](void *, void *) { return false; }, nullptr), 0);
	EXPECT_EQ(a.root, nullptr);
	EXPECT_EQ(a.nr_leaves_on_tree, 0u);
	host::rcu_flush();
	EXPECT_EQ(objects_freed, 300);
}

TEST_F(assoc_test, gc_shrinks_small_trees_into_one_node)
{
	for (u32 i = 0; i < 40; i++)
		insert(key{{0x12345678, i << 12}}, i);
	ASSERT_EQ(assoc_array_gc(&a, &ops, [](void *o, void *) {
		auto *obj = (object *)o;
		if (obj->id >= 10)
			return false;
		obj->refs++;
		return true;
	}, nullptr), 0);
	EXPECT_EQ(check_array(&a).size(), 10u);
	// Ten leaves fit one node: no shortcut or child is left.
	ASSERT_FALSE(shortcut(a.root));
	for (auto *p : node_of(a.root)->slots)
		EXPECT_FALSE(p && meta(p));
}

TEST_F(assoc_test, gc_lets_a_lone_shortcut_replace_its_node)
{
	// Two groups of keys with long common prefixes in different root
	// slots; dropping one leaves the root node holding only the other
	// group's shortcut, which takes the root's place.
	for (u32 i = 0; i < 20; i++) {
		insert(key{{0x11111111, 0x100 | (i << 12)}}, i);
		insert(key{{0x22222222, i << 12}}, 100 + i);
	}
	ASSERT_FALSE(shortcut(a.root));
	ASSERT_EQ(assoc_array_gc(&a, &ops, [](void *o, void *) {
		auto *obj = (object *)o;
		if (obj->id >= 100)
			return false;
		obj->refs++;
		return true;
	}, nullptr), 0);
	EXPECT_EQ(check_array(&a).size(), 20u);
	EXPECT_TRUE(shortcut(a.root));
	for (u32 i = 0; i < 20; i++) {
		ASSERT_NE(find(key{{0x11111111, 0x100 | (i << 12)}}), nullptr);
		ASSERT_EQ(find(key{{0x22222222, i << 12}}), nullptr);
	}
}

bool keep_listed(void *o, void *data)
{
	auto *obj = (object *)o;
	auto *keep = (std::set<int> *)data;
	if (!keep->count(obj->id))
		return false;
	obj->refs++;
	return true;
}

// A node that still holds a child node must keep the shortcut above it:
// the child's slot was chosen at the node's old level, and dropping the
// shortcut moves the node up to a level where that slot means other bits.
TEST_F(assoc_test, gc_keeps_the_shortcut_above_a_node_with_a_child)
{
	auto k = [](u32 high) { return key{{5, high}}; };
	for (u32 i = 0; i < 16; i++)
		insert(k(i << 24), i << 24);
	insert(k(1 << 8), 1 << 8);
	key gone = k(1 << 8);
	apply(assoc_array_delete(&a, &ops, &gone));
	insert(k(1 << 12), 1 << 12);
	insert(k(1), 1);
	std::set<int> keep = {1, 1 << 12, 0, 1 << 24, 2 << 24};
	ASSERT_EQ(assoc_array_gc(&a, &ops, keep_listed, &keep), 0);
	EXPECT_EQ(check_array(&a).size(), keep.size());
	for (int id : keep) {
		object *o = find(k(id));
		ASSERT_NE(o, nullptr) << std::hex << id;
		EXPECT_EQ(o->id, id);
	}
	// Inserting a kept key again replaces it rather than adding a twin.
	insert(k(1 << 24), 99);
	EXPECT_EQ(a.nr_leaves_on_tree, keep.size());
	EXPECT_EQ(find(k(1 << 24))->id, 99);
}

// Garbage collection every few steps over keys with one full fan-out in a
// nibble of the high word and strays at other nibbles: inserting and
// deleting strays splits the shortcuts above the fan-out and leaves chains
// of them, which the copies must keep wherever a node still holds one.
TEST_F(assoc_test, random_against_map_with_frequent_gc)
{
	for (unsigned seed = 1; seed <= 300; seed++) {
		std::mt19937 rng(seed);
		std::map<key, object *> model;
		int next_id = 0;
		auto insert_key = [&](key k) {
			object *o = make(k, next_id++);
			apply(assoc_array_insert(&a, &ops, &k, o));
			model[k] = o;
		};
		for (int step = 0; step < 120; step++) {
			unsigned op = rng() % 20;
			if (op < 2) {
				for (u32 i = 0; i < 16; i++)
					insert_key(key{{5, i << 24}});
			} else if (op < 7) {
				insert_key(key{{5, (u32)(rng() % 16) << 24}});
			} else if (op < 11) {
				insert_key(key{{5, (u32)(rng() % 3 + 1) << (4 * (rng() % 6))}});
			} else if (op < 16) {
				if (model.empty())
					continue;
				auto it = model.begin();
				std::advance(it, rng() % model.size());
				key k = it->first;
				assoc_array_edit *e = assoc_array_delete(&a, &ops, &k);
				ASSERT_FALSE(IS_ERR_OR_NULL(e)) << "seed " << seed << " step " << step;
				assoc_array_apply_edit(e);
				model.erase(k);
			} else {
				std::set<int> keep;
				unsigned odds = rng() % 3 + 1;	// keep 1/4 .. 3/4
				for (auto it = model.begin(); it != model.end();) {
					if (rng() % 4 < odds) {
						keep.insert(it->second->id);
						++it;
					} else {
						it = model.erase(it);
					}
				}
				ASSERT_EQ(assoc_array_gc(&a, &ops, keep_listed, &keep), 0);
			}
			host::rcu_flush();
			auto got = check_array(&a);
			ASSERT_EQ(got.size(), model.size()) << "seed " << seed << " step " << step;
			if (HasFailure())
				return;
			for (auto &m : model)
				ASSERT_EQ(find(m.first), m.second) << "seed " << seed << " step " << step;
		}
		assoc_array_destroy(&a, &ops);
		host::rcu_flush();
	}
}

// Every allocation an insertion, deletion or garbage collection makes is
// made to fail in turn: the call reports -ENOMEM and the tree is as before.
TEST_F(assoc_test, allocation_failure_leaves_tree_unchanged)
{
	std::mt19937 rng(8);
	std::vector<key> keys;
	for (u32 i = 0; i < 60; i++) {
		key k{{(rng() & 0x11111111u), rng() & 3}};
		if (find(k))
			continue;
		keys.push_back(k);
		insert(k, i);
	}
	auto before = check_array(&a);
	for (int round = 0; round < 300; round++) {
		key k = round % 2 ? key{{(rng() & 0x11111111u), rng() & 3}} : key{{rng() & 0x11111100u, rng() & 7}};
		for (long n = 0; n < 5; n++) {
			host::fail_alloc_after(n);
			object *o = make(k, 1000);
			assoc_array_edit *e = assoc_array_insert(&a, &ops, &k, o);
			host::fail_alloc_after(-1);
			if (IS_ERR(e)) {
				EXPECT_EQ(PTR_ERR(e), -ENOMEM);
				delete o;
				EXPECT_EQ(check_array(&a), before);
				continue;
			}
			assoc_array_cancel_edit(e);
			delete o;
			break;
		}
	}
	// Deletions that collapse a subtree allocate the edit and the new node.
	for (auto &k : keys) {
		for (long n = 0; n < 2; n++) {
			host::fail_alloc_after(n);
			assoc_array_edit *e = assoc_array_delete(&a, &ops, &k);
			host::fail_alloc_after(-1);
			if (IS_ERR(e)) {
				EXPECT_EQ(PTR_ERR(e), -ENOMEM);
				EXPECT_EQ(check_array(&a), before);
				continue;
			}
			ASSERT_NE(e, nullptr);
			assoc_array_cancel_edit(e);
			break;
		}
	}
	for (long n = 0; n < 30; n++) {
		host::fail_alloc_after(n);
		int r = assoc_array_gc(&a, &ops, [](void *o, void *) { ((object *)o)->refs++; return true; }, nullptr);
		host::fail_alloc_after(-1);
		if (r == 0)
			break;
		EXPECT_EQ(r, -ENOMEM);
		EXPECT_EQ(check_array(&a), before);
		host::rcu_flush();
	}
	EXPECT_EQ(check_array(&a).size(), before.size());
	host::rcu_flush();
	for (auto *o : check_array(&a))
		EXPECT_EQ(o->refs, 1) << "a failed collection kept a reference";
}

// The same for the allocations of the two splits: a clustering node split
// (edit, two nodes, a shortcut) and a shortcut split (edit, node, two
// shortcuts). Every failure leaves the tree as it was; then it succeeds.
TEST_F(assoc_test, allocation_failure_during_splits)
{
	auto try_insert = [&](key k, int id) {
		auto before = check_array(&a);
		host::rcu_flush();
		long baseline = host::live_objects();
		for (long n = 0;; n++) {
			ASSERT_LT(n, 6);
			object *o = make(k, id);
			host::fail_alloc_after(n);
			assoc_array_edit *e = assoc_array_insert(&a, &ops, &k, o);
			host::fail_alloc_after(-1);
			if (!IS_ERR(e)) {
				assoc_array_apply_edit(e);
				ASSERT_GE(n, 3) << "fewer allocations than the split needs";
				return;
			}
			EXPECT_EQ(PTR_ERR(e), -ENOMEM);
			delete o;
			ASSERT_EQ(check_array(&a), before);
			EXPECT_EQ(host::live_objects(), baseline) << "a failed insertion leaked";
		}
	};
	for (u32 i = 0; i < 16; i++)
		insert(key{{0xabcdef12, 0x34 | (i << 8)}}, i);
	try_insert(key{{0xabcdef12, 0x34 | (16u << 8)}}, 16);
	ASSERT_TRUE(shortcut(a.root));
	try_insert(key{{0xab0def12, 0x34}}, 100);
	EXPECT_EQ(check_array(&a).size(), 18u);
}

// Randomised differential test against std::map with keys drawn to share
// long prefixes (shortcuts), nibble-poor prefixes (deep nodes) and random
// bits, the structure checked after every step.
TEST_F(assoc_test, random_against_map)
{
	std::mt19937 rng(1234);
	std::map<key, object *> model;
	int next_id = 0;
	auto random_key = [&]() {
		switch (rng() % 4) {
		case 0: return key{{rng(), rng()}};
		case 1: return key{{0xdeadbeef, 0x5500 | (rng() % 64)}};
		case 2: return key{{rng() & 0x11111111u, rng() % 4}};
		default: return key{{(rng() % 8) << 28, rng() % 2}};
		}
	};
	for (int step = 0; step < 4000; step++) {
		key k = random_key();
		int op = rng() % 10;
		if (op < 6) {
			object *o = make(k, next_id++);
			apply(assoc_array_insert(&a, &ops, &k, o));
			model[k] = o;
		} else if (op < 9) {
			assoc_array_edit *e = assoc_array_delete(&a, &ops, &k);
			ASSERT_FALSE(IS_ERR(e));
			ASSERT_EQ(e != nullptr, model.count(k) == 1) << "step " << step;
			if (e) {
				assoc_array_apply_edit(e);
				model.erase(k);
			}
		} else {
			ASSERT_EQ(assoc_array_gc(&a, &ops, [](void *o, void *) {
				auto *obj = (object *)o;
				if (obj->id % 5 == 0)
					return false;
				obj->refs++;
				return true;
			}, nullptr), 0);
			for (auto it = model.begin(); it != model.end();)
				it = it->second->id % 5 == 0 ? model.erase(it) : std::next(it);
		}
		if (step % 7 == 0)
			host::rcu_flush();

		auto got = check_array(&a);
		ASSERT_EQ(got.size(), model.size()) << "step " << step;
		ASSERT_EQ(a.nr_leaves_on_tree, model.size());
		if (HasFailure())
			return;
		std::set<object *> gs(got.begin(), got.end());
		ASSERT_EQ(gs.size(), got.size()) << "object twice in the tree";
		for (auto &m : model) {
			ASSERT_TRUE(gs.count(m.second)) << "step " << step;
			ASSERT_EQ(find(m.first), m.second) << "step " << step;
		}
		key probe = random_key();
		ASSERT_EQ(find(probe), model.count(probe) ? model[probe] : nullptr);
		if (step % 50 == 0) {
			std::multiset<const void *> seen;
			assoc_array_iterate(
				&a,
				[](const void *o, void *d) {
					((std::multiset<const void *> *)d)->insert(o);
					return 0;
				},
				&seen);
			ASSERT_EQ(seen, std::multiset<const void *>(gs.begin(), gs.end())) << "step " << step;
		}
	}
}

} // namespace

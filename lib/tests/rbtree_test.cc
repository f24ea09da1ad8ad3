#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <omvek/rbtree_augmented.h>

namespace {

struct item {
	rbtree_node rb;
	int key;
	int seq; // insertion order, to check that equal keys keep it
};

item *to_item(rbtree_node *n) { return container_of(n, item, rb); }

bool item_less(rbtree_node *a, rbtree_node *b) { return to_item(a)->key < to_item(b)->key; }

// Checks every red-black invariant and the parent links below `n`; returns
// the black height, or -1 after recording a failure.
int check_subtree(rbtree_node *n, rbtree_node *parent, std::vector<item *> &inorder)
{
	if (!n)
		return 1;
	EXPECT_EQ(rb_parent(n), parent);
	EXPECT_EQ(n->__rb_parent_color & 2, 0u);
	if (rb_is_red(n)) {
		EXPECT_TRUE(!n->rb_left || rb_is_black(n->rb_left)) << "red-red at key " << to_item(n)->key;
		EXPECT_TRUE(!n->rb_right || rb_is_black(n->rb_right)) << "red-red at key " << to_item(n)->key;
	}
	int lh = check_subtree(n->rb_left, n, inorder);
	inorder.push_back(to_item(n));
	int rh = check_subtree(n->rb_right, n, inorder);
	EXPECT_EQ(lh, rh) << "black height differs at key " << to_item(n)->key;
	if (lh < 0 || rh < 0 || lh != rh)
		return -1;
	return lh + (rb_is_black(n) ? 1 : 0);
}

// Full check of a tree against the expected in-order sequence of
// (key, seq) pairs.
void check_tree(rbtree_root *root, const std::vector<std::pair<int, int>> &expect)
{
	std::vector<item *> inorder;
	if (root->rb_node) {
		EXPECT_TRUE(rb_is_black(root->rb_node)) << "red top";
	}
	EXPECT_GE(check_subtree(root->rb_node, nullptr, inorder), 1);
	ASSERT_EQ(inorder.size(), expect.size());
	for (size_t i = 0; i < inorder.size(); i++) {
		ASSERT_EQ(inorder[i]->key, expect[i].first) << "at " << i;
		ASSERT_EQ(inorder[i]->seq, expect[i].second) << "at " << i;
	}
	// rb_next/rb_prev walk the same sequence both ways.
	size_t i = 0;
	for (rbtree_node *n = rb_first(root); n; n = rb_next(n), i++)
		ASSERT_EQ(to_item(n), inorder[i]);
	ASSERT_EQ(i, inorder.size());
	for (rbtree_node *n = rb_last(root); n; n = rb_prev(n))
		ASSERT_EQ(to_item(n), inorder[--i]);
}

TEST(rbtree, ascending_insertion_stays_balanced)
{
	constexpr int n = 300;
	std::vector<item> items(n);
	rbtree_root root = RB_ROOT;
	std::vector<std::pair<int, int>> expect;
	for (int i = 0; i < n; i++) {
		items[i].key = i + 1;
		items[i].seq = i;
		rb_add(&items[i].rb, &root, item_less);
		expect.emplace_back(i + 1, i);
		check_tree(&root, expect);
		if (HasFatalFailure())
			return;
	}
}

// Random inserts (with duplicates) and erases, checked against a model
// after every step, with the leftmost cache kept alongside.
TEST(rbtree, random_sequence_keeps_invariants)
{
	std::mt19937 rng(7);
	constexpr int pool = 400;
	std::vector<item> items(pool);
	std::vector<bool> in(pool);
	std::multimap<int, int> model; // key -> seq, in insertion order per key
	rbtree_root_cached root = RB_ROOT_CACHED;
	int seq = 0;

	for (int step = 0; step < 6000; step++) {
		int i = rng() % pool;
		if (!in[i]) {
			items[i].key = rng() % 200;
			items[i].seq = seq++;
			rb_add_cached(&items[i].rb, &root, item_less);
			model.emplace(items[i].key, items[i].seq);
			in[i] = true;
		} else {
			rb_erase_cached(&items[i].rb, &root);
			RB_CLEAR_NODE(&items[i].rb);
			auto range = model.equal_range(items[i].key);
			for (auto it = range.first; it != range.second; ++it)
				if (it->second == items[i].seq) {
					model.erase(it);
					break;
				}
			in[i] = false;
		}
		std::vector<std::pair<int, int>> expect(model.begin(), model.end());
		check_tree(&root.rb_root, expect);
		ASSERT_EQ(rb_first_cached(&root), rb_first(&root.rb_root)) << "step " << step;
		if (HasFatalFailure())
			return;
	}
}

TEST(rbtree, unlinked_node_has_no_neighbours)
{
	item a{};
	RB_CLEAR_NODE(&a.rb);
	EXPECT_TRUE(RB_EMPTY_NODE(&a.rb));
	EXPECT_EQ(rb_next(&a.rb), nullptr);
	EXPECT_EQ(rb_prev(&a.rb), nullptr);
}

TEST(rbtree, erase_only_node_and_right_child_successor)
{
	rbtree_root root = RB_ROOT;
	item a{};
	a.key = 1;
	rb_add(&a.rb, &root, item_less);
	rb_erase(&a.rb, &root);
	EXPECT_TRUE(RB_EMPTY_ROOT(&root));
	EXPECT_EQ(rb_first(&root), nullptr);

	// 2 on top with children 1 and 3: erasing 2 makes its right child, which
	// has no left subtree, the successor.
	item n[3];
	for (int i = 0; i < 3; i++) {
		n[i].key = i + 1;
		n[i].seq = i;
	}
	rb_add(&n[1].rb, &root, item_less);
	rb_add(&n[0].rb, &root, item_less);
	rb_add(&n[2].rb, &root, item_less);
	ASSERT_EQ(root.rb_node, &n[1].rb);
	rb_erase(&n[1].rb, &root);
	EXPECT_EQ(root.rb_node, &n[2].rb);
	EXPECT_EQ(n[2].rb.rb_left, &n[0].rb);
	check_tree(&root, {{1, 0}, {3, 2}});
}

TEST(rbtree, postorder_visits_children_first)
{
	constexpr int n = 100;
	std::vector<item> items(n);
	rbtree_root root = RB_ROOT;
	for (int i = 0; i < n; i++) {
		items[i].key = (i * 37) % n;
		rb_add(&items[i].rb, &root, item_less);
	}
	std::set<rbtree_node *> seen;
	for (rbtree_node *p = rb_first_postorder(&root); p; p = rb_next_postorder(p)) {
		EXPECT_TRUE(!p->rb_left || seen.count(p->rb_left));
		EXPECT_TRUE(!p->rb_right || seen.count(p->rb_right));
		EXPECT_TRUE(seen.insert(p).second) << "visited twice";
	}
	EXPECT_EQ(seen.size(), size_t(n));

	// The safe form lets the walk unlink what it visits.
	item *pos, *next;
	int count = 0;
	rbtree_postorder_for_each_entry_safe(pos, next, &root, rb) {
		RB_CLEAR_NODE(&pos->rb);
		count++;
	}
	EXPECT_EQ(count, n);
	rbtree_root empty = RB_ROOT;
	EXPECT_EQ(rb_first_postorder(&empty), nullptr);
}

TEST(rbtree, replace_node_keeps_shape)
{
	for (bool rcu : {false, true}) {
		rbtree_root root = RB_ROOT;
		item n[3];
		for (int i = 0; i < 3; i++) {
			n[i].key = i + 1;
			n[i].seq = i;
		}
		rb_add(&n[1].rb, &root, item_less);
		rb_add(&n[0].rb, &root, item_less);
		rb_add(&n[2].rb, &root, item_less);
		item top{}, leaf{};
		top.key = 2;
		top.seq = 10;
		leaf.key = 3;
		leaf.seq = 11;
		if (rcu) {
			rb_replace_node_rcu(&n[1].rb, &top.rb, &root);
			rb_replace_node_rcu(&n[2].rb, &leaf.rb, &root);
		} else {
			rb_replace_node(&n[1].rb, &top.rb, &root);
			rb_replace_node(&n[2].rb, &leaf.rb, &root);
		}
		EXPECT_EQ(root.rb_node, &top.rb);
		EXPECT_EQ(top.rb.rb_right, &leaf.rb);
		check_tree(&root, {{1, 0}, {2, 10}, {3, 11}});
	}
}

TEST(rbtree, find_helper)
{
	rbtree_root root = RB_ROOT;
	std::vector<item> items(50);
	for (int i = 0; i < 50; i++) {
		items[i].key = i * 2;
		rb_add(&items[i].rb, &root, item_less);
	}
	auto cmp = [](int k, const rbtree_node *n) {
		int nk = container_of(n, item, rb)->key;
		return k < nk ? -1 : k > nk ? 1 : 0;
	};
	EXPECT_EQ(rb_find(40, &root, cmp), &items[20].rb);
	EXPECT_EQ(rb_find(41, &root, cmp), nullptr);
}

} // namespace

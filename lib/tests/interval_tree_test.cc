#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <omvek/interval_tree.h>

namespace {

struct ival {
	interval_tree_node node;
	int seq;
	bool in;
};

ival *to_ival(interval_tree_node *n) { return container_of(n, ival, node); }

std::vector<interval_tree_node *> query(rbtree_root_cached *root, unsigned long s, unsigned long l)
{
	std::vector<interval_tree_node *> out;
	for (auto *n = interval_tree_iter_first(root, s, l); n; n = interval_tree_iter_next(n, s, l))
		out.push_back(n);
	return out;
}

// Every node's subtree last must be the maximum last at and below it.
unsigned long check_subtree_last(rbtree_node *rb)
{
	if (!rb)
		return 0;
	auto *n = container_of(rb, interval_tree_node, rb);
	unsigned long m = n->last;
	m = std::max(m, check_subtree_last(rb->rb_left));
	m = std::max(m, check_subtree_last(rb->rb_right));
	EXPECT_EQ(n->__subtree_last, m) << "at [" << n->start << ", " << n->last << "]";
	return m;
}

TEST(interval_tree, closed_interval_bounds)
{
	rbtree_root_cached root = RB_ROOT_CACHED;
	interval_tree_node a{};
	a.start = 5;
	a.last = 10;
	interval_tree_insert(&a, &root);

	struct {
		unsigned long s, l;
		bool hit;
	} cases[] = {
		{10, 12, true}, {0, 5, true}, {6, 7, true}, {0, 100, true},
		{11, 20, false}, {0, 4, false}, {0xfffffff0, 0xffffffff, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(interval_tree_iter_first(&root, c.s, c.l) != nullptr, c.hit)
			<< "[" << c.s << ", " << c.l << "]";
	interval_tree_remove(&a, &root);
	EXPECT_EQ(interval_tree_iter_first(&root, 0, ~0UL), nullptr);
}

TEST(interval_tree, equal_starts_in_insertion_order_and_leftmost)
{
	rbtree_root_cached root = RB_ROOT_CACHED;
	ival v[5];
	unsigned long starts[5] = {3, 1, 3, 3, 7};
	for (int i = 0; i < 5; i++) {
		v[i].node.start = starts[i];
		v[i].node.last = starts[i] + 1;
		v[i].seq = i;
		interval_tree_insert(&v[i].node, &root);
	}
	auto hits = query(&root, 3, 4);
	ASSERT_EQ(hits.size(), 3u);
	EXPECT_EQ(to_ival(hits[0])->seq, 0);
	EXPECT_EQ(to_ival(hits[1])->seq, 2);
	EXPECT_EQ(to_ival(hits[2])->seq, 3);

	EXPECT_EQ(root.rb_leftmost, &v[1].node.rb);
	interval_tree_remove(&v[1].node, &root);
	EXPECT_EQ(root.rb_leftmost, &v[0].node.rb);
}

// Randomised differential test: thousands of inserts, removals and queries
// against brute force over the same intervals. The order of the answers
// must be start order, equal starts in insertion order.
TEST(interval_tree, random_against_brute_force)
{
	std::mt19937 rng(2024);
	constexpr int pool = 300;
	std::vector<ival> v(pool);
	rbtree_root_cached root = RB_ROOT_CACHED;
	int seq = 0;

	auto rand_interval = [&](unsigned long &s, unsigned long &l) {
		// Mostly a small range so that overlaps are common; sometimes the
		// top of the unsigned range to catch signed comparisons.
		unsigned long base = (rng() % 8 == 0) ? 0xffff0000UL : 0;
		s = base + rng() % 2000;
		l = s + rng() % (rng() % 4 == 0 ? 800 : 40);
		if (base && l < s)
			l = 0xffffffffUL;
	};

	for (int step = 0; step < 12000; step++) {
		int i = rng() % pool;
		if (!v[i].in) {
			rand_interval(v[i].node.start, v[i].node.last);
			v[i].seq = seq++;
			interval_tree_insert(&v[i].node, &root);
			v[i].in = true;
		} else {
			interval_tree_remove(&v[i].node, &root);
			v[i].in = false;
		}

		unsigned long qs, ql;
		rand_interval(qs, ql);
		std::vector<ival *> expect;
		for (auto &x : v)
			if (x.in && x.node.start <= ql && qs <= x.node.last)
				expect.push_back(&x);
		std::sort(expect.begin(), expect.end(), [](ival *a, ival *b) {
			return a->node.start != b->node.start ? a->node.start < b->node.start : a->seq < b->seq;
		});
		auto got = query(&root, qs, ql);
		ASSERT_EQ(got.size(), expect.size()) << "step " << step << " query [" << qs << ", " << ql << "]";
		for (size_t k = 0; k < got.size(); k++)
			ASSERT_EQ(to_ival(got[k]), expect[k]) << "step " << step << " answer " << k;

		if (step % 16 == 0) {
			check_subtree_last(root.rb_root.rb_node);
			ASSERT_EQ(root.rb_leftmost, rb_first(&root.rb_root));
			if (HasFailure())
				return;
		}
	}
}

// The template works for other records and value widths.
struct range64 {
	u64 lo, hi, sub;
	rbtree_node rb;
};

struct range64_traits {
	using type = range64;
	using value_type = u64;
	static type *from_node(rbtree_node *rb) { return container_of(rb, range64, rb); }
	static rbtree_node *to_node(type *n) { return &n->rb; }
	static u64 start(const type *n) { return n->lo; }
	static u64 last(const type *n) { return n->hi; }
	static u64 &subtree_last(type *n) { return n->sub; }
};

TEST(interval_tree, template_over_64_bit_values)
{
	using ops = interval_tree_ops<range64_traits>;
	rbtree_root_cached root = RB_ROOT_CACHED;
	range64 r[3] = {{1ULL << 40, (1ULL << 40) + 10, 0, {}}, {5, 6, 0, {}}, {1ULL << 33, 1ULL << 41, 0, {}}};
	for (auto &x : r)
		ops::insert(&x, &root);
	range64 *hit = ops::iter_first(&root, (1ULL << 40) + 5, (1ULL << 40) + 5);
	ASSERT_NE(hit, nullptr);
	EXPECT_EQ(hit, &r[2]);
	EXPECT_EQ(ops::iter_next(hit, (1ULL << 40) + 5, (1ULL << 40) + 5), &r[0]);
	EXPECT_EQ(ops::iter_first(&root, 7, 100), nullptr);
}

} // namespace

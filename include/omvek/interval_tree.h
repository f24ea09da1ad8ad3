// Interval trees: closed intervals [start, last] in an augmented red-black
// tree ordered by start, each node keeping the largest `last` of its
// subtree so that searches skip subtrees that cannot overlap.
//
// interval_tree_node is the ready-made form over unsigned 32-bit values;
// interval_tree_ops<Traits> builds the same operations for any record that
// embeds an rbtree_node and can name its start, last and subtree-last.
#pragma once

#include <omvek/rbtree_augmented.h>

struct interval_tree_node {
	rbtree_node rb;
	unsigned long start;	// first value of the interval
	unsigned long last;	// last value, inclusive; last >= start is the caller's duty
	unsigned long __subtree_last;
};

static_assert(sizeof(interval_tree_node) == 24);
static_assert(offsetof(interval_tree_node, start) == 12);
static_assert(offsetof(interval_tree_node, last) == 16);
static_assert(offsetof(interval_tree_node, __subtree_last) == 20);

void interval_tree_insert(interval_tree_node *node, rbtree_root_cached *root);
void interval_tree_remove(interval_tree_node *node, rbtree_root_cached *root);
interval_tree_node *interval_tree_iter_first(rbtree_root_cached *root, unsigned long start,
					     unsigned long last);
interval_tree_node *interval_tree_iter_next(interval_tree_node *node, unsigned long start,
					    unsigned long last);
// The rotate operation of this tree's augmentation.
void interval_tree_augment_rotate(rbtree_node *rb_old, rbtree_node *rb_new);

// Traits supplies:
//   using type = the record; using value_type = an unsigned type;
//   static type *from_node(rbtree_node *); static rbtree_node *to_node(type *);
//   static value_type start(const type *), last(const type *);
//   static value_type &subtree_last(type *);
// All comparisons are unsigned.
template <typename Traits>
struct interval_tree_ops {
	using T = typename Traits::type;
	using V = typename Traits::value_type;

	struct augment_traits {
		using type = T;
		using value_type = V;
		static T *from_node(rbtree_node *rb) { return Traits::from_node(rb); }
		static V &value(T *n) { return Traits::subtree_last(n); }
		static V compute(T *n)
		{
			V max = Traits::last(n);
			rbtree_node *rb = Traits::to_node(n);
			if (rb->rb_left) {
				V l = Traits::subtree_last(Traits::from_node(rb->rb_left));
				if (l > max)
					max = l;
			}
			if (rb->rb_right) {
				V r = Traits::subtree_last(Traits::from_node(rb->rb_right));
				if (r > max)
					max = r;
			}
			return max;
		}
	};
	using augment = rb_augment_callbacks<augment_traits>;

	// Equal starts go right, so they are found in insertion order.
	static void insert(T *node, rbtree_root_cached *root)
	{
		rbtree_node **link = &root->rb_root.rb_node, *parent_rb = nullptr;
		V start = Traits::start(node), last = Traits::last(node);
		bool leftmost = true;

		while (*link) {
			parent_rb = *link;
			T *parent = Traits::from_node(parent_rb);
			if (Traits::subtree_last(parent) < last)
				Traits::subtree_last(parent) = last;
			if (start < Traits::start(parent)) {
				link = &parent_rb->rb_left;
			} else {
				link = &parent_rb->rb_right;
				leftmost = false;
			}
		}

		Traits::subtree_last(node) = last;
		rb_link_node(Traits::to_node(node), parent_rb, link);
		rb_insert_augmented_cached(Traits::to_node(node), root, leftmost, &augment::ops);
	}

	static void remove(T *node, rbtree_root_cached *root)
	{
		rb_erase_augmented_cached(Traits::to_node(node), root, &augment::ops);
	}

	// First overlapping node of the subtree at `node`, in start order.
	static T *subtree_search(T *node, V start, V last)
	{
		for (;;) {
			rbtree_node *rb = Traits::to_node(node);
			if (rb->rb_left) {
				T *left = Traits::from_node(rb->rb_left);
				// An overlap on the left comes first in start order.
				if (start <= Traits::subtree_last(left)) {
					node = left;
					continue;
				}
			}
			if (Traits::start(node) <= last) {
				if (start <= Traits::last(node))
					return node;
				if (rb->rb_right) {
					node = Traits::from_node(rb->rb_right);
					if (start <= Traits::subtree_last(node))
						continue;
				}
			}
			// Everything further right starts after `last`.
			return nullptr;
		}
	}

	static T *iter_first(rbtree_root_cached *root, V start, V last)
	{
		if (!root->rb_root.rb_node)
			return nullptr;
		T *node = Traits::from_node(root->rb_root.rb_node);
		if (Traits::subtree_last(node) < start)
			return nullptr;
		T *leftmost = Traits::from_node(root->rb_leftmost);
		if (Traits::start(leftmost) > last)
			return nullptr;
		return subtree_search(node, start, last);
	}

	static T *iter_next(T *node, V start, V last)
	{
		rbtree_node *rb = Traits::to_node(node)->rb_right, *prev;

		for (;;) {
			if (rb) {
				T *right = Traits::from_node(rb);
				if (start <= Traits::subtree_last(right))
					return subtree_search(right, start, last);
			}
			// Climb while coming from a right child.
			do {
				rb = rb_parent(Traits::to_node(node));
				if (!rb)
					return nullptr;
				prev = Traits::to_node(node);
				node = Traits::from_node(rb);
				rb = rb->rb_right;
			} while (prev == rb);

			if (last < Traits::start(node))
				return nullptr;
			if (start <= Traits::last(node))
				return node;
		}
	}
};

struct interval_tree_node_traits {
	using type = interval_tree_node;
	using value_type = unsigned long;
	static type *from_node(rbtree_node *rb) { return container_of(rb, interval_tree_node, rb); }
	static rbtree_node *to_node(type *n) { return &n->rb; }
	static value_type start(const type *n) { return n->start; }
	static value_type last(const type *n) { return n->last; }
	static value_type &subtree_last(type *n) { return n->__subtree_last; }
};

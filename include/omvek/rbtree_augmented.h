// Augmented red-black trees: every node keeps a value computed from its
// subtree (the largest interval end, say). The user supplies three
// operations that keep that value right across insertion, removal and
// rotations; the removal itself is inline here so that it can call them.
#pragma once

#include <omvek/rbtree.h>

struct rbtree_augment_ops {
	// Recompute the value from `node` up to, not including, `stop`.
	void (*propagate)(rbtree_node *node, rbtree_node *stop);
	// Copy the value of `old` into `n`, which takes its place.
	void (*copy)(rbtree_node *old, rbtree_node *n);
	// After a rotation in which `n` took `old`'s place: `n` gets `old`'s
	// value and `old`'s own is recomputed.
	void (*rotate)(rbtree_node *old, rbtree_node *n);
};

void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
			   void (*augment_rotate)(rbtree_node *old, rbtree_node *n));
void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
		      void (*augment_rotate)(rbtree_node *old, rbtree_node *n));

// Rebalances after the caller linked `node` and propagated its value down
// the insertion path.
static inline void rb_insert_augmented(rbtree_node *node, rbtree_root *root, const rbtree_augment_ops *augment)
{
	__rb_insert_augmented(node, root, augment->rotate);
}

static inline void rb_insert_augmented_cached(rbtree_node *node, rbtree_root_cached *root, bool newleft,
					      const rbtree_augment_ops *augment)
{
	if (newleft)
		root->rb_leftmost = node;
	rb_insert_augmented(node, &root->rb_root, augment);
}

#define __rb_parent(pc) ((rbtree_node *)((pc) & ~3UL))
#define __rb_color(pc) ((pc) & 1)
#define __rb_is_black(pc) __rb_color(pc)
#define __rb_is_red(pc) (!__rb_color(pc))
#define rb_color(rb) __rb_color((rb)->__rb_parent_color)
#define rb_is_red(rb) __rb_is_red((rb)->__rb_parent_color)
#define rb_is_black(rb) __rb_is_black((rb)->__rb_parent_color)

static inline void rb_set_parent(rbtree_node *rb, rbtree_node *p)
{
	rb->__rb_parent_color = rb_color(rb) + (unsigned long)p;
}

static inline void rb_set_parent_color(rbtree_node *rb, rbtree_node *p, int color)
{
	rb->__rb_parent_color = (unsigned long)p + color;
}

// Points the link that led to `old` (in `parent`, or the root) at `n`.
static inline void __rb_change_child(rbtree_node *old, rbtree_node *n, rbtree_node *parent, rbtree_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			WRITE_ONCE(parent->rb_left, n);
		else
			WRITE_ONCE(parent->rb_right, n);
	} else {
		WRITE_ONCE(root->rb_node, n);
	}
}

static inline void __rb_change_child_rcu(rbtree_node *old, rbtree_node *n, rbtree_node *parent,
					 rbtree_root *root)
{
	if (parent) {
		if (parent->rb_left == old)
			rcu_assign_pointer(parent->rb_left, n);
		else
			rcu_assign_pointer(parent->rb_right, n);
	} else {
		rcu_assign_pointer(root->rb_node, n);
	}
}

// Unlinks `node`, keeping augmented values right through the given
// operations; returns the node below which a black-height deficit remains
// (to be passed to __rb_erase_color), or none.
static __always_inline rbtree_node *__rb_erase_augmented(rbtree_node *node, rbtree_root *root,
							  const rbtree_augment_ops *augment)
{
	rbtree_node *child = node->rb_right;
	rbtree_node *tmp = node->rb_left;
	rbtree_node *parent, *rebalance;
	unsigned long pc;

	if (!tmp) {
		// At most a right child, which is then red under a black node
		// and simply takes node's place and colour.
		pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, child, parent, root);
		if (child) {
			child->__rb_parent_color = pc;
			rebalance = nullptr;
		} else {
			rebalance = __rb_is_black(pc) ? parent : nullptr;
		}
		tmp = parent;
	} else if (!child) {
		// Only a left child: the same, mirrored.
		tmp->__rb_parent_color = pc = node->__rb_parent_color;
		parent = __rb_parent(pc);
		__rb_change_child(node, tmp, parent, root);
		rebalance = nullptr;
		tmp = parent;
	} else {
		// Two children: the in-order successor takes node's place.
		rbtree_node *successor = child, *child2;

		tmp = child->rb_left;
		if (!tmp) {
			// The successor is the right child itself; it has no
			// left subtree to move.
			parent = successor;
			child2 = successor->rb_right;
			augment->copy(node, successor);
		} else {
			do {
				parent = successor;
				successor = tmp;
				tmp = tmp->rb_left;
			} while (tmp);
			child2 = successor->rb_right;
			WRITE_ONCE(parent->rb_left, child2);
			WRITE_ONCE(successor->rb_right, child);
			rb_set_parent(child, successor);
			augment->copy(node, successor);
			augment->propagate(parent, successor);
		}

		tmp = node->rb_left;
		WRITE_ONCE(successor->rb_left, tmp);
		rb_set_parent(tmp, successor);

		pc = node->__rb_parent_color;
		tmp = __rb_parent(pc);
		__rb_change_child(node, successor, tmp, root);

		if (child2) {
			rb_set_parent_color(child2, parent, RB_BLACK);
			rebalance = nullptr;
		} else {
			rebalance = rb_is_black(successor) ? parent : nullptr;
		}
		successor->__rb_parent_color = pc;
		tmp = successor;
	}

	augment->propagate(tmp, nullptr);
	return rebalance;
}

static inline void rb_erase_augmented(rbtree_node *node, rbtree_root *root, const rbtree_augment_ops *augment)
{
	rbtree_node *rebalance = __rb_erase_augmented(node, root, augment);
	if (rebalance)
		__rb_erase_color(rebalance, root, augment->rotate);
}

static inline void rb_erase_augmented_cached(rbtree_node *node, rbtree_root_cached *root,
					     const rbtree_augment_ops *augment)
{
	if (root->rb_leftmost == node)
		root->rb_leftmost = rb_next(node);
	rb_erase_augmented(node, &root->rb_root, augment);
}

// Augmentation operations for the common case of a value that is a
// function of the node and its children's values (a subtree maximum, say).
// Traits supplies:
//   using type = the record; using value_type = the augmented value;
//   static type *from_node(rbtree_node *);
//   static value_type &value(type *);   the stored augmented value
//   static value_type compute(type *);  the value from the node and its
//                                       children's stored values
template <typename Traits>
struct rb_augment_callbacks {
	using T = typename Traits::type;

	static void propagate(rbtree_node *rb, rbtree_node *stop)
	{
		while (rb != stop) {
			T *node = Traits::from_node(rb);
			auto v = Traits::compute(node);
			// Ancestors depend only on this value: once it stops
			// changing, nothing above changes either.
			if (Traits::value(node) == v)
				break;
			Traits::value(node) = v;
			rb = rb_parent(rb);
		}
	}

	static void copy(rbtree_node *rb_old, rbtree_node *rb_new)
	{
		Traits::value(Traits::from_node(rb_new)) = Traits::value(Traits::from_node(rb_old));
	}

	static void rotate(rbtree_node *rb_old, rbtree_node *rb_new)
	{
		T *old = Traits::from_node(rb_old);
		T *n = Traits::from_node(rb_new);
		Traits::value(n) = Traits::value(old);
		Traits::value(old) = Traits::compute(old);
	}

	static constexpr rbtree_augment_ops ops = {
		.propagate = propagate,
		.copy = copy,
		.rotate = rotate,
	};
};

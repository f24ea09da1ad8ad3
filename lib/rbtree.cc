// Red-black tree rebalancing, removal and iteration.
//
// Invariants: the top node is black, a red node has no red child, and every
// path from a node down to a missing child passes the same number of black
// nodes. Everything here is iterative and allocation-free; insertion does
// at most two rotations and removal at most three.
#include <omvek/rbtree_augmented.h>

namespace {

inline void rb_set_black(rbtree_node *rb) { rb->__rb_parent_color |= RB_BLACK; }

inline rbtree_node *rb_red_parent(rbtree_node *red) { return (rbtree_node *)red->__rb_parent_color; }

// After a rotation in which `n` took `old`'s place: `n` inherits `old`'s
// parent and colour, `old` becomes `n`'s child with `color`, and the link
// from above is switched to `n`.
inline void rotate_set_parents(rbtree_node *old, rbtree_node *n, rbtree_root *root, int color)
{
	rbtree_node *parent = rb_parent(old);
	n->__rb_parent_color = old->__rb_parent_color;
	rb_set_parent_color(old, n, color);
	__rb_change_child(old, n, parent, root);
}

void dummy_rotate(rbtree_node *, rbtree_node *) {}
void dummy_propagate(rbtree_node *, rbtree_node *) {}
void dummy_copy(rbtree_node *, rbtree_node *) {}

constexpr rbtree_augment_ops dummy_callbacks = {
	.propagate = dummy_propagate,
	.copy = dummy_copy,
	.rotate = dummy_rotate,
};

// Each rebalancing case has a mirror image that swaps every left for right.
// The steps below are written once for the side L on which the node being
// fixed hangs, with R the other side, and instantiated for both.
using rb_link = rbtree_node *rbtree_node::*;
constexpr rb_link rb_l = &rbtree_node::rb_left;
constexpr rb_link rb_r = &rbtree_node::rb_right;

// One step of insertion with the red parent on side L of its black
// grandparent. Returns false when the violation moved two levels up to
// node and parent, true when the tree is balanced.
template <rb_link L, rb_link R, typename Rotate>
__always_inline bool insert_step(rbtree_node *&node, rbtree_node *&parent, rbtree_node *gparent,
				 rbtree_root *root, Rotate augment_rotate)
{
	rbtree_node *tmp = gparent->*R;
	if (tmp && rb_is_red(tmp)) {
		// Red uncle: push the grandparent's blackness down and retry
		// two levels up.
		rb_set_parent_color(tmp, gparent, RB_BLACK);
		rb_set_parent_color(parent, gparent, RB_BLACK);
		node = gparent;
		parent = rb_parent(node);
		rb_set_parent_color(node, parent, RB_RED);
		return false;
	}

	tmp = parent->*R;
	if (node == tmp) {
		// Inner child: rotate at parent so that the outer case below
		// applies.
		tmp = node->*L;
		WRITE_ONCE(parent->*R, tmp);
		WRITE_ONCE(node->*L, parent);
		if (tmp)
			rb_set_parent_color(tmp, parent, RB_BLACK);
		rb_set_parent_color(parent, node, RB_RED);
		augment_rotate(parent, node);
		parent = node;
		tmp = node->*R;
	}

	// Outer child: rotate at the grandparent.
	WRITE_ONCE(gparent->*L, tmp);
	WRITE_ONCE(parent->*R, gparent);
	if (tmp)
		rb_set_parent_color(tmp, gparent, RB_BLACK);
	rotate_set_parents(gparent, parent, root, RB_RED);
	augment_rotate(gparent, parent);
	return true;
}

// Rebalance after `node` was linked as a red leaf.
template <typename Rotate>
__always_inline void insert_fixup(rbtree_node *node, rbtree_root *root, Rotate augment_rotate)
{
	rbtree_node *parent = rb_red_parent(node);

	for (;;) {
		if (!parent) {
			// The top node is always black.
			rb_set_parent_color(node, nullptr, RB_BLACK);
			break;
		}
		if (rb_is_black(parent))
			break;

		// A red parent is never the top, so the grandparent exists
		// and is black.
		rbtree_node *gparent = rb_red_parent(parent);
		bool done = parent != gparent->rb_right
				    ? insert_step<rb_l, rb_r>(node, parent, gparent, root, augment_rotate)
				    : insert_step<rb_r, rb_l>(node, parent, gparent, root, augment_rotate);
		if (done)
			break;
	}
}

// One step of removal with the short child on side L of parent. Returns
// false when the deficit moved up to node and parent, true when the tree
// is balanced.
template <rb_link L, rb_link R, typename Rotate>
__always_inline bool erase_step(rbtree_node *&node, rbtree_node *&parent, rbtree_root *root,
				Rotate augment_rotate)
{
	rbtree_node *sibling = parent->*R, *tmp1, *tmp2;

	if (rb_is_red(sibling)) {
		// Red sibling: rotate at parent so that the sibling is black;
		// its children are black and exist, since its side is one
		// black node taller.
		tmp1 = sibling->*L;
		WRITE_ONCE(parent->*R, tmp1);
		WRITE_ONCE(sibling->*L, parent);
		rb_set_parent_color(tmp1, parent, RB_BLACK);
		rotate_set_parents(parent, sibling, root, RB_RED);
		augment_rotate(parent, sibling);
		sibling = tmp1;
	}
	tmp1 = sibling->*R;
	if (!tmp1 || rb_is_black(tmp1)) {
		tmp2 = sibling->*L;
		if (!tmp2 || rb_is_black(tmp2)) {
			// Both nephews black: make the sibling red so both
			// sides are short, then fix the parent's own deficit
			// (free when it is red).
			rb_set_parent_color(sibling, parent, RB_RED);
			if (rb_is_red(parent)) {
				rb_set_black(parent);
			} else {
				node = parent;
				parent = rb_parent(node);
				if (parent)
					return false;
			}
			return true;
		}
		// Near nephew red, far nephew black: rotate at the sibling so
		// the far nephew is red.
		tmp1 = tmp2->*R;
		WRITE_ONCE(sibling->*L, tmp1);
		WRITE_ONCE(tmp2->*R, sibling);
		WRITE_ONCE(parent->*R, tmp2);
		if (tmp1)
			rb_set_parent_color(tmp1, sibling, RB_BLACK);
		augment_rotate(sibling, tmp2);
		tmp1 = sibling;
		sibling = tmp2;
	}
	// Far nephew red: rotate at parent; the sibling takes parent's
	// colour, parent and the far nephew turn black.
	tmp2 = sibling->*L;
	WRITE_ONCE(parent->*R, tmp2);
	WRITE_ONCE(sibling->*L, parent);
	rb_set_parent_color(tmp1, sibling, RB_BLACK);
	if (tmp2)
		rb_set_parent(tmp2, parent);
	rotate_set_parents(parent, sibling, root, RB_BLACK);
	augment_rotate(parent, sibling);
	return true;
}

// Restore the black height below `parent`, whose child on the side being
// fixed (none or black) has one black node too few.
template <typename Rotate>
__always_inline void erase_fixup(rbtree_node *parent, rbtree_root *root, Rotate augment_rotate)
{
	rbtree_node *node = nullptr;

	for (;;) {
		bool done = node != parent->rb_right
				    ? erase_step<rb_l, rb_r>(node, parent, root, augment_rotate)
				    : erase_step<rb_r, rb_l>(node, parent, root, augment_rotate);
		if (done)
			break;
	}
}

// The last node on side D below node.
template <rb_link D>
rbtree_node *outermost(const rbtree_node *node)
{
	while (node->*D)
		node = node->*D;
	return (rbtree_node *)node;
}

// In-order neighbour on side R (the successor for the right side); none
// past the end and for an unlinked node.
template <rb_link L, rb_link R>
rbtree_node *neighbour(const rbtree_node *node)
{
	rbtree_node *parent;

	if (RB_EMPTY_NODE(node))
		return nullptr;
	if (node->*R)
		return outermost<L>(node->*R);
	// Climb while we come from side R; the first parent reached from
	// side L is the neighbour.
	while ((parent = rb_parent(node)) && node == parent->*R)
		node = parent;
	return parent;
}

inline void no_rotate(rbtree_node *, rbtree_node *) {}

// Descend to a leaf, preferring left children: the first node in
// post-order of the subtree.
rbtree_node *left_deepest(const rbtree_node *node)
{
	for (;;) {
		if (node->rb_left)
			node = node->rb_left;
		else if (node->rb_right)
			node = node->rb_right;
		else
			return (rbtree_node *)node;
	}
}

template <bool rcu>
void replace_node(rbtree_node *victim, rbtree_node *n, rbtree_root *root)
{
	rbtree_node *parent = rb_parent(victim);

	*n = *victim;
	if (victim->rb_left)
		rb_set_parent(victim->rb_left, n);
	if (victim->rb_right)
		rb_set_parent(victim->rb_right, n);
	if constexpr (rcu)
		__rb_change_child_rcu(victim, n, parent, root);
	else
		__rb_change_child(victim, n, parent, root);
}

} // namespace

// Rebalances after the caller linked `node` as a red leaf.
void rb_insert_color(rbtree_node *node, rbtree_root *root)
{
	insert_fixup(node, root, no_rotate);
}

// Rebalances after insertion, calling `augment_rotate` after each rotation.
void __rb_insert_augmented(rbtree_node *node, rbtree_root *root,
				      void (*augment_rotate)(rbtree_node *old, rbtree_node *n))
{
	insert_fixup(node, root, augment_rotate);
}

// Removes `node` from the tree and rebalances.
void rb_erase(rbtree_node *node, rbtree_root *root)
{
	rbtree_node *rebalance = __rb_erase_augmented(node, root, &dummy_callbacks);
	if (rebalance)
		erase_fixup(rebalance, root, no_rotate);
}

// The rebalancing half of removal, for augmented users whose inline removal
// left a black-height deficit below `parent`.
void __rb_erase_color(rbtree_node *parent, rbtree_root *root,
				 void (*augment_rotate)(rbtree_node *old, rbtree_node *n))
{
	erase_fixup(parent, root, augment_rotate);
}

// Leftmost node of the tree, or none when it is empty.
rbtree_node *rb_first(const rbtree_root *root)
{
	return root->rb_node ? outermost<rb_l>(root->rb_node) : nullptr;
}

// Rightmost node of the tree, or none when it is empty.
rbtree_node *rb_last(const rbtree_root *root)
{
	return root->rb_node ? outermost<rb_r>(root->rb_node) : nullptr;
}

// In-order successor; none at the end and for an unlinked node.
rbtree_node *rb_next(const rbtree_node *node) { return neighbour<rb_l, rb_r>(node); }

// In-order predecessor; none at the start and for an unlinked node.
rbtree_node *rb_prev(const rbtree_node *node) { return neighbour<rb_r, rb_l>(node); }

// First node in post-order (children before parents), for tearing a whole
// tree down without rebalancing.
rbtree_node *rb_first_postorder(const rbtree_root *root)
{
	if (!root->rb_node)
		return nullptr;
	return left_deepest(root->rb_node);
}

// Next node in post-order, or none after the top.
rbtree_node *rb_next_postorder(const rbtree_node *node)
{
	if (!node)
		return nullptr;
	rbtree_node *parent = rb_parent(node);
	// From a left child, the parent's right subtree comes before it.
	if (parent && node == parent->rb_left && parent->rb_right)
		return left_deepest(parent->rb_right);
	return parent;
}

// Puts `n` in `victim`'s place (parent, children and colour) without
// rebalancing; both must sort the same.
void rb_replace_node(rbtree_node *victim, rbtree_node *n, rbtree_root *root)
{
	replace_node<false>(victim, n, root);
}

// As rb_replace_node, for trees with lock-free readers: `n` is complete and
// its children point back at it before the link from above, written last
// with release ordering, makes it reachable.
void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *n, rbtree_root *root)
{
	replace_node<true>(victim, n, root);
}

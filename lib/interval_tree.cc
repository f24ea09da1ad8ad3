// The interval tree over unsigned 32-bit values.
#include <omvek/interval_tree.h>

using itree = interval_tree_ops<interval_tree_node_traits>;

// Rotation hook: the node that moved up takes the old node's subtree last;
// the old node's is recomputed from its new children.
void interval_tree_augment_rotate(rbtree_node *rb_old, rbtree_node *rb_new)
{
	itree::augment::rotate(rb_old, rb_new);
}

// Inserts `node` ([start, last] already set).
void interval_tree_insert(interval_tree_node *node, rbtree_root_cached *root)
{
	itree::insert(node, root);
}

// Removes `node`, keeping subtree lasts and the cached leftmost right.
void interval_tree_remove(interval_tree_node *node, rbtree_root_cached *root)
{
	itree::remove(node, root);
}

// First node, in start order, whose interval overlaps [start, last].
interval_tree_node *interval_tree_iter_first(rbtree_root_cached *root, unsigned long start,
							unsigned long last)
{
	return itree::iter_first(root, start, last);
}

// Next node after `node` whose interval overlaps [start, last].
interval_tree_node *interval_tree_iter_next(interval_tree_node *node, unsigned long start,
						       unsigned long last)
{
	return itree::iter_next(node, start, last);
}

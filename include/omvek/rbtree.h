// Red-black trees: the kernel's ordered container.
//
// The tree is intrusive and keyless: users embed an rbtree_node in their
// record, walk down with their own comparison to find the link to fill,
// link the new node there (rb_link_node) and then ask rb_insert_color to
// restore balance. Writers are serialised by the user; only
// rb_replace_node_rcu is ordered for lock-free readers.
#pragma once

#include <omvek/compiler.h>
#include <omvek/rcupdate.h>

struct rbtree_node {
	// Parent address with the colour in bit 0 (0 red, 1 black). A node
	// whose word holds its own address is unlinked.
	unsigned long __rb_parent_color;
	rbtree_node *rb_right;
	rbtree_node *rb_left;
} __aligned(sizeof(long));

static_assert(sizeof(rbtree_node) == 12);
static_assert(offsetof(rbtree_node, __rb_parent_color) == 0);
static_assert(offsetof(rbtree_node, rb_right) == 4);
static_assert(offsetof(rbtree_node, rb_left) == 8);

struct rbtree_root {
	rbtree_node *rb_node;
};

// A root that also remembers its leftmost node, kept by the _cached forms.
struct rbtree_root_cached {
	rbtree_root rb_root;
	rbtree_node *rb_leftmost;
};

static_assert(sizeof(rbtree_root) == 4);
static_assert(sizeof(rbtree_root_cached) == 8);

#define RB_RED 0
#define RB_BLACK 1

#define RB_ROOT {nullptr}
#define RB_ROOT_CACHED {{nullptr}, nullptr}

#define rb_parent(r) ((rbtree_node *)((r)->__rb_parent_color & ~3UL))
#define rb_entry(ptr, type, member) container_of(ptr, type, member)
#define rb_entry_safe(ptr, type, member) \
	({ __typeof__(ptr) ____ptr = (ptr); ____ptr ? rb_entry(____ptr, type, member) : nullptr; })

#define RB_EMPTY_ROOT(root) (READ_ONCE((root)->rb_node) == nullptr)
// An unlinked node is one whose parent word points at itself.
#define RB_EMPTY_NODE(node) ((node)->__rb_parent_color == (unsigned long)(node))
#define RB_CLEAR_NODE(node) ((node)->__rb_parent_color = (unsigned long)(node))

void rb_insert_color(rbtree_node *node, rbtree_root *root);
void rb_erase(rbtree_node *node, rbtree_root *root);

rbtree_node *rb_next(const rbtree_node *node);
rbtree_node *rb_prev(const rbtree_node *node);
rbtree_node *rb_first(const rbtree_root *root);
rbtree_node *rb_last(const rbtree_root *root);

rbtree_node *rb_first_postorder(const rbtree_root *root);
rbtree_node *rb_next_postorder(const rbtree_node *node);

void rb_replace_node(rbtree_node *victim, rbtree_node *n, rbtree_root *root);
void rb_replace_node_rcu(rbtree_node *victim, rbtree_node *n, rbtree_root *root);

// Links `node` as a red leaf under `parent` at `link` (the parent's child
// slot or the root pointer); rb_insert_color must follow.
static inline void rb_link_node(rbtree_node *node, rbtree_node *parent, rbtree_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	*rb_link = node;
}

// The same, publishing the node to lock-free readers only once its own
// fields are written.
static inline void rb_link_node_rcu(rbtree_node *node, rbtree_node *parent, rbtree_node **rb_link)
{
	node->__rb_parent_color = (unsigned long)parent;
	node->rb_left = node->rb_right = nullptr;
	rcu_assign_pointer(*rb_link, node);
}

#define rb_first_cached(root) (root)->rb_leftmost

static inline void rb_insert_color_cached(rbtree_node *node, rbtree_root_cached *root, bool leftmost)
{
	if (leftmost)
		root->rb_leftmost = node;
	rb_insert_color(node, &root->rb_root);
}

// Erases `node`; returns the new leftmost node when `node` was the leftmost,
// else none.
static inline rbtree_node *rb_erase_cached(rbtree_node *node, rbtree_root_cached *root)
{
	rbtree_node *leftmost = nullptr;
	if (root->rb_leftmost == node)
		leftmost = root->rb_leftmost = rb_next(node);
	rb_erase(node, &root->rb_root);
	return leftmost;
}

static inline void rb_replace_node_cached(rbtree_node *victim, rbtree_node *n, rbtree_root_cached *root)
{
	if (root->rb_leftmost == victim)
		root->rb_leftmost = n;
	rb_replace_node(victim, n, &root->rb_root);
}

// Typed helpers: `less(a, b)` orders two nodes, `cmp(key, node)` compares a
// key with a node (negative: key before node). Equal keys go after the
// nodes already present.
template <typename Less>
static inline void rb_add(rbtree_node *node, rbtree_root *tree, Less less)
{
	rbtree_node **link = &tree->rb_node, *parent = nullptr;
	while (*link) {
		parent = *link;
		link = less(node, parent) ? &parent->rb_left : &parent->rb_right;
	}
	rb_link_node(node, parent, link);
	rb_insert_color(node, tree);
}

// Returns the new node when it became the leftmost, else none.
template <typename Less>
static inline rbtree_node *rb_add_cached(rbtree_node *node, rbtree_root_cached *tree, Less less)
{
	rbtree_node **link = &tree->rb_root.rb_node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (less(node, parent)) {
			link = &parent->rb_left;
		} else {
			link = &parent->rb_right;
			leftmost = false;
		}
	}
	rb_link_node(node, parent, link);
	rb_insert_color_cached(node, tree, leftmost);
	return leftmost ? node : nullptr;
}

template <typename Key, typename Cmp>
static inline rbtree_node *rb_find(const Key &key, const rbtree_root *tree, Cmp cmp)
{
	rbtree_node *node = tree->rb_node;
	while (node) {
		int c = cmp(key, node);
		if (c < 0)
			node = node->rb_left;
		else if (c > 0)
			node = node->rb_right;
		else
			return node;
	}
	return nullptr;
}

#define rbtree_postorder_for_each_entry_safe(pos, n, root, field) \
	for (pos = rb_entry_safe(rb_first_postorder(root), __typeof__(*pos), field); \
	     pos && ({ n = rb_entry_safe(rb_next_postorder(&pos->field), __typeof__(*pos), field); 1; }); \
	     pos = n)

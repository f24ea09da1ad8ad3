// Generic radix trees. A writer makes every page it may link complete
// (zeroed) before publishing it with release ordering; losers of a
// publication race keep their spare page for the next level or free it.
#include <omvek/generic-radix-tree.h>
#include <omvek/atomic.h>
#include <omvek/errno.h>

namespace {

constexpr unsigned int genradix_ary = PAGE_SIZE / sizeof(void *);
constexpr unsigned int max_depth = 2;

union genradix_node {
	genradix_node *children[genradix_ary];
	u8 data[PAGE_SIZE];
};
static_assert(sizeof(genradix_node) == PAGE_SIZE);

constexpr unsigned int depth_shift(unsigned int depth)
{
	return PAGE_SHIFT + 10 * depth;
}

// Bytes covered by one slot of a node at this level (a page at level 0).
constexpr size_t depth_size(unsigned int depth)
{
	return (size_t)1 << depth_shift(depth);
}

// True when a tree of this depth reaches offset; the deepest tree covers
// the whole address range.
constexpr bool depth_covers(unsigned int depth, size_t offset)
{
	return depth >= max_depth || (offset >> depth_shift(depth)) == 0;
}

genradix_node *root_node(unsigned long r)
{
	return (genradix_node *)(r & ~3ul);
}

unsigned int root_depth(unsigned long r)
{
	return r & 3;
}

genradix_node *alloc_node(gfp_t gfp)
{
	return (genradix_node *)__get_free_pages(gfp | __GFP_ZERO, 0);
}

void free_node(genradix_node *n)
{
	free_pages((unsigned long)n, 0);
}

void free_recurse(genradix_node *n, unsigned int level)
{
	if (level)
		for (unsigned int i = 0; i < genradix_ary; i++)
			if (n->children[i])
				free_recurse(n->children[i], level - 1);
	free_node(n);
}

} // namespace

void *__genradix_ptr(__genradix *radix, size_t offset)
{
	unsigned long r = __atomic_load_n(&radix->root.word, __ATOMIC_ACQUIRE);
	genradix_node *n = root_node(r);
	unsigned int level = root_depth(r);

	if (!n || !depth_covers(level, offset))
		return nullptr;

	while (level) {
		level--;
		n = __atomic_load_n(&n->children[offset >> depth_shift(level)], __ATOMIC_ACQUIRE);
		offset &= depth_size(level) - 1;
		if (!n)
			return nullptr;
	}
	return &n->data[offset];
}

void *__genradix_ptr_alloc(__genradix *radix, size_t offset, gfp_t gfp)
{
	unsigned long v = __atomic_load_n(&radix->root.word, __ATOMIC_ACQUIRE);
	genradix_node *new_node = nullptr;
	genradix_node *n;
	unsigned int level;

	// Grow upward until the tree reaches offset.
	for (;;) {
		n = root_node(v);
		level = root_depth(v);
		if (n && depth_covers(level, offset))
			break;

		if (!new_node) {
			new_node = alloc_node(gfp);
			if (!new_node)
				return nullptr;
		}
		new_node->children[0] = n;
		unsigned long new_root = (unsigned long)new_node | (n ? level + 1 : 0);
		unsigned long expected = v;
		if (__atomic_compare_exchange_n(&radix->root.word, &expected, new_root, false,
						__ATOMIC_RELEASE, __ATOMIC_ACQUIRE)) {
			v = new_root;
			new_node = nullptr;
		} else {
			// Someone else changed the root; keep the page.
			new_node->children[0] = nullptr;
			v = expected;
		}
	}

	// Descend, filling missing slots.
	while (level--) {
		genradix_node **p = &n->children[offset >> depth_shift(level)];
		offset &= depth_size(level) - 1;

		n = __atomic_load_n(p, __ATOMIC_ACQUIRE);
		if (!n) {
			if (!new_node) {
				new_node = alloc_node(gfp);
				if (!new_node)
					return nullptr;
			}
			genradix_node *expected = nullptr;
			if (__atomic_compare_exchange_n(p, &expected, new_node, false, __ATOMIC_RELEASE,
							__ATOMIC_ACQUIRE)) {
				n = new_node;
				new_node = nullptr;
			} else {
				n = expected;
			}
		}
	}

	if (new_node)
		free_node(new_node);
	return &n->data[offset];
}

void *__genradix_iter_peek(radix_iterator *iter, __genradix *radix, size_t objs_per_page)
{
	if (iter->offset == (size_t)-1)
		return nullptr;

restart:
	unsigned long r = __atomic_load_n(&radix->root.word, __ATOMIC_ACQUIRE);
	genradix_node *n = root_node(r);
	unsigned int level = root_depth(r);

	if (!n || !depth_covers(level, iter->offset))
		return nullptr;

	while (level) {
		level--;
		unsigned int i = (iter->offset >> depth_shift(level)) & (genradix_ary - 1);

		while (!__atomic_load_n(&n->children[i], __ATOMIC_ACQUIRE)) {
			size_t objs_per_ptr = depth_size(level);

			if (iter->offset + objs_per_ptr < iter->offset) {
				iter->offset = (size_t)-1;
				iter->pos = (size_t)-1;
				return nullptr;
			}
			i++;
			iter->offset = round_down(iter->offset + objs_per_ptr, objs_per_ptr);
			iter->pos = (iter->offset >> PAGE_SHIFT) * objs_per_page;
			if (i == genradix_ary)
				goto restart;
		}
		n = n->children[i];
	}
	return &n->data[iter->offset & (PAGE_SIZE - 1)];
}

void __genradix_free(__genradix *radix)
{
	unsigned long r = __atomic_exchange_n(&radix->root.word, 0ul, __ATOMIC_ACQ_REL);
	if (root_node(r))
		free_recurse(root_node(r), root_depth(r));
}

int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp)
{
	for (size_t offset = 0; offset < size; offset += PAGE_SIZE) {
		if (!__genradix_ptr_alloc(radix, offset, gfp))
			return -ENOMEM;
		if (offset + PAGE_SIZE < offset)
			break;
	}
	return 0;
}

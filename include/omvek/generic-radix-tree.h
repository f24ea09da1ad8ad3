// Generic radix trees: sparse arrays of objects built from whole pages.
// Leaves hold object data, interior nodes hold 1024 page pointers; the tree
// grows upward on demand and allocates zeroed pages lazily. Objects never
// straddle a page: the typed wrappers place PAGE_SIZE / sizeof(T) objects
// in each page.
//
// Lookups and iteration take no locks and may run against concurrent
// allocation (pages are published complete, with release ordering);
// concurrent allocations settle by compare-and-exchange. Freeing must not
// run concurrently with any other use.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/bitops.h>

// The top node with the tree depth (0-2) in its low 2 bits; 0 = empty.
struct radix_root_word {
	unsigned long word;
};

struct __genradix {
	radix_root_word root;
};

// Offset and object index of an iteration; all ones when finished.
struct radix_iterator {
	size_t offset;
	size_t pos;
};

void *__genradix_ptr(__genradix *radix, size_t offset);
void *__genradix_ptr_alloc(__genradix *radix, size_t offset, gfp_t gfp);
[[nodiscard]] int __genradix_prealloc(__genradix *radix, size_t size, gfp_t gfp);
void *__genradix_iter_peek(radix_iterator *iter, __genradix *radix, size_t objs_per_page);
void __genradix_free(__genradix *radix);

static inline void __genradix_iter_advance(radix_iterator *iter, size_t obj_size)
{
	if (iter->offset + obj_size < iter->offset) {
		iter->offset = (size_t)-1;
		iter->pos = (size_t)-1;
		return;
	}
	iter->offset += obj_size;
	// The next object would straddle a page: it lives in the next one.
	if (!is_power_of_2(obj_size) && (iter->offset & (PAGE_SIZE - 1)) + obj_size > PAGE_SIZE)
		iter->offset = round_up(iter->offset, (size_t)PAGE_SIZE);
	iter->pos++;
}

// Typed wrapper: a sparse array of T indexed from 0.
template <typename T> struct genradix {
	static_assert(sizeof(T) <= PAGE_SIZE, "objects never straddle a page");
	static constexpr size_t objs_per_page = PAGE_SIZE / sizeof(T);

	__genradix tree;

	static constexpr size_t offset_of(size_t idx)
	{
		return idx / objs_per_page * PAGE_SIZE + idx % objs_per_page * sizeof(T);
	}

	// The object at idx, or null when its page was never allocated.
	T *ptr(size_t idx) { return (T *)__genradix_ptr(&tree, offset_of(idx)); }
	// The object at idx, allocating (zeroed) pages as needed; null when
	// memory runs out.
	T *ptr_alloc(size_t idx, gfp_t gfp) { return (T *)__genradix_ptr_alloc(&tree, offset_of(idx), gfp); }
	// Makes sure objects 0..n-1 exist.
	[[nodiscard]] int prealloc(size_t n, gfp_t gfp) { return __genradix_prealloc(&tree, offset_of(n), gfp); }
	void free() { __genradix_free(&tree); }

	// Iteration over the existing pages' objects, in index order.
	radix_iterator iter_init(size_t start) { return {offset_of(start), start}; }
	T *iter_peek(radix_iterator *iter) { return (T *)__genradix_iter_peek(iter, &tree, objs_per_page); }
	void iter_advance(radix_iterator *iter) { __genradix_iter_advance(iter, sizeof(T)); }
};

#define GENRADIX_INIT {}

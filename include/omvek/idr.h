// Integer-id allocators.
//
// An `idr` maps each id it hands out to a pointer and finds the lowest (or
// the next cyclic) free id in a range. It is a radix tree whose tag 0 marks
// free slots; the caller serialises writers with a lock of its own and
// calls idr_preload (outside that lock) when it allocates under a spin lock.
// Lookups run under RCU.
//
// An `ida` only hands out and takes back ids. It is an XArray of 1024-id
// chunks: a value entry while only the chunk's first 31 ids are in use,
// then a 128-byte bitmap; mark 0 flags chunks with a free id. Every call
// takes the array's lock with interrupts disabled.
#pragma once

#include <omvek/radix-tree.h>

struct idr {
	radix_tree_root root; // RADIX_ROOT_IDR set; IDR_FREE_TAG summary set when empty
	unsigned int base; // the smallest id; tree index = id - base
	unsigned int next; // where the cyclic allocator goes on
};
static_assert(sizeof(idr) == 20);
static_assert(offsetof(idr, base) == 12);

#define IDR_RT_MARKER (RADIX_ROOT_IDR | XA_MARK_ROOT(IDR_FREE_TAG))
#define IDR_INIT_BASE(name, b) {.root = RADIX_TREE_INIT(name, IDR_RT_MARKER), .base = (b), .next = 0}
#define IDR_INIT(name) IDR_INIT_BASE(name, 0)
#define DEFINE_IDR(name) idr name = IDR_INIT(name)

static inline void idr_init_base(idr *idr, unsigned int base)
{
	xa_init_flags(&idr->root, IDR_RT_MARKER);
	idr->base = base;
	idr->next = 0;
}
static inline void idr_init(idr *idr) { idr_init_base(idr, 0); }
static inline bool idr_is_empty(const idr *idr)
{
	return radix_tree_empty(&idr->root) && radix_tree_tagged(&idr->root, IDR_FREE_TAG);
}
static inline unsigned int idr_get_cursor(const idr *idr) { return READ_ONCE(idr->next); }
static inline void idr_set_cursor(idr *idr, unsigned int val) { WRITE_ONCE(idr->next, val); }
// Nothing to undo after idr_preload in a kernel that is not preemptible.
static inline void idr_preload_end(void) {}

// Fills this processor's node reserve for an allocation under a spin lock.
void idr_preload(gfp_t gfp);
// The lowest free id >= *nextid and <= max gets ptr; *nextid is set to it.
// 0, -ENOSPC or -ENOMEM.
[[nodiscard]] int idr_alloc_u32(idr *idr, void *ptr, u32 *nextid, unsigned long max, gfp_t gfp);
// The lowest free id in [start, end) (end <= 0: no limit below 2^31), or an
// error: -EINVAL for a negative start, -ENOSPC, -ENOMEM.
[[nodiscard]] int idr_alloc(idr *idr, void *ptr, int start, int end, gfp_t gfp);
// As idr_alloc, starting after the id handed out last and wrapping to start.
[[nodiscard]] int idr_alloc_cyclic(idr *idr, void *ptr, int start, int end, gfp_t gfp);
void *idr_find(const idr *idr, unsigned long id);
// Frees the id and returns its pointer.
void *idr_remove(idr *idr, unsigned long id);
// New pointer for an allocated id; the old one, or ERR_PTR(-ENOENT).
void *idr_replace(idr *idr, void *ptr, unsigned long id);
// Calls fn for every id with a non-null pointer, in order, until fn
// returns non-zero; returns that value or 0.
int idr_for_each(const idr *idr, int (*fn)(int id, void *p, void *data), void *data);
// The first pointer at or after *nextid, which is moved to its id.
void *idr_get_next_ul(idr *idr, unsigned long *nextid);
void *idr_get_next(idr *idr, int *nextid);
// Frees the tree (not the pointers); the idr is empty afterwards.
void idr_destroy(idr *idr);

#define idr_for_each_entry(idr, entry, id) \
	for (id = 0; ((entry) = idr_get_next(idr, &(id))) != nullptr; id += 1U)
#define idr_for_each_entry_ul(idr, entry, tmp, id) \
	for (tmp = 0, id = 0; tmp <= id && ((entry) = idr_get_next_ul(idr, &(id))) != nullptr; \
	     tmp = id, ++id)

// ---- IDA ---------------------------------------------------------------------

#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / sizeof(unsigned long))
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * 32)
// Ids of a chunk that fit in a value entry.
#define BITS_PER_XA_VALUE 31

struct ida_leaf_bitmap {
	unsigned long bitmap[IDA_BITMAP_LONGS];
};
static_assert(sizeof(ida_leaf_bitmap) == 128);
static_assert(IDA_BITMAP_BITS == 1024);

struct ida {
	xarray xa;
};

#define IDA_INIT_FLAGS (XA_LOCK_IRQ | XA_FLAGS_ALLOC)
#define IDA_INIT(name) {.xa = XARRAY_INIT(name, IDA_INIT_FLAGS)}
#define DEFINE_IDA(name) ida name = IDA_INIT(name)

static inline void ida_init(ida *ida) { xa_init_flags(&ida->xa, IDA_INIT_FLAGS); }
static inline bool ida_is_empty(const ida *ida) { return xa_empty(&ida->xa); }

// The lowest free id in [min, max] (max above 2^31 - 1 means 2^31 - 1):
// the id, -ENOSPC or -ENOMEM.
[[nodiscard]] int ida_alloc_range(ida *ida, unsigned int min, unsigned int max, gfp_t gfp);
// Gives an id back; freeing an id that is not allocated only warns.
void ida_free(ida *ida, unsigned int id);
// Frees every bitmap and empties the ida.
void ida_destroy(ida *ida);

[[nodiscard]] static inline int ida_alloc(ida *ida, gfp_t gfp) { return ida_alloc_range(ida, 0, ~0U, gfp); }
[[nodiscard]] static inline int ida_alloc_min(ida *ida, unsigned int min, gfp_t gfp)
{
	return ida_alloc_range(ida, min, ~0U, gfp);
}
[[nodiscard]] static inline int ida_alloc_max(ida *ida, unsigned int max, gfp_t gfp)
{
	return ida_alloc_range(ida, 0, max, gfp);
}

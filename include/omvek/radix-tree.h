// The radix-tree interface: integer-keyed entries kept in an `xarray` root
// and `radix_tree_node` nodes, with tags in place of marks, iteration by
// chunks of one leaf node, and a per-processor reserve of nodes so that an
// insert under a spin lock need not fail.
//
// Readers (lookups, gang lookups, chunk iteration, tag tests) run under RCU;
// writers are serialised by a lock of the caller's choosing. The root's
// flag word holds the gfp mask for node allocation in bits 4-25 and the
// root tag summaries in bits 26-28; bit 2 marks the root of an IDR, whose
// tag 0 then marks free slots.
#pragma once

#include <omvek/xarray.h>

typedef xarray radix_tree_root;

#define RADIX_TREE_MAP_SHIFT XA_CHUNK_SHIFT
#define RADIX_TREE_MAP_SIZE XA_CHUNK_SIZE
#define RADIX_TREE_MAP_MASK XA_CHUNK_MASK
#define RADIX_TREE_MAX_TAGS XA_MAX_MARKS
#define RADIX_TREE_TAG_LONGS XA_MARK_LONGS

#define RADIX_ROOT_IDR 4U
#define RADIX_ROOT_TAG_SHIFT 26
#define RADIX_ROOT_GFP_MASK 0x03fffff0U
#define IDR_FREE_TAG 0U

// Nodes each processor keeps in reserve: enough for one insert that grows a
// tree from empty to the full 32-bit height, and a few more.
#define RADIX_PRELOAD_NODES 11
#define RADIX_PRELOAD_CPUS 4

struct radix_tree_reserve {
	unsigned int count; // nodes held
	radix_tree_node *nodes; // chained through their parent field
};
extern radix_tree_reserve radix_tree_preloads[RADIX_PRELOAD_CPUS];

// Flags of radix_tree_next_chunk.
#define RADIX_TREE_ITER_TAG_MASK 0x0fU
#define RADIX_TREE_ITER_TAGGED 0x10U
#define RADIX_TREE_ITER_CONTIG 0x20U

// Position of a chunk walk, kept on the caller's stack.
struct radix_chunk_iter {
	unsigned long index; // current index
	unsigned long next_index; // first index after the current chunk
	unsigned long tags; // tag bits from the current slot on (bit 0 = current)
	radix_tree_node *node; // the chunk's leaf, null for the head slot
};
static_assert(sizeof(radix_chunk_iter) == 16);

#define RADIX_TREE_INIT(name, mask) XARRAY_INIT(name, mask)
#define RADIX_TREE(name, mask) radix_tree_root name = RADIX_TREE_INIT(name, mask)

static inline void INIT_RADIX_TREE(radix_tree_root *root, gfp_t mask)
{
	xa_init_flags(root, mask & RADIX_ROOT_GFP_MASK);
}
static inline bool radix_tree_empty(const radix_tree_root *root) { return READ_ONCE(root->head) == nullptr; }
// Entries that are node references in this interface (low bits 10).
static inline bool radix_tree_is_internal_node(const void *ptr) { return xa_is_internal(ptr); }
static inline bool radix_tree_exceptional_entry(const void *arg) { return xa_is_value(arg); }

// Creates the node cache; called once during start-up.
void radix_tree_init(void);

// Fill this processor's reserve up to RADIX_PRELOAD_NODES nodes with gfp
// (which may sleep): 0 or -ENOMEM. The insert that follows must not sleep.
[[nodiscard]] int radix_tree_preload(gfp_t gfp);
// As radix_tree_preload when gfp may sleep; 0 at once otherwise.
[[nodiscard]] int radix_tree_maybe_preload(gfp_t gfp);
// Frees the reserve of a processor that went away.
int radix_tree_cpu_dead(unsigned int cpu);

// 0, -EEXIST when the index holds an entry, or -ENOMEM.
[[nodiscard]] int radix_tree_insert(radix_tree_root *root, unsigned long index, void *item);
void *__radix_tree_lookup(const radix_tree_root *root, unsigned long index, radix_tree_node **nodep,
			  void ***slotp);
void *radix_tree_lookup(const radix_tree_root *root, unsigned long index);
void **radix_tree_lookup_slot(const radix_tree_root *root, unsigned long index);
// Replace the entry in a slot found by a lookup or an iteration.
void __radix_tree_replace(radix_tree_root *root, radix_tree_node *node, void **slot, void *item);
void radix_tree_replace_slot(radix_tree_root *root, void **slot, void *item);
void radix_tree_iter_replace(radix_tree_root *root, const radix_chunk_iter *iter, void **slot,
			     void *item);
// Removes the entry at index if it is item (any entry when item is null)
// and returns it; null when nothing was removed.
void *radix_tree_delete_item(radix_tree_root *root, unsigned long index, void *item);
void *radix_tree_delete(radix_tree_root *root, unsigned long index);
// True when nodes were freed.
bool __radix_tree_delete(radix_tree_root *root, radix_tree_node *node, void **slot);
void radix_tree_iter_delete(radix_tree_root *root, radix_chunk_iter *iter, void **slot);

void *radix_tree_tag_set(radix_tree_root *root, unsigned long index, unsigned int tag);
void *radix_tree_tag_clear(radix_tree_root *root, unsigned long index, unsigned int tag);
int radix_tree_tag_get(const radix_tree_root *root, unsigned long index, unsigned int tag);
void radix_tree_iter_tag_clear(radix_tree_root *root, const radix_chunk_iter *iter, unsigned int tag);
int radix_tree_tagged(const radix_tree_root *root, unsigned int tag);

// The first slot of the next chunk at or after iter->next_index, filling
// the iterator; null at the end.
void **radix_tree_next_chunk(const radix_tree_root *root, radix_chunk_iter *iter, unsigned int flags);
void **radix_tree_iter_resume(void **slot, radix_chunk_iter *iter);

unsigned int radix_tree_gang_lookup(const radix_tree_root *root, void **results,
				    unsigned long first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(const radix_tree_root *root, void **results,
					unsigned long first_index, unsigned int max_items,
					unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(const radix_tree_root *root, void ***results,
					     unsigned long first_index, unsigned int max_items,
					     unsigned int tag);

// The IDR's slot search: the first free slot from iter->next_index up to
// max, with the nodes it needs; an error pointer (-ENOSPC, -ENOMEM) else.
void **idr_get_free(radix_tree_root *root, radix_chunk_iter *iter, gfp_t gfp, unsigned long max);

// The build cannot be preempted, so the reserve stays on this processor
// without further ado and there is nothing to undo.
static inline void radix_tree_preload_end(void) {}

static inline void **radix_tree_iter_init(radix_chunk_iter *iter, unsigned long start)
{
	iter->index = 0;
	iter->next_index = start;
	iter->tags = 0;
	iter->node = nullptr;
	return nullptr;
}

// Start the chunk again from the current index (after a retry entry).
static inline void **radix_tree_iter_retry(radix_chunk_iter *iter)
{
	iter->next_index = iter->index;
	iter->tags = 0;
	return nullptr;
}

// The next slot of the current chunk that the walk should visit, or null
// when the chunk is used up.
static inline void **radix_tree_next_slot(void **slot, radix_chunk_iter *iter, unsigned int flags)
{
	if (flags & RADIX_TREE_ITER_TAGGED) {
		iter->tags >>= 1;
		if (!iter->tags)
			return nullptr;
		unsigned int skip = __builtin_ctzl(iter->tags);
		iter->tags >>= skip;
		iter->index += skip + 1;
		return slot + skip + 1;
	}
	// Counted rather than compared: the last chunk ends where the index
	// space wraps to 0.
	for (unsigned long left = iter->next_index - iter->index; left > 1; left--) {
		slot++;
		iter->index++;
		if (READ_ONCE(*slot))
			return slot;
		if (flags & RADIX_TREE_ITER_CONTIG) {
			// A hole ends a contiguous walk for good.
			iter->next_index = 0;
			break;
		}
	}
	return nullptr;
}

#define radix_tree_for_each_slot(slot, root, iter, start) \
	for (slot = radix_tree_iter_init(iter, start); \
	     slot || (slot = radix_tree_next_chunk(root, iter, 0)); \
	     slot = radix_tree_next_slot(slot, iter, 0))

#define radix_tree_for_each_tagged(slot, root, iter, start, tag) \
	for (slot = radix_tree_iter_init(iter, start); \
	     slot || (slot = radix_tree_next_chunk(root, iter, RADIX_TREE_ITER_TAGGED | (tag))); \
	     slot = radix_tree_next_slot(slot, iter, RADIX_TREE_ITER_TAGGED | (tag)))

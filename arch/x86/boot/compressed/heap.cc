// Allocation for the decompressor: a bump allocator over a fixed region
// that counts live blocks and starts again from the bottom once all are
// freed. Small blocks come from the 64 KiB boot heap; the XZ dictionary and
// anything else that does not fit comes from the big region between the
// kernel's memory and the relocated decompressor.
#include "misc.h"

namespace boot {

heap_region boot_heap;
heap_region big_heap;

// Blocks up to this size are tried on the boot heap first.
static constexpr size_t small_block_max = 0x8000;

// Makes [start, start + size) an empty region; size 0 leaves it unusable.
void heap_init(heap_region *h, uintptr_t start, uintptr_t size)
{
	h->start = start;
	h->end = start + size;
	h->ptr = 0;
	h->count = 0;
}

// Fails (null) for a negative size, on an unset region, and when the block
// would reach or pass the region's end.
void *heap_alloc(heap_region *h, size_t size)
{
	if ((ssize_t)size < 0 || !h->end)
		return nullptr;
	if (!h->ptr)
		h->ptr = h->start;

	uintptr_t p = (h->ptr + 7) & ~(uintptr_t)7;
	if (p < h->ptr || p >= h->end || size >= h->end - p)
		return nullptr;

	h->ptr = p + size;
	h->count++;
	return (void *)p;
}

// Whether p was handed out from h.
bool heap_owns(const heap_region *h, const void *p)
{
	return h->end && (uintptr_t)p >= h->start && (uintptr_t)p < h->end;
}

// Freeing only counts; when nothing is live any more the region is reused
// from its start.
void heap_free(heap_region *h, void *p)
{
	if (h->count <= 0)
		return;
	if (--h->count == 0)
		h->ptr = h->start;
}

// Small blocks from the boot heap, the rest (and what no longer fits there)
// from the big region; null when neither has room.
void *malloc(size_t size)
{
	void *p = nullptr;

	if (size <= small_block_max)
		p = heap_alloc(&boot_heap, size);
	if (!p)
		p = heap_alloc(&big_heap, size);
	return p;
}

// Returns a block to the region it came from; null and foreign pointers are ignored.
void free(void *p)
{
	if (!p)
		return;
	if (heap_owns(&boot_heap, p))
		heap_free(&boot_heap, p);
	else if (heap_owns(&big_heap, p))
		heap_free(&big_heap, p);
}

} // namespace boot

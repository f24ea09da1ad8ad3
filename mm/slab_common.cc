// kmalloc and slab caches.
//
// Still missing: the page allocator, SLUB caches and the kmalloc size
// classes. Until they exist, objects come from a fixed start-up arena: each
// block carries its size, freed blocks are kept on per-size free lists and
// reused, and an exhausted arena makes kmalloc return null.
#include <omvek/slab.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/spinlock.h>

namespace {

constexpr size_t arena_size = 1024 * 1024;
__aligned(16) char arena[arena_size];
size_t arena_used;

struct block_header {
	u32 order; // the block holds 1 << order bytes
	u32 magic;
	u32 pad[2];
};
static_assert(sizeof(block_header) == 16);
constexpr u32 block_magic = 0x6b6d6c63;
constexpr unsigned int min_order = 4, max_order = 19;

struct free_block {
	free_block *next;
};
free_block *free_lists[max_order + 1];

unsigned int order_for(size_t size)
{
	unsigned int order = min_order;
	while (order <= max_order && (1u << order) < size)
		order++;
	return order;
}

} // namespace

extern "C" void *__kmalloc(size_t size, gfp_t flags)
{
	if (!size)
		return ZERO_SIZE_PTR;
	unsigned int order = order_for(size);
	if (order > max_order)
		return nullptr;

	unsigned long irq;
	__asm__ __volatile__("pushfl; popl %0; cli" : "=r"(irq) : : "memory");
	void *obj = nullptr;
	if (free_lists[order]) {
		free_block *b = free_lists[order];
		free_lists[order] = b->next;
		obj = b;
	} else {
		size_t need = sizeof(block_header) + (1u << order);
		if (need <= arena_size - arena_used) {
			block_header *h = (block_header *)(arena + arena_used);
			arena_used += need;
			h->order = order;
			h->magic = block_magic;
			obj = h + 1;
		}
	}
	__asm__ __volatile__("pushl %0; popfl" : : "r"(irq) : "memory", "cc");

	if (obj && (flags & __GFP_ZERO))
		memset(obj, 0, size);
	return obj;
}

extern "C" void *kmalloc(size_t size, gfp_t flags)
{
	return __kmalloc(size, flags);
}

extern "C" void kfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	block_header *h = (block_header *)p - 1;
	if (WARN_ON(h->magic != block_magic || h->order > max_order))
		return;
	unsigned long irq;
	__asm__ __volatile__("pushfl; popl %0; cli" : "=r"(irq) : : "memory");
	free_block *b = (free_block *)p;
	b->next = free_lists[h->order];
	free_lists[h->order] = b;
	__asm__ __volatile__("pushl %0; popfl" : : "r"(irq) : "memory", "cc");
}

extern "C" void kvfree(const void *p)
{
	kfree(p);
}

extern "C" size_t ksize(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return 0;
	return 1u << ((const block_header *)p - 1)->order;
}

extern "C" void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	if (!ZERO_OR_NULL_PTR(p) && ksize(p) >= new_size)
		return (void *)p;
	void *n = __kmalloc(new_size, flags);
	if (n && !ZERO_OR_NULL_PTR(p)) {
		memcpy(n, p, ksize(p));
		kfree(p);
	}
	return n;
}

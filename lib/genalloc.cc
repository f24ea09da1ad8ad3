// The general-purpose pool allocator. Allocation and freeing are lock-free:
// chunks are walked under RCU and a run of bits is claimed word by word
// with compare-and-exchange, backing out when another processor got there
// first. That keeps the pool usable from NMI context.
#include <omvek/genalloc.h>
#include <omvek/bitmap.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/rculist.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>

namespace {

constexpr unsigned int bits_per_long = 32;

size_t chunk_size(const gen_pool_chunk *chunk)
{
	return chunk->end_addr - chunk->start_addr + 1;
}

// Sets the bits of mask in *addr unless one is already set.
int set_bits_ll(unsigned long *addr, unsigned long mask_to_set)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if (val & mask_to_set)
			return -EBUSY;
	} while (!try_cmpxchg(addr, &val, val | mask_to_set));
	return 0;
}

// Clears the bits of mask in *addr, all of which must be set.
int clear_bits_ll(unsigned long *addr, unsigned long mask_to_clear)
{
	unsigned long val = READ_ONCE(*addr);
	do {
		if ((val & mask_to_clear) != mask_to_clear)
			return -EBUSY;
	} while (!try_cmpxchg(addr, &val, val & ~mask_to_clear));
	return 0;
}

// Both return the number of bits left undone (0 on success).
unsigned long bitmap_set_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_set = bits_per_long - (start % bits_per_long);
	unsigned long mask_to_set = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_set) {
		if (set_bits_ll(p, mask_to_set))
			return nr;
		nr -= bits_to_set;
		bits_to_set = bits_per_long;
		mask_to_set = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_set &= BITMAP_LAST_WORD_MASK(size);
		if (set_bits_ll(p, mask_to_set))
			return nr;
	}
	return 0;
}

unsigned long bitmap_clear_ll(unsigned long *map, unsigned long start, unsigned long nr)
{
	unsigned long *p = map + BIT_WORD(start);
	const unsigned long size = start + nr;
	unsigned long bits_to_clear = bits_per_long - (start % bits_per_long);
	unsigned long mask_to_clear = BITMAP_FIRST_WORD_MASK(start);

	while (nr >= bits_to_clear) {
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
		nr -= bits_to_clear;
		bits_to_clear = bits_per_long;
		mask_to_clear = ~0UL;
		p++;
	}
	if (nr) {
		mask_to_clear &= BITMAP_LAST_WORD_MASK(size);
		if (clear_bits_ll(p, mask_to_clear))
			return nr;
	}
	return 0;
}

bool chunk_contains(const gen_pool_chunk *chunk, unsigned long addr)
{
	return addr >= chunk->start_addr && addr <= chunk->end_addr;
}

} // namespace

gen_pool *gen_pool_create(int min_alloc_order, int nid)
{
	gen_pool *pool = (gen_pool *)kmalloc(sizeof(*pool), GFP_KERNEL);
	if (pool) {
		spin_lock_init(&pool->lock);
		INIT_LIST_HEAD(&pool->chunks);
		pool->min_alloc_order = min_alloc_order;
		pool->algo = gen_pool_first_fit;
		pool->data = nullptr;
		pool->name = nullptr;
	}
	return pool;
}

int gen_pool_add_owner(gen_pool *pool, unsigned long virt, u64 phys, size_t size, int nid,
		       void *owner)
{
	unsigned long nbits = size >> pool->min_alloc_order;
	unsigned long nbytes = sizeof(gen_pool_chunk) + BITS_TO_LONGS(nbits) * sizeof(long);

	gen_pool_chunk *chunk = (gen_pool_chunk *)vzalloc_node(nbytes, nid);
	if (!chunk)
		return -ENOMEM;

	chunk->phys_addr = phys;
	chunk->start_addr = virt;
	chunk->end_addr = virt + size - 1;
	chunk->owner = owner;
	atomic_set(&chunk->avail, (int)size);

	spin_lock(&pool->lock);
	list_add_rcu(&chunk->next_chunk, &pool->chunks);
	spin_unlock(&pool->lock);
	return 0;
}

u64 gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr)
{
	gen_pool_chunk *chunk;
	u64 paddr = (u64)-1;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (chunk_contains(chunk, addr)) {
			paddr = chunk->phys_addr + (addr - chunk->start_addr);
			break;
		}
	}
	rcu_read_unlock();
	return paddr;
}

void gen_pool_destroy(gen_pool *pool)
{
	list_head *pos, *n;
	int order = pool->min_alloc_order;

	list_for_each_safe(pos, n, &pool->chunks) {
		gen_pool_chunk *chunk = list_entry(pos, gen_pool_chunk, next_chunk);
		list_del(&chunk->next_chunk);

		unsigned long end_bit = chunk_size(chunk) >> order;
		// Destroying a pool with memory still handed out would leave
		// its users pointing into freed bookkeeping.
		BUG_ON(find_first_bit(chunk->bits, end_bit) < end_bit);
		vfree(chunk);
	}
	kfree_const(pool->name);
	kfree(pool);
}

unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, genpool_algo_t algo,
					void *data, void **owner)
{
	gen_pool_chunk *chunk;
	unsigned long addr = 0;
	int order = pool->min_alloc_order;

	if (owner)
		*owner = nullptr;
	if (size == 0)
		return 0;
	if (!algo)
		algo = gen_pool_first_fit;

	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (size > (size_t)atomic_read(&chunk->avail))
			continue;

		unsigned long start_bit = 0;
		unsigned long end_bit = chunk_size(chunk) >> order;
	retry:
		start_bit = algo(chunk->bits, end_bit, start_bit, nbits, data, pool, chunk->start_addr);
		if (start_bit >= end_bit)
			continue;
		unsigned long remain = bitmap_set_ll(chunk->bits, start_bit, nbits);
		if (remain) {
			// Another processor took some of these bits: give back
			// what we set and search again.
			remain = bitmap_clear_ll(chunk->bits, start_bit, nbits - remain);
			BUG_ON(remain);
			goto retry;
		}

		addr = chunk->start_addr + (start_bit << order);
		atomic_sub((int)(nbits << order), &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		break;
	}
	rcu_read_unlock();
	return addr;
}

void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner)
{
	gen_pool_chunk *chunk;
	int order = pool->min_alloc_order;

	if (owner)
		*owner = nullptr;

	unsigned long nbits = (size + (1UL << order) - 1) >> order;
	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (!chunk_contains(chunk, addr))
			continue;
		// Freeing past the chunk or units that were not allocated is a
		// bug of the caller that would corrupt the pool.
		BUG_ON(size > chunk->end_addr - addr + 1);
		unsigned long start_bit = (addr - chunk->start_addr) >> order;
		unsigned long remain = bitmap_clear_ll(chunk->bits, start_bit, nbits);
		BUG_ON(remain);
		atomic_add((int)(nbits << order), &chunk->avail);
		if (owner)
			*owner = chunk->owner;
		rcu_read_unlock();
		return;
	}
	rcu_read_unlock();
	BUG();
}

void gen_pool_for_each_chunk(gen_pool *pool,
			     void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data), void *data)
{
	gen_pool_chunk *chunk;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		func(pool, chunk, data);
	rcu_read_unlock();
}

bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size)
{
	gen_pool_chunk *chunk;
	bool found = false;
	unsigned long end = start + size - 1;

	if (size && end < start)
		return false;
	if (!size)
		end = start;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk) {
		if (chunk_contains(chunk, start) && end <= chunk->end_addr) {
			found = true;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

size_t gen_pool_avail(gen_pool *pool)
{
	gen_pool_chunk *chunk;
	size_t avail = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		avail += atomic_read(&chunk->avail);
	rcu_read_unlock();
	return avail;
}

size_t gen_pool_size(gen_pool *pool)
{
	gen_pool_chunk *chunk;
	size_t size = 0;

	rcu_read_lock();
	list_for_each_entry_rcu(chunk, &pool->chunks, next_chunk)
		size += chunk_size(chunk);
	rcu_read_unlock();
	return size;
}

void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data)
{
	rcu_read_lock();
	pool->algo = algo ? algo : gen_pool_first_fit;
	pool->data = data;
	rcu_read_unlock();
}

void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			      void *data)
{
	if (!pool)
		return nullptr;
	unsigned long vaddr = gen_pool_alloc_algo(pool, size, algo, data);
	if (!vaddr)
		return nullptr;
	if (dma)
		*dma = (dma_addr_t)gen_pool_virt_to_phys(pool, vaddr);
	return (void *)vaddr;
}

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_alloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	genpool_data_align data = {.align = align};
	return gen_pool_dma_alloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			       void *data)
{
	void *vaddr = gen_pool_dma_alloc_algo(pool, size, dma, algo, data);
	if (vaddr)
		memset(vaddr, 0, size);
	return vaddr;
}

void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma)
{
	if (!pool)
		return nullptr;
	return gen_pool_dma_zalloc_algo(pool, size, dma, pool->algo, pool->data);
}

void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align)
{
	genpool_data_align data = {.align = align};
	return gen_pool_dma_zalloc_algo(pool, size, dma, gen_pool_first_fit_align, &data);
}

unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
	return bitmap_find_next_zero_area(map, size, start, nr, 0);
}

unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, gen_pool *pool,
				       unsigned long start_addr)
{
	genpool_data_align *alignment = (genpool_data_align *)data;
	int order = pool->min_alloc_order;
	unsigned long align = alignment->align;
	unsigned long align_mask = ((align + (1UL << order) - 1) >> order) - 1;
	unsigned long align_off = (start_addr & (align - 1)) >> order;

	return bitmap_find_next_zero_area_off(map, size, start, nr, align_mask, align_off);
}

unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     gen_pool *pool, unsigned long start_addr)
{
	unsigned long align_mask = roundup_pow_of_two(nr) - 1;

	return bitmap_find_next_zero_area(map, size, start, nr, align_mask);
}

unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
	genpool_data_fixed *fixed_data = (genpool_data_fixed *)data;
	int order = pool->min_alloc_order;
	unsigned long offset_bit = fixed_data->offset >> order;

	if (WARN_ON(fixed_data->offset & ((1UL << order) - 1)))
		return size;

	unsigned long start_bit = bitmap_find_next_zero_area(map, size, start + offset_bit, nr, 0);
	if (start_bit != offset_bit)
		start_bit = size;
	return start_bit;
}

unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr)
{
	unsigned long start_bit = size;
	unsigned long len = size + 1;
	unsigned long index = bitmap_find_next_zero_area(map, size, start, nr, 0);

	while (index < size) {
		unsigned long next_bit = find_next_bit(map, size, index + nr);
		if (next_bit - index < len) {
			len = next_bit - index;
			start_bit = index;
			// Nothing can fit more tightly than an exact run.
			if (len == nr)
				return start_bit;
		}
		index = bitmap_find_next_zero_area(map, size, next_bit + 1, nr, 0);
	}
	return start_bit;
}

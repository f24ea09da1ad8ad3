// The general-purpose pool allocator: hands out pieces of caller-supplied
// memory ranges ("chunks"), one bitmap bit per allocation unit of
// 2^min_alloc_order bytes. Allocation and freeing take no lock (chunks are
// found under RCU, bits change by compare-and-exchange), so a pool can be
// used from interrupt and NMI context. Only adding chunks takes the pool's
// spinlock; destroying a pool must not race with its users.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>

struct device;
struct gen_pool;

// A placement function: the first bit of a free run of nr bits in map
// (size bits) at or after start, or a value >= size when none fits.
typedef unsigned long (*genpool_algo_t)(unsigned long *map, unsigned long size,
					unsigned long start, unsigned int nr, void *data,
					gen_pool *pool, unsigned long start_addr);

struct gen_pool {
	spinlock_t lock;	 // serialises chunk additions only
	list_head chunks;	 // walked under RCU
	int min_alloc_order;	 // one bit stands for 2^order bytes
	genpool_algo_t algo;
	void *data;
	const char *name;
};

struct gen_pool_chunk {
	list_head next_chunk;
	atomic_t avail;		// bytes not allocated
	u64 phys_addr;
	void *owner;
	unsigned long start_addr;
	unsigned long end_addr;	// inclusive
	unsigned long bits[];	// set = in use
};

// Data of gen_pool_first_fit_align.
struct genpool_data_align {
	int align; // bytes
};

// Data of gen_pool_fixed_alloc.
struct genpool_data_fixed {
	unsigned long offset; // bytes from the chunk start
};

gen_pool *gen_pool_create(int min_alloc_order, int nid);
// Adds size bytes at virt (physical address phys); 0 or -ENOMEM.
[[nodiscard]] int gen_pool_add_owner(gen_pool *pool, unsigned long virt, u64 phys, size_t size,
				     int nid, void *owner);
// Frees the pool and its chunks; every allocation must have been freed.
void gen_pool_destroy(gen_pool *pool);

unsigned long gen_pool_alloc_algo_owner(gen_pool *pool, size_t size, genpool_algo_t algo,
					void *data, void **owner);
void gen_pool_free_owner(gen_pool *pool, unsigned long addr, size_t size, void **owner);

// All ones when no chunk holds addr.
u64 gen_pool_virt_to_phys(gen_pool *pool, unsigned long addr);
bool gen_pool_has_addr(gen_pool *pool, unsigned long start, size_t size);
size_t gen_pool_avail(gen_pool *pool);
size_t gen_pool_size(gen_pool *pool);
void gen_pool_for_each_chunk(gen_pool *pool,
			     void (*func)(gen_pool *pool, gen_pool_chunk *chunk, void *data),
			     void *data);
void gen_pool_set_algo(gen_pool *pool, genpool_algo_t algo, void *data);

void *gen_pool_dma_alloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_alloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			      void *data);
void *gen_pool_dma_alloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);
void *gen_pool_dma_zalloc(gen_pool *pool, size_t size, dma_addr_t *dma);
void *gen_pool_dma_zalloc_algo(gen_pool *pool, size_t size, dma_addr_t *dma, genpool_algo_t algo,
			       void *data);
void *gen_pool_dma_zalloc_align(gen_pool *pool, size_t size, dma_addr_t *dma, int align);

// Placement functions.
unsigned long gen_pool_first_fit(unsigned long *map, unsigned long size, unsigned long start,
				 unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_first_fit_align(unsigned long *map, unsigned long size, unsigned long start,
				       unsigned int nr, void *data, gen_pool *pool,
				       unsigned long start_addr);
unsigned long gen_pool_first_fit_order_align(unsigned long *map, unsigned long size,
					     unsigned long start, unsigned int nr, void *data,
					     gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_fixed_alloc(unsigned long *map, unsigned long size, unsigned long start,
				   unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);
unsigned long gen_pool_best_fit(unsigned long *map, unsigned long size, unsigned long start,
				unsigned int nr, void *data, gen_pool *pool, unsigned long start_addr);

// A pool destroyed with the device's managed resources; -EINVAL when the
// device already has one of that name.
gen_pool *devm_gen_pool_create(device *dev, int min_alloc_order, int nid, const char *name);
gen_pool *gen_pool_get(device *dev, const char *name);

static inline int gen_pool_add_virt(gen_pool *pool, unsigned long addr, u64 phys, size_t size, int nid)
{
	return gen_pool_add_owner(pool, addr, phys, size, nid, nullptr);
}

static inline int gen_pool_add(gen_pool *pool, unsigned long addr, size_t size, int nid)
{
	return gen_pool_add_virt(pool, addr, (u64)-1, size, nid);
}

static inline unsigned long gen_pool_alloc_owner(gen_pool *pool, size_t size, void **owner)
{
	return gen_pool_alloc_algo_owner(pool, size, pool->algo, pool->data, owner);
}

static inline unsigned long gen_pool_alloc_algo(gen_pool *pool, size_t size, genpool_algo_t algo,
						void *data)
{
	return gen_pool_alloc_algo_owner(pool, size, algo, data, nullptr);
}

// 0 when nothing fits.
static inline unsigned long gen_pool_alloc(gen_pool *pool, size_t size)
{
	return gen_pool_alloc_algo(pool, size, pool->algo, pool->data);
}

static inline void gen_pool_free(gen_pool *pool, unsigned long addr, size_t size)
{
	gen_pool_free_owner(pool, addr, size, nullptr);
}

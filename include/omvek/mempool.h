// Memory pools: a reserve of pre-allocated elements that keeps allocations
// moving forward when the allocator behind them fails under pressure.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>

struct kmem_cache;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool {
	spinlock_t lock;
	int min_nr;		// reserve size
	int curr_nr;		// elements held in the reserve now
	void **elements;	// the reserve, used as a stack
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	waitqueue_head wait;
};
typedef mempool mempool_t;

[[nodiscard]] int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
				    mempool_free_t *free_fn, void *pool_data, gfp_t gfp_mask, int node_id);
[[nodiscard]] int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn,
			       mempool_free_t *free_fn, void *pool_data);
void mempool_exit(mempool_t *pool);
static inline bool mempool_initialized(const mempool_t *pool) { return pool->elements != nullptr; }

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
			       void *pool_data, gfp_t gfp_mask, int node_id);
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
void mempool_destroy(mempool_t *pool);

[[nodiscard]] int mempool_resize(mempool_t *pool, int new_min_nr);
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

// Element callbacks: slab objects (pool data: the cache), kmalloc'ed
// buffers (pool data: the size) and page blocks (pool data: the order).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

static inline mempool_t *mempool_create_slab_pool(int min_nr, kmem_cache *kc)
{
	return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, (void *)kc);
}
static inline mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
	return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}
static inline mempool_t *mempool_create_page_pool(int min_nr, int order)
{
	return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)order);
}

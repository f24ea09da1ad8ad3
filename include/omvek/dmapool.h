// DMA pools: small blocks of one size carved out of a device's coherent
// pages, none of them crossing the pool's boundary.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>

struct device;
struct dma_pool;

// Null for a missing device, a bad size, alignment or boundary, or when out
// of memory. Alignment 0 means 1; boundary 0 means none below a page.
dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary);
void dma_pool_destroy(dma_pool *pool);
void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
static inline void *dma_pool_zalloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma);

// A pool destroyed with the device's other managed resources.
dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation);
void dmam_pool_destroy(dma_pool *pool);

// Content of the device's "pools" attribute file: a header line and one
// line per pool, newest first. The length written into buf (a page).
ssize_t dma_pools_show(device *dev, char *buf);
// What the tests look at.
struct dma_pool_counts {
	size_t size, allocation, boundary;
	size_t nr_blocks, nr_active, nr_pages;
};
void dma_pool_get_counts(dma_pool *pool, dma_pool_counts *c);

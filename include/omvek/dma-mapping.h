// Memory a device reaches by DMA. Coherent allocations are visible to the
// processor and the device alike without cache maintenance.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>
#include <omvek/errno.h>

struct device;

// size bytes of zeroed coherent memory for dev: the kernel address, with
// the device's address of it in *dma_handle; null when out of memory or
// when no memory under the device's mask can be had.
void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle);

struct page;

enum dma_data_direction {
	DMA_BIDIRECTIONAL = 0,
	DMA_TO_DEVICE = 1,
	DMA_FROM_DEVICE = 2,
	DMA_NONE = 3,
};

// Attributes of a mapping or allocation.
#define DMA_ATTR_NO_WARN (1ul << 8)	// the caller copes with failure quietly

// The address a failed streaming mapping returns.
#define DMA_MAPPING_ERROR ((dma_addr_t)~0u)

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs);
void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs);

// A streaming mapping of size bytes at offset in page for dev: the device's
// address, or DMA_MAPPING_ERROR.
dma_addr_t dma_map_page_attrs(device *dev, page *page, size_t offset, size_t size,
			      dma_data_direction dir, unsigned long attrs);
void dma_unmap_page_attrs(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir,
			  unsigned long attrs);
static inline int dma_mapping_error(device *dev, dma_addr_t addr)
{
	return addr == DMA_MAPPING_ERROR ? -ENOMEM : 0;
}
void dma_sync_single_for_cpu(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir);
void dma_sync_single_for_device(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir);
bool dma_need_sync(device *dev, dma_addr_t addr);
// The largest single mapping dev can be given.
size_t dma_max_mapping_size(device *dev);

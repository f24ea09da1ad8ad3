// Memory a device reaches by DMA. Coherent allocations are visible to the
// processor and the device alike without cache maintenance.
#pragma once

#include <omvek/types.h>
#include <omvek/gfp.h>

struct device;

// size bytes of zeroed coherent memory for dev: the kernel address, with
// the device's address of it in *dma_handle; null when out of memory or
// when no memory under the device's mask can be had.
void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp);
void dma_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle);

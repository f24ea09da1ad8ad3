// Coherent DMA memory from the direct map.
//
// stand-in(kernel/dma): the DMA mapping layer (IOMMUs, bounce buffers,
// per-device coherent pools). On this machine every device sees physical
// memory one to one and caches are coherent, so a device address is the
// physical one and low memory under the device's mask is all it needs.
#include <omvek/dma-mapping.h>
#include <omvek/device.h>
#include <omvek/mm.h>
#include <omvek/string.h>

void *dma_alloc_coherent(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp)
{
	if (!dev || !size)
		return nullptr;
	unsigned int order = (unsigned int)get_order(size);
	// Only the direct map: the kernel address must stay fixed and be
	// reachable without a temporary mapping.
	gfp &= ~(__GFP_HIGHMEM | __GFP_ZERO);
	if (dev->coherent_dma_mask < 0xffffffull)
		gfp |= __GFP_DMA;
	unsigned long addr = __get_free_pages(gfp, order);
	if (!addr)
		return nullptr;
	u64 phys = __pa(addr);
	if (phys + size - 1 > dev->coherent_dma_mask) {
		free_pages(addr, order);
		return nullptr;
	}
	memset((void *)addr, 0, PAGE_SIZE << order);
	*dma_handle = (dma_addr_t)phys;
	return (void *)addr;
}

void dma_free_coherent(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
	if (cpu_addr)
		free_pages((unsigned long)cpu_addr, (unsigned int)get_order(size));
}

void *dma_alloc_attrs(device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	if (attrs & DMA_ATTR_NO_WARN)
		gfp |= __GFP_NOWARN;
	return dma_alloc_coherent(dev, size, dma_handle, gfp);
}

void dma_free_attrs(device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
	dma_free_coherent(dev, size, cpu_addr, dma_handle);
}

// stand-in(kernel/dma): streaming mappings are the identity of physical
// memory; no bounce buffers for memory above a device's mask.
dma_addr_t dma_map_page_attrs(device *dev, page *page, size_t offset, size_t size,
			      dma_data_direction dir, unsigned long attrs)
{
	u64 phys = page_to_phys(page) + offset;
	// A device that never set a mask reaches the 32-bit space.
	u64 mask = dev && dev->dma_mask ? dev->dma_mask : 0xffffffffull;
	if (!dev || !size || phys + size - 1 > mask || phys + size - 1 >= DMA_MAPPING_ERROR)
		return DMA_MAPPING_ERROR;
	return (dma_addr_t)phys;
}

void dma_unmap_page_attrs(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir,
			  unsigned long attrs)
{
}

// Caches are coherent with DMA on this machine: nothing to sync.
void dma_sync_single_for_cpu(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir) {}
void dma_sync_single_for_device(device *dev, dma_addr_t addr, size_t size, dma_data_direction dir) {}
bool dma_need_sync(device *dev, dma_addr_t addr) { return false; }

size_t dma_max_mapping_size(device *dev) { return ~(size_t)0; }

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

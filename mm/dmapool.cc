// DMA pools. A pool grows by whole allocations of coherent memory (at least
// a page), each carved into blocks of one size that never cross the pool's
// boundary; free blocks are kept in a list threaded through the blocks
// themselves, each remembering its device address. Pages go back only when
// the pool is destroyed.
#include <omvek/dmapool.h>
#include <omvek/bug.h>
#include <omvek/device.h>
#include <omvek/dma-mapping.h>
#include <omvek/kernel.h>
#include <omvek/list.h>
#include <omvek/mm.h>
#include <omvek/mutex.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

// A free block's record, kept in the block.
struct dma_block {
	dma_block *next_block;
	u64 dma;
} __attribute__((packed, aligned(4)));
static_assert(sizeof(dma_block) == 12);

struct dma_pool {
	list_head page_list;
	spinlock_t lock;
	dma_block *next_block;
	size_t nr_blocks;
	size_t nr_active;
	size_t nr_pages;
	device *dev;
	unsigned int size;
	unsigned int allocation;
	unsigned int boundary;
	char name[32];
	list_head pools;
};

struct dma_page {
	list_head page_list;
	void *vaddr;
	dma_addr_t dma;
};

namespace {

// Orders pool creation and destruction against the "pools" attribute file.
DEFINE_MUTEX(pools_reg_lock);
// Guards each device's list of pools.
DEFINE_MUTEX(pools_lock);

ssize_t pools_show(device *dev, device_attribute *, char *buf) { return dma_pools_show(dev, buf); }

DEVICE_ATTR_RO(pools);

// The "pools" file lives while the device has a pool.
int pools_attr_create(device *dev) { return device_create_file(dev, &dev_attr_pools); }

void pools_attr_remove(device *dev) { device_remove_file(dev, &dev_attr_pools); }

bool is_power_of_2_sz(size_t n) { return n && !(n & (n - 1)); }

void pool_init_page(dma_pool *pool, dma_page *page)
{
	unsigned int next_boundary = pool->boundary, offset = 0;
	dma_block *block, *first = nullptr, *last = nullptr;
	while (offset + pool->size <= pool->allocation) {
		if (offset + pool->size > next_boundary) {
			offset = next_boundary;
			next_boundary += pool->boundary;
			continue;
		}
		block = (dma_block *)((char *)page->vaddr + offset);
		block->dma = (u64)page->dma + offset;
		block->next_block = nullptr;
		if (last)
			last->next_block = block;
		else
			first = block;
		last = block;
		offset += pool->size;
		pool->nr_blocks++;
	}
	if (last) {
		last->next_block = pool->next_block;
		pool->next_block = first;
	}
	list_add(&page->page_list, &pool->page_list);
	pool->nr_pages++;
}

dma_page *pool_alloc_page(dma_pool *pool, gfp_t gfp)
{
	auto *page = (dma_page *)kmalloc(sizeof(dma_page), gfp & ~__GFP_ZERO);
	if (!page)
		return nullptr;
	page->vaddr = dma_alloc_coherent(pool->dev, pool->allocation, &page->dma, gfp);
	if (!page->vaddr) {
		kfree(page);
		return nullptr;
	}
	return page;
}

dma_block *pool_block_pop(dma_pool *pool)
{
	dma_block *block = pool->next_block;
	if (block) {
		pool->next_block = block->next_block;
		pool->nr_active++;
	}
	return block;
}

} // namespace

dma_pool *dma_pool_create(const char *name, device *dev, size_t size, size_t align, size_t boundary)
{
	if (!dev)
		return nullptr;
	if (align == 0)
		align = 1;
	else if (!is_power_of_2_sz(align))
		return nullptr;
	if (size == 0 || size > 0x7fffffffu)
		return nullptr;
	if (size < sizeof(dma_block))
		size = sizeof(dma_block);
	size = ALIGN(size, align);
	size_t allocation = max(size, (size_t)PAGE_SIZE);
	if (!boundary)
		boundary = allocation;
	else if (boundary < size || !is_power_of_2_sz(boundary))
		return nullptr;
	boundary = min(boundary, allocation);

	auto *pool = (dma_pool *)kzalloc(sizeof(dma_pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	strscpy(pool->name, name, sizeof(pool->name));
	pool->dev = dev;
	INIT_LIST_HEAD(&pool->page_list);
	spin_lock_init(&pool->lock);
	pool->size = (unsigned int)size;
	pool->boundary = (unsigned int)boundary;
	pool->allocation = (unsigned int)allocation;
	INIT_LIST_HEAD(&pool->pools);

	mutex_guard reg(&pools_reg_lock);
	bool empty;
	{
		mutex_guard g(&pools_lock);
		empty = list_empty(&dev->dma_pools);
		list_add(&pool->pools, &dev->dma_pools);
	}
	if (empty && pools_attr_create(dev)) {
		mutex_guard g(&pools_lock);
		list_del(&pool->pools);
		kfree(pool);
		return nullptr;
	}
	return pool;
}

void dma_pool_destroy(dma_pool *pool)
{
	if (!pool)
		return;
	{
		mutex_guard reg(&pools_reg_lock);
		bool empty;
		{
			mutex_guard g(&pools_lock);
			list_del(&pool->pools);
			empty = list_empty(&pool->dev->dma_pools);
		}
		if (empty)
			pools_attr_remove(pool->dev);
	}
	bool busy = pool->nr_active != 0;
	if (busy)
		dev_err(pool->dev, "%s %s busy\n", "dma_pool_destroy", pool->name);
	dma_page *page, *tmp;
	list_for_each_entry_safe(page, tmp, &pool->page_list, page_list) {
		// Blocks still handed out keep their memory.
		if (!busy)
			dma_free_coherent(pool->dev, pool->allocation, page->vaddr, page->dma);
		list_del(&page->page_list);
		kfree(page);
	}
	kfree(pool);
}

void *dma_pool_alloc(dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	dma_block *block = pool_block_pop(pool);
	spin_unlock_irqrestore(&pool->lock, flags);
	if (!block) {
		dma_page *page = pool_alloc_page(pool, mem_flags);
		if (!page)
			return nullptr;
		spin_lock_irqsave(&pool->lock, flags);
		pool_init_page(pool, page);
		block = pool_block_pop(pool);
		spin_unlock_irqrestore(&pool->lock, flags);
	}
	*handle = (dma_addr_t)block->dma;
	if (init_on_alloc || (mem_flags & __GFP_ZERO))
		memset(block, 0, pool->size);
	return block;
}

void dma_pool_free(dma_pool *pool, void *vaddr, dma_addr_t dma)
{
	auto *block = (dma_block *)vaddr;
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	block->dma = dma;
	block->next_block = pool->next_block;
	pool->next_block = block;
	pool->nr_active--;
	spin_unlock_irqrestore(&pool->lock, flags);
}

ssize_t dma_pools_show(device *dev, char *buf)
{
	int len = scnprintf(buf, PAGE_SIZE, "poolinfo - 0.1\n");
	mutex_guard g(&pools_lock);
	dma_pool *pool;
	list_for_each_entry(pool, &dev->dma_pools, pools) {
		len += scnprintf(buf + len, PAGE_SIZE - (size_t)len, "%-16s %4zu %4zu %4u %2zu\n", pool->name,
				 pool->nr_active, pool->nr_blocks, pool->size, pool->nr_pages);
	}
	return len;
}

void dma_pool_get_counts(dma_pool *pool, dma_pool_counts *c)
{
	unsigned long flags;
	spin_lock_irqsave(&pool->lock, flags);
	c->size = pool->size;
	c->allocation = pool->allocation;
	c->boundary = pool->boundary;
	c->nr_blocks = pool->nr_blocks;
	c->nr_active = pool->nr_active;
	c->nr_pages = pool->nr_pages;
	spin_unlock_irqrestore(&pool->lock, flags);
}

namespace {

void dmam_pool_release(device *dev, void *res)
{
	dma_pool_destroy(*(dma_pool **)res);
}

int dmam_pool_match(device *dev, void *res, void *match_data)
{
	return *(dma_pool **)res == match_data;
}

} // namespace

dma_pool *dmam_pool_create(const char *name, device *dev, size_t size, size_t align, size_t allocation)
{
	auto **ptr = (dma_pool **)__devres_alloc_node(dmam_pool_release, sizeof(dma_pool *), GFP_KERNEL, -1,
						       "dmam_pool_release");
	if (!ptr)
		return nullptr;
	dma_pool *pool = *ptr = dma_pool_create(name, dev, size, align, allocation);
	if (pool)
		devres_add(dev, ptr);
	else
		devres_free(ptr);
	return pool;
}

void dmam_pool_destroy(dma_pool *pool)
{
	device *dev = pool->dev;
	WARN_ON(devres_release(dev, dmam_pool_release, dmam_pool_match, pool));
}

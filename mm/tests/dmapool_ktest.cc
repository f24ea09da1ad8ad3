// DMA pools: block sizes and pages from the creation parameters, blocks
// that never cross the boundary and whose device address is their own, the
// "pools" file's content, a busy destroy that keeps the memory, zeroing on
// request, and pools released with the device's managed resources.
#include <omvek/ktest.h>
#include <omvek/device.h>
#include <omvek/dma-mapping.h>
#include <omvek/dmapool.h>
#include <omvek/kernfs.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

// A device that gives back whatever its test left with it.
struct test_device {
	device dev = {};
	int err;
	static void release(device *) {}
	test_device(const char *name)
	{
		dev.init_name = name;
		dev.release = release;
		// Pools of any 32-bit address, as a PCI device by default.
		dev.coherent_dma_mask = 0xffffffffull;
		err = device_register(&dev);
	}
	~test_device()
	{
		if (err)
			put_device(&dev);
		else
			device_unregister(&dev);
	}
	// Whether the device's directory holds the "pools" file.
	bool has_pools_file()
	{
		kernfs_node *kn = dev.kobj.sd ? kernfs_find_and_get(dev.kobj.sd, "pools") : nullptr;
		kernfs_put(kn);
		return kn != nullptr;
	}
};

dma_pool_counts counts(dma_pool *pool)
{
	dma_pool_counts c = {};
	dma_pool_get_counts(pool, &c);
	return c;
}

void tc_creation_parameters(ktest *t)
{
	struct row {
		size_t size, align, boundary;
		unsigned int block;	// 0: refused
		size_t per_page;
	};
	static const row rows[] = {
		{100, 64, 0, 128, 32},	  {96, 0, 256, 96, 32},	     {8, 0, 0, 12, 341},
		{4096, 4096, 0, 4096, 1}, {5000, 8, 0, 5000, 1},     {200, 8, 1024, 200, 20},
		{100, 0, 64, 0, 0},	  {100, 0, 96, 0, 0},	     {0, 0, 0, 0, 0},
		{16, 3, 0, 0, 0},	  {0x80000000u, 0, 0, 0, 0}, {64, 16, 8192, 64, 64},
	};
	test_device d("ktdma");
	for (const row &r : rows) {
		dma_pool *pool = dma_pool_create("ktpool", &d.dev, r.size, r.align, r.boundary);
		if (!r.block) {
			KEXPECT_TRUE(t, pool == nullptr);
			continue;
		}
		if (!KEXPECT_TRUE(t, pool != nullptr))
			continue;
		dma_addr_t dma;
		void *b = dma_pool_alloc(pool, GFP_KERNEL, &dma);
		KEXPECT_TRUE(t, b != nullptr);
		dma_pool_counts c = counts(pool);
		KEXPECT_EQ(t, c.size, (size_t)r.block);
		KEXPECT_EQ(t, c.nr_blocks, r.per_page);
		KEXPECT_EQ(t, c.nr_pages, (size_t)1);
		dma_pool_free(pool, b, dma);
		dma_pool_destroy(pool);
	}
	KEXPECT_TRUE(t, dma_pool_create("ktpool", nullptr, 64, 0, 0) == nullptr);
	dma_pool_destroy(nullptr);
}

// Three pages' worth of blocks: each lies inside one boundary window, is
// aligned, has the device address of its own memory, and overlaps no other
// (each is filled with its own pattern, then all are checked).
void tc_blocks_respect_the_boundary(ktest *t)
{
	struct row {
		size_t size, align, boundary;
	};
	static const row rows[] = {{96, 0, 256}, {200, 8, 1024}, {100, 4, 128}, {12, 4, 16}, {3000, 0, 4096}};
	struct held {
		u8 *vaddr;
		dma_addr_t dma;
	};
	constexpr size_t MAX = 1024;
	held *blocks = (held *)kcalloc(MAX, sizeof(held), GFP_KERNEL);
	KASSERT_TRUE(t, blocks != nullptr);
	test_device d("ktdma");
	for (const row &r : rows) {
		dma_pool *pool = dma_pool_create("ktbound", &d.dev, r.size, r.align, r.boundary);
		if (!KEXPECT_TRUE(t, pool != nullptr))
			continue;
		size_t n = 0;
		while (n < MAX && (counts(pool).nr_pages < 3 || counts(pool).nr_active < counts(pool).nr_blocks)) {
			blocks[n].vaddr = (u8 *)dma_pool_alloc(pool, GFP_KERNEL, &blocks[n].dma);
			if (!blocks[n].vaddr)
				break;
			n++;
		}
		size_t size = counts(pool).size, align = r.align ? r.align : 1;
		KEXPECT_EQ(t, counts(pool).nr_pages, (size_t)3);
		KEXPECT_EQ(t, n, counts(pool).nr_blocks);
		bool inside = true, own = true, aligned = true;
		for (size_t i = 0; i < n; i++) {
			unsigned long dma = blocks[i].dma;
			inside &= dma / r.boundary == (dma + size - 1) / r.boundary;
			own &= __pa(blocks[i].vaddr) == dma;
			aligned &= dma % align == 0;
			memset(blocks[i].vaddr, (int)(i * 7 + 1), size);
		}
		bool intact = true;
		for (size_t i = 0; i < n; i++)
			for (size_t k = 0; k < size; k++)
				intact &= blocks[i].vaddr[k] == (u8)(i * 7 + 1);
		KEXPECT_TRUE(t, inside);
		KEXPECT_TRUE(t, own);
		KEXPECT_TRUE(t, aligned);
		KEXPECT_TRUE(t, intact);
		for (size_t i = 0; i < n; i++)
			dma_pool_free(pool, blocks[i].vaddr, blocks[i].dma);
		KEXPECT_EQ(t, counts(pool).nr_active, (size_t)0);
		dma_pool_destroy(pool);
	}
	kfree(blocks);
}

// The "pools" file lists the device's pools newest first with their
// counts, and exists exactly while the device has a pool.
void tc_pools_file(ktest *t)
{
	test_device d("ktdma");
	KEXPECT_FALSE(t, d.has_pools_file());
	dma_pool *a = dma_pool_create("ktpool-a", &d.dev, 100, 64, 0);
	dma_pool *b = dma_pool_create("ktpool-b-with-a-name-longer-than-31", &d.dev, 12, 0, 0);
	KASSERT_TRUE(t, a && b);
	KEXPECT_TRUE(t, d.has_pools_file());
	void *blk[3];
	dma_addr_t dma[3];
	for (int i = 0; i < 3; i++)
		blk[i] = dma_pool_alloc(a, GFP_KERNEL, &dma[i]);
	char *buf = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	KASSERT_TRUE(t, buf != nullptr);
	ssize_t len = dma_pools_show(&d.dev, buf);
	KEXPECT_STREQ(t, buf, "poolinfo - 0.1\n"
			      "ktpool-b-with-a-name-longer-tha    0    0   12  0\n"
			      "ktpool-a            3   32  128  1\n");
	KEXPECT_EQ(t, len, (ssize_t)strlen(buf));
	for (int i = 0; i < 3; i++)
		dma_pool_free(a, blk[i], dma[i]);
	dma_pool_destroy(b);
	KEXPECT_TRUE(t, d.has_pools_file());
	dma_pool_destroy(a);
	KEXPECT_FALSE(t, d.has_pools_file());
	kfree(buf);
}

// Destroying a pool with a block still out reports it and leaves the
// block's memory alone; the test gives that page back itself.
void tc_busy_destroy(ktest *t)
{
	test_device d("ktdma");
	dma_pool *pool = dma_pool_create("ktbusy", &d.dev, 64, 0, 0);
	KASSERT_TRUE(t, pool != nullptr);
	dma_addr_t dma;
	u8 *b = (u8 *)dma_pool_alloc(pool, GFP_KERNEL, &dma);
	KASSERT_TRUE(t, b != nullptr);
	memset(b, 0x5a, 64);
	u64 mark = ktest_log_mark();
	dma_pool_destroy(pool);
	KEXPECT_TRUE(t, ktest_log_has(mark, "ktdma: dma_pool_destroy ktbusy busy"));
	KEXPECT_EQ(t, page_ref_count(virt_to_page(b)), 1);
	KEXPECT_EQ(t, b[63], (u8)0x5a);
	dma_free_coherent(&d.dev, PAGE_SIZE, (void *)((unsigned long)b & PAGE_MASK), dma & PAGE_MASK);
}

// A zeroing request clears a block that held data; pools made with the
// managed form go with the device's resources or when destroyed early.
void tc_zeroing_and_managed_pools(ktest *t)
{
	test_device d("ktdma");
	dma_pool *pool = dmam_pool_create("ktmanaged", &d.dev, 48, 16, 0);
	dma_pool *early = dmam_pool_create("ktearly", &d.dev, 48, 16, 0);
	KASSERT_TRUE(t, pool && early);
	dma_addr_t dma;
	u8 *b = (u8 *)dma_pool_alloc(pool, GFP_KERNEL, &dma);
	KASSERT_TRUE(t, b != nullptr);
	memset(b, 0xff, 48);
	dma_pool_free(pool, b, dma);
	dma_addr_t dma2;
	u8 *z = (u8 *)dma_pool_zalloc(pool, GFP_KERNEL, &dma2);
	KASSERT_TRUE(t, z == b);
	KEXPECT_EQ(t, dma2, dma);
	bool zero = true;
	for (int i = 0; i < 48; i++)
		zero &= z[i] == 0;
	KEXPECT_TRUE(t, zero);
	dma_pool_free(pool, z, dma2);
	dmam_pool_destroy(early);
	KEXPECT_TRUE(t, d.has_pools_file());
	devres_release_all(&d.dev);
	KEXPECT_TRUE(t, list_empty(&d.dev.dma_pools));
	KEXPECT_FALSE(t, d.has_pools_file());
}

} // namespace

KTEST_SUITE(dmapool, KTEST_CASE(tc_creation_parameters), KTEST_CASE(tc_blocks_respect_the_boundary),
	    KTEST_CASE(tc_pools_file), KTEST_CASE(tc_busy_destroy), KTEST_CASE(tc_zeroing_and_managed_pools));

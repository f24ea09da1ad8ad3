// The start-up allocator's range tables and allocation, on a private
// allocator record swapped in for each case, and the sizing of large
// system hash tables.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/string.h>

namespace {

struct region_want {
	u64 base, size;
};

// A private allocator record with empty 128-entry tables; the real one is
// put back at the end.
struct memblock_fixture {
	memblock_allocator saved;
	bool saved_resize, saved_mem_slab, saved_res_slab;
	memblock_region mem[INIT_MEMBLOCK_REGIONS];
	memblock_region res[INIT_MEMBLOCK_REGIONS];

	void begin(u64 limit)
	{
		saved = memblock;
		saved_resize = memblock_can_resize;
		saved_mem_slab = memblock_memory_in_slab;
		saved_res_slab = memblock_reserved_in_slab;
		memset(mem, 0, sizeof(mem));
		memset(res, 0, sizeof(res));
		memblock.bottom_up = false;
		memblock.current_limit = limit;
		memblock.memory = {1, INIT_MEMBLOCK_REGIONS, 0, mem, "memory"};
		memblock.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, res, "reserved"};
		memblock_memory_in_slab = memblock_reserved_in_slab = false;
	}
	void end(void)
	{
		if (memblock.memory.regions != mem && memblock_memory_in_slab)
			kfree(memblock.memory.regions);
		if (memblock.reserved.regions != res && memblock_reserved_in_slab)
			kfree(memblock.reserved.regions);
		memblock = saved;
		memblock_can_resize = saved_resize;
		memblock_memory_in_slab = saved_mem_slab;
		memblock_reserved_in_slab = saved_res_slab;
	}
};
memblock_fixture fx;

// The private record for the scope: the real one is back however the case
// leaves.
struct private_memblock {
	explicit private_memblock(u64 limit) { fx.begin(limit); }
	~private_memblock() { fx.end(); }
};

bool table_is(ktest *t, const memblock_type *type, const region_want *want, unsigned int n)
{
	if (!KEXPECT_EQ(t, type->cnt, n))
		return false;
	u64 total = 0;
	for (unsigned int i = 0; i < n; i++) {
		if (!KEXPECT_EQ(t, type->regions[i].base, want[i].base) ||
		    !KEXPECT_EQ(t, type->regions[i].size, want[i].size))
			return false;
		total += want[i].size;
	}
	return KEXPECT_EQ(t, type->total_size, total);
}

void tc_add_and_merge(ktest *t)
{
	private_memblock scope(~0ull);
	KEXPECT_EQ(t, memblock_add(0x1000, 0x9e000), 0);
	KEXPECT_EQ(t, memblock_add(0x100000, 0x3fe00000), 0);
	static const region_want two[] = {{0x1000, 0x9e000}, {0x100000, 0x3fe00000}};
	table_is(t, &memblock.memory, two, 2);
	KEXPECT_EQ(t, memblock_add(0x9f000, 0x61000), 0);
	static const region_want one[] = {{0x1000, 0x3fefffff + 1 - 0x1000}};
	table_is(t, &memblock.memory, one, 1);

	// Reserving over an existing range adds only the missing parts.
	KEXPECT_EQ(t, memblock_reserve(0x2000, 0x3000), 0);
	KEXPECT_EQ(t, memblock_reserve(0x4000, 0x4000), 0);
	static const region_want res[] = {{0x2000, 0x6000}};
	table_is(t, &memblock.reserved, res, 1);
	KEXPECT_TRUE(t, memblock_is_reserved(0x7fff));
	KEXPECT_FALSE(t, memblock_is_reserved(0x8000));

	// Removing the only range leaves the empty table.
	KEXPECT_EQ(t, memblock_phys_free(0x2000, 0x6000), 0);
	KEXPECT_EQ(t, memblock.reserved.cnt, 1);
	KEXPECT_EQ(t, memblock.reserved.regions[0].size, 0);
	KEXPECT_EQ(t, memblock.reserved.total_size, 0);

	// Removing the middle of a range splits it.
	KEXPECT_EQ(t, memblock_remove(0x10000, 0x1000), 0);
	static const region_want split[] = {{0x1000, 0xf000}, {0x11000, 0x3fef0000 - 0x1000}};
	table_is(t, &memblock.memory, split, 2);
}

void tc_find_and_alloc(ktest *t)
{
	private_memblock scope(0x100000);
	memblock_add(0, 0x100000);
	memblock_reserve(0x80000, 0x10000);

	// Top down: the highest free page below the limit; bottom up: the
	// lowest at or above 4096 (page 0 is never handed out).
	KEXPECT_EQ(t, memblock_phys_alloc_range(4096, 4096, 0, MEMBLOCK_ALLOC_ACCESSIBLE), 0xff000);
	memblock.bottom_up = true;
	KEXPECT_EQ(t, memblock_phys_alloc_range(4096, 4096, 0, MEMBLOCK_ALLOC_ACCESSIBLE), 0x1000);
	memblock.bottom_up = false;
	KEXPECT_TRUE(t, memblock_is_region_reserved(0xff000, 4096));

	// A free range that does not fit is skipped; nothing left gives 0.
	KEXPECT_EQ(t, memblock_phys_alloc_range(0x60000, 4096, 0, MEMBLOCK_ALLOC_ACCESSIBLE), 0x9f000);
	KEXPECT_EQ(t, memblock_phys_alloc_range(0x80000, 4096, 0, MEMBLOCK_ALLOC_ACCESSIBLE), 0);

	// Alignment 0 is a caller error that is reported and taken as 128.
	u64 a = memblock_phys_alloc_range(64, 0, 0, MEMBLOCK_ALLOC_ACCESSIBLE);
	KEXPECT_NE(t, a, 0);
	KEXPECT_EQ(t, a & 127, 0);
}

void tc_free_range_iteration(ktest *t)
{
	private_memblock scope(~0ull);
	memblock_add(0x1000, 0xf000);
	memblock_add(0x20000, 0x10000);
	memblock_reserve(0x2000, 0x1000);
	memblock_reserve(0x25000, 0x1000);
	static const region_want want[] = {
		{0x1000, 0x1000}, {0x3000, 0xd000}, {0x20000, 0x5000}, {0x26000, 0xa000},
	};
	u64 i, start, end;
	unsigned int n = 0;
	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		if (n < ARRAY_SIZE(want)) {
			KEXPECT_EQ(t, start, want[n].base);
			KEXPECT_EQ(t, end, want[n].base + want[n].size);
		}
		n++;
	}
	KEXPECT_EQ(t, n, ARRAY_SIZE(want));
	n = 0;
	for_each_free_mem_range_reverse(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		unsigned int k = ARRAY_SIZE(want) - 1 - n;
		if (n < ARRAY_SIZE(want)) {
			KEXPECT_EQ(t, start, want[k].base);
			KEXPECT_EQ(t, end, want[k].base + want[k].size);
		}
		n++;
	}
	KEXPECT_EQ(t, n, ARRAY_SIZE(want));
}

void tc_table_growth(ktest *t)
{
	private_memblock scope(~0ull);
	for (u64 r = 0; r < INIT_MEMBLOCK_REGIONS; r++)
		KASSERT_EQ(t, memblock_add(0x10000 * (r + 1), 0x1000), 0);
	KEXPECT_EQ(t, memblock.memory.cnt, INIT_MEMBLOCK_REGIONS);

	// The 129th range needs a bigger table: refused until growing is
	// allowed, then the table doubles.
	memblock_can_resize = false;
	KEXPECT_EQ(t, memblock_add(0x10000000, 0x1000), -ENOMEM);
	KEXPECT_EQ(t, memblock.memory.cnt, INIT_MEMBLOCK_REGIONS);
	memblock_can_resize = true;
	KEXPECT_EQ(t, memblock_add(0x10000000, 0x1000), 0);
	KEXPECT_EQ(t, memblock.memory.cnt, INIT_MEMBLOCK_REGIONS + 1);
	KEXPECT_EQ(t, memblock.memory.max, 2 * INIT_MEMBLOCK_REGIONS);
	KEXPECT_EQ(t, memblock.memory.regions[INIT_MEMBLOCK_REGIONS].base, 0x10000000);
	KEXPECT_EQ(t, memblock.memory.regions[0].base, 0x10000);
}

void tc_limits_and_trim(ktest *t)
{
	// A 256 MiB limit over 639 KiB and 1 GiB cuts the second range to
	// 256 MiB minus 639 KiB.
	{
		private_memblock scope(~0ull);
		memblock_add(0, 639 << 10);
		memblock_add(0x100000, 0x40000000);
		memblock_reserve(0x20000000, 0x1000);
		memblock_enforce_memory_limit(256 << 20);
		static const region_want cut[] = {{0, 639 << 10}, {0x100000, (256 << 20) - (639 << 10)}};
		table_is(t, &memblock.memory, cut, 2);
		KEXPECT_EQ(t, memblock.reserved.total_size, 0);
		// A limit above all memory changes nothing.
		memblock_enforce_memory_limit(1ull << 40);
		table_is(t, &memblock.memory, cut, 2);
	}

	{
		private_memblock scope(~0ull);
		memblock_add(0x1100, 0x4700);	// 0x1100-0x5800
		memblock_add(0x6100, 0xe00);	// within one page: goes away
		memblock_add(0x9000, 0x1000);
		memblock_trim_memory(PAGE_SIZE);
		static const region_want trimmed[] = {{0x2000, 0x3000}, {0x9000, 0x1000}};
		table_is(t, &memblock.memory, trimmed, 2);
	}

	{
		private_memblock scope(~0ull);
		memblock_cap_memory_range(0, 0x1000);	// empty table: reported, nothing done
		memblock_add(0x1000, 0x100000);
		memblock_add(0x200000, 0x100000);
		memblock_reserve(0x250000, 0x1000);
		memblock_mem_limit_remove_map(0x80000);
		static const region_want capped[] = {{0x1000, 0x80000}};
		table_is(t, &memblock.memory, capped, 1);
		KEXPECT_EQ(t, memblock.reserved.total_size, 0);
	}
}

void tc_large_hash_sizing(ktest *t)
{
	static const struct {
		unsigned long kernel_pages;
		unsigned long bucketsize;
		unsigned long numentries;
		int scale;
		unsigned long low_limit, high_limit;
		unsigned int shift;
	} cases[] = {
		// 229376 pages, one bucket per 8 KiB: 114688, rounded up.
		{229376, 4, 0, 13, 0, 0, 17},
		// Small tables are at least a page.
		{100, 16, 0, 14, 0, 0, 8},
		// A fixed count skips the sizing but not the limits.
		{229376, 8, 1000, 0, 2048, 0, 11},
		{229376, 8, 1000, 0, 0, 512, 9},
	};
	unsigned long saved = nr_kernel_pages;
	for (const auto &c : cases) {
		nr_kernel_pages = c.kernel_pages;
		unsigned int shift = 0, mask = 0;
		void *table = alloc_large_system_hash("ktest", c.bucketsize, c.numentries, c.scale, HASH_ZERO,
						      &shift, &mask, c.low_limit, c.high_limit);
		nr_kernel_pages = saved;
		KEXPECT_EQ(t, shift, c.shift);
		KEXPECT_EQ(t, mask, (1u << c.shift) - 1);
		if (table)
			free_pages_exact(table, c.bucketsize << shift);
	}
}

} // namespace

KTEST_SUITE(memblock, KTEST_CASE(tc_add_and_merge), KTEST_CASE(tc_find_and_alloc),
	    KTEST_CASE(tc_free_range_iteration), KTEST_CASE(tc_table_growth),
	    KTEST_CASE(tc_limits_and_trim), KTEST_CASE(tc_large_hash_sizing));

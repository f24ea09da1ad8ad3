#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <omvek/errno.h>
#include <omvek/genalloc.h>

#include "host_support.h"

namespace {

// A pool over real memory so that zeroing allocations can be checked.
struct pool_fixture {
	gen_pool *pool;
	std::vector<uint8_t> mem;
	unsigned long base;

	pool_fixture(int order, size_t size, u64 phys = 0x10000000, unsigned long align = 4096)
		: mem(size + align)
	{
		pool = gen_pool_create(order, -1);
		base = ((unsigned long)mem.data() + align - 1) & ~(align - 1);
		EXPECT_EQ(0, gen_pool_add_virt(pool, base, phys, size, -1));
	}
	~pool_fixture() { gen_pool_destroy(pool); }
	unsigned long at(unsigned long unit) const { return base + (unit << pool->min_alloc_order); }
};

} // namespace

TEST(genalloc, units_and_accounting)
{
	pool_fixture f(5, 4096);
	EXPECT_EQ(4096u, gen_pool_size(f.pool));
	EXPECT_EQ(4096u, gen_pool_avail(f.pool));

	unsigned long a = gen_pool_alloc(f.pool, 40);
	EXPECT_EQ(f.base, a);
	EXPECT_EQ(4096u - 64, gen_pool_avail(f.pool));
	unsigned long b = gen_pool_alloc(f.pool, 1);
	EXPECT_EQ(f.base + 64, b);
	EXPECT_EQ(0u, gen_pool_alloc(f.pool, 0));
	EXPECT_EQ(0u, gen_pool_alloc(f.pool, 4096)); // more than is left
	gen_pool_free(f.pool, a, 40);
	EXPECT_EQ(4096u - 32, gen_pool_avail(f.pool));
	// The freed units are found again first.
	EXPECT_EQ(f.base, gen_pool_alloc(f.pool, 64));
	gen_pool_free(f.pool, f.base, 64);
	gen_pool_free(f.pool, b, 1);
	EXPECT_EQ(4096u, gen_pool_avail(f.pool));

	// Everything at once, then nothing.
	unsigned long all = gen_pool_alloc(f.pool, 4096);
	EXPECT_EQ(f.base, all);
	EXPECT_EQ(0u, gen_pool_alloc(f.pool, 32));
	gen_pool_free(f.pool, all, 4096);
}

TEST(genalloc, chunks_owners_and_addresses)
{
	long live = host::live_objects();
	gen_pool *pool = gen_pool_create(4, -1);
	int owner_a, owner_b;
	ASSERT_EQ(0, gen_pool_add_owner(pool, 0x100000, 0x8000000, 1024, -1, &owner_a));
	ASSERT_EQ(0, gen_pool_add_owner(pool, 0x200000, 0x9000000, 256, -1, &owner_b));
	EXPECT_EQ(1280u, gen_pool_size(pool));

	// The newest chunk is tried first.
	void *owner = nullptr;
	unsigned long a = gen_pool_alloc_owner(pool, 100, &owner);
	EXPECT_EQ(0x200000u, a);
	EXPECT_EQ(&owner_b, owner);
	// Too big for the newer chunk: the older one serves it.
	unsigned long b = gen_pool_alloc_owner(pool, 512, &owner);
	EXPECT_EQ(0x100000u, b);
	EXPECT_EQ(&owner_a, owner);

	EXPECT_EQ(0x9000000u + 0x10, gen_pool_virt_to_phys(pool, 0x200010));
	EXPECT_EQ(0x8000000u + 1023, gen_pool_virt_to_phys(pool, 0x100000 + 1023));
	EXPECT_EQ((u64)-1, gen_pool_virt_to_phys(pool, 0x100000 + 1024));
	EXPECT_EQ((u64)-1, gen_pool_virt_to_phys(pool, 0x1fffff));

	EXPECT_TRUE(gen_pool_has_addr(pool, 0x100000, 1024));
	EXPECT_FALSE(gen_pool_has_addr(pool, 0x100000, 1025));
	EXPECT_FALSE(gen_pool_has_addr(pool, 0x1fff00, 0x200));
	EXPECT_FALSE(gen_pool_has_addr(pool, 0xfffffff0, 0x100));

	int chunks = 0;
	gen_pool_for_each_chunk(pool, [](gen_pool *, gen_pool_chunk *, void *n) { ++*(int *)n; }, &chunks);
	EXPECT_EQ(2, chunks);

	owner = nullptr;
	gen_pool_free_owner(pool, a, 100, &owner);
	EXPECT_EQ(&owner_b, owner);
	gen_pool_free_owner(pool, b, 512, &owner);
	EXPECT_EQ(&owner_a, owner);
	gen_pool_destroy(pool);
	EXPECT_EQ(live, host::live_objects());

	// Allocation failures.
	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, gen_pool_create(4, -1));
	pool = gen_pool_create(4, -1);
	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, gen_pool_add(pool, 0x1000, 4096, -1));
	EXPECT_EQ(0u, gen_pool_size(pool));
	gen_pool_destroy(pool);
	host::reset_alloc_stats();
	EXPECT_EQ(live, host::live_objects());
}

TEST(genalloc, placement_functions)
{
	// Order 0 over 32 units: free runs of 8, 3 and 5, the rest in use.
	pool_fixture f(0, 32);
	ASSERT_EQ(f.base, gen_pool_alloc(f.pool, 32));
	auto release = [&](unsigned long unit, unsigned long n) { gen_pool_free(f.pool, f.at(unit), n); };
	release(1, 8);	// units 1-8
	release(12, 3); // units 12-14
	release(20, 5); // units 20-24

	gen_pool_set_algo(f.pool, gen_pool_best_fit, nullptr);
	unsigned long a = gen_pool_alloc(f.pool, 3);
	EXPECT_EQ(f.at(12), a);
	unsigned long b = gen_pool_alloc(f.pool, 4);
	EXPECT_EQ(f.at(20), b);
	gen_pool_free(f.pool, a, 3);
	gen_pool_free(f.pool, b, 4);

	gen_pool_set_algo(f.pool, nullptr, nullptr); // back to first fit
	a = gen_pool_alloc(f.pool, 3);
	EXPECT_EQ(f.at(1), a);
	gen_pool_free(f.pool, a, 3);

	// Fixed offsets: free, partly used, unaligned.
	genpool_data_fixed fixed = {12};
	a = gen_pool_alloc_algo(f.pool, 3, gen_pool_fixed_alloc, &fixed);
	EXPECT_EQ(f.at(12), a);
	fixed.offset = 13;
	EXPECT_EQ(0u, gen_pool_alloc_algo(f.pool, 2, gen_pool_fixed_alloc, &fixed));
	gen_pool_free(f.pool, a, 3);
	fixed.offset = 9; // unit 9 is in use
	EXPECT_EQ(0u, gen_pool_alloc_algo(f.pool, 2, gen_pool_fixed_alloc, &fixed));

	// Order-aligned: a run of 3 starts at a multiple of 4.
	a = gen_pool_alloc_algo(f.pool, 3, gen_pool_first_fit_order_align, nullptr);
	EXPECT_EQ(f.at(4), a);
	gen_pool_free(f.pool, a, 3);
	release(0, 1);
	release(9, 3);
	release(15, 5);
	release(25, 7);
}

TEST(genalloc, aligned_and_fixed_offsets_respect_the_order)
{
	// A chunk starting 8 bytes past a 64-byte boundary, 8-byte units.
	pool_fixture f(3, 1024 + 8, 0x5000, 64);
	gen_pool *pool = gen_pool_create(3, -1);
	ASSERT_EQ(0, gen_pool_add_virt(pool, f.base + 8, 0x5008, 1024, -1));
	genpool_data_align al = {64};
	std::vector<unsigned long> got;
	for (int i = 0; i < 5; i++) {
		unsigned long a = gen_pool_alloc_algo(pool, 24, gen_pool_first_fit_align, &al);
		ASSERT_NE(0u, a);
		EXPECT_EQ(0u, a % 64) << i;
		got.push_back(a);
	}

	host::clear_warnings();
	genpool_data_fixed fixed = {12}; // not a multiple of the 8-byte unit
	EXPECT_EQ(0u, gen_pool_alloc_algo(pool, 8, gen_pool_fixed_alloc, &fixed));
	EXPECT_EQ(1u, host::warnings());
	for (unsigned long a : got)
		gen_pool_free(pool, a, 24);
	gen_pool_destroy(pool);
}

TEST(genalloc, dma_forms)
{
	pool_fixture f(4, 1024, 0x20000000);
	dma_addr_t dma = 0;
	memset((void *)f.base, 0xaa, 1024);
	uint8_t *p = (uint8_t *)gen_pool_dma_zalloc(f.pool, 48, &dma);
	ASSERT_NE(nullptr, p);
	EXPECT_EQ(0x20000000u, dma);
	EXPECT_TRUE(std::all_of(p, p + 48, [](uint8_t b) { return b == 0; }));
	EXPECT_EQ(0xaa, p[48]);

	void *q = gen_pool_dma_alloc_align(f.pool, 16, &dma, 256);
	EXPECT_EQ(f.base + 256, (unsigned long)q);
	EXPECT_EQ(0x20000100u, dma);
	void *r = gen_pool_dma_zalloc_align(f.pool, 16, nullptr, 128);
	EXPECT_EQ(f.base + 128, (unsigned long)r);

	EXPECT_EQ(nullptr, gen_pool_dma_alloc(nullptr, 16, &dma));
	EXPECT_EQ(nullptr, gen_pool_dma_zalloc(nullptr, 16, &dma));
	EXPECT_EQ(nullptr, gen_pool_dma_alloc(f.pool, 4096, &dma));
	gen_pool_free(f.pool, (unsigned long)p, 48);
	gen_pool_free(f.pool, (unsigned long)q, 16);
	gen_pool_free(f.pool, (unsigned long)r, 16);
}

TEST(genalloc, concurrent_users_never_share_units)
{
	constexpr int threads = 4, rounds = 3000;
	pool_fixture f(3, 8 * 512);
	std::vector<std::atomic<int>> owner(512);
	std::atomic<int> overlaps{0}, failures{0};

	auto worker = [&](int id) {
		unsigned seed = id * 7919 + 1;
		std::vector<std::pair<unsigned long, size_t>> held;
		for (int i = 0; i < rounds; i++) {
			seed = seed * 1103515245 + 12345;
			if (held.size() < 8 && (seed >> 16) % 3) {
				size_t size = 8 * (1 + (seed >> 20) % 6);
				unsigned long a = gen_pool_alloc(f.pool, size);
				if (!a) {
					failures++;
					continue;
				}
				for (unsigned long u = (a - f.base) / 8; u < (a - f.base + size) / 8; u++)
					if (owner[u].exchange(id + 1) != 0)
						overlaps++;
				held.push_back({a, size});
			} else if (!held.empty()) {
				auto [a, size] = held.back();
				held.pop_back();
				for (unsigned long u = (a - f.base) / 8; u < (a - f.base + size) / 8; u++)
					owner[u] = 0;
				gen_pool_free(f.pool, a, size);
			}
		}
		for (auto [a, size] : held) {
			for (unsigned long u = (a - f.base) / 8; u < (a - f.base + size) / 8; u++)
				owner[u] = 0;
			gen_pool_free(f.pool, a, size);
		}
	};
	std::vector<std::thread> ts;
	for (int i = 0; i < threads; i++)
		ts.emplace_back(worker, i);
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(0, overlaps.load());
	EXPECT_EQ(0, failures.load()); // 4 x 8 x 48 bytes always fit
	EXPECT_EQ(gen_pool_size(f.pool), gen_pool_avail(f.pool));
}

TEST(genalloc_death, misuse_is_fatal)
{
	GTEST_FLAG_SET(death_test_style, "threadsafe");
	EXPECT_DEATH(
		{
			pool_fixture f(4, 256);
			gen_pool_free(f.pool, f.base + 4096, 16);
		},
		"");
	EXPECT_DEATH(
		{
			pool_fixture f(4, 256);
			gen_pool_free(f.pool, f.base + 16, 16); // never allocated
		},
		"");
	EXPECT_DEATH(
		{
			pool_fixture f(4, 256);
			unsigned long a = gen_pool_alloc(f.pool, 256);
			gen_pool_free(f.pool, a + 128, 256); // runs past the chunk
		},
		"");
	EXPECT_DEATH(
		{
			gen_pool *pool = gen_pool_create(4, -1);
			(void)gen_pool_add(pool, 0x1000, 256, -1);
			gen_pool_alloc(pool, 16);
			gen_pool_destroy(pool);
		},
		"");
}

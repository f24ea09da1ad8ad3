#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include <omvek/errno.h>
#include <omvek/generic-radix-tree.h>

#include "host_pages.h"

TEST(genradix, growth_and_lookup)
{
	__genradix r = {};
	long pages = host::live_pages();
	EXPECT_EQ(nullptr, __genradix_ptr(&r, 0));

	uint8_t *p0 = (uint8_t *)__genradix_ptr_alloc(&r, 0, GFP_KERNEL);
	ASSERT_NE(nullptr, p0);
	EXPECT_EQ(0u, r.root.word & 3); // depth 0: one page
	EXPECT_EQ(1, host::live_pages() - pages);
	EXPECT_EQ(0, p0[4095]);
	p0[100] = 42;
	EXPECT_EQ(p0 + 100, __genradix_ptr(&r, 100));
	EXPECT_EQ(nullptr, __genradix_ptr(&r, 4096));

	// Offset 5000 needs depth 1; the old page becomes child 0.
	uint8_t *p1 = (uint8_t *)__genradix_ptr_alloc(&r, 5000, GFP_KERNEL);
	ASSERT_NE(nullptr, p1);
	EXPECT_EQ(1u, r.root.word & 3);
	EXPECT_EQ(3, host::live_pages() - pages);
	EXPECT_EQ(42, *(uint8_t *)__genradix_ptr(&r, 100));
	EXPECT_EQ(p1, __genradix_ptr(&r, 5000));
	EXPECT_EQ(nullptr, __genradix_ptr(&r, 9000)); // page 2 missing

	// 4 MiB needs depth 2.
	ASSERT_NE(nullptr, __genradix_ptr_alloc(&r, 1u << 22, GFP_KERNEL));
	EXPECT_EQ(2u, r.root.word & 3);
	EXPECT_EQ(42, *(uint8_t *)__genradix_ptr(&r, 100));
	// The deepest tree reaches the top of the address range.
	uint8_t *top = (uint8_t *)__genradix_ptr_alloc(&r, 0xffffffffu, GFP_KERNEL);
	ASSERT_NE(nullptr, top);
	EXPECT_EQ(top, __genradix_ptr(&r, 0xffffffffu));
	EXPECT_EQ(2u, r.root.word & 3);

	__genradix_free(&r);
	EXPECT_EQ(0u, r.root.word);
	EXPECT_EQ(nullptr, __genradix_ptr(&r, 100));
	EXPECT_EQ(pages, host::live_pages());
}

TEST(genradix, prealloc_and_failures)
{
	__genradix r = {};
	long pages = host::live_pages();
	ASSERT_EQ(0, __genradix_prealloc(&r, 10000, GFP_KERNEL));
	// Three leaves and one interior node.
	EXPECT_EQ(4, host::live_pages() - pages);
	for (size_t off = 0; off < 10000; off += 997)
		EXPECT_NE(nullptr, __genradix_ptr(&r, off)) << off;
	EXPECT_EQ(nullptr, __genradix_ptr(&r, 12288));
	__genradix_free(&r);
	EXPECT_EQ(pages, host::live_pages());

	// A failed page allocation anywhere: an error, the tree still
	// consistent, nothing leaked once freed.
	for (long n = 0; n < 4; n++) {
		__genradix t = {};
		ASSERT_NE(nullptr, __genradix_ptr_alloc(&t, 0, GFP_KERNEL));
		host::fail_page_alloc_after(n);
		void *p = __genradix_ptr_alloc(&t, (1u << 22) + 8192, GFP_KERNEL);
		host::reset_page_stats();
		if (n < 3) {
			EXPECT_EQ(nullptr, p) << n;
		}
		EXPECT_NE(nullptr, __genradix_ptr(&t, 0)) << n;
		EXPECT_EQ(-ENOMEM, [&] {
			host::fail_page_alloc_after(0);
			int e = __genradix_prealloc(&t, 3 << 22, GFP_KERNEL);
			host::reset_page_stats();
			return e;
		}());
		__genradix_free(&t);
		EXPECT_EQ(pages, host::live_pages()) << n;
	}
}

namespace {
struct obj {
	uint32_t id;
	uint8_t pad[96]; // 100 bytes: 40 per page, 96 bytes of every page unused
};
} // namespace

TEST(genradix, typed_iteration_skips_missing_pages)
{
	genradix<obj> g = {};
	constexpr size_t per_page = genradix<obj>::objs_per_page;
	static_assert(per_page == 40);

	// Objects in pages 0 and 2 only (the 8192-byte case), and far away.
	std::vector<size_t> ids = {0, 1, 39, 2 * per_page, 2 * per_page + 5, 100000};
	for (size_t id : ids) {
		obj *o = g.ptr_alloc(id, GFP_KERNEL);
		ASSERT_NE(nullptr, o);
		o->id = (uint32_t)id + 1;
	}
	EXPECT_EQ(nullptr, g.ptr(per_page));

	std::vector<size_t> seen;
	radix_iterator it = g.iter_init(0);
	for (obj *o; (o = g.iter_peek(&it)); g.iter_advance(&it))
		if (o->id)
			seen.push_back(it.pos);
	EXPECT_EQ(ids, seen);

	// The iterator landed on page 2 directly after page 0.
	it = g.iter_init(per_page - 1);
	ASSERT_NE(nullptr, g.iter_peek(&it));
	g.iter_advance(&it);
	obj *o = g.iter_peek(&it);
	EXPECT_EQ(2 * per_page, it.pos);
	EXPECT_EQ(8192u, it.offset);
	ASSERT_NE(nullptr, o);
	EXPECT_EQ(2 * per_page + 1, o->id);
	g.free();
}

TEST(genradix, concurrent_allocation_settles_on_one_page)
{
	for (int round = 0; round < 20; round++) {
		__genradix r = {};
		long pages = host::live_pages();
		std::atomic<int> go{0};
		std::vector<void *> got(4);
		std::vector<std::thread> ts;
		for (int t = 0; t < 4; t++)
			ts.emplace_back([&, t] {
				while (!go.load()) {
				}
				got[t] = __genradix_ptr_alloc(&r, (5u << 22) + 100, GFP_KERNEL);
			});
		go = 1;
		for (auto &t : ts)
			t.join();
		for (int t = 1; t < 4; t++)
			EXPECT_EQ(got[0], got[t]);
		EXPECT_EQ(got[0], __genradix_ptr(&r, (5u << 22) + 100));
		// Growing from empty makes a leaf, a depth-1 and a depth-2
		// root; the descent adds an interior node and the leaf.
		// Every loser's spare page was freed.
		EXPECT_EQ(5, host::live_pages() - pages);
		__genradix_free(&r);
		EXPECT_EQ(pages, host::live_pages());
	}
}

#include <gtest/gtest.h>

#include <random>
#include <sys/mman.h>
#include <vector>

#include <omvek/bitops.h>

namespace {

// Bitmaps placed so that their last word ends exactly at an inaccessible
// page: a search that reads one word too far faults.
struct guarded_map {
	char *area = nullptr;
	static constexpr long page = 4096;

	guarded_map()
	{
		area = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
				    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		EXPECT_NE(MAP_FAILED, (void *)area);
		EXPECT_EQ(0, mprotect(area + page, page, PROT_NONE));
	}
	~guarded_map() { munmap(area, 2 * page); }

	unsigned long *words(unsigned long size, int slot = 0)
	{
		size_t n = BITS_TO_LONGS(size);
		// slot picks one of a few disjoint maps below the guard.
		return (unsigned long *)(area + page - (slot * 64 + n) * sizeof(unsigned long));
	}
};

using model = std::vector<bool>;

unsigned long model_next(const model &m, unsigned long size, unsigned long off, bool want)
{
	for (unsigned long i = off; i < size; i++)
		if (m[i] == want)
			return i;
	return size;
}

unsigned long model_nth(const model &m, unsigned long size, unsigned long n)
{
	for (unsigned long i = 0; i < size; i++)
		if (m[i] && n-- == 0)
			return i;
	return size;
}

} // namespace

TEST(find_bit, searches_match_model_and_stay_inside_the_map)
{
	guarded_map g;
	std::mt19937 rng(1);
	for (int iter = 0; iter < 400; iter++) {
		unsigned long size = rng() % 200;
		unsigned long nwords = BITS_TO_LONGS(size);
		unsigned long *a = g.words(size, 0), *b = g.words(size, 1), *c = g.words(size, 2);
		model ma(nwords * 32), mbm(nwords * 32), mcm(nwords * 32);
		int density = 1 + rng() % 8;
		for (unsigned long i = 0; i < nwords * 32; i++) {
			// Tail bits are set at random too: they must never count.
			ma[i] = rng() % density == 0;
			mbm[i] = rng() % 2;
			mcm[i] = rng() % 3 == 0;
		}
		for (unsigned long w = 0; w < nwords; w++) {
			a[w] = b[w] = c[w] = 0;
			for (int i = 0; i < 32; i++) {
				a[w] |= (unsigned long)ma[w * 32 + i] << i;
				b[w] |= (unsigned long)mbm[w * 32 + i] << i;
				c[w] |= (unsigned long)mcm[w * 32 + i] << i;
			}
		}
		model mand(size), mandnot(size), mor(size), mandandnot(size);
		for (unsigned long i = 0; i < size; i++) {
			mand[i] = ma[i] && mbm[i];
			mandnot[i] = ma[i] && !mbm[i];
			mor[i] = ma[i] || mbm[i];
			mandandnot[i] = ma[i] && mbm[i] && !mcm[i];
		}

		ASSERT_EQ(model_next(ma, size, 0, true), _find_first_bit(a, size));
		ASSERT_EQ(model_next(ma, size, 0, false), _find_first_zero_bit(a, size));
		ASSERT_EQ(model_next(mand, size, 0, true), _find_first_and_bit(a, b, size));
		unsigned long last = size;
		for (unsigned long i = 0; i < size; i++)
			if (ma[i])
				last = i;
		ASSERT_EQ(last, _find_last_bit(a, size));

		for (unsigned long off = 0; off <= size + 40; off += 1 + rng() % 7) {
			ASSERT_EQ(model_next(ma, size, off, true), _find_next_bit(a, size, off)) << size << " " << off;
			ASSERT_EQ(model_next(ma, size, off, false), _find_next_zero_bit(a, size, off));
			ASSERT_EQ(model_next(mand, size, off, true), _find_next_and_bit(a, b, size, off));
			ASSERT_EQ(model_next(mandnot, size, off, true), _find_next_andnot_bit(a, b, size, off));
			ASSERT_EQ(model_next(mor, size, off, true), _find_next_or_bit(a, b, size, off));
		}
		for (unsigned long n = 0; n <= size + 2; n += 1 + rng() % 5) {
			ASSERT_EQ(model_nth(ma, size, n), __find_nth_bit(a, size, n)) << size << " " << n;
			ASSERT_EQ(model_nth(mand, size, n), __find_nth_and_bit(a, b, size, n));
			ASSERT_EQ(model_nth(mandnot, size, n), __find_nth_andnot_bit(a, b, size, n));
			ASSERT_EQ(model_nth(mandandnot, size, n), __find_nth_and_andnot_bit(a, b, c, size, n));
		}
		// Huge n must neither loop nor read beyond the map.
		ASSERT_EQ(size, __find_nth_bit(a, size, ~0UL));
	}
}

TEST(find_bit, size_edges)
{
	unsigned long map[2] = {~0UL, ~0UL};
	// Size 0: nothing is read, nothing found.
	EXPECT_EQ(0u, _find_first_bit(nullptr, 0));
	EXPECT_EQ(0u, _find_next_bit(nullptr, 0, 0));
	EXPECT_EQ(0u, _find_last_bit(nullptr, 0));
	EXPECT_EQ(0u, __find_nth_bit(nullptr, 0, 0));
	EXPECT_EQ(10u, _find_next_bit(map, 10, 12));

	unsigned long m40[2] = {0, 1UL << 8}; // bit 40
	EXPECT_EQ(40u, _find_first_bit(m40, 40));
	EXPECT_EQ(40u, _find_first_bit(m40, 41));
	EXPECT_EQ(40u, _find_next_bit(m40, 41, 33));
	EXPECT_EQ(41u, _find_next_bit(m40, 41, 41));

	unsigned long m31 = 1UL << 31;
	EXPECT_EQ(31u, _find_last_bit(&m31, 31));
	EXPECT_EQ(31u, _find_last_bit(&m31, 32));
}

TEST(find_bit, nth_bit_cases)
{
	struct {
		unsigned long map[2];
		unsigned long size, n, want;
	} cases[] = {
		{{0xb, 0}, 4, 2, 3},
		{{0xb, 0}, 4, 3, 4},
		{{0, 1UL << 31}, 64, 40, 64},
		{{0, 1UL << 31}, 64, 0, 63},
		{{~0UL, ~0UL}, 64, 40, 40},
		{{~0UL, ~0UL}, 64, 63, 63},
		{{~0UL, ~0UL}, 40, 40, 40},
		{{~0UL, ~0UL}, 40, 39, 39},
	};
	for (auto &t : cases)
		EXPECT_EQ(t.want, __find_nth_bit(t.map, t.size, t.n)) << t.size << " " << t.n;
}

TEST(find_bit, clump8)
{
	unsigned long map[2] = {1UL << 13, 0xff000000UL};
	unsigned long clump = 0;
	EXPECT_EQ(8u, find_next_clump8(&clump, map, 64, 9));
	EXPECT_EQ(1UL << 5, clump);
	EXPECT_EQ(56u, find_next_clump8(&clump, map, 64, 16));
	EXPECT_EQ(0xffu, clump);
	// Bits beyond the size do not show in the clump.
	EXPECT_EQ(56u, find_next_clump8(&clump, map, 60, 16));
	EXPECT_EQ(0x0fu, clump);
	EXPECT_EQ(64u, find_next_clump8(&clump, map, 64, 64));

	unsigned long start, seen = 0;
	for_each_set_clump8(start, clump, map, 64)
		seen |= 1UL << (start / 8);
	EXPECT_EQ((1UL << 1) | (1UL << 7), seen);
}

TEST(find_bit, inline_single_word_forms)
{
	// Compile-time sizes up to one word are searched inline; they must agree
	// with the out-of-line forms, tail bits included.
	unsigned long w = 0xf0000f00UL;
	EXPECT_EQ(8u, find_first_bit(&w, 20));
	EXPECT_EQ(20u, find_next_bit(&w, 20, 12));
	EXPECT_EQ(0u, find_first_zero_bit(&w, 20));
	EXPECT_EQ(12u, find_next_zero_bit(&w, 20, 8));
	EXPECT_EQ(11u, find_last_bit(&w, 20));
	EXPECT_EQ(20u, find_next_bit(&w, 20, 25));
	unsigned long full = ~0UL;
	EXPECT_EQ(32u, find_first_zero_bit(&full, 32));
	EXPECT_EQ(31u, find_last_bit(&full, 32));

	unsigned long bits[3] = {0x5, 0, 0x80000000UL}, bit, n = 0, sum = 0;
	for_each_set_bit(bit, bits, 96) {
		n++;
		sum += bit;
	}
	EXPECT_EQ(3u, n);
	EXPECT_EQ(0u + 2 + 95, sum);

	unsigned long runs[2] = {0x0000f00fUL, 0x1UL}, rs, re;
	std::vector<std::pair<unsigned long, unsigned long>> got;
	for_each_set_bitrange(rs, re, runs, 64)
		got.push_back({rs, re});
	EXPECT_EQ((std::vector<std::pair<unsigned long, unsigned long>>{{0, 4}, {12, 16}, {32, 33}}), got);
}

TEST(bitops, single_bit_operations)
{
	unsigned long map[3] = {};
	set_bit(0, map);
	set_bit(33, map);
	set_bit(95, map);
	EXPECT_EQ(1UL, map[0]);
	EXPECT_EQ(2UL, map[1]);
	EXPECT_EQ(0x80000000UL, map[2]);
	EXPECT_TRUE(test_bit(33, map));
	EXPECT_FALSE(test_bit(34, map));

	EXPECT_TRUE(test_and_clear_bit(33, map));
	EXPECT_FALSE(test_and_clear_bit(33, map));
	EXPECT_FALSE(test_and_set_bit(64, map));
	EXPECT_TRUE(test_and_set_bit(64, map));
	EXPECT_FALSE(test_and_change_bit(65, map));
	EXPECT_TRUE(test_and_change_bit(65, map));
	change_bit(1, map);
	clear_bit(0, map);
	EXPECT_EQ(2UL, map[0]);
	EXPECT_EQ(0x80000001UL, map[2]);

	__set_bit(40, map);
	EXPECT_TRUE(__test_and_clear_bit(40, map));
	EXPECT_FALSE(__test_and_set_bit(41, map));
	EXPECT_TRUE(__test_and_change_bit(41, map));
	__assign_bit(7, map, true);
	assign_bit(8, map, true);
	EXPECT_EQ(2UL | (1UL << 7) | (1UL << 8), map[0]);
	EXPECT_EQ(0u, map[1]);
}

TEST(bitops, scans_and_counts)
{
	struct {
		unsigned long w;
		int ffs_, fls_;
		unsigned int weight;
	} cases[] = {
		{0, 0, 0, 0},
		{1, 1, 1, 1},
		{0x80000000UL, 32, 32, 1},
		{0x80000001UL, 1, 32, 2},
		{0x00f0f000UL, 13, 24, 8},
		{~0UL, 1, 32, 32},
	};
	for (auto &t : cases) {
		EXPECT_EQ(t.ffs_, ffs((int)t.w)) << t.w;
		EXPECT_EQ(t.fls_, fls(t.w)) << t.w;
		EXPECT_EQ(t.weight, __sw_hweight32(t.w)) << t.w;
		EXPECT_EQ(t.weight, hweight32(t.w)) << t.w;
		if (t.w) {
			EXPECT_EQ((unsigned long)t.ffs_ - 1, __ffs(t.w));
			EXPECT_EQ((unsigned long)t.fls_ - 1, __fls(t.w));
		}
	}
	EXPECT_EQ(64u, __sw_hweight64(~0ULL));
	EXPECT_EQ(2u, __sw_hweight64(0x8000000000000001ULL));
	EXPECT_EQ(64, fls64(1ULL << 63));
	EXPECT_EQ(0, fls64(0));

	// The software count agrees with the compiler's everywhere it matters.
	std::mt19937 rng(3);
	for (int i = 0; i < 10000; i++) {
		unsigned int v = rng();
		ASSERT_EQ((unsigned)__builtin_popcount(v), __sw_hweight32(v));
	}

	EXPECT_EQ(4096u, roundup_pow_of_two(4000));
	EXPECT_EQ(2048u, rounddown_pow_of_two(4000));
	EXPECT_EQ(12, order_base_2(4096));
	EXPECT_EQ(13, order_base_2(4097));
	EXPECT_EQ(0, order_base_2(1));
	EXPECT_EQ(-1, get_count_order(0));
	EXPECT_EQ(3, get_count_order(5));
	EXPECT_EQ(0x12345678u, ror32(rol32(0x12345678u, 12), 12));
	EXPECT_EQ(0x23456781u, rol32(0x12345678u, 4));
	EXPECT_EQ(0x12345678u, rol32(0x12345678u, 0));
	EXPECT_EQ(-1, sign_extend32(0xff, 7));
	EXPECT_EQ(0x7f, sign_extend32(0x7f, 7));
	EXPECT_EQ(0x0ff0UL, GENMASK(11, 4));
	EXPECT_EQ(~0UL, GENMASK(31, 0));
}

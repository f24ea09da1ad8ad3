#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <omvek/bitmap.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/slab.h>

#include "host_support.h"

// Stand-ins for the file-system library and the allocator's user copy,
// which the host library does not carry. Weak, so that a hosted version
// added to the support library takes over.
__attribute__((weak)) ssize_t memory_read_from_buffer(void *to, size_t count,
								 loff_t *ppos, const void *from,
								 size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - pos)
		count = available - pos;
	memcpy(to, (const char *)from + pos, count);
	*ppos = pos + count;
	return count;
}

__attribute__((weak)) void *memdup_user_nul(const void *src, size_t len)
{
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);
	if (!p)
		return ERR_PTR(-ENOMEM);
	memcpy(p, src, len);
	p[len] = '\0';
	return p;
}

namespace {

constexpr unsigned int MAXW = 4;

struct bits {
	unsigned long w[MAXW];
};

bits random_bits(std::mt19937 &rng)
{
	bits b;
	for (auto &x : b.w)
		x = rng() & rng(); // some runs, not just noise
	return b;
}

bool bit(const unsigned long *m, unsigned int i) { return (m[i / 32] >> (i % 32)) & 1; }

unsigned int sizes[] = {0, 1, 5, 31, 32, 33, 63, 64, 65, 100, 127, 128};

} // namespace

TEST(bitmap, logic_matches_model_with_tail_rules)
{
	std::mt19937 rng(11);
	for (int iter = 0; iter < 50; iter++) {
		for (unsigned int nbits : sizes) {
			bits a = random_bits(rng), b = random_bits(rng);
			bits d;
			unsigned int words = BITS_TO_LONGS(nbits);

			// and / andnot: tail cleared, result tells whether any bit is set.
			memset(&d, 0xaa, sizeof(d));
			bool any = __bitmap_and(d.w, a.w, b.w, nbits);
			bool model_any = false;
			for (unsigned int i = 0; i < words * 32; i++) {
				bool v = i < nbits && bit(a.w, i) && bit(b.w, i);
				ASSERT_EQ(v, bit(d.w, i)) << nbits << " " << i;
				model_any |= v;
			}
			ASSERT_EQ(model_any, any);
			for (unsigned int k = words; k < MAXW; k++)
				ASSERT_EQ(0xaaaaaaaaUL, d.w[k]); // nothing written past the map

			memset(&d, 0, sizeof(d));
			any = __bitmap_andnot(d.w, a.w, b.w, nbits);
			model_any = false;
			for (unsigned int i = 0; i < words * 32; i++) {
				bool v = i < nbits && bit(a.w, i) && !bit(b.w, i);
				ASSERT_EQ(v, bit(d.w, i));
				model_any |= v;
			}
			ASSERT_EQ(model_any, any);

			// or / xor / complement / replace: whole words.
			__bitmap_or(d.w, a.w, b.w, nbits);
			for (unsigned int k = 0; k < words; k++)
				ASSERT_EQ(a.w[k] | b.w[k], d.w[k]);
			__bitmap_xor(d.w, a.w, b.w, nbits);
			for (unsigned int k = 0; k < words; k++)
				ASSERT_EQ(a.w[k] ^ b.w[k], d.w[k]);
			__bitmap_complement(d.w, a.w, nbits);
			for (unsigned int k = 0; k < words; k++)
				ASSERT_EQ(~a.w[k], d.w[k]);
			bits m = random_bits(rng);
			__bitmap_replace(d.w, a.w, b.w, m.w, nbits);
			for (unsigned int k = 0; k < words; k++)
				ASSERT_EQ((a.w[k] & ~m.w[k]) | (b.w[k] & m.w[k]), d.w[k]);

			// Tests and counts ignore the tail.
			bits a2 = a;
			if (nbits % 32)
				a2.w[nbits / 32] ^= ~BITMAP_LAST_WORD_MASK(nbits);
			ASSERT_TRUE(__bitmap_equal(a.w, a2.w, nbits));
			unsigned int w = 0, wand = 0;
			bool inter = false, subset = true, or_equal = true;
			bits c = random_bits(rng);
			for (unsigned int i = 0; i < nbits; i++) {
				w += bit(a.w, i);
				wand += bit(a.w, i) && bit(b.w, i);
				inter |= bit(a.w, i) && bit(b.w, i);
				subset &= !bit(a.w, i) || bit(b.w, i);
				or_equal &= (bit(a.w, i) || bit(b.w, i)) == bit(c.w, i);
			}
			ASSERT_EQ(w, __bitmap_weight(a2.w, nbits));
			ASSERT_EQ(wand, __bitmap_weight_and(a.w, b.w, nbits));
			ASSERT_EQ(inter, __bitmap_intersects(a.w, b.w, nbits));
			ASSERT_EQ(subset, __bitmap_subset(a.w, b.w, nbits));
			ASSERT_EQ(or_equal, __bitmap_or_equal(a.w, b.w, c.w, nbits));
			__bitmap_or(c.w, a.w, b.w, nbits);
			ASSERT_TRUE(__bitmap_or_equal(a.w, b.w, c.w, nbits));
		}
	}
}

TEST(bitmap, zero_and_one_word_edges)
{
	unsigned long a[2] = {~0UL, ~0UL}, b[2] = {0, 0}, d[2] = {5, 5};
	EXPECT_TRUE(__bitmap_equal(a, b, 0));
	EXPECT_TRUE(__bitmap_subset(a, b, 0));
	EXPECT_TRUE(__bitmap_or_equal(a, a, b, 0));
	EXPECT_FALSE(__bitmap_intersects(a, a, 0));
	EXPECT_EQ(0u, __bitmap_weight(a, 0));
	EXPECT_FALSE(__bitmap_and(d, a, a, 0));
	EXPECT_EQ(5UL, d[0]);

	// 33 bits: only bit 0 of the second word counts; or copies the word.
	unsigned long x[2] = {0, 0xfffffffeUL}, y[2] = {0, 0};
	EXPECT_TRUE(__bitmap_equal(x, y, 33));
	EXPECT_FALSE(__bitmap_intersects(x, x, 33));
	__bitmap_or(d, x, y, 33);
	EXPECT_EQ(0xfffffffeUL, d[1]);
}

TEST(bitmap, set_and_clear_runs)
{
	unsigned long map[2] = {};
	__bitmap_set(map, 30, 4);
	EXPECT_EQ(0xc0000000UL, map[0]);
	EXPECT_EQ(0x3UL, map[1]);

	std::mt19937 rng(5);
	for (int iter = 0; iter < 2000; iter++) {
		bits m = random_bits(rng), before = m;
		unsigned int start = rng() % 128;
		int len = rng() % (129 - start);
		bool set = rng() % 2;
		if (set)
			__bitmap_set(m.w, start, len);
		else
			__bitmap_clear(m.w, start, len);
		for (unsigned int i = 0; i < 128; i++) {
			bool inside = i >= start && i < start + len;
			bool want = inside ? set : bit(before.w, i);
			ASSERT_EQ(want, bit(m.w, i)) << start << " " << len << " " << i;
		}
	}
}

TEST(bitmap, shifts_match_model)
{
	std::mt19937 rng(9);
	for (unsigned int nbits : sizes) {
		for (unsigned int shift = 0; shift < 140; shift += 1 + rng() % 5) {
			bits s = random_bits(rng), r, l;
			memset(&r, 0x5a, sizeof(r));
			memset(&l, 0x5a, sizeof(l));
			__bitmap_shift_right(r.w, s.w, shift, nbits);
			__bitmap_shift_left(l.w, s.w, shift, nbits);
			unsigned int words = BITS_TO_LONGS(nbits);
			for (unsigned int i = 0; i < words * 32; i++) {
				// Right: the source's tail is masked away, the result's
				// tail is zero.
				bool rv = i + shift < nbits && bit(s.w, i + shift);
				ASSERT_EQ(rv, bit(r.w, i)) << nbits << " >> " << shift << " bit " << i;
				// Left: whole words, the source tail moves up too.
				bool lv = i >= shift && bit(s.w, i - shift);
				ASSERT_EQ(lv, bit(l.w, i)) << nbits << " << " << shift << " bit " << i;
			}
			// In place gives the same.
			bits ip = s;
			__bitmap_shift_right(ip.w, ip.w, shift, nbits);
			ASSERT_EQ(0, memcmp(ip.w, r.w, words * 4));
			ip = s;
			__bitmap_shift_left(ip.w, ip.w, shift, nbits);
			ASSERT_EQ(0, memcmp(ip.w, l.w, words * 4));
		}
	}
}

TEST(bitmap, cut_removes_bits)
{
	unsigned long src = 0xfff, dst = 0;
	bitmap_cut(&dst, &src, 4, 2, 32);
	EXPECT_EQ(0x3ffUL, dst);

	std::mt19937 rng(4);
	for (int iter = 0; iter < 300; iter++) {
		unsigned int nbits = 1 + rng() % 128;
		unsigned int first = rng() % nbits;
		unsigned int cut = rng() % (nbits - first + 1);
		bits s = random_bits(rng), d;
		unsigned int words = BITS_TO_LONGS(nbits);
		bitmap_cut(d.w, s.w, first, cut, nbits);
		for (unsigned int i = 0; i + cut < words * 32; i++) {
			bool want = i < first ? bit(s.w, i) : bit(s.w, i + cut);
			ASSERT_EQ(want, bit(d.w, i)) << nbits << " " << first << " " << cut << " " << i;
		}
		// In place.
		bits ip = s;
		bitmap_cut(ip.w, ip.w, first, cut, nbits);
		ASSERT_EQ(0, memcmp(ip.w, d.w, words * 4));
	}
	// A huge cut is bounded and yields zeros above first.
	unsigned long big[2] = {~0UL, ~0UL};
	bitmap_cut(big, big, 8, 0xffffffffu, 64);
	EXPECT_EQ(0xffUL, big[0]);
	EXPECT_EQ(0UL, big[1]);
}

TEST(bitmap, arr64_conversions)
{
	unsigned long map[2] = {0x89abcdefUL, 0xffffff67UL};
	u64 arr[2] = {~0ULL, ~0ULL};
	bitmap_to_arr64(arr, map, 40);
	EXPECT_EQ(0x6789abcdefULL, arr[0]);
	EXPECT_EQ(~0ULL, arr[1]);

	unsigned long back[3] = {~0UL, ~0UL, ~0UL};
	u64 in[2] = {0x1122334455667788ULL, 0xffffffffffffffffULL};
	bitmap_from_arr64(back, in, 72);
	EXPECT_EQ(0x55667788UL, back[0]);
	EXPECT_EQ(0x11223344UL, back[1]);
	EXPECT_EQ(0xffUL, back[2]);

	unsigned long one = ~0UL;
	bitmap_from_arr64(&one, in, 20);
	EXPECT_EQ(0x67788UL, one);
}

TEST(bitmap, ordinals_and_remap)
{
	unsigned long m = 0x16; // bits 1, 2, 4
	EXPECT_EQ(-1, bitmap_pos_to_ord(&m, 0, 32));
	EXPECT_EQ(0, bitmap_pos_to_ord(&m, 1, 32));
	EXPECT_EQ(2, bitmap_pos_to_ord(&m, 4, 32));
	EXPECT_EQ(-1, bitmap_pos_to_ord(&m, 4, 4));

	unsigned long src = 0x3c, old = 0, new_ = 0, dst = ~0UL;
	bitmap_remap(&dst, &src, &old, &new_, 32);
	EXPECT_EQ(src, dst); // empty new: identity

	old = 0x30; // {4, 5}
	new_ = 0x1; // {0}
	bitmap_remap(&dst, &src, &old, &new_, 32);
	EXPECT_EQ(0xdUL, dst); // 2, 3 stay; 4, 5 go to 0
	EXPECT_EQ(0, bitmap_bitremap(5, &old, &new_, 32));
	EXPECT_EQ(3, bitmap_bitremap(3, &old, &new_, 32));

	// Ordinals wrap around new's weight.
	old = 0xf0; // 4..7
	new_ = 0x6; // {1, 2}
	src = 0xf0;
	bitmap_remap(&dst, &src, &old, &new_, 32);
	EXPECT_EQ(0x6UL, dst);
	EXPECT_EQ(2, bitmap_bitremap(7, &old, &new_, 32));

	// Same map: nothing happens.
	unsigned long same = 0x30;
	bitmap_remap(&same, &same, &old, &new_, 32);
	EXPECT_EQ(0x30UL, same);
}

TEST(bitmap, zero_area_search)
{
	unsigned long map[2] = {0x0000f0f1UL, 0};
	// First 3 clear bits from 0: bits 1-3.
	EXPECT_EQ(1u, bitmap_find_next_zero_area_off(map, 64, 0, 3, 0, 0));
	// 4 clear bits: bits 8-11.
	EXPECT_EQ(8u, bitmap_find_next_zero_area_off(map, 64, 0, 4, 0, 0));
	// Aligned to 4 with offset 1: (i + 1) % 4 == 0.
	EXPECT_EQ(3u, bitmap_find_next_zero_area_off(map, 64, 0, 1, 3, 1));
	EXPECT_EQ(11u, bitmap_find_next_zero_area_off(map, 64, 4, 1, 3, 1));
	// Two bits: 3-4, 7-8, 11-12 and 15-16 each meet a set bit.
	EXPECT_EQ(19u, bitmap_find_next_zero_area_off(map, 64, 0, 2, 3, 1));
	// No room: a value above size.
	EXPECT_GT(bitmap_find_next_zero_area_off(map, 64, 0, 60, 0, 0), 64u);
	EXPECT_GT(bitmap_find_next_zero_area_off(map, 64, 0, 0xffffffffu, 0, 0), 64u);
	EXPECT_GT(bitmap_find_next_zero_area_off(map, 64, 0, 1, 0x80000000UL, 0x7fffffffUL + 2), 64u);
	EXPECT_EQ(16u, bitmap_find_next_zero_area(map, 64, 12, 48, 15));
}

TEST(bitmap, regions)
{
	unsigned long map[2] = {};
	// Order 0: first clear bit, which it also sets.
	map[0] = 0x7;
	EXPECT_EQ(3, bitmap_find_free_region(map, 64, 0));
	EXPECT_EQ(0xfUL, map[0]);
	// Order 2 in a 6-bit map: only position 0 fits.
	unsigned long small = 0x1;
	EXPECT_EQ(-ENOMEM, bitmap_find_free_region(&small, 6, 2));
	small = 0;
	EXPECT_EQ(0, bitmap_find_free_region(&small, 6, 2));
	EXPECT_EQ(0xfUL, small);

	// Order 5 and 6 cover whole words.
	memset(map, 0, sizeof(map));
	map[0] = 1;
	EXPECT_EQ(32, bitmap_find_free_region(map, 64, 5));
	EXPECT_EQ(~0UL, map[1]);
	EXPECT_EQ(-EBUSY, bitmap_allocate_region(map, 0, 6));
	bitmap_release_region(map, 32, 5);
	EXPECT_EQ(0UL, map[1]);
	map[0] = 0;
	EXPECT_EQ(0, bitmap_allocate_region(map, 0, 6));
	EXPECT_EQ(~0UL, map[0]);
	EXPECT_EQ(~0UL, map[1]);
	EXPECT_EQ(-EBUSY, bitmap_allocate_region(map, 8, 3));
	bitmap_release_region(map, 8, 3);
	EXPECT_EQ(0xffff00ffUL, map[0]);
	EXPECT_EQ(0, bitmap_allocate_region(map, 8, 3));
	EXPECT_EQ(-ENOMEM, bitmap_find_free_region(map, 64, 40));
}

TEST(bitmap, memweight_every_alignment)
{
	unsigned char buf[80];
	std::mt19937 rng(2);
	for (auto &c : buf)
		c = rng();
	for (size_t start = 0; start < 8; start++) {
		for (size_t len = 0; len + start <= sizeof(buf); len += 1 + rng() % 3) {
			size_t want = 0;
			for (size_t i = 0; i < len; i++)
				want += __builtin_popcount(buf[start + i]);
			ASSERT_EQ(want, memweight(buf + start, len)) << start << " " << len;
		}
	}
}

TEST(bitmap, storage)
{
	host::reset_alloc_stats();
	unsigned long *m = bitmap_zalloc(100, GFP_KERNEL);
	ASSERT_NE(nullptr, m);
	EXPECT_TRUE(bitmap_empty(m, 100));
	bitmap_set(m, 99, 1);
	EXPECT_TRUE(test_bit(99, m));
	bitmap_free(m);

	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, bitmap_alloc(64, GFP_KERNEL));
	host::fail_alloc_after(-1);
	EXPECT_EQ(0, host::live_objects());
}

TEST(bitmap, inline_wrappers)
{
	DECLARE_BITMAP(a, 20);
	DECLARE_BITMAP(b, 20);
	bitmap_zero(a, 20);
	EXPECT_TRUE(bitmap_empty(a, 20));
	bitmap_fill(a, 20);
	EXPECT_TRUE(bitmap_full(a, 20));
	EXPECT_EQ(20u, bitmap_weight(a, 20));
	bitmap_zero(b, 20);
	bitmap_set(b, 3, 5);
	EXPECT_TRUE(bitmap_subset(b, a, 20));
	EXPECT_TRUE(bitmap_intersects(a, b, 20));
	EXPECT_TRUE(bitmap_andnot(a, a, b, 20));
	EXPECT_EQ(0xfff07UL, a[0]); // tail cleared by andnot
	bitmap_shift_left(b, b, 2, 20);
	EXPECT_EQ(0x3e0UL, b[0]);
	EXPECT_EQ(0xe0UL, bitmap_get_value8(b, 0));
	bitmap_set_value8(b, 0xab, 8);
	EXPECT_EQ(0xabe0UL, b[0]);
	unsigned int rs = 0, re = 0;
	bitmap_next_set_region(b, &rs, &re, 20);
	EXPECT_EQ(5u, rs);
	EXPECT_EQ(10u, re);
}

// ---- Text forms ------------------------------------------------------------

TEST(bitmap_text, parse_mask_form)
{
	struct {
		const char *text;
		int nbits;
		int ret;
		unsigned long w0, w1;
	} cases[] = {
		{"1,00000001", 64, 0, 1, 1},
		{"100000000", 32, -EOVERFLOW, 0, 0},
		{"1,0", 32, -EOVERFLOW, 0, 0},
		{"ff", 4, -EOVERFLOW, 0, 0},
		{"f", 4, 0, 0xf, 0},
		{" ", 64, 0, 0, 0},
		{"", 64, 0, 0, 0},
		{"fg", 32, -EINVAL, 0, 0},
		{"DEADbeef", 32, 0, 0xdeadbeef, 0},
		{"1 2", 64, 0, 2, 1},
		{"abc\nffff", 64, 0, 0xabc, 0},
		{"x00000000", 32, -EINVAL, 0, 0},
		{"ff,ffffffff", 40, 0, 0xffffffff, 0xff},
		{"1ff,ffffffff", 40, -EOVERFLOW, 0, 0},
		{"1,,2", 64, 0, 2, 1},
		{"7", 0, -EOVERFLOW, 0, 0},
	};
	for (auto &t : cases) {
		unsigned long map[2] = {0x5555, 0x5555};
		int ret = bitmap_parse(t.text, strlen(t.text), map, t.nbits);
		EXPECT_EQ(t.ret, ret) << '"' << t.text << '"';
		if (ret == 0 && t.nbits > 0) {
			EXPECT_EQ(t.w0, map[0]) << t.text;
			if (t.nbits > 32) {
				EXPECT_EQ(t.w1, map[1]) << t.text;
			}
		}
	}

	// The length limit ends the text.
	unsigned long map[1];
	EXPECT_EQ(0, bitmap_parse("12345", 2, map, 32));
	EXPECT_EQ(0x12UL, map[0]);
}

TEST(bitmap_text, parse_list_form)
{
	struct {
		const char *text;
		int nbits;
		int ret;
		unsigned long w0;
	} cases[] = {
		{"0-9:2/5", 16, 0, 0x63},
		{"all:1/2", 8, 0, 0x55},
		{"ALL", 8, 0, 0xff},
		{"N", 8, 0, 0x80},
		{"3-1", 8, -EINVAL, 0},
		{"0-8", 8, -ERANGE, 0},
		{",,0 , 2\n5", 8, 0, 0x5},
		{"1:2/3", 8, -EINVAL, 0},
		{"0-7:2/4x", 8, -EINVAL, 0},
		{"0-7:0/4", 8, 0, 0},
		{"0-7:3/0", 8, -EINVAL, 0},
		{"0-7:5/4", 8, -EINVAL, 0},
		{"0-N", 8, 0, 0xff},
		{"", 8, 0, 0},
		{"-1", 8, -EINVAL, 0},
		{"1-", 8, -EINVAL, 0},
		{"1x", 8, -EINVAL, 0},
		{"alla", 8, -EINVAL, 0},
		{"4294967296", 8, -EOVERFLOW, 0},
		{"99999999999999999999999", 8, -EOVERFLOW, 0},
		{"4294967294", 8, -ERANGE, 0},
		{"0-31:1/4294967295", 32, 0, 1},
		{"5,2-3", 8, 0, 0x2c},
	};
	for (auto &t : cases) {
		unsigned long map[1] = {0xdead};
		int ret = bitmap_parselist(t.text, map, t.nbits);
		EXPECT_EQ(t.ret, ret) << '"' << t.text << '"';
		if (ret == 0) {
			EXPECT_EQ(t.w0, map[0]) << t.text;
		}
	}

	unsigned long map[3] = {~0UL, ~0UL, ~0UL};
	EXPECT_EQ(0, bitmap_parselist(nullptr, map, 96));
	EXPECT_TRUE(bitmap_empty(map, 96));
	EXPECT_EQ(0, bitmap_parselist("30-33,64-95:1/31", map, 96));
	EXPECT_EQ(0xc0000000UL, map[0]);
	EXPECT_EQ(0x3UL, map[1]);
	EXPECT_EQ(0x80000001UL, map[2]);
}

TEST(bitmap_text, user_variants_copy_then_parse)
{
	host::reset_alloc_stats();
	unsigned long map[2];
	const char text[] = "0-3,40garbage";
	EXPECT_EQ(0, bitmap_parselist_user(text, 6, map, 64)); // "0-3,40"
	EXPECT_EQ(0xfUL, map[0]);
	EXPECT_EQ(0x100UL, map[1]);
	EXPECT_EQ(0, bitmap_parse_user("ff,1", 4, map, 64));
	EXPECT_EQ(1UL, map[0]);
	EXPECT_EQ(0xffUL, map[1]);
	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, bitmap_parse_user("ff", 2, map, 64));
	host::fail_alloc_after(-1);
	EXPECT_EQ(0, host::live_objects());
}

TEST(bitmap_text, print_to_page_and_windows)
{
	unsigned long map[2] = {0x0000000fUL, 0x101UL}; // 0-3,32,40
	alignas(4096) static char page[2 * 4096];
	EXPECT_EQ(10, bitmap_print_to_pagebuf(true, page, map, 48));
	EXPECT_STREQ("0-3,32,40\n", page);
	EXPECT_EQ(14, bitmap_print_to_pagebuf(false, page, map, 48));
	EXPECT_STREQ("0101,0000000f\n", page);

	// 100 bytes before the page end: at most 99 characters and the NUL.
	unsigned long many[8];
	memset(many, 0x55, sizeof(many)); // every other bit: a long list
	char *near_end = page + 4096 - 100;
	memset(page + 4096, 'Z', 16);
	int n = bitmap_print_to_pagebuf(true, near_end, many, 256);
	EXPECT_LE(n, 100);
	EXPECT_EQ('Z', page[4096]);

	host::reset_alloc_stats();
	char out[64];
	std::string full = "0-3,32,40\n";
	EXPECT_EQ((int)full.size() + 1, bitmap_print_list_to_buf(out, map, 48, 0, sizeof(out)));
	EXPECT_EQ(full, out);
	EXPECT_EQ(3, bitmap_print_list_to_buf(out, map, 48, 4, 3));
	EXPECT_EQ(0, memcmp(out, "32,", 3));
	// At the text's length only the NUL is left; past it, nothing.
	EXPECT_EQ(1, bitmap_print_list_to_buf(out, map, 48, full.size(), 10));
	EXPECT_EQ('\0', out[0]);
	EXPECT_EQ(0, bitmap_print_list_to_buf(out, map, 48, full.size() + 1, 10));
	EXPECT_EQ(15, bitmap_print_bitmask_to_buf(out, map, 48, 0, sizeof(out)));
	EXPECT_STREQ("0101,0000000f\n", out);
	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, bitmap_print_to_buf(true, out, map, 48, 0, sizeof(out)));
	host::fail_alloc_after(-1);
	EXPECT_EQ(0, host::live_objects());
}

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <random>
#include <vector>

#include <omvek/string.h>
#include <asm/iomem_copy.h>

namespace {

// memmove as a byte-by-byte copy in the safe direction.
void model_move(unsigned char *d, const unsigned char *s, size_t n)
{
	if (d < s)
		for (size_t i = 0; i < n; i++)
			d[i] = s[i];
	else
		for (size_t i = n; i-- > 0;)
			d[i] = s[i];
}

} // namespace

TEST(string_32, memmove_every_path_matches_model)
{
	// Short copies, the 16-byte loops in both directions, and the string
	// move for long equally aligned areas (680 bytes and up).
	std::vector<unsigned char> area(3000), want(3000);
	std::mt19937 rng(21);
	const long deltas[] = {-257, -256, -17, -16, -4, -3, -1, 0, 1, 2, 5, 16, 31, 256, 512, 1300};
	for (size_t n : {0u, 1u, 2u, 3u, 4u, 7u, 8u, 15u, 16u, 17u, 31u, 32u, 33u, 63u, 100u, 679u,
			  680u, 681u, 1000u, 1023u}) {
		for (long delta : deltas) {
			for (size_t base : {600u, 601u, 603u}) {
				size_t src = base, dst = base + delta;
				for (auto &c : area)
					c = rng();
				want = area;
				model_move(want.data() + dst, want.data() + src, n);
				void *r = memmove(area.data() + dst, area.data() + src, n);
				ASSERT_EQ(area.data() + dst, r);
				ASSERT_EQ(want, area) << "n " << n << " delta " << delta << " base " << base;
			}
		}
	}
}

TEST(string_32, memcpy_and_memset)
{
	unsigned char src[64], dst[70];
	for (int i = 0; i < 64; i++)
		src[i] = i * 3 + 1;
	for (size_t n = 0; n < 64; n++) {
		for (size_t off = 0; off < 4; off++) {
			memset(dst, 0xee, sizeof(dst));
			EXPECT_EQ(dst + off, memcpy(dst + off, src, n));
			ASSERT_EQ(0, memcmp(dst + off, src, n));
			ASSERT_EQ(0xee, dst[off + n]);
			EXPECT_EQ(dst + off, memset(dst + off, 0x1ab, n)); // the byte is 0xab
			for (size_t i = 0; i < n; i++)
				ASSERT_EQ(0xab, dst[off + i]);
			ASSERT_EQ(0xee, dst[off + n]);
		}
	}
}

TEST(string_32, comparisons_return_sign_only)
{
	EXPECT_EQ(-1, strcmp("a", "c"));
	EXPECT_EQ(1, strcmp("c", "a"));
	EXPECT_EQ(0, strcmp("abc", "abc"));
	EXPECT_EQ(1, strcmp("\xff", "a"));
	EXPECT_EQ(-1, strcmp("ab", "abc"));
	EXPECT_EQ(0, strncmp("abcd", "abcz", 3));
	EXPECT_EQ(-1, strncmp("abcd", "abcz", 4));
	EXPECT_EQ(0, strncmp("x", "y", 0));
	EXPECT_EQ(1, strncmp("\x80", "\x7f", 1));
}

TEST(string_32, copies_and_appends)
{
	char buf[16];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(buf, strncpy(buf, "ab", 5));
	EXPECT_EQ(0, memcmp(buf, "ab\0\0\0X", 6));
	memset(buf, 'X', sizeof(buf));
	strncpy(buf, "abcdef", 3);
	EXPECT_EQ(0, memcmp(buf, "abcX", 4)); // no terminator added

	strcpy(buf, "ab");
	EXPECT_EQ(buf, strcat(buf, "cd"));
	EXPECT_STREQ("abcd", buf);
	EXPECT_EQ(buf, strncat(buf, "efgh", 2));
	EXPECT_STREQ("abcdef", buf);
	strncat(buf, "", 5);
	EXPECT_STREQ("abcdef", buf);
}

TEST(string_32, searches)
{
	const char *s = "hello";
	EXPECT_EQ(s + 2, strchr(s, 'l'));
	EXPECT_EQ(s + 5, strchr(s, '\0'));
	EXPECT_EQ(nullptr, strchr(s, 'z'));
	EXPECT_EQ(5u, strlen(s));
	EXPECT_EQ(3u, strnlen(s, 3));
	EXPECT_EQ(5u, strnlen(s, 10));

	unsigned char m[4] = {1, 2, 3, 2};
	EXPECT_EQ(m + 1, memchr(m, 2, 4));
	EXPECT_EQ(nullptr, memchr(m, 9, 4));
	EXPECT_EQ(nullptr, memchr(m, 1, 0));
	EXPECT_EQ(m + 4, memscan(m, 9, 4));
	EXPECT_EQ(m + 2, memscan(m, 3, 4));
	EXPECT_EQ(m + 1, memchr(m, 0x102, 4)); // compared as a byte

	EXPECT_EQ(s, strstr(s, ""));
	EXPECT_EQ(s + 2, strstr(s, "llo"));
	EXPECT_EQ(nullptr, strstr(s, "lol"));
	EXPECT_EQ(nullptr, strstr("he", "hello"));
}

TEST(string_32, num_digits)
{
	struct {
		int v, digits;
	} cases[] = {
		{0, 1},	    {9, 1},	      {10, 2},	      {99, 2},	       {100, 3},
		{-1, 2},    {-9, 2},	      {-10, 3},	      {999999999, 9},  {1000000000, 10},
		{INT_MAX, 10}, {INT_MIN, 11}, {-1000000000, 11},
	};
	for (auto &t : cases)
		EXPECT_EQ(t.digits, num_digits(t.v)) << t.v;
}

TEST(iomem, copies_at_every_alignment)
{
	unsigned char dev[64], mem[64], want[64];
	for (size_t off = 0; off < 4; off++) {
		for (size_t n = 0; n < 40; n++) {
			for (int i = 0; i < 64; i++) {
				dev[i] = i + 100;
				mem[i] = 0xcc;
			}
			memcpy_fromio(mem + 1, dev + off, n);
			memset(want, 0xcc, sizeof(want));
			memcpy(want + 1, dev + off, n);
			ASSERT_EQ(0, memcmp(mem, want, sizeof(mem))) << off << " " << n;

			for (int i = 0; i < 64; i++) {
				mem[i] = i;
				dev[i] = 0xdd;
			}
			memcpy_toio(dev + off, mem + 3, n);
			memset(want, 0xdd, sizeof(want));
			memcpy(want + off, mem + 3, n);
			ASSERT_EQ(0, memcmp(dev, want, sizeof(dev))) << off << " " << n;
		}
	}
	memset_io(dev + 1, 0x42, 5);
	EXPECT_EQ(0, memcmp(dev + 1, "\x42\x42\x42\x42\x42", 5));
}

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

#include <omvek/string.h>
#include <omvek/ctype.h>
#include <omvek/errno.h>

#include "host_support.h"

TEST(string, memmove_overlap)
{
	char buf[16] = "abcdefghij";
	memmove(buf + 2, buf, 8);
	EXPECT_EQ(0, memcmp(buf, "ababcdefgh", 10));
	memmove(buf, buf + 2, 8);
	EXPECT_EQ(0, memcmp(buf, "abcdefghgh", 10));
}

// ---- Character classes ---------------------------------------------------

TEST(ctype, classes_of_latin1)
{
	struct {
		int c;
		unsigned char cls;
	} cases[] = {
		{0x00, _C},	  {'\t', _C | _S},  {'\r', _C | _S}, {0x1f, _C},	 {' ', _S | _SP},
		{'!', _P},	  {'0', _D},	    {'9', _D},	     {'A', _U | _X},	 {'F', _U | _X},
		{'G', _U},	  {'a', _L | _X},   {'z', _L},	     {'~', _P},		 {0x7f, _C},
		{0x80, 0},	  {0x9f, 0},	    {0xa0, _S | _SP}, {0xbf, _P},	 {0xc0, _U},
		{0xd7, _P},	  {0xde, _U},	    {0xdf, _L},	     {0xf7, _P},	 {0xff, _L},
	};
	for (auto &t : cases)
		EXPECT_EQ(t.cls, _ctype[t.c]) << std::hex << t.c;

	// Signed chars index by their byte value.
	char nbsp = (char)0xa0;
	EXPECT_TRUE(isspace(nbsp));
	EXPECT_TRUE(isprint(nbsp));
	EXPECT_FALSE(isgraph(nbsp));
	EXPECT_TRUE(isxdigit('f'));
	EXPECT_FALSE(isxdigit('g'));
	EXPECT_TRUE(isalnum((char)0xe9));
}

TEST(ctype, case_mapping_is_a_bijection_on_letters)
{
	for (int c = 0; c < 256; c++) {
		unsigned char lo = tolower(c), up = toupper(c);
		if (isupper(c)) {
			EXPECT_EQ(c + 0x20, lo) << c;
			EXPECT_EQ(c, toupper(lo)) << c;
		} else {
			EXPECT_EQ(c, lo) << c;
		}
		if (islower(c) && c != 0xdf && c != 0xff) {
			EXPECT_EQ(c - 0x20, up) << c;
		} else if (!islower(c)) {
			EXPECT_EQ(c, up) << c;
		}
		// Raising never turns a letter into something else.
		EXPECT_EQ(isalpha(c), isalpha(up)) << c;
	}
	EXPECT_EQ(0xdf, toupper(0xdf));
	EXPECT_EQ(0xff, toupper(0xff));
	EXPECT_EQ('a', _tolower('A'));
}

// ---- Bounded copies ------------------------------------------------------

TEST(string, strscpy_results)
{
	struct {
		const char *src;
		size_t count;
		ssize_t ret;
		const char *dest;
	} cases[] = {
		{"abc", 4, 3, "abc"},
		{"abcd", 4, -E2BIG, "abc"},
		{"", 1, 0, ""},
		{"a", 1, -E2BIG, ""},
		{"abcdefgh", 9, 8, "abcdefgh"},
		{"abcdefgh", 8, -E2BIG, "abcdefg"},
		{"abcdefghijk", 6, -E2BIG, "abcde"},
		{"abcdefghijk", 100, 11, "abcdefghijk"},
	};
	for (auto &t : cases) {
		char dest[128];
		memset(dest, 'X', sizeof(dest));
		EXPECT_EQ(t.ret, strscpy(dest, t.src, t.count)) << t.src << " " << t.count;
		EXPECT_STREQ(t.dest, dest) << t.src << " " << t.count;
		// Nothing written past count.
		EXPECT_EQ('X', dest[t.count]) << t.src << " " << t.count;
	}

	char dest[4] = {'X', 'X', 'X', 'X'};
	EXPECT_EQ(-E2BIG, strscpy(dest, "abc", 0));
	EXPECT_EQ('X', dest[0]);
}

TEST(string, strscpy_word_copy_matches_bytewise_model)
{
	// Every terminator position and source alignment; the word path must
	// store exactly the bytes up to the terminator and zeros after it
	// within the word, and never write past count.
	char src[64], dest[80];
	for (int align = 0; align < 4; align++) {
		for (int len = 0; len < 40; len++) {
			for (size_t count = 1; count < 48; count++) {
				char *s = src + align;
				memset(src, 'q', sizeof(src));
				for (int i = 0; i < len; i++)
					s[i] = 'a' + i % 26;
				s[len] = '\0';
				memset(dest, 'X', sizeof(dest));
				ssize_t r = strscpy(dest, s, count);
				if ((size_t)len < count) {
					ASSERT_EQ(len, r);
					ASSERT_EQ(0, memcmp(dest, s, len + 1));
				} else {
					ASSERT_EQ(-E2BIG, r);
					ASSERT_EQ(0, memcmp(dest, s, count - 1));
					ASSERT_EQ('\0', dest[count - 1]);
				}
				for (size_t i = count; i < sizeof(dest); i++)
					ASSERT_EQ('X', dest[i]) << align << " " << len << " " << count;
			}
		}
	}
}

TEST(string, strscpy_does_not_read_past_the_source_page)
{
	long page = sysconf(_SC_PAGESIZE);
	ASSERT_EQ(4096, page);
	char *area = (char *)mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE,
				  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(MAP_FAILED, (void *)area);
	ASSERT_EQ(0, mprotect(area + page, page, PROT_NONE));

	// An unaligned string whose terminator is the last byte of the page:
	// reading it a word at a time from its start would cross into the
	// inaccessible page.
	for (int len = 0; len < 12; len++) {
		char *s = area + page - 1 - len;
		memset(s, 'z', len);
		s[len] = '\0';
		char dest[64];
		EXPECT_EQ(len, strscpy(dest, s, sizeof(dest)));
		EXPECT_EQ(std::string(len, 'z'), dest);
	}
	munmap(area, 2 * page);
}

TEST(string, strscpy_rejects_absurd_count_once)
{
	host::clear_warnings();
	char dest[8] = "keep";
	EXPECT_EQ(-E2BIG, strscpy(dest, "abc", (size_t)INT_MAX + 1));
	EXPECT_STREQ("keep", dest);
	EXPECT_EQ(1u, host::warnings());
	EXPECT_EQ(-E2BIG, strscpy(dest, "abc", (size_t)-1));
	EXPECT_EQ(1u, host::warnings());
}

TEST(string, strlcpy_and_strlcat)
{
	char buf[8];
	memset(buf, 'X', sizeof(buf));
	EXPECT_EQ(5u, strlcpy(buf, "hello", 0));
	EXPECT_EQ('X', buf[0]);
	EXPECT_EQ(5u, strlcpy(buf, "hello", 3));
	EXPECT_STREQ("he", buf);
	EXPECT_EQ(5u, strlcpy(buf, "hello", 8));
	EXPECT_STREQ("hello", buf);

	char cat[8] = "abc";
	memset(cat + 4, 'X', 4);
	EXPECT_EQ(6u, strlcat(cat, "def", 5));
	EXPECT_STREQ("abcd", cat);
	EXPECT_EQ('X', cat[5]);
	strcpy(cat, "ab");
	EXPECT_EQ(4u, strlcat(cat, "cd", 8));
	EXPECT_STREQ("abcd", cat);
}

TEST(string, stpcpy_returns_the_terminator)
{
	char buf[16];
	char *end = stpcpy(buf, "abc");
	EXPECT_EQ(buf + 3, end);
	EXPECT_EQ('\0', *end);
	end = stpcpy(end, "de");
	EXPECT_STREQ("abcde", buf);
}

// ---- Comparisons -----------------------------------------------------------

TEST(string, case_insensitive_comparisons)
{
	EXPECT_EQ(0, strncasecmp("ABC", "abd", 2));
	EXPECT_LT(strncasecmp("ABC", "abd", 3), 0);
	EXPECT_EQ(0, strncasecmp("x", "y", 0));
	// A shorter string: the raw bytes differ.
	EXPECT_EQ('b', strncasecmp("ab", "A", 5));
	EXPECT_EQ(0 - 'B', strncasecmp("A", "AB", 5));
	// Latin-1 letters lower too.
	EXPECT_EQ(0, strcasecmp("\xc0\xc9z", "\xe0\xe9Z"));
	EXPECT_EQ(0, strncasecmp("\xde", "\xfe", 1));
	EXPECT_EQ('a' - 'b', strcasecmp("A", "B"));
	EXPECT_EQ(0, strcasecmp("", ""));
	// 0xd7 (multiplication sign) is not a letter: it does not match 0xf7.
	EXPECT_NE(0, strcasecmp("\xd7", "\xf7"));
}

TEST(string, memcmp_returns_byte_difference)
{
	unsigned char a[] = {1, 2, 3, 4, 5, 6, 7};
	unsigned char b[] = {1, 2, 3, 4, 5, 6, 7};
	EXPECT_EQ(0, memcmp(a, b, 7));
	b[5] = 10;
	EXPECT_EQ(6 - 10, memcmp(a, b, 7));
	EXPECT_EQ(10 - 6, memcmp(b, a, 7));
	EXPECT_EQ(0, memcmp(a, b, 5));
	b[5] = 6;
	a[1] = 0xff;
	EXPECT_EQ(0xff - 2, memcmp(a, b, 7));
	EXPECT_EQ(bcmp(a, b, 7), memcmp(a, b, 7));
}

TEST(string, memcmp_matches_model_on_random_areas)
{
	std::mt19937 rng(7);
	unsigned char a[64], b[64];
	for (int iter = 0; iter < 3000; iter++) {
		size_t n = rng() % 40;
		size_t oa = rng() % 4, ob = rng() % 4;
		for (size_t i = 0; i < n; i++)
			a[oa + i] = b[ob + i] = rng() % 4;
		if (n && rng() % 2)
			b[ob + rng() % n] = rng() % 256;
		int model = 0;
		for (size_t i = 0; i < n; i++)
			if (a[oa + i] != b[ob + i]) {
				model = (int)a[oa + i] - (int)b[ob + i];
				break;
			}
		ASSERT_EQ(model, memcmp(a + oa, b + ob, n));
	}
}

// ---- Searching -------------------------------------------------------------

TEST(string, character_searches)
{
	const char *s = "abcabc";
	EXPECT_EQ(s + 4, strrchr(s, 'b'));
	EXPECT_EQ(s + 6, strrchr(s, '\0'));
	EXPECT_EQ(nullptr, strrchr(s, 'z'));
	EXPECT_EQ(s + 1, strchrnul(s, 'b'));
	EXPECT_EQ(s + 6, strchrnul(s, 'z'));

	const char *t = "abc";
	EXPECT_EQ(t + 3, strnchr(t, 10, '\0'));
	EXPECT_EQ(nullptr, strnchr(t, 3, '\0'));
	EXPECT_EQ(t + 2, strnchr(t, 3, 'c'));
	EXPECT_EQ(nullptr, strnchr(t, 2, 'c'));
	EXPECT_EQ(nullptr, strnchr(t, 10, 'z'));

	EXPECT_EQ(t + 2, strnchrnul(t, 2, 'z'));
	EXPECT_EQ(t + 3, strnchrnul(t, 10, 'z'));
	EXPECT_EQ(t + 1, strnchrnul(t, 10, 'b'));
	EXPECT_EQ(t, strnchrnul(t, 0, 'a'));
}

TEST(string, strnstr_stays_within_len)
{
	const char *s = "abcdef";
	EXPECT_EQ(nullptr, strnstr(s, "cde", 4));
	EXPECT_EQ(s + 2, strnstr(s, "cde", 5));
	EXPECT_EQ(s, strnstr(s, "", 0));
	EXPECT_EQ(nullptr, strnstr(s, "abc", 2));
	// len beyond the string: still bounded by its terminator.
	EXPECT_EQ(nullptr, strnstr("ab", "abc", 100));
	EXPECT_EQ(s + 3, strnstr(s, "def", 1000));
}

TEST(string, span_and_break)
{
	EXPECT_EQ(3u, strspn("aabxa", "ab"));
	EXPECT_EQ(0u, strspn("xab", "ab"));
	EXPECT_EQ(3u, strcspn("xyzab", "ba"));
	EXPECT_EQ(5u, strcspn("xyzqq", "ba"));
	const char *s = "hello, world";
	EXPECT_EQ(s + 5, strpbrk(s, " ,"));
	EXPECT_EQ(nullptr, strpbrk(s, "!?"));
}

TEST(string, strsep_yields_empty_tokens)
{
	char text[] = "a,,b";
	char *p = text;
	std::vector<std::string> tokens;
	for (char *tok; (tok = strsep(&p, ",")) != nullptr;)
		tokens.push_back(tok);
	EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), tokens);
	EXPECT_EQ(nullptr, p);
	EXPECT_EQ(nullptr, strsep(&p, ","));
}

TEST(string, memchr_inv_finds_first_other_byte)
{
	unsigned char buf[128] = {};
	EXPECT_EQ(nullptr, memchr_inv(buf, 0, 100));
	buf[99] = 1;
	EXPECT_EQ(buf + 99, memchr_inv(buf, 0, 100));
	EXPECT_EQ(nullptr, memchr_inv(buf, 0, 99));

	// Against a model over every start alignment, length and position.
	for (size_t start = 0; start < 9; start++) {
		for (size_t len = 0; len < 48; len++) {
			for (size_t pos = 0; pos <= len; pos++) {
				memset(buf, 0xa5, sizeof(buf));
				if (pos < len)
					buf[start + pos] = 0x5a;
				void *want = pos < len ? buf + start + pos : nullptr;
				ASSERT_EQ(want, memchr_inv(buf + start, 0xa5, len))
					<< start << " " << len << " " << pos;
			}
		}
	}
}

TEST(string, memset64_stores_whole_values)
{
	uint64_t v[4] = {};
	EXPECT_EQ(v, memset64(v, 0x0123456789abcdefULL, 3));
	EXPECT_EQ(0x0123456789abcdefULL, v[0]);
	EXPECT_EQ(0x0123456789abcdefULL, v[2]);
	EXPECT_EQ(0u, v[3]);
}

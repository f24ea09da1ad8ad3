#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"

#include <omvek/sprintf.h>
#include <omvek/kernel.h>
#include <omvek/in6.h>
#include <omvek/kallsyms.h>

namespace {
int symbol_lookups;
}

int sprint_symbol(char *buf, unsigned long a)
{
	symbol_lookups++;
	return sprintf(buf, "fn+0x%lx/0x10", a & 0xf);
}

namespace {

// Packs with a generous buffer, renders, and compares with vsnprintf of
// the same arguments.
struct packed {
	std::vector<u32> words;
	int needed;
};

packed pack(const char *fmt, ...)
{
	packed p;
	p.words.assign(256, 0xdeadbeef);
	va_list ap;
	va_start(ap, fmt);
	p.needed = vbin_printf(p.words.data(), p.words.size(), fmt, ap);
	va_end(ap);
	return p;
}

std::string render(const char *fmt, const packed &p, size_t size = 512, int *ret = nullptr)
{
	std::vector<char> buf(size + 1, 'x');
	int n = bstr_printf(buf.data(), size, fmt, p.words.data());
	if (ret)
		*ret = n;
	return size ? std::string(buf.data()) : std::string();
}

std::string direct(const char *fmt, ...)
{
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	return buf;
}

// Both paths, same arguments, same text and same length.
#define EXPECT_SAME_AS_VSNPRINTF(fmt, ...)                                                   \
	do {                                                                                  \
		packed p_ = pack(fmt, __VA_ARGS__);                                           \
		int n_;                                                                       \
		std::string want_ = direct(fmt, __VA_ARGS__);                                 \
		EXPECT_EQ(render(fmt, p_, 512, &n_), want_) << fmt;                           \
		EXPECT_EQ(n_, (int)want_.size()) << fmt;                                      \
	} while (0)

TEST(BinPrintf, LayoutOfPackedValues)
{
	packed lit = pack("only text %% here");
	EXPECT_EQ(lit.needed, 0);

	packed p = pack("%d %hhd %lld", 1, 2, 3LL);
	EXPECT_EQ(p.needed, 4);
	const u8 *b = (const u8 *)p.words.data();
	EXPECT_EQ(p.words[0], 1u);          // int at bytes 0-3
	EXPECT_EQ(b[4], 2);                 // char at byte 4
	EXPECT_EQ(p.words[2], 3u);          // long long at bytes 8-15, low word first
	EXPECT_EQ(p.words[3], 0u);
	EXPECT_EQ(render("%d %hhd %lld", p), "1 2 3");

	packed s = pack("%hd%hd%c%hd", 1, 2, 'z', 3);
	const u16 *h = (const u16 *)s.words.data();
	EXPECT_EQ(h[0], 1);
	EXPECT_EQ(h[1], 2);
	EXPECT_EQ(((const u8 *)s.words.data())[4], 'z');
	EXPECT_EQ(h[3], 3); // aligned to 2 after the char
	EXPECT_EQ(s.needed, 2);

	packed n = pack("%s", (const char *)nullptr);
	EXPECT_EQ(n.needed, 2); // "(null)" and its NUL: 7 bytes
	EXPECT_EQ(0, memcmp(n.words.data(), "(null)", 7));
	EXPECT_EQ(render("%s", n), "(null)");
	packed e = pack("%s|", (const char *)16);
	EXPECT_EQ(render("%s|", e), "(efault)|");
}

TEST(BinPrintf, PointersThatReadObjectsAreRenderedWhenPacked)
{
	u8 ip[4] = {1, 2, 3, 4};
	packed p = pack("%pI4!", ip);
	EXPECT_STREQ((const char *)p.words.data(), "1.2.3.4");
	ip[0] = 9; // later changes do not matter
	EXPECT_EQ(render("%pI4!", p), "1.2.3.4!");

	// Symbols keep the address and are looked up when rendering.
	symbol_lookups = 0;
	packed s = pack("%pS", (void *)0xc1000003);
	EXPECT_EQ(symbol_lookups, 0);
	EXPECT_EQ(s.words[0], 0xc1000003u);
	EXPECT_EQ(render("%pS", s), "fn+0x3/0x10");
	EXPECT_EQ(symbol_lookups, 1);

	// A width from an argument reaches a bitmap rendered at packing time.
	unsigned long map = 0x2d;
	packed bm = pack("%*pbl|%d", 8, &map, 7);
	EXPECT_EQ(render("%*pbl|%d", bm), "0,2-3,5|7");
	EXPECT_EQ(bm.words[0], 8u);
}

TEST(BinPrintf, RendersLikeVsnprintf)
{
	in6_addr a = {};
	a.s6_addr[15] = 1;
	unsigned long map[2] = {0xf0, 1};
	EXPECT_SAME_AS_VSNPRINTF("%c|%5s|%-3d|%*d|%.*s|%llx|%hhx|%hd|%zu|%%", 'q', "ab", 7, 6, 42, 2,
				 "xyz", 0x123456789abULL, 0x1ff, -2, (size_t)-1);
	EXPECT_SAME_AS_VSNPRINTF("%ld %zd %td %lu %hhd %hu %lld", -1L, (ssize_t)-1, (ptrdiff_t)-1,
				 -1L, -1, 65537, LLONG_MIN);
	EXPECT_SAME_AS_VSNPRINTF("%pI6c %*pb %pM %px %pe", &a, 40, map, a.s6_addr, (void *)0x1234,
				 ERR_PTR(-22));
	EXPECT_SAME_AS_VSNPRINTF("%-*d|%#o|%+05d", -5, 3, 8, 12);
	EXPECT_SAME_AS_VSNPRINTF("%s%s%s", "a", (const char *)nullptr, "c");
}

TEST(BinPrintf, ShortRenderBufferCountsEverything)
{
	u8 ip[4] = {10, 0, 0, 1};
	packed p = pack("%pI4 %d %s", ip, 42, "end");
	const std::string full = "10.0.0.1 42 end";
	for (size_t size = 0; size <= full.size() + 1; size++) {
		char buf[64];
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(bstr_printf(buf, size, "%pI4 %d %s", p.words.data()), (int)full.size());
		if (size) {
			EXPECT_EQ(std::string(buf), full.substr(0, size - 1)) << size;
		}
		for (size_t i = size; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], 'x') << "size " << size;
	}
	// Later arguments still come from the right place.
	char tiny[3];
	EXPECT_EQ(bstr_printf(tiny, sizeof(tiny), "%pI4 %d %s", p.words.data()), 15);
	EXPECT_STREQ(tiny, "10");
}

TEST(BinPrintf, SmallPackingBufferReportsTheSizeNeeded)
{
	u32 words[4] = {0xaaaaaaaa, 0xbbbbbbbb, 0xcccccccc, 0xdddddddd};
	EXPECT_EQ(bprintf(words, 1, "%d %d", 5, 6), 2);
	EXPECT_EQ(words[0], 5u);
	EXPECT_EQ(words[1], 0xbbbbbbbbu); // left out, not cut

	// A string that would exactly fill the rest is not stored.
	u32 sw[2] = {0x11111111, 0x22222222};
	EXPECT_EQ(bprintf(sw, 2, "%s", "1234567"), 2);
	EXPECT_EQ(sw[0], 0x11111111u);
	EXPECT_EQ(bprintf(sw, 2, "%s", "123456"), 2);
	EXPECT_STREQ((const char *)sw, "123456");

	// Pre-rendered text is cut at the end and ends in a NUL.
	u8 ip[4] = {192, 168, 100, 200};
	u32 pw[2] = {0xffffffff, 0xffffffff};
	EXPECT_EQ(bprintf(pw, 2, "%pI4", ip), 4);
	EXPECT_EQ(((const char *)pw)[7], '\0');
	EXPECT_EQ(0, memcmp(pw, "192.168", 7));

	// With no room at all nothing is written, not even a NUL before it.
	u32 guard[3] = {0x33333333, 0x44444444, 0x55555555};
	EXPECT_EQ(bprintf(guard + 1, 0, "%pI4 %d", ip, 1), 5);
	EXPECT_EQ(guard[0], 0x33333333u);
	EXPECT_EQ(guard[1], 0x44444444u);
	EXPECT_EQ(bprintf(nullptr, 0, "%s %pI4", "abc", ip), 5);
}

// The size reported for a buffer that was too small is enough for the
// second try, even when a pre-rendered text was cut before its NUL.
TEST(BinPrintf, RetryWithTheReportedSizeSucceeds)
{
	u8 ip[4] = {192, 168, 100, 200}; // 15 characters of text
	const char *formats[] = {"%pI4%c", "%pI4%hhd%hhd", "%pI4%s"};
	for (const char *fmt : formats) {
		int need = bprintf(nullptr, 0, fmt, ip, 'z', "x");
		std::vector<u32> words(need, 0xffffffff);
		EXPECT_EQ(bprintf(words.data(), need, fmt, ip, 'z', "x"), need) << fmt;
		char out[64];
		bstr_printf(out, sizeof(out), fmt, words.data());
		EXPECT_EQ(std::string(out), direct(fmt, ip, 'z', "x")) << fmt;
	}
}

TEST(BinPrintf, InvalidDirectiveEndsBothSides)
{
	const char *fmt = "%d %q %d"; // not a literal: keeps the compiler's check quiet
	packed p = pack(fmt, 1, 2);
	EXPECT_EQ(p.needed, 1);
	EXPECT_EQ(render(fmt, p), "1 ");
}

TEST(BinPrintf, OversizedRenderSizeWarnsAndReturnsZero)
{
	packed p = pack("%d", 1);
	char buf[4] = {'x', 'x', 'x', 'x'};
	unsigned long warnings = host::warnings();
	EXPECT_EQ(bstr_printf(buf, 0x80000000u, "%d", p.words.data()), 0);
	EXPECT_EQ(bstr_printf(buf, 0x80000000u, "%d", p.words.data()), 0);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(host::warnings(), warnings + 1);
}

} // namespace

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <random>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "host_support.h"

#include <omvek/sprintf.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>
#include <omvek/ioport.h>
#include <omvek/dcache.h>
#include <omvek/fs.h>
#include <omvek/blkdev.h>
#include <omvek/rtc.h>
#include <omvek/time.h>
#include <omvek/in.h>
#include <omvek/in6.h>
#include <omvek/clk.h>
#include <omvek/fwnode.h>
#include <omvek/notifier.h>
#include <omvek/kallsyms.h>

#include "lib/vsprintf.h"
#include "vsprintf_cases.h"

// Stand-ins for the services the pointer formatter calls, controlled by the
// tests below.
namespace {
notifier_block *rng_waiter;
unsigned int fake_preempt_count;
bool fake_may_show_raw;
int symbol_lookups;
int fwnode_refs;
} // namespace

struct clk {
	const char *name;
};

struct fwnode_handle {
	const char *name;
	const char *prefix;
	fwnode_handle *parent;
};

int execute_with_initialized_rng(notifier_block *nb)
{
	rng_waiter = nb;
	return 0;
}
unsigned int kptr_restrict_preempt_count(void) { return fake_preempt_count; }
bool kptr_restrict_may_show_raw(void) { return fake_may_show_raw; }

int sprint_symbol(char *buf, unsigned long a) { symbol_lookups++; return sprintf(buf, "sym+0x%lx/0x40", a & 0xf); }
int sprint_symbol_build_id(char *buf, unsigned long a) { return sprintf(buf, "sym+0x%lx/0x40 [mod 0123abcd]", a & 0xf); }
int sprint_symbol_no_offset(char *buf, unsigned long a) { return sprintf(buf, "sym"); }
int sprint_backtrace(char *buf, unsigned long a) { return sprintf(buf, "caller+0x%lx/0x40", (a - 1) & 0xf); }
int sprint_backtrace_build_id(char *buf, unsigned long a) { return sprintf(buf, "caller+0x%lx/0x40 [mod 0123abcd]", (a - 1) & 0xf); }

const char *__clk_get_name(const clk *c) { return c ? c->name : nullptr; }

const char *fwnode_get_name(const fwnode_handle *f) { return f->name; }
const char *fwnode_get_name_prefix(const fwnode_handle *f) { return f->prefix; }
unsigned int fwnode_count_parents(const fwnode_handle *f)
{
	unsigned int n = 0;
	for (f = f->parent; f; f = f->parent)
		n++;
	return n;
}
fwnode_handle *fwnode_get_nth_parent(fwnode_handle *f, unsigned int depth)
{
	while (f && depth--)
		f = f->parent;
	if (f)
		fwnode_refs++;
	return f;
}
void fwnode_handle_put(fwnode_handle *f) { fwnode_refs--; }

namespace {

// Formats through the kernel's vsnprintf (the test program binds the C
// library's names to the kernel's definitions) and checks the result.
std::string kfmt(const char *fmt, ...)
{
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	int n = vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	EXPECT_EQ(n, (int)strlen(buf)) << "format " << fmt;
	return buf;
}

// Formats with every buffer size from 0 to past the full length and checks
// the would-be length, the stored prefix, the NUL and that nothing beyond
// the buffer (or before it) is touched.
template <typename... A> void check_all_sizes(const char *fmt, A... args)
{
	char full[1024];
	int len = snprintf(full, sizeof(full), fmt, args...);
	ASSERT_GE(len, 0);
	ASSERT_LT(len, 1000) << fmt;
	for (int size = 0; size <= len + 2; size++) {
		unsigned char buf[1100];
		memset(buf, 0xa5, sizeof(buf));
		int n = snprintf((char *)buf + 8, size, fmt, args...);
		ASSERT_EQ(n, len) << fmt << " size " << size;
		for (int i = 0; i < 8; i++)
			ASSERT_EQ(buf[i], 0xa5) << fmt << " wrote before the buffer, size " << size;
		if (size) {
			int keep = size - 1 < len ? size - 1 : len;
			ASSERT_EQ(0, memcmp(buf + 8, full, keep)) << fmt << " size " << size;
			ASSERT_EQ(buf[8 + keep], 0) << fmt << " size " << size;
		}
		for (size_t i = 8 + size; i < sizeof(buf); i++)
			ASSERT_EQ(buf[i], 0xa5) << fmt << " wrote past the end, size " << size;
	}
}

// ---- Numbers ---------------------------------------------------------------

TEST(Vsnprintf, IntConversionsWidthsPrecisionsAndFlags)
{
	for (auto &c : vsprintf_int_cases)
		EXPECT_EQ(kfmt(c.fmt, c.arg), c.want) << "format " << c.fmt;
}

TEST(Vsnprintf, LongLongConversions)
{
	struct {
		const char *fmt;
		unsigned long long arg;
		const char *want;
	} cases[] = {
		{"%lld", (unsigned long long)LLONG_MIN, "-9223372036854775808"},
		{"%lld", LLONG_MAX, "9223372036854775807"},
		{"%llu", ULLONG_MAX, "18446744073709551615"},
		{"%llx", 0x123456789abcdefULL, "123456789abcdef"},
		{"%llX", 0xfedcba9876543210ULL, "FEDCBA9876543210"},
		{"%llo", ULLONG_MAX, "1777777777777777777777"},
		{"%Ld", (unsigned long long)-1, "-1"},
		{"%llu", 99999999, "99999999"},
		{"%llu", 100000000, "100000000"},
		{"%llu", 10000000000000000000ULL, "10000000000000000000"},
		{"%llu", 4294967296ULL, "4294967296"},
		{"%25llu|", 1, "                        1|"},
		{"%.20llu", 7, "00000000000000000007"},
		{"%#llx", 1ULL << 63, "0x8000000000000000"},
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, c.arg), c.want) << "format " << c.fmt;
}

// The decimal conversion avoids 64-bit division; check it against the
// hosted library on values of every magnitude.
TEST(Vsnprintf, SixtyFourBitValuesMatchHostedConversion)
{
	std::mt19937_64 rng(99);
	for (int i = 0; i < 4000; i++) {
		unsigned long long v = rng() >> (rng() % 64);
		std::ostringstream dec, sdec, hex, oct;
		dec << v;
		sdec << (long long)v;
		hex << std::hex << v;
		oct << std::oct << v;
		ASSERT_EQ(kfmt("%llu", v), dec.str());
		ASSERT_EQ(kfmt("%lld", v), sdec.str());
		ASSERT_EQ(kfmt("%llx", v), hex.str());
		ASSERT_EQ(kfmt("%llo", v), oct.str());
		std::ostringstream padded;
		padded << std::setw(22) << std::setfill('0') << v;
		ASSERT_EQ(kfmt("%022llu", v), padded.str());
	}
}

TEST(Vsnprintf, StringsAndBadStringPointers)
{
	struct {
		const char *fmt;
		const char *arg;
		const char *want;
	} cases[] = {
		{"%s", "abc", "abc"},
		{"%5s", "ab", "   ab"},
		{"%-5s|", "ab", "ab   |"},
		{"%.2s", "abc", "ab"},
		{"%.s", "abc", "abc"},
		{"%.0s|", "abc", "|"},
		{"%1s", "abc", "abc"},
		{"%s", nullptr, "(null)"},
		{"%.3s", nullptr, "(nu"},
		{"%.10s", nullptr, "(null)"},
		{"%10s", (const char *)16, "  (efault)"},
		{"%s", (const char *)4095, "(efault)"},
		{"%s", (const char *)ERR_PTR(-5), "(efault)"},
		{"%-9s|", nullptr, "(null)   |"},
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, c.arg), c.want) << "format " << c.fmt;
}

TEST(Vsnprintf, WidthAndPrecisionFromArguments)
{
	EXPECT_EQ(kfmt("%*d|", -4, 1), "1   |");
	EXPECT_EQ(kfmt("%*d|", 4, 1), "   1|");
	EXPECT_EQ(kfmt("%-*d|", 4, 7), "7   |");
	EXPECT_EQ(kfmt("%.*s|", -3, "abc"), "|");
	EXPECT_EQ(kfmt("%.*s|", 2, "abc"), "ab|");
	EXPECT_EQ(kfmt("%*.*d|", 6, 3, 7), "   007|");
	EXPECT_EQ(kfmt("%*s%d", 3, "a", 5), "  a5");
	EXPECT_EQ(kfmt("%*c|", 3, 'z'), "  z|");
}

TEST(Vsnprintf, OversizedWidthAndPrecisionWarnOnceAndClamp)
{
	char buf[16];
	host::clear_log();
	unsigned long warnings = host::warnings();
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%*d", 9000000, 1), 8388607);
	EXPECT_NE(host::log().find("field width 9000000 too large"), std::string::npos);
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%*d", -9000000, 1), 8388607);
	EXPECT_EQ(buf[0], '1');
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%.*d", 40000, 1), 32767);
	EXPECT_EQ(buf[0], '0');
	EXPECT_NE(host::log().find("precision 40000 too large"), std::string::npos);
	EXPECT_EQ(snprintf(buf, sizeof(buf), "%.*d", -40000, 12), 2); // clamped to 0
	EXPECT_EQ(host::warnings(), warnings + 2);
}

TEST(Vsnprintf, TruncationKeepsTheWholeLengthAndTheNul)
{
	char buf[8];
	memset(buf, 'x', sizeof(buf));
	EXPECT_EQ(snprintf(buf, 0, "abc"), 3);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(snprintf(nullptr, 0, "%d-%s", 12345, "abcdef"), 12);
	EXPECT_EQ(snprintf(buf, 1, "abc"), 3);
	EXPECT_EQ(buf[0], '\0');
	EXPECT_EQ(buf[1], 'x');
	EXPECT_EQ(scnprintf(buf, 4, "%s", "0123456789"), 3);
	EXPECT_STREQ(buf, "012");
	EXPECT_EQ(scnprintf(buf, 0, "%s", "0123456789"), 0);
	EXPECT_EQ(scnprintf(buf, 8, "%d", 42), 2);
	EXPECT_EQ(scnprintf(buf, 3, "%d", 42), 2);
	EXPECT_EQ(scnprintf(buf, 2, "%d", 42), 1);

	check_all_sizes("abc%5dxy%-6s|%05x", 42, "ab", 0xbeef);
	check_all_sizes("%12s|%3c", "right", 'c');
	check_all_sizes("%-12s|%lld", "left", -123456789012345LL);
	const char *volatile null_str = nullptr; // keeps the compiler's own check quiet
	check_all_sizes("%.3s%10s", (const char *)null_str, (const char *)8);
}

TEST(Vsnprintf, InvalidConversionStopsTheOutput)
{
	char buf[32];
	// A non-literal format keeps the compiler's own format check quiet.
	const char *formats[] = {"ab%qcd%d", "ab%ncd%d", "ab%LLdcd", "ab%zzd", "ab%"};
	host::clear_log();
	unsigned long warnings = host::warnings();
	for (const char *f : formats) {
		memset(buf, 'x', sizeof(buf));
		EXPECT_EQ(snprintf(buf, sizeof(buf), f, 7, 8), 2) << f;
		EXPECT_STREQ(buf, "ab") << f;
	}
	// One warning per boot, with the offending character.
	EXPECT_EQ(host::warnings(), warnings + 1);
	EXPECT_NE(host::log().find("Please remove unsupported %q in format string"), std::string::npos);
}

TEST(Vsnprintf, OversizedBufferSizeWarnsAndWritesNothing)
{
	char buf[4] = {'x', 'x', 'x', 'x'};
	unsigned long warnings = host::warnings();
	EXPECT_EQ(snprintf(buf, 0x80000000u, "abc"), 0);
	EXPECT_EQ(snprintf(buf, (size_t)-1, "abc"), 0);
	EXPECT_EQ(buf[0], 'x');
	EXPECT_EQ(host::warnings(), warnings + 1);
	EXPECT_EQ(sprintf(buf, "%d", 123), 3);
	EXPECT_STREQ(buf, "123");
}

TEST(NumToStr, DecimalRightAlignedWithoutNul)
{
	struct {
		unsigned long long num;
		int size;
		unsigned int width;
		const char *want;
	} cases[] = {
		{0, 8, 0, "0"},
		{42, 8, 5, "   42"},
		{42, 1, 0, ""},
		{42, 2, 0, "42"},
		{42, 4, 5, ""},
		{12345678901234567890ULL, 20, 0, "12345678901234567890"},
		{12345678901234567890ULL, 19, 0, ""},
		{7, 3, 3, "  7"},
	};
	for (auto &c : cases) {
		char buf[32];
		memset(buf, 'x', sizeof(buf));
		int n = num_to_str(buf, c.size, c.num, c.width);
		EXPECT_EQ(n, (int)strlen(c.want)) << c.num << " " << c.size;
		EXPECT_EQ(std::string(buf, n), c.want);
		EXPECT_EQ(buf[n], 'x'); // no NUL
	}
}

TEST(Kasprintf, AllocatesTheTextAndFailsCleanly)
{
	long live = host::live_objects();
	char *p = kasprintf(GFP_KERNEL, "%s-%d", "cpu", 3);
	ASSERT_NE(p, nullptr);
	EXPECT_STREQ(p, "cpu-3");
	EXPECT_EQ(ksize(p), 6u);
	kfree(p);

	host::fail_alloc_after(0);
	EXPECT_EQ(kasprintf(GFP_KERNEL, "%d", 1), nullptr);
	EXPECT_EQ(host::live_objects(), live);
}

const char *const_fmt(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	const char *p = kvasprintf_const(GFP_KERNEL, fmt, ap);
	va_end(ap);
	return p;
}

TEST(Kasprintf, ConstVariantDuplicatesPlainTexts)
{
	long live = host::live_objects();
	const char *a = const_fmt("plain");
	const char *b = const_fmt("%s", "only-arg");
	const char *c = const_fmt("n=%d", 5);
	EXPECT_STREQ(a, "plain");
	EXPECT_STREQ(b, "only-arg");
	EXPECT_STREQ(c, "n=5");
	kfree_const(a);
	kfree_const(b);
	kfree_const(c);
	EXPECT_EQ(host::live_objects(), live);
}

// ---- Pointer extensions ---------------------------------------------------

TEST(PointerFormat, RawAndErrorPointers)
{
	EXPECT_EQ(kfmt("%px", (void *)0x1234), "00001234");
	EXPECT_EQ(kfmt("%#px", (void *)0x1234), "0x001234");
	EXPECT_EQ(kfmt("%12px|", (void *)0xabc), "         abc|");
	EXPECT_EQ(kfmt("%pxyz!", (void *)0xc0001000), "c0001000!");

	struct {
		long err;
		const char *fmt;
		const char *want;
	} cases[] = {
		{-2, "%pe", "-ENOENT"},
		{-11, "%pe", "-EAGAIN"},
		{-35, "%pe", "-EDEADLK"},
		{-95, "%pe", "-EOPNOTSUPP"},
		{-133, "%pe", "-EHWPOISON"},
		{-512, "%pe", "-ERESTARTSYS"},
		{-517, "%pe", "-EPROBE_DEFER"},
		{-530, "%pe", "-ERECALLCONFLICT"},
		{-520, "%pe", "-520"},
		{-41, "%pe", "-41"},
		{-58, "%pe", "-58"},
		{-134, "%pe", "-134"},
		{-4095, "%pe", "-4095"},
		{-2, "%10pe|", "   -ENOENT|"},
		{-2, "%.3pe|", "-EN|"},
		{-41, "%5pe|", "  -41|"},
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, ERR_PTR(c.err)), c.want) << c.err;

	EXPECT_STREQ(errname(-2), "-ENOENT");
	EXPECT_STREQ(errname(2), "ENOENT");
	EXPECT_EQ(errname(0), nullptr);
	EXPECT_EQ(errname(41), nullptr);
	EXPECT_EQ(errname(520), nullptr);
	EXPECT_EQ(errname(531), nullptr);
	EXPECT_EQ(errname(INT_MIN), nullptr);
}

TEST(PointerFormat, Symbols)
{
	void *addr = (void *)0xc1000025;
	struct {
		const char *fmt;
		const char *want;
	} cases[] = {
		{"%pS", "sym+0x5/0x40"},
		{"%pSR", "sym+0x5/0x40"},
		{"%pSb", "sym+0x5/0x40 [mod 0123abcd]"},
		{"%pSRb", "sym+0x5/0x40 [mod 0123abcd]"},
		{"%ps", "sym"},
		{"%pB", "caller+0x4/0x40"},
		{"%pBb", "caller+0x4/0x40 [mod 0123abcd]"},
		{"%-6ps|", "sym   |"},
		{"%.6pS|", "sym+0x|"},
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, addr), c.want) << c.fmt;
}

TEST(PointerFormat, Resources)
{
	struct {
		u64 start, end;
		u32 flags;
		const char *fmt;
		const char *want;
	} cases[] = {
		{0x3f8, 0x3ff, IORESOURCE_IO, "%pR", "[io  0x03f8-0x03ff]"},
		{0x60, 0x60, IORESOURCE_IO, "%pR", "[io  0x0060]"},
		{0xa0000, 0xbffff, IORESOURCE_MEM | IORESOURCE_WINDOW, "%pR",
		 "[mem 0x000a0000-0x000bffff window]"},
		{0xa0000, 0xbffff, IORESOURCE_MEM | IORESOURCE_WINDOW, "%pr",
		 "[mem 0x000a0000-0x000bffff flags 0x200200]"},
		{0x100000000ULL, 0x1ffffffffULL, IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH,
		 "%pR", "[mem 0x100000000-0x1ffffffff 64bit pref]"},
		{0xfed00000, 0xfed003ff, IORESOURCE_MEM | IORESOURCE_DISABLED, "%pR",
		 "[mem 0xfed00000-0xfed003ff disabled]"},
		{0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET, "%pR", "[mem size 0x00001000]"},
		{0, 0xfff, IORESOURCE_MEM | IORESOURCE_UNSET, "%pr",
		 "[mem 0x00000000-0x00000fff flags 0x20000200]"},
		{5, 5, IORESOURCE_IRQ, "%pR", "[irq 5]"},
		{3, 3, IORESOURCE_DMA, "%pR", "[dma 3]"},
		{0, 0xff, IORESOURCE_BUS, "%pR", "[bus 00-ff]"},
		{0x1000, 0x1fff, 0, "%pR", "[??? 0x00001000-0x00001fff flags 0x0]"},
		{0x3f8, 0x3ff, IORESOURCE_IO, "%25pR|", "      [io  0x03f8-0x03ff]|"},
		{0x3f8, 0x3ff, IORESOURCE_IO, "%.8pR|", "[io  0x0|"},
	};
	for (auto &c : cases) {
		resource r = {};
		r.start = c.start;
		r.end = c.end;
		r.flags = c.flags;
		EXPECT_EQ(kfmt(c.fmt, &r), c.want) << c.want;
	}
	EXPECT_EQ(kfmt("%pR", nullptr), "(null)");
	EXPECT_EQ(kfmt("%pR", (void *)100), "(efault)");
}

TEST(PointerFormat, HexBytes)
{
	const u8 bytes[] = {0x01, 0x02, 0x0a, 0x0b, 0x0c, 0x0d};
	EXPECT_EQ(kfmt("%6phC", bytes), "01:02:0a:0b:0c:0d");
	EXPECT_EQ(kfmt("%6ph", bytes), "01 02 0a 0b 0c 0d");
	EXPECT_EQ(kfmt("%4phD", bytes), "01-02-0a-0b");
	EXPECT_EQ(kfmt("%3phN", bytes), "01020a");
	EXPECT_EQ(kfmt("%ph", bytes), "01");
	EXPECT_EQ(kfmt("%0ph", bytes), "01"); // "0" is the zero flag, not a width
	EXPECT_EQ(kfmt("[%*ph]", 0, bytes), "[]");
	EXPECT_EQ(kfmt("[%*ph]", 0, nullptr), "[]"); // nothing is read
	EXPECT_EQ(kfmt("%3ph", nullptr), "(null)");

	u8 big[100];
	for (int i = 0; i < 100; i++)
		big[i] = i;
	std::string s = kfmt("%100ph", big);
	EXPECT_EQ(s.size(), 64u * 3 - 1);
	EXPECT_EQ(s.substr(s.size() - 5), "3e 3f");
}

TEST(PointerFormat, Bitmaps)
{
	unsigned long map[3] = {};
	map[0] = 1;
	map[1] = 1u << 7;
	EXPECT_EQ(kfmt("%*pb", 40, map), "80,00000001");
	EXPECT_EQ(kfmt("%*pbl", 40, map), "0,39");

	unsigned long small = 0x27; // bits 0, 1, 2 and 5
	EXPECT_EQ(kfmt("%*pbl", 8, &small), "0-2,5");
	EXPECT_EQ(kfmt("%*pb", 8, &small), "27");
	EXPECT_EQ(kfmt("%*pb", 4, &small), "7");  // bits above the size are not shown
	EXPECT_EQ(kfmt("%*pbl", 3, &small), "0-2");
	EXPECT_EQ(kfmt("[%*pb]", 0, &small), "[]");
	EXPECT_EQ(kfmt("[%*pbl]", 0, &small), "[]");

	unsigned long full[2] = {0xffffffff, 0xffffffff};
	EXPECT_EQ(kfmt("%*pbl", 64, full), "0-63");
	EXPECT_EQ(kfmt("%*pb", 64, full), "ffffffff,ffffffff");
	EXPECT_EQ(kfmt("%*pb", 36, full), "f,ffffffff");

	unsigned long edge[2] = {0x80000000, 0x1}; // bits 31 and 32
	EXPECT_EQ(kfmt("%*pbl", 64, edge), "31-32");
	unsigned long none[2] = {};
	EXPECT_EQ(kfmt("[%*pbl]", 64, none), "[]");
	EXPECT_EQ(kfmt("%*pb", 64, none), "00000000,00000000");
	EXPECT_EQ(kfmt("%*pb", 8, nullptr), "  (null)"); // the width pads the error text
	EXPECT_EQ(kfmt("%*pbl", 6, (void *)16), "(efault)");
}

TEST(PointerFormat, LinkLayerAndIpv4Addresses)
{
	const u8 mac[6] = {0x00, 0x01, 0x02, 0x03, 0x04, 0xab};
	EXPECT_EQ(kfmt("%pM", mac), "00:01:02:03:04:ab");
	EXPECT_EQ(kfmt("%pMR", mac), "ab:04:03:02:01:00");
	EXPECT_EQ(kfmt("%pMF", mac), "00-01-02-03-04-ab");
	EXPECT_EQ(kfmt("%pm", mac), "0001020304ab");
	EXPECT_EQ(kfmt("%pmR", mac), "ab0403020100");
	EXPECT_EQ(kfmt("%20pM|", mac), "   00:01:02:03:04:ab|");

	const u8 ip[4] = {1, 2, 3, 4};
	const u8 ip2[4] = {255, 0, 10, 100};
	struct {
		const char *fmt;
		const u8 *addr;
		const char *want;
	} cases[] = {
		{"%pI4", ip, "1.2.3.4"},
		{"%pi4", ip, "001.002.003.004"},
		{"%pI4h", ip, "4.3.2.1"},
		{"%pI4l", ip, "4.3.2.1"},
		{"%pI4n", ip, "1.2.3.4"},
		{"%pI4b", ip, "1.2.3.4"},
		{"%pI4", ip2, "255.0.10.100"},
		{"%pi4", ip2, "255.000.010.100"},
		{"%-10pI4|", ip, "1.2.3.4   |"},
		{"%pI4xyz.", ip, "1.2.3.4."},
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, c.addr), c.want) << c.fmt;
	EXPECT_EQ(kfmt("%pI", ip), "(%pI?)");
	EXPECT_EQ(kfmt("%pi5", ip), "(%pi?)");
	EXPECT_EQ(kfmt("%pI4", nullptr), "(null)");
}

in6_addr v6(std::initializer_list<u16> groups)
{
	in6_addr a = {};
	int i = 0;
	for (u16 g : groups) {
		a.s6_addr[2 * i] = g >> 8;
		a.s6_addr[2 * i + 1] = g & 0xff;
		i++;
	}
	return a;
}

in6_addr v6(const u16 (&groups)[8])
{
	in6_addr a = {};
	for (int i = 0; i < 8; i++) {
		a.s6_addr[2 * i] = groups[i] >> 8;
		a.s6_addr[2 * i + 1] = groups[i] & 0xff;
	}
	return a;
}

TEST(PointerFormat, Ipv6Addresses)
{
	for (auto &c : vsprintf_ipv6_compressed_cases) {
		in6_addr a = v6(c.groups);
		EXPECT_EQ(kfmt("%pI6c", &a), c.want);
	}

	in6_addr lo = v6({0, 0, 0, 0, 0, 0, 0, 1});
	EXPECT_EQ(kfmt("%pI6", &lo), "0000:0000:0000:0000:0000:0000:0000:0001");
	EXPECT_EQ(kfmt("%pi6", &lo), "00000000000000000000000000000001");
	EXPECT_EQ(kfmt("%pi6c", &lo), "00000000000000000000000000000001"); // "c" only with "I"
	EXPECT_EQ(kfmt("%6pI6c|", &lo), "   ::1|");
	EXPECT_EQ(kfmt("%pI6c", nullptr), "(null)");
}

TEST(PointerFormat, SocketAddresses)
{
	sockaddr_in6 sa6 = {};
	sa6.sin6_family = AF_INET6;
	sa6.sin6_port = __builtin_bswap16(80);
	sa6.sin6_flowinfo = __builtin_bswap32(0x12345678);
	sa6.sin6_addr = v6({0x2001, 0xdb8, 0, 0, 0, 0, 0, 1});
	sa6.sin6_scope_id = 3;

	sockaddr_in sa4 = {};
	sa4.sin_family = AF_INET;
	sa4.sin_port = __builtin_bswap16(53);
	const u8 ip[4] = {10, 0, 0, 1};
	memcpy(&sa4.sin_addr, ip, 4);

	struct {
		const char *fmt;
		const void *sa;
		const char *want;
	} cases[] = {
		{"%pISpc", &sa6, "[2001:db8::1]:80"},
		{"%pISc", &sa6, "2001:db8::1"},
		{"%pIS", &sa6, "2001:0db8:0000:0000:0000:0000:0000:0001"},
		{"%pISfc", &sa6, "[2001:db8::1]/36984440"},
		{"%pISsc", &sa6, "[2001:db8::1]%3"},
		{"%pISpfsc", &sa6, "[2001:db8::1]:80/36984440%3"},
		{"%piSp", &sa6, "[20010db8000000000000000000000001]:80"},
		{"%piSpc", &sa6, "[20010db8000000000000000000000001]:80"},
		{"%pISp", &sa4, "10.0.0.1:53"},
		{"%pIS", &sa4, "10.0.0.1"},
		{"%piS", &sa4, "010.000.000.001"},
		{"%pISph", &sa4, "1.0.0.10:53"},
		{"%pISpc.", &sa6, "[2001:db8::1]:80."},
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, c.sa), c.want) << c.fmt;

	sockaddr other = {};
	other.sa_family = 1;
	EXPECT_EQ(kfmt("%pISp", &other), "(einval)");
	EXPECT_EQ(kfmt("%pIS", nullptr), "(null)");
	// A huge width reaches the port number too; the text stays within its
	// buffer and within the output.
	std::string s = kfmt("%100pISpfsc", &sa6);
	EXPECT_EQ(s.size(), 100u);
	check_all_sizes("%100pISpfsc", &sa6);
}

TEST(PointerFormat, Uuids)
{
	u8 b[16];
	for (int i = 0; i < 16; i++)
		b[i] = i;
	EXPECT_EQ(kfmt("%pU", b), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(kfmt("%pUb", b), "00010203-0405-0607-0809-0a0b0c0d0e0f");
	EXPECT_EQ(kfmt("%pUB", b), "00010203-0405-0607-0809-0A0B0C0D0E0F");
	EXPECT_EQ(kfmt("%pUl", b), "03020100-0504-0706-0809-0a0b0c0d0e0f");
	EXPECT_EQ(kfmt("%pUL", b), "03020100-0504-0706-0809-0A0B0C0D0E0F");
	EXPECT_EQ(kfmt("%.8pU", b), "00010203");
	EXPECT_EQ(kfmt("%pU", nullptr), "(null)");
}

TEST(PointerFormat, EscapedBuffers)
{
	const char raw[] = {'a', '\t', 0x01, '\\', 'z'};
	EXPECT_EQ(kfmt("%*pE", 5, raw), "a\\t\\001\\z"); // printable bytes pass
	EXPECT_EQ(kfmt("%*pEso", 2, raw + 1), "\\t\\001");
	EXPECT_EQ(kfmt("%*pEso", 1, raw), "\\141");
	EXPECT_EQ(kfmt("%*pEh", 3, raw), "\\x61\\x09\\x01");
	EXPECT_EQ(kfmt("%*pEhp", 3, raw), "a\\x09\\x01");
	EXPECT_EQ(kfmt("%pE", raw), "a");                    // no width: one byte
	EXPECT_EQ(kfmt("[%*pE]", 0, nullptr), "[]");          // nothing is read
	EXPECT_EQ(kfmt("%*pE", 2, nullptr), "(null)");
	check_all_sizes("%*pE|", 5, raw);
}

struct dentry_tree {
	dentry root, etc, passwd;
	dentry_tree()
	{
		memset(this, 0, sizeof(*this));
		root.parent = &root;
		root.name.name = (const unsigned char *)"/";
		etc.parent = &root;
		etc.name.name = (const unsigned char *)"etc";
		passwd.parent = &etc;
		passwd.name.name = (const unsigned char *)"passwd";
	}
};

TEST(PointerFormat, PathComponents)
{
	dentry_tree t;
	struct {
		const char *fmt;
		const dentry *d;
		const char *want;
	} cases[] = {
		{"%pd", &t.passwd, "passwd"},
		{"%pd2", &t.passwd, "etc/passwd"},
		{"%pd3", &t.passwd, "/etc/passwd"},
		{"%pd4", &t.passwd, "/etc/passwd"},
		{"%pd2", &t.etc, "/etc"},
		{"%pd", &t.root, "/"},
		{"%pd4", &t.root, "/"},
		{"%.5pd2", &t.passwd, "etc/p"},
		{"%12pd|", &t.passwd, "      passwd|"},
		{"%-8pd2|", &t.etc, "/etc    |"},
		{"%pd9", &t.passwd, "passwd"}, // only 2, 3 and 4 select a depth
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, c.d), c.want) << c.fmt;
	EXPECT_EQ(kfmt("%pd", nullptr), "(null)");

	dentry orphan = t.passwd;
	orphan.parent = (dentry *)16;
	EXPECT_EQ(kfmt("%pd", &orphan), "passwd");
	EXPECT_EQ(kfmt("%pd2", &orphan), "(efault)");

	file f = {};
	f.path.dentry = &t.passwd;
	EXPECT_EQ(kfmt("%pD", &f), "passwd");
	EXPECT_EQ(kfmt("%pD3", &f), "/etc/passwd");
	EXPECT_EQ(kfmt("%pD", nullptr), "(null)");
	check_all_sizes("%12pd3|%-14pD2|", &t.passwd, &f);
}

TEST(PointerFormat, BlockDevicesAndClocks)
{
	auto disk_named = [](const char *name) {
		gendisk d = {};
		strncpy(d.name, name, sizeof(d.name));
		return d;
	};
	auto bdev_of = [](gendisk *d, u8 partno) {
		bdev *b = new bdev();
		b->disk = d;
		b->partition_number = partno;
		return std::unique_ptr<bdev>(b);
	};
	gendisk sda = disk_named("sda"), nvme = disk_named("nvme0n1");
	auto whole = bdev_of(&sda, 0), part2 = bdev_of(&sda, 2), nvme_p1 = bdev_of(&nvme, 1);
	EXPECT_EQ(kfmt("%pg", whole.get()), "sda");
	EXPECT_EQ(kfmt("%pg", part2.get()), "sda2");
	EXPECT_EQ(kfmt("%pg", nvme_p1.get()), "nvme0n1p1");
	EXPECT_EQ(kfmt("%4pg|", part2.get()), " sda   2|"); // name and number padded apart
	EXPECT_EQ(kfmt("%pg", nullptr), "(null)");

	gendisk unterminated = {};
	memset(unterminated.name, 'd', sizeof(unterminated.name));
	auto ud = bdev_of(&unterminated, 3);
	EXPECT_EQ(kfmt("%pg", ud.get()), std::string(32, 'd') + "3");
	gendisk empty = disk_named("");
	auto ed = bdev_of(&empty, 1);
	EXPECT_EQ(kfmt("%pg", ed.get()), "1");
	auto nodisk = bdev_of(nullptr, 1);
	EXPECT_EQ(kfmt("%pg", nodisk.get()), "(null)");

	clk c = {"ref_100m"};
	EXPECT_EQ(kfmt("%pC", &c), "ref_100m");
	EXPECT_EQ(kfmt("%pCn", &c), "ref_100m");
	EXPECT_EQ(kfmt("%10pC|", &c), "  ref_100m|");
	EXPECT_EQ(kfmt("%pC", nullptr), "(null)");
}

TEST(PointerFormat, Times)
{
	rtc_time_record tm = {};
	tm.tm_year = 124;
	tm.tm_mon = 0;
	tm.tm_mday = 31;
	tm.tm_hour = 23;
	tm.tm_min = 59;
	tm.tm_sec = 59;
	struct {
		const char *fmt;
		const char *want;
	} cases[] = {
		{"%ptR", "2024-01-31T23:59:59"},
		{"%ptRs", "2024-01-31 23:59:59"},
		{"%ptRd", "2024-01-31"},
		{"%ptRt", "23:59:59"},
		{"%ptRr", "0124-00-31T23:59:59"},
		{"%ptRrs", "0124-00-31 23:59:59"},
		{"%ptRdr", "0124-00-31"},
		{"%30ptR|", "2024-01-31T23:59:59|"}, // no padding
	};
	for (auto &c : cases)
		EXPECT_EQ(kfmt(c.fmt, &tm), c.want) << c.fmt;

	struct {
		time64_t t;
		const char *want;
	} secs[] = {
		{0, "1970-01-01T00:00:00"},
		{1706745599, "2024-01-31T23:59:59"},
		{951782400, "2000-02-29T00:00:00"},
		{-1, "1969-12-31T23:59:59"},
		{-86400 * 366LL, "1968-12-31T00:00:00"},
		{253402300799LL, "9999-12-31T23:59:59"},
		{4102444800LL, "2100-01-01T00:00:00"},
	};
	for (auto &c : secs)
		EXPECT_EQ(kfmt("%ptT", &c.t), c.want) << c.t;
	time64_t t = 1706745599;
	EXPECT_EQ(kfmt("%ptTd", &t), "2024-01-31");
	EXPECT_EQ(kfmt("%ptTts", &t), "23:59:59");

	tm_record r;
	time64_to_tm(1706745599, 0, &r);
	EXPECT_EQ(r.tm_wday, 3); // a Wednesday
	EXPECT_EQ(r.tm_yday, 30);
	time64_to_tm(978307200 - 1, 0, &r); // 2000-12-31T23:59:59
	EXPECT_EQ(r.tm_yday, 365);
	EXPECT_EQ(r.tm_wday, 0);
	time64_to_tm(0, -3600, &r);
	EXPECT_EQ(r.tm_hour, 23);
	EXPECT_EQ(r.tm_year, 69);

	EXPECT_EQ(kfmt("%pt", &tm), "(%pt?)");
	EXPECT_EQ(kfmt("%ptX", &tm), "(%pt?)");
	EXPECT_EQ(kfmt("%ptR", nullptr), "(null)");
	EXPECT_EQ(kfmt("%ptT", nullptr), "(null)");
}

TEST(PointerFormat, FlagWords)
{
	struct {
		const char *fmt;
		unsigned long value;
		const char *want;
	} cases[] = {
		{"%pGp", 0x80000001, "0x80000001(locked|zone=2)"},
		{"%pGp", 0x83, "0x83(locked|waiters|writeback|zone=0)"},
		{"%pGp", 0, "0x0(zone=0)"},
		{"%pGp", 0xc0400000, "0xc0400000(uncached|zone=3)"},
		{"%pGp", 0x00800000, "0x800000(zone=0)"}, // outside the named bits
		{"%pGt", 0xffffff7f, "0xffffff7f(buddy)"},
		{"%pGt", 0xfffffeff, "0xfffffeff(offline)"},
		{"%pGt", 0xffffff00, "0xffffff00(buddy|0x7f)"},
		{"%pGt", 0xffffff80, "0xffffff80()"}, // -128 is not below -128
		{"%pGt", 0, "0x0()"},
		{"%pGv", 0x3, "read|write"},
		{"%pGv", 0x73, "read|write|mayread|maywrite|mayexec"},
		{"%pGv", 0x800, "0x800"},
		{"%pGv", 0x80000801, "read|mergeable|0x800"},
		{"%pGv", 0, ""},
		{"%pGg", 0xcc0, "GFP_KERNEL"},
		{"%pGg", 0xdc0, "GFP_KERNEL|__GFP_ZERO"},
		{"%pGg", 0x820, "GFP_ATOMIC"},
		{"%pGg", 0x1c24ca, "GFP_TRANSHUGE"},
		{"%pGg", 0x2000, "__GFP_NOWARN"},
		{"%pGg", 0x4000000, "0x4000000"},
		{"%pGg", 0x400, "__GFP_DIRECT_RECLAIM"},
		{"%pGx", 0, "(%pG?)"},
		{"%pG", 0, "(%pG?)"},
	};
	for (auto &c : cases) {
		unsigned long v = c.value;
		unsigned int t = (unsigned int)c.value;
		gfp_t g = (gfp_t)c.value;
		const void *p = &v;
		if (!strcmp(c.fmt, "%pGt"))
			p = &t;
		else if (!strcmp(c.fmt, "%pGg"))
			p = &g;
		EXPECT_EQ(kfmt(c.fmt, p), c.want) << c.fmt << " " << std::hex << c.value;
	}
	EXPECT_EQ(kfmt("%pGp", nullptr), "(null)");
}

TEST(PointerFormat, FirmwareNodes)
{
	fwnode_handle root = {"root", "", nullptr};
	fwnode_handle mid = {"bus", "/", &root};
	fwnode_handle leaf = {"dev@3", "/", &mid};
	fwnode_refs = 0;
	EXPECT_EQ(kfmt("%pfw", &leaf), "root/bus/dev@3");
	EXPECT_EQ(kfmt("%pfwf", &leaf), "root/bus/dev@3");
	EXPECT_EQ(kfmt("%pfwP", &leaf), "dev@3");
	EXPECT_EQ(kfmt("%8pfwP|", &leaf), "   dev@3|");
	EXPECT_EQ(kfmt("%-16pfw|", &leaf), "root/bus/dev@3  |");
	EXPECT_EQ(kfmt("%pfw", &root), "root");
	EXPECT_EQ(fwnode_refs, 0); // every ancestor taken was put back
	EXPECT_EQ(kfmt("%pf", &leaf), "(%pf?)");
	EXPECT_EQ(kfmt("%pfw", nullptr), "(null)");
}

TEST(PointerFormat, FourCharacterCodesNetdevFeaturesAndAddresses)
{
	u32 yv24 = 0x34325659, yv24_be = 0x34325659 | 0x80000000, odd = 0x00017f41;
	EXPECT_EQ(kfmt("%p4cc", &yv24), "YV24 little-endian (0x34325659)");
	EXPECT_EQ(kfmt("%p4cc", &yv24_be), "YV24 big-endian (0xb4325659)");
	EXPECT_EQ(kfmt("%p4cc", &odd), "A... little-endian (0x00017f41)");
	EXPECT_EQ(kfmt("%.4p4cc", &yv24), "YV24");
	EXPECT_EQ(kfmt("%p4c", &yv24), "(%p4?)");
	EXPECT_EQ(kfmt("%p4", &yv24), "(%p4?)");
	u8 unaligned[5] = {0, 0x59, 0x56, 0x32, 0x34};
	EXPECT_EQ(kfmt("%p4cc", unaligned + 1), "YV24 little-endian (0x34325659)");

	u64 features = 0x0123456789abcdefULL;
	EXPECT_EQ(kfmt("%pNF", &features), "0x0123456789abcdef");
	EXPECT_EQ(kfmt("%pN", &features), "(%pN?)");

	phys_addr_t pa = 0x12345;
	dma_addr_t da = 0xabc;
	std::ostringstream want_pa, want_da;
	want_pa << "0x" << std::hex << std::setw(2 * sizeof(pa)) << std::setfill('0') << 0x12345;
	want_da << "0x" << std::hex << std::setw(2 * sizeof(da)) << std::setfill('0') << 0xabc;
	EXPECT_EQ(kfmt("%pa", &pa), want_pa.str());
	EXPECT_EQ(kfmt("%pap", &pa), want_pa.str());
	EXPECT_EQ(kfmt("%pad", &da), want_da.str());
	EXPECT_EQ(kfmt("%pa", nullptr), "(null)");
}

std::string nested(const char *outer, const char *inner, ...)
{
	va_list ap;
	va_start(ap, inner);
	va_format_record vaf = {inner, &ap};
	// The outer format may expand the record more than once.
	std::string s = kfmt(outer, &vaf, &vaf);
	va_end(ap);
	return s;
}

TEST(PointerFormat, NestedFormatsAndStrings)
{
	EXPECT_EQ(nested("<%pV>", "x=%d %s", 5, "y"), "<x=5 y>");
	EXPECT_EQ(nested("<%20pV>", "%d", 5), "<5>"); // no width applied
	EXPECT_EQ(nested("%pV%pV", "%d", 1), "11");   // each expansion copies the list
	EXPECT_EQ(kfmt("%pV", nullptr), "(null)");

	EXPECT_EQ(kfmt("%pks|%5pus|", "kern", "usr"), "kern|  usr|");
	EXPECT_EQ(kfmt("%pk", "x"), "(einval)");
	EXPECT_EQ(kfmt("%pks", nullptr), "(null)");
	EXPECT_EQ(kfmt("%pO", (void *)0x1000), "(%pO?)");
	EXPECT_EQ(kfmt("%pOF", (void *)0x1000), "(%pOF?)");
	EXPECT_EQ(kfmt("%.4pOF", (void *)0x1000), "(%pO");

	unsigned long warnings = host::warnings();
	EXPECT_EQ(kfmt("%pA", (void *)0x1000), "(%pA?)");
	EXPECT_EQ(kfmt("%pA", (void *)0x1000), "(%pA?)");
	EXPECT_EQ(host::warnings(), warnings + 1);
}

TEST(PointerFormat, RestrictedPointers)
{
	void *p = (void *)0xc1234568;
	kptr_restrict = 2;
	EXPECT_EQ(kfmt("%pK", p), "00000000");
	kptr_restrict = 1;
	fake_may_show_raw = true;
	EXPECT_EQ(kfmt("%pK", p), "c1234568");
	fake_may_show_raw = false;
	EXPECT_EQ(kfmt("%pK", p), "00000000");
	struct {
		unsigned int count;
		const char *want;
	} contexts[] = {
		{0x10000, "pK-error"},  // hard interrupt
		{0x100000, "pK-error"}, // NMI
		{0x100, "pK-error"},    // serving a softirq
		{0x200, "00000000"},    // bottom halves only disabled
		{0x1, "00000000"},      // preemption disabled
	};
	for (auto &c : contexts) {
		fake_preempt_count = c.count;
		EXPECT_EQ(kfmt("%pK", p), c.want) << std::hex << c.count;
	}
	fake_preempt_count = 0x10000;
	EXPECT_EQ(kfmt("%12pK|", p), "    pK-error|");
	fake_preempt_count = 0;
	kptr_restrict = 0;
}

TEST(PointerFormat, ErrorTextsAreClippedLikeStrings)
{
	check_all_sizes("%pR|%pI6c|%*pbl|%pUb|%6phC", (void *)nullptr, (void *)16, 0, nullptr,
			(void *)-4, (void *)100);
	const u8 addr[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	unsigned long map = 0x2d;
	resource r = {};
	r.start = 0xa0000;
	r.end = 0xbffff;
	r.flags = IORESOURCE_MEM | IORESOURCE_WINDOW;
	check_all_sizes("%pR|%30pI6c|%*pbl|%-40pUb|%6phC|%pM", &r, addr, 8, &map, addr, addr, addr);
}

// The hashing state changes once per boot, so the steps run in order in
// one test.
TEST(PointerFormat, HashedPointersBeforeAndAfterTheKey)
{
	void *p = (void *)0xc1234568, *q = (void *)0xc1234569;
	unsigned long hv;

	// Before the random pool is ready.
	EXPECT_EQ(kfmt("%p", p), "(ptrval)");
	EXPECT_EQ(kfmt("%20p|", p), "(ptrval)|"); // width forced to 8
	EXPECT_EQ(kfmt("%pZZ9!", p), "(ptrval)!"); // unknown letters: hashed, skipped
	EXPECT_EQ(kfmt("%pe", p), "(ptrval)");
	EXPECT_EQ(kfmt("%pK", p), "(ptrval)");
	EXPECT_EQ(ptr_to_hashval(p, &hv), -EBUSY);
	EXPECT_EQ(kfmt("%p", nullptr), "00000000");
	EXPECT_EQ(kfmt("%p", ERR_PTR(-12)), "fffffff4");

	// The initcall waits for the pool; the pool becomes ready.
	ASSERT_EQ(vsprintf_init_hashval(), 0);
	ASSERT_NE(rng_waiter, nullptr);
	rng_waiter->notifier_call(rng_waiter, 0, nullptr);

	ASSERT_EQ(ptr_to_hashval(p, &hv), 0);
	char want[16];
	snprintf(want, sizeof(want), "%08lx", hv);
	std::string a = kfmt("%p", p);
	EXPECT_EQ(a, want);
	EXPECT_EQ(kfmt("%p", p), a); // stable within a boot
	EXPECT_NE(a, kfmt("%px", p));
	EXPECT_NE(a, kfmt("%p", q));
	EXPECT_EQ(kfmt("%pK", p), a);
	EXPECT_EQ(kfmt("%p", nullptr), "00000000");
	snprintf(want, sizeof(want), "0x%06lx", hv);
	EXPECT_EQ(kfmt("%#p", p), want); // "#" counts within the width of 8

	// Weak hash switch: a multiplicative hash, no key.
	host::clear_log();
	char opt[] = "";
	EXPECT_EQ(debug_boot_weak_hash_enable(opt), 0);
	EXPECT_NE(host::log().find("debug_boot_weak_hash enabled"), std::string::npos);
	snprintf(want, sizeof(want), "%08lx", (unsigned long)(0xc1234568UL * 0x61c88647UL));
	EXPECT_EQ(kfmt("%p", p), want);

	// "no_hash_pointers": raw addresses, and the banner only once.
	host::clear_log();
	EXPECT_EQ(no_hash_pointers_enable(opt), 0);
	EXPECT_EQ(kfmt("%p", p), kfmt("%px", p));
	std::string banner = host::log();
	EXPECT_NE(banner.find("** This system shows unhashed kernel memory addresses   **"),
		  std::string::npos);
	EXPECT_NE(banner.find("** administrator!                                       **"),
		  std::string::npos);
	EXPECT_EQ(no_hash_pointers_enable(opt), 0);
	EXPECT_EQ(host::log(), banner);
	no_hash_pointers = false;
}

} // namespace

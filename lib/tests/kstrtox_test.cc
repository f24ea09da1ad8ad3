#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <string>

#include <omvek/kstrtox.h>
#include <omvek/errno.h>

namespace {

struct ull_case {
	const char *text;
	unsigned int base;
	int err;
	unsigned long long value;
};

constexpr ull_case ull_cases[] = {
	{"0", 0, 0, 0},
	{"42", 10, 0, 42},
	{"42\n", 10, 0, 42},
	{"+42", 10, 0, 42},
	{"42\n\n", 10, -EINVAL, 0},
	{"42 ", 10, -EINVAL, 0},
	{" 42", 10, -EINVAL, 0},
	{"", 10, -EINVAL, 0},
	{"\n", 10, -EINVAL, 0},
	{"+", 10, -EINVAL, 0},
	{"++1", 10, -EINVAL, 0},
	{"-1", 10, -EINVAL, 0},
	{"0x1f", 0, 0, 31},
	{"0X1F", 0, 0, 31},
	{"017", 0, 0, 15},
	{"08", 0, -EINVAL, 0},
	{"0x", 0, -EINVAL, 0},
	{"0x", 16, -EINVAL, 0},
	{"0xg", 16, -EINVAL, 0},
	{"0x10", 16, 0, 16},
	{"10", 16, 0, 16},
	{"DeadBeef", 16, 0, 0xdeadbeef},
	{"777", 8, 0, 0777},
	{"8", 8, -EINVAL, 0},
	{"101", 2, 0, 5},
	{"12a", 10, -EINVAL, 0},
	{"18446744073709551615", 10, 0, 18446744073709551615ULL},
	{"18446744073709551616", 10, -ERANGE, 0},
	{"99999999999999999999999", 10, -ERANGE, 0},
	{"0xffffffffffffffff", 0, 0, ~0ULL},
	{"0x10000000000000000", 0, -ERANGE, 0},
	{"01777777777777777777777", 0, 0, ~0ULL},
	{"02000000000000000000000", 0, -ERANGE, 0},
	// Leading zeros never overflow.
	{"0000000000000000000000000000000000000000001", 10, 0, 1},
};

TEST(kstrtox, kstrtoull_table)
{
	for (const auto &c : ull_cases) {
		unsigned long long v = 0x5a5a;
		int rv = kstrtoull(c.text, c.base, &v);
		EXPECT_EQ(c.err, rv) << '"' << c.text << "\" base " << c.base;
		EXPECT_EQ(c.err ? 0x5a5aULL : c.value, v) << '"' << c.text << '"';
	}
}

struct ll_case {
	const char *text;
	int err;
	long long value;
};

constexpr ll_case ll_cases[] = {
	{"-9223372036854775808", 0, INT64_MIN},
	{"9223372036854775807", 0, INT64_MAX},
	{"-9223372036854775809", -ERANGE, 0},
	{"9223372036854775808", -ERANGE, 0},
	{"-0", 0, 0},
	{"-1\n", 0, -1},
	{"+-1", -EINVAL, 0},
	{"-+1", -EINVAL, 0},
	{"--1", -EINVAL, 0},
	{"-", -EINVAL, 0},
	{"-0x10", 0, -16},
};

TEST(kstrtox, kstrtoll_table)
{
	for (const auto &c : ll_cases) {
		long long v = 77;
		int rv = kstrtoll(c.text, 0, &v);
		EXPECT_EQ(c.err, rv) << c.text;
		EXPECT_EQ(c.err ? 77 : c.value, v) << c.text;
	}
}

// Each narrow type at and just past both ends of its range.
TEST(kstrtox, narrow_types_refuse_what_does_not_fit)
{
	unsigned int ui = 1;
	EXPECT_EQ(0, kstrtouint("4294967295", 10, &ui));
	EXPECT_EQ(4294967295u, ui);
	EXPECT_EQ(-ERANGE, kstrtouint("4294967296", 10, &ui));
	EXPECT_EQ(4294967295u, ui);

	int i = 1;
	EXPECT_EQ(0, kstrtoint("-2147483648", 10, &i));
	EXPECT_EQ(INT32_MIN, i);
	EXPECT_EQ(-ERANGE, kstrtoint("2147483648", 10, &i));
	EXPECT_EQ(-ERANGE, kstrtoint("-2147483649", 10, &i));
	EXPECT_EQ(INT32_MIN, i);

	unsigned long ul;
	EXPECT_EQ(-ERANGE, kstrtoul("0x100000000", 0, &ul));
	long l;
	EXPECT_EQ(0, kstrtol("-0x80000000", 0, &l));
	EXPECT_EQ(INT32_MIN, l);

	u16 u16v = 9;
	EXPECT_EQ(0, kstrtou16("65535", 10, &u16v));
	EXPECT_EQ(65535, u16v);
	EXPECT_EQ(-ERANGE, kstrtou16("65536", 10, &u16v));
	s16 s16v = 9;
	EXPECT_EQ(0, kstrtos16("-32768", 10, &s16v));
	EXPECT_EQ(-32768, s16v);
	EXPECT_EQ(-ERANGE, kstrtos16("32768", 10, &s16v));

	u8 u8v = 9;
	EXPECT_EQ(-ERANGE, kstrtou8("256", 10, &u8v));
	EXPECT_EQ(9, u8v);
	EXPECT_EQ(0, kstrtou8("255", 10, &u8v));
	EXPECT_EQ(255, u8v);
	s8 s8v = 9;
	EXPECT_EQ(0, kstrtos8("-128", 10, &s8v));
	EXPECT_EQ(-128, s8v);
	EXPECT_EQ(-ERANGE, kstrtos8("128", 10, &s8v));
	EXPECT_EQ(-ERANGE, kstrtos8("-129", 10, &s8v));
	EXPECT_EQ(-EINVAL, kstrtos8("1x", 10, &s8v));
	EXPECT_EQ(-128, s8v);
}

TEST(kstrtox, kstrtobool_words)
{
	struct {
		const char *text;
		int err;
		bool value;
	} cases[] = {
		{"y", 0, true}, {"Yup", 0, true}, {"yes", 0, true}, {"t", 0, true},
		{"true", 0, true}, {"1", 0, true}, {"on", 0, true}, {"ON\n", 0, true},
		{"n", 0, false}, {"Nope", 0, false}, {"false", 0, false}, {"0", 0, false},
		{"off", 0, false}, {"oF", 0, false}, {"o", -EINVAL, false},
		{"ox", -EINVAL, false}, {"", -EINVAL, false}, {"2", -EINVAL, false},
		{"\ny", -EINVAL, false},
	};
	for (const auto &c : cases) {
		bool v = !c.value;
		EXPECT_EQ(c.err, kstrtobool(c.text, &v)) << c.text;
		// Untouched on failure.
		EXPECT_EQ(c.err ? !c.value : c.value, v) << c.text;
	}
	bool v = true;
	EXPECT_EQ(-EINVAL, kstrtobool(nullptr, &v));
	EXPECT_TRUE(v);
}

TEST(kstrtox, parse_integer_reports_count_and_overflow)
{
	unsigned long long v;
	EXPECT_EQ(3u, _parse_integer("123abc", 10, &v));
	EXPECT_EQ(123u, v);
	EXPECT_EQ(6u, _parse_integer("123abc", 16, &v));
	EXPECT_EQ(0x123abcu, v);
	EXPECT_EQ(2u, _parse_integer_limit("123", 10, &v, 2));
	EXPECT_EQ(12u, v);
	// The count keeps growing past the overflow.
	unsigned int rv = _parse_integer("123456789012345678901234", 10, &v);
	EXPECT_EQ(parse_overflow_bit | 24u, rv);

	unsigned int base = 0;
	const char *s = "0x1f";
	EXPECT_EQ(s + 2, _parse_integer_fixup_radix(s, &base));
	EXPECT_EQ(16u, base);
	base = 0;
	s = "0xz";
	EXPECT_EQ(s, _parse_integer_fixup_radix(s, &base));
	EXPECT_EQ(8u, base);
	base = 16;
	EXPECT_EQ(s + 2, _parse_integer_fixup_radix(s, &base));
	base = 0;
	s = "9";
	EXPECT_EQ(s, _parse_integer_fixup_radix(s, &base));
	EXPECT_EQ(10u, base);
}

struct strto_case {
	const char *text;
	unsigned int base;
	long long value;
	size_t used;
};

TEST(kstrtox, simple_strto_stop_at_first_unusable_character)
{
	const strto_case cases[] = {
		{"0x10zz", 0, 16, 4},
		{"0xzz", 16, 0, 2},
		{"0xzz", 0, 0, 1},
		{"  12", 10, 0, 0},
		{"12 34", 10, 12, 2},
		{"0777x", 0, 0777, 4},
		{"089", 0, 0, 1},
		{"", 10, 0, 0},
		// Overflow is ignored: the value wraps and every digit is used.
		{"18446744073709551617", 10, 1, 20},
	};
	for (const auto &c : cases) {
		char *end = nullptr;
		EXPECT_EQ((unsigned long long)c.value, simple_strtoull(c.text, &end, c.base)) << c.text;
		EXPECT_EQ(c.text + c.used, end) << c.text;
	}

	char *end;
	EXPECT_EQ(-12, simple_strtol("-12z", &end, 10));
	EXPECT_EQ('z', *end);
	EXPECT_EQ(-0x7fffffffffffffffLL - 1, simple_strtoll("-9223372036854775808", &end, 10));
	EXPECT_EQ(0xfffffffful, simple_strtoul("0x1ffffffff", nullptr, 0));
	// Bounded form: the limit counts the sign and the prefix.
	const char *neg = "-123";
	EXPECT_EQ(-1, simple_strntoll(neg, &end, 10, 2));
	EXPECT_EQ(neg + 2, end);
	const char *t = "0x12";
	EXPECT_EQ(0u, simple_strntoull(t, &end, 16, 2));
	EXPECT_EQ(t + 2, end);
	EXPECT_EQ(0u, simple_strntoull(t, &end, 16, 1));
	EXPECT_EQ(t + 1, end);
	EXPECT_EQ(1u, simple_strntoull(t, &end, 16, 3));
	EXPECT_EQ(t + 3, end);
}

TEST(sscanf, conversions_and_stops)
{
	int a = -1, b = -1;
	char s[16] = "zzz";
	EXPECT_EQ(2, kernel_sscanf("12 abc", "%d %s", &a, s));
	EXPECT_EQ(12, a);
	EXPECT_STREQ("abc", s);

	a = -1;
	EXPECT_EQ(0, kernel_sscanf("abc", "%d", &a));
	EXPECT_EQ(-1, a);

	EXPECT_EQ(2, kernel_sscanf("123456", "%2d%3d", &a, &b));
	EXPECT_EQ(12, a);
	EXPECT_EQ(345, b);

	char x[4], y[4], z[4];
	EXPECT_EQ(3, kernel_sscanf("00:0a:95", "%2[^:]:%2[^:]:%2[^:]", x, y, z));
	EXPECT_STREQ("00", x);
	EXPECT_STREQ("0a", y);
	EXPECT_STREQ("95", z);

	// Literal text must match; a mismatch stops after what was stored.
	EXPECT_EQ(1, kernel_sscanf("7-8", "%d+%d", &a, &b));
	EXPECT_EQ(7, a);
	// Format white space matches none or many.
	EXPECT_EQ(2, kernel_sscanf("1\t \n2", "%d %d", &a, &b));
	EXPECT_EQ(2, b);
	EXPECT_EQ(2, kernel_sscanf("1,2", "%d ,%d", &a, &b));
	// A width of 0 stops.
	EXPECT_EQ(0, kernel_sscanf("1", "%0d", &a));
	// An unknown conversion stops.
	EXPECT_EQ(1, kernel_sscanf("1 2", "%d %q", &a));
}

TEST(sscanf, string_field_needs_a_character)
{
	// Only white space after the first word: the second field is missing.
	char s1[8] = "x", s2[16] = "untouched";
	EXPECT_EQ(1, kernel_sscanf("Q3 ", "%s%s", s1, s2));
	EXPECT_STREQ("Q3", s1);
	EXPECT_STREQ("untouched", s2);
	EXPECT_EQ(0, kernel_sscanf(" \t\n", "%s", s1));
	EXPECT_EQ(2, kernel_sscanf("Q3 R4 ", "%s%s", s1, s2));
	EXPECT_STREQ("R4", s2);
}

TEST(sscanf, integer_bases_signs_and_sizes)
{
	int i;
	unsigned int u;
	EXPECT_EQ(1, kernel_sscanf("0x1F", "%i", &i));
	EXPECT_EQ(31, i);
	EXPECT_EQ(1, kernel_sscanf("-010", "%i", &i));
	EXPECT_EQ(-8, i);
	EXPECT_EQ(1, kernel_sscanf("ff", "%x", &u));
	EXPECT_EQ(255u, u);
	EXPECT_EQ(1, kernel_sscanf("0xFF", "%X", &u));
	EXPECT_EQ(255u, u);
	EXPECT_EQ(1, kernel_sscanf("17", "%o", &u));
	EXPECT_EQ(15u, u);
	EXPECT_EQ(0, kernel_sscanf("8", "%o", &u));
	EXPECT_EQ(1, kernel_sscanf("  -5", "%d", &i));
	EXPECT_EQ(-5, i);
	// "-" is not an unsigned digit, and a width of 1 leaves no room after it.
	EXPECT_EQ(0, kernel_sscanf("-5", "%u", &u));
	EXPECT_EQ(0, kernel_sscanf("-5", "%1d", &i));
	EXPECT_EQ(0, kernel_sscanf("+5", "%d", &i));
	// "%i" wants a decimal digit first.
	EXPECT_EQ(0, kernel_sscanf("a", "%i", &i));

	signed char hh = 0;
	unsigned char uhh = 0;
	short h = 0;
	long l = 0;
	long long ll = 0;
	unsigned long long ull = 0;
	size_t z = 0;
	EXPECT_EQ(7, kernel_sscanf("-1 300 -2 70000 -3 18446744073709551615 9", "%hhd %hhu %hd %ld %lld %llu %zu",
				   &hh, &uhh, &h, &l, &ll, &ull, &z));
	EXPECT_EQ(-1, hh);
	EXPECT_EQ(300 & 0xff, uhh);
	EXPECT_EQ(-2, h);
	EXPECT_EQ(70000, l);
	EXPECT_EQ(-3, ll);
	EXPECT_EQ(~0ULL, ull);
	EXPECT_EQ(9u, z);
	EXPECT_EQ(1, kernel_sscanf("123456789abc", "%Lx", &ull));
	EXPECT_EQ(0x123456789abcULL, ull);

	// Neighbours of a narrow store are left alone.
	struct {
		unsigned char before, v, after;
	} guard = {0xaa, 0, 0xbb};
	EXPECT_EQ(1, kernel_sscanf("513", "%hhu", &guard.v));
	EXPECT_EQ(1, guard.v);
	EXPECT_EQ(0xaa, guard.before);
	EXPECT_EQ(0xbb, guard.after);
}

TEST(sscanf, characters_strings_and_sets)
{
	char buf[8];
	memset(buf, 'X', sizeof(buf));
	// %c adds no NUL and stops at the end of the input.
	EXPECT_EQ(1, kernel_sscanf("ab", "%5c", buf));
	EXPECT_EQ(0, memcmp(buf, "abXX", 4));
	EXPECT_EQ(1, kernel_sscanf(" q", "%c", buf));
	EXPECT_EQ(' ', buf[0]);

	EXPECT_EQ(1, kernel_sscanf("  abcdef", "%3s", buf));
	EXPECT_STREQ("abc", buf);

	int n = -1;
	char rest[8];
	EXPECT_EQ(2, kernel_sscanf("abcdef ghi", "%3s%s%n", buf, rest, &n));
	EXPECT_STREQ("def", rest);
	EXPECT_EQ(6, n);

	// A set needs a width, members and a closing bracket.
	EXPECT_EQ(0, kernel_sscanf("abc", "%[abc]", buf));
	EXPECT_EQ(0, kernel_sscanf("abc", "%5[]", buf));
	EXPECT_EQ(0, kernel_sscanf("abc", "%5[abc", buf));
	EXPECT_EQ(1, kernel_sscanf("cabbage", "%7[abc]", buf));
	EXPECT_STREQ("cabba", buf);
	EXPECT_EQ(0, kernel_sscanf("xyz", "%7[abc]", buf));
	EXPECT_EQ(1, kernel_sscanf("key=val", "%7[^=]", buf));
	EXPECT_STREQ("key", buf);
	// A negated set stops at the end of the input.
	n = -1;
	EXPECT_EQ(1, kernel_sscanf("ab", "%7[^=]%n", buf, &n));
	EXPECT_STREQ("ab", buf);
	EXPECT_EQ(2, n);
	// Latin-1 bytes are members like any other.
	EXPECT_EQ(1, kernel_sscanf("\xe9\xe9x", "%7[\xe9]", buf));
	EXPECT_STREQ("\xe9\xe9", buf);
}

TEST(sscanf, skips_percent_and_count)
{
	int a = 0, b = 0, n = -1;
	EXPECT_EQ(2, kernel_sscanf("1 skip 2", "%d %*s %d", &a, &b));
	EXPECT_EQ(2, b);
	EXPECT_EQ(1, kernel_sscanf("5%", "%d%%", &a));
	EXPECT_EQ(1, kernel_sscanf("5x", "%d%%%d", &a, &b));
	// A skipped set is not supported: scanning stops there.
	b = 0;
	EXPECT_EQ(0, kernel_sscanf("abc 3", "%*[a-c] %d", &b));
	EXPECT_EQ(0, b);
	// A skip at the end of the input stops.
	EXPECT_EQ(1, kernel_sscanf("1", "%d %*d %n", &a, &n));
	EXPECT_EQ(-1, n);

	// %n works at the end of the input, stores the count and is not counted.
	EXPECT_EQ(1, kernel_sscanf("42", "%d%n", &a, &n));
	EXPECT_EQ(2, n);
	EXPECT_EQ(0, kernel_sscanf("", "%n", &n));
	EXPECT_EQ(0, n);
	// Exhausted input stops every other conversion.
	EXPECT_EQ(0, kernel_sscanf("", "%d", &a));
	char c = 'X';
	EXPECT_EQ(0, kernel_sscanf("", "%c", &c));
	EXPECT_EQ('X', c);
}

// Garbage formats and inputs end scanning without reading past either
// string (run under a memory checker, an overrun would show).
TEST(sscanf, malformed_formats_stop_cleanly)
{
	int a = 0;
	char buf[8];
	struct {
		const char *fmt;
		int assigned;
	} cases[] = {
		{"%", 0}, {"%5", 0}, {"%l", 0}, {"%hh", 0}, {"%*", 0}, {"%5[", 0}, {"%5[^", 0},
		{"%5[^]", 0}, {"%j", 0},
		// An absurd width saturates instead of wrapping to a negative one.
		{"%99999999999999999999d", 1},
	};
	for (const auto &c : cases) {
		std::string fmt(c.fmt);
		std::string in("12345");
		EXPECT_EQ(c.assigned, kernel_sscanf(in.c_str(), fmt.c_str(), &a, buf)) << c.fmt;
	}
	std::string in("1");
	EXPECT_EQ(1, kernel_sscanf(in.c_str(), "%d%d%d", &a, &a, &a));
}

// Scanner against the C library's on formats where both agree.
TEST(sscanf, agrees_with_host_library_on_plain_cases)
{
	const char *inputs[] = {"17 -3 0x1f", "  8 9 10", "0 0 0", "4294967295 -2147483648 ff"};
	for (const char *in : inputs) {
		unsigned int u1 = 0, u2 = 0;
		int d1 = 0, d2 = 0;
		unsigned int x1 = 0, x2 = 0;
		int r1 = kernel_sscanf(in, "%u %d %x", &u1, &d1, &x1);
		int r2 = sscanf(in, "%u %d %x", &u2, &d2, &x2);
		EXPECT_EQ(r2, r1) << in;
		EXPECT_EQ(u2, u1) << in;
		EXPECT_EQ(d2, d1) << in;
		EXPECT_EQ(x2, x1) << in;
	}
}

// User memory for the *_from_user converters: host memory in which every
// byte at or after fault_at cannot be read.
const char *fault_at;

} // namespace

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	const char *src = (const char *)from;
	unsigned long ok = n;
	if (fault_at && src + n > fault_at)
		ok = src < fault_at ? fault_at - src : 0;
	memcpy(to, src, ok);
	memset((char *)to + ok, 0, n - ok);
	return n - ok;
}

namespace {

TEST(kstrtox, from_user_reads_at_most_the_longest_valid_text)
{
	fault_at = nullptr;
	unsigned long long v = 0;
	// The count, not a NUL, ends the text.
	EXPECT_EQ(0, kstrtoull_from_user("42\n99", 3, 10, &v));
	EXPECT_EQ(42u, v);
	EXPECT_EQ(0, kstrtoull_from_user("123", 2, 10, &v));
	EXPECT_EQ(12u, v);

	// 65 leading zeros and a digit: 66 bytes, the longest 64-bit text.
	std::string zeros(65, '0');
	EXPECT_EQ(0, kstrtoull_from_user((zeros + "7").c_str(), 66, 10, &v));
	EXPECT_EQ(7u, v);
	// One more character would be cut off; refused instead of read as 0.
	v = 99;
	EXPECT_EQ(-EINVAL, kstrtoull_from_user((zeros + "07").c_str(), 67, 10, &v));
	EXPECT_EQ(99u, v);
	// A program writing a padded buffer: the NUL ends the text in time.
	char padded[100] = "5\n";
	EXPECT_EQ(0, kstrtoull_from_user(padded, sizeof(padded), 10, &v));
	EXPECT_EQ(5u, v);

	u8 b = 1;
	EXPECT_EQ(0, kstrtou8_from_user("255\n", 4, 10, &b));
	EXPECT_EQ(255, b);
	EXPECT_EQ(-ERANGE, kstrtou8_from_user("256", 3, 10, &b));
	EXPECT_EQ(-EINVAL, kstrtou8_from_user("00000000001", 11, 10, &b));
	s16 h = 0;
	EXPECT_EQ(0, kstrtos16_from_user("-32768", 6, 10, &h));
	EXPECT_EQ(-32768, h);
	int i = 0;
	EXPECT_EQ(0, kstrtoint_from_user("-0x10", 5, 0, &i));
	EXPECT_EQ(-16, i);
	unsigned long ul = 0;
	EXPECT_EQ(0, kstrtoul_from_user("0x7f\n", 5, 0, &ul));
	EXPECT_EQ(0x7fu, ul);

	bool flag = false;
	EXPECT_EQ(0, kstrtobool_from_user("yes please", 10, &flag));
	EXPECT_TRUE(flag);
	EXPECT_EQ(0, kstrtobool_from_user("off", 3, &flag));
	EXPECT_FALSE(flag);
}

TEST(kstrtox, from_user_fault_gives_efault)
{
	static const char text[] = "12345";
	fault_at = text + 3;
	unsigned int u = 7;
	EXPECT_EQ(-EFAULT, kstrtouint_from_user(text, 5, 10, &u));
	EXPECT_EQ(7u, u);
	EXPECT_EQ(0, kstrtouint_from_user(text, 3, 10, &u));
	EXPECT_EQ(123u, u);
	bool flag;
	fault_at = text;
	EXPECT_EQ(-EFAULT, kstrtobool_from_user(text, 1, &flag));
	long long ll;
	EXPECT_EQ(-EFAULT, kstrtoll_from_user(text, 1, 10, &ll));
	fault_at = nullptr;
}

} // namespace

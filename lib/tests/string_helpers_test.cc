#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host_support.h"

#include <omvek/string_helpers.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/slab.h>

// Stand-ins for the services of other subsystems that the helpers call.
// Weak, so that a real definition linked in later takes over.
namespace fake {
std::string cmdline;           // what get_cmdline copies out
const char *path;              // what file_path returns (null: -ENAMETOOLONG)
int devres_live;               // managed records allocated and not freed
std::vector<void *> devres;    // records added to the device
void (*devres_release)(struct device *, void *);
const char *user_fault_at;     // user bytes from here on cannot be read
} // namespace fake

__attribute__((weak)) int get_cmdline(task_struct *, char *buffer, int buflen)
{
	int n = std::min<int>(buflen, fake::cmdline.size());
	memcpy(buffer, fake::cmdline.data(), n);
	return n;
}

__attribute__((weak)) char *file_path(file *, char *buf, int buflen)
{
	if (!fake::path)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	int len = strlen(fake::path) + 1;
	char *p = buf + buflen - len;
	memcpy(p, fake::path, len);
	return p;
}

__attribute__((weak)) void *__devres_alloc_node(void (*release)(device *, void *), size_t size,
						gfp_t gfp, int, const char *name)
{
	EXPECT_STREQ("devm_kfree_strarray", name);
	fake::devres_release = release;
	void *p = kzalloc(size, gfp);
	if (p)
		fake::devres_live++;
	return p;
}

__attribute__((weak)) void devres_add(device *, void *res) { fake::devres.push_back(res); }

__attribute__((weak)) void devres_free(void *res)
{
	fake::devres_live--;
	kfree(res);
}

// Only plain comma-separated numbers, enough for the array parser.
__attribute__((weak)) char *get_options(const char *str, int nints, int *ints)
{
	int n = 0;
	const char *p = str;
	for (;;) {
		char *end;
		long v = strtol(p, &end, 0);
		if (end == p)
			break;
		if (nints == 0)
			ints[0] = ++n;
		else if (n + 1 < nints)
			ints[++n] = v;
		p = end;
		if (*p != ',')
			break;
		p++;
	}
	if (nints)
		ints[0] = n;
	return (char *)p;
}

__attribute__((weak)) unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	const char *src = (const char *)from;
	unsigned long ok = n;
	if (fake::user_fault_at && src + n > fake::user_fault_at)
		ok = src < fake::user_fault_at ? fake::user_fault_at - src : 0;
	memcpy(to, src, ok);
	memset((char *)to + ok, 0, n - ok);
	return n - ok;
}

namespace {

std::string size_text(u64 size, u64 blk, string_size_units units, int len = 32)
{
	char buf[32];
	memset(buf, 'X', sizeof(buf));
	string_get_size(size, blk, units, buf, len);
	return buf;
}

TEST(string_get_size, rounds_to_three_significant_digits)
{
	struct {
		u64 size, blk;
		string_size_units units;
		const char *text;
	} cases[] = {
		{1536, 1, string_units_2, "1.50 KiB"},
		{1536, 1, string_units_10, "1.54 kB"},
		{999999, 1, string_units_10, "1000 kB"},
		{0, 512, string_units_10, "0 B"},
		{512, 0, string_units_2, "0 B"},
		{5, 1, string_units_10, "5.00 B"},
		{999, 1, string_units_10, "999 B"},
		{1000, 1, string_units_10, "1.00 kB"},
		{1023, 1, string_units_2, "1023 B"},
		{8, 512, string_units_2, "4.00 KiB"},
		{12345678, 1, string_units_10, "12.3 MB"},
		{1953525168, 512, string_units_10, "1.00 TB"},
		{1953525168, 512, string_units_2, "932 GiB"},
		{~0ULL, 1, string_units_2, "16.0 EiB"},
		// Both factors above 32 bits: reduced before multiplying.
		{1ULL << 40, 1ULL << 40, string_units_2, "1.00 YiB"},
		{~0ULL, ~0ULL, string_units_10, "340 UNK"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.text, size_text(c.size, c.blk, c.units)) << c.size << " x " << c.blk;
	// The output is cut to the buffer like snprintf's.
	EXPECT_EQ("1.5", size_text(1536, 1, string_units_2, 4));
}

std::string unescape(const char *in, size_t size, unsigned int flags, int *len = nullptr)
{
	char src[64], dst[64];
	strcpy(src, in);
	memset(dst, 'X', sizeof(dst));
	int n = string_unescape(src, dst, size, flags);
	if (len)
		*len = n;
	EXPECT_EQ('\0', dst[n]);
	return std::string(dst, n);
}

TEST(string_unescape, classes_limits_and_leftovers)
{
	using namespace std::string_literals;
	struct {
		const char *in;
		size_t size;
		unsigned int flags;
		std::string out;
	} cases[] = {
		{"a\\x41\\101\\n\\q", 0, unescape_any, "aAA\n\\q"},
		{"\\t\\v\\f\\r", 0, unescape_space, "\t\v\f\r"},
		{"\\\"\\\\\\a\\e", 0, unescape_special, "\"\\\a\x1b"},
		{"\\377\\400", 0, unescape_octal, "\xff" "\x20" "0"},
		// 63 stops the octal run: another digit would pass 255.
		{"\\777", 0, unescape_octal, "?7"},
		{"\\0", 0, unescape_octal, "\0"s},
		{"\\x4g\\xg", 0, unescape_hex, "\x04g\\xg"},
		{"\\n\\x41", 0, unescape_space, "\n\\x41"},
		{"\\n", 0, unescape_octal | unescape_hex, "\\n"},
		{"ab\\", 0, unescape_any, "ab\\"},
		// size counts the NUL.
		{"abcdef", 4, unescape_any, "abc"},
		{"abcdef", 1, unescape_any, ""},
		// A backslash with no room for more than itself stays as is.
		{"a\\n", 3, unescape_any, "a\\"},
		{"a\\n", 4, unescape_any, "a\n"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.out, unescape(c.in, c.size, c.flags)) << c.in;

	char inplace[] = "x\\x7ay\\tz";
	EXPECT_EQ(5, string_unescape_any_inplace(inplace));
	EXPECT_STREQ("xzy\tz", inplace);
}

std::string escape(const std::string &in, unsigned int flags, const char *only, size_t osz = 64,
		   int *ret = nullptr)
{
	char out[64];
	memset(out, '#', sizeof(out));
	int n = string_escape_mem(in.data(), in.size(), out, osz, flags, only);
	if (ret)
		*ret = n;
	// Nothing past osz is touched.
	for (size_t i = osz; i < sizeof(out); i++)
		EXPECT_EQ('#', out[i]) << "at " << i;
	return std::string(out, std::min<size_t>(n, osz));
}

TEST(string_escape_mem, classes_in_order)
{
	using namespace std::string_literals;
	struct {
		std::string in;
		unsigned int flags;
		const char *only;
		std::string out;
	} cases[] = {
		{"\t\x01", escape_space | escape_octal, nullptr, "\\t\\001"},
		{"\\\"\a\x1b", escape_special, nullptr, "\\\\\\\"\\a\\e"},
		{"a\0b"s, escape_null, nullptr, "a\\0b"},
		{"\xff\n", escape_hex, nullptr, "\\xff\\x0a"},
		// Space comes before octal, octal before hex.
		{"\n\x7f", escape_space | escape_octal | escape_hex, nullptr, "\\n\\177"},
		// Nothing enabled applies: the byte stays.
		{"\x01", escape_space, nullptr, "\x01"},
		{"a\"\n\0\x80\xe9"s, escape_any_np, nullptr, "a\"\\n\\0\\200\xe9"},
		{"a\x80\xe9~", pass_printable_ascii | escape_hex, nullptr, "a\\x80\\xe9~"},
		{"a\x80\x01", pass_ascii | escape_hex, nullptr, "a\\x80\x01"},
		// "only" limits escaping to its characters...
		{"a\n\t", escape_any, "\n", "a\\n\t"},
		// ...and its terminating NUL is not one of them.
		{"\0\n"s, escape_any, "\n", "\0\\n"s},
		// ...or, with escape_only_adds, forces them in addition.
		{"abc\x01", pass_printable | escape_hex | escape_only_adds, "ab", "\\x61\\x62c\\x01"},
		// An empty "only" is no restriction.
		{"\t", escape_space, "", "\\t"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.out, escape(c.in, c.flags, c.only)) << c.in;
}

TEST(string_escape_mem, reports_full_length_when_cut)
{
	int ret;
	EXPECT_EQ("", escape("\t\x01", escape_space | escape_octal, nullptr, 0, &ret));
	EXPECT_EQ(6, ret);
	EXPECT_EQ("\\t\\", escape("\t\x01", escape_space | escape_octal, nullptr, 3, &ret));
	EXPECT_EQ(6, ret);
	EXPECT_EQ(0, string_escape_mem("abc", 0, nullptr, 0, escape_any, nullptr));
}

TEST(kstrdup_quotable, hex_escapes_and_failures)
{
	host::reset_alloc_stats();
	long live = host::live_objects();
	char *q = kstrdup_quotable("a\nb\"c\\\x1b\x7f", GFP_KERNEL);
	ASSERT_NE(nullptr, q);
	EXPECT_STREQ("a\\x0ab\\x22c\\x5c\\x1b\x7f", q);
	kfree(q);
	EXPECT_EQ(nullptr, kstrdup_quotable(nullptr, GFP_KERNEL));
	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, kstrdup_quotable("x", GFP_KERNEL));
	EXPECT_EQ(live, host::live_objects());
}

TEST(kstrdup_quotable, cmdline_joins_arguments)
{
	long live = host::live_objects();
	fake::cmdline = std::string("prog\0-v\0a\tb\0\0\0", 14);
	char *q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
	ASSERT_NE(nullptr, q);
	EXPECT_STREQ("prog -v a\\x09b", q);
	kfree(q);

	// Longer than a page: cut to 4095 bytes.
	fake::cmdline = std::string(5000, 'x');
	q = kstrdup_quotable_cmdline(nullptr, GFP_KERNEL);
	ASSERT_NE(nullptr, q);
	EXPECT_EQ(4095u, strlen(q));
	kfree(q);

	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, kstrdup_quotable_cmdline(nullptr, GFP_KERNEL));
	EXPECT_EQ(live, host::live_objects());
}

TEST(kstrdup_quotable, file_paths_and_fixed_texts)
{
	long live = host::live_objects();
	file *f = (file *)&live;
	struct {
		file *filp;
		const char *path;
		long fail_after;
		const char *text;
	} cases[] = {
		{nullptr, "/x", -1, "<unknown>"},
		{f, "/tmp/a\nb", -1, "/tmp/a\\x0ab"},
		{f, nullptr, -1, "<too_long>"},
		{f, "/x", 0, "<no_memory>"},
	};
	for (const auto &c : cases) {
		fake::path = c.path;
		host::fail_alloc_after(c.fail_after);
		char *q = kstrdup_quotable_file(c.filp, GFP_KERNEL);
		ASSERT_NE(nullptr, q);
		EXPECT_STREQ(c.text, q);
		kfree(q);
	}
	EXPECT_EQ(live, host::live_objects());
}

TEST(string_helpers, sysfs_streq_and_word_lists)
{
	struct {
		const char *a, *b;
		bool eq;
	} cases[] = {
		{"on", "on", true}, {"on", "on\n", true}, {"on\n", "on", true},
		{"on\n", "on\n", true}, {"on\n\n", "on", false}, {"on", "on\n\n", false},
		{"on", "o", false}, {"", "\n", true}, {"", "", true}, {"on", "onx", false},
		{"on\nx", "on", false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.eq, sysfs_streq(c.a, c.b)) << '"' << c.a << "\" \"" << c.b << '"';

	static const char *const words[] = {"off", "on", "auto", nullptr, "late"};
	EXPECT_EQ(1, __sysfs_match_string(words, 5, "on\n"));
	EXPECT_EQ(-EINVAL, match_string(words, 5, "on\n"));
	EXPECT_EQ(2, match_string(words, 5, "auto"));
	// The null entry ends the search.
	EXPECT_EQ(-EINVAL, match_string(words, 5, "late"));
	EXPECT_EQ(-EINVAL, __sysfs_match_string(words, 1, "on"));
	static const char *const fixed[] = {"a", "b"};
	EXPECT_EQ(1, sysfs_match_string(fixed, "b"));
}

TEST(string_helpers, trimming_replacing_and_padding)
{
	struct {
		const char *in;
		const char *out;
	} trims[] = {
		{"  ab c \n", "ab c"}, {"abc", "abc"}, {"", ""}, {"   ", ""},
		{"\xa0x\xa0", "x"}, {"\t\n", ""},
	};
	for (const auto &t : trims) {
		char buf[16];
		strcpy(buf, t.in);
		EXPECT_STREQ(t.out, strim(buf)) << t.in;
	}
	EXPECT_STREQ("x ", skip_spaces(" \t\nx "));

	char s[] = "a/b/c";
	EXPECT_EQ(s, strreplace(s, '/', '!'));
	EXPECT_STREQ("a!b!c", s);
	char *d = kstrdup_and_replace("x.y", '.', '_', GFP_KERNEL);
	EXPECT_STREQ("x_y", d);
	kfree(d);
	host::fail_alloc_after(0);
	EXPECT_EQ(nullptr, kstrdup_and_replace("x.y", '.', '_', GFP_KERNEL));

	char pad[8];
	memset(pad, 'Z', sizeof(pad));
	EXPECT_EQ(3, strscpy_pad(pad, "abc", sizeof(pad)));
	EXPECT_EQ(0, memcmp(pad, "abc\0\0\0\0\0", 8));
	memset(pad, 'Z', sizeof(pad));
	EXPECT_EQ(-E2BIG, strscpy_pad(pad, "abcdefghij", 4));
	EXPECT_EQ(0, memcmp(pad, "abc\0ZZZZ", 8));
	EXPECT_EQ(-E2BIG, strscpy_pad(pad, "a", 0));

	char m[6];
	memcpy_and_pad(m, sizeof(m), "xy", 2, '.');
	EXPECT_EQ(0, memcmp(m, "xy....", 6));
	memcpy_and_pad(m, 3, "123456", 6, '.');
	EXPECT_EQ(0, memcmp(m, "123...", 6));
}

TEST(string_helpers, strarray_frees_everything_on_failure)
{
	host::reset_alloc_stats();
	long live = host::live_objects();
	char **names = kasprintf_strarray(GFP_KERNEL, "gpio", 3);
	ASSERT_NE(nullptr, names);
	EXPECT_STREQ("gpio-0", names[0]);
	EXPECT_STREQ("gpio-2", names[2]);
	EXPECT_EQ(nullptr, names[3]);
	kfree_strarray(names, 3);
	kfree_strarray(nullptr, 3);
	EXPECT_EQ(live, host::live_objects());

	for (long fail = 0; fail < 4; fail++) {
		host::fail_alloc_after(fail);
		EXPECT_EQ(nullptr, kasprintf_strarray(GFP_KERNEL, "gpio", 3)) << fail;
		EXPECT_EQ(live, host::live_objects()) << fail;
	}
	host::fail_alloc_after(-1);
	// A count whose array size would wrap.
	EXPECT_EQ(nullptr, kasprintf_strarray(GFP_KERNEL, "x", (size_t)-1));
}

TEST(string_helpers, managed_strarray)
{
	long live = host::live_objects();
	fake::devres.clear();
	device *dev = (device *)&live;
	char **names = devm_kasprintf_strarray(dev, "pin", 2);
	ASSERT_FALSE(IS_ERR(names));
	EXPECT_STREQ("pin-1", names[1]);
	ASSERT_EQ(1u, fake::devres.size());
	// The device goes away: its resources are released.
	fake::devres_release(dev, fake::devres[0]);
	devres_free(fake::devres[0]);
	fake::devres.clear();
	EXPECT_EQ(live, host::live_objects());

	for (long fail = 0; fail < 4; fail++) {
		host::fail_alloc_after(fail);
		EXPECT_EQ(ERR_PTR(-ENOMEM), devm_kasprintf_strarray(dev, "pin", 2)) << fail;
		EXPECT_TRUE(fake::devres.empty());
		EXPECT_EQ(live, host::live_objects()) << fail;
	}
	host::fail_alloc_after(-1);
}

TEST(string_helpers, parse_int_array_user)
{
	long live = host::live_objects();
	fake::user_fault_at = nullptr;
	int *array = nullptr;
	const char text[] = "4,-5,0x10";
	ASSERT_EQ(0, parse_int_array_user(text, strlen(text), &array));
	EXPECT_EQ(3, array[0]);
	EXPECT_EQ(4, array[1]);
	EXPECT_EQ(-5, array[2]);
	EXPECT_EQ(16, array[3]);
	kfree(array);

	// The count bounds the text: no NUL needed in user memory.
	ASSERT_EQ(0, parse_int_array_user(text, 1, &array));
	EXPECT_EQ(1, array[0]);
	EXPECT_EQ(4, array[1]);
	kfree(array);

	array = nullptr;
	EXPECT_EQ(-ENOENT, parse_int_array_user("x", 1, &array));
	EXPECT_EQ(nullptr, array);
	fake::user_fault_at = text + 2;
	EXPECT_EQ(-EFAULT, parse_int_array_user(text, strlen(text), &array));
	fake::user_fault_at = nullptr;
	host::fail_alloc_after(0);
	EXPECT_EQ(-ENOMEM, parse_int_array_user(text, strlen(text), &array));
	host::fail_alloc_after(1);
	EXPECT_EQ(-ENOMEM, parse_int_array_user(text, strlen(text), &array));
	host::fail_alloc_after(-1);
	EXPECT_EQ(-ENOMEM, parse_int_array_user(text, (size_t)-1, &array));
	EXPECT_EQ(nullptr, array);
	EXPECT_EQ(live, host::live_objects());
}

TEST(hex, digits_and_conversions)
{
	const char *lower = "0123456789abcdef", *upper = "0123456789ABCDEF";
	for (int i = 0; i < 16; i++) {
		EXPECT_EQ(i, hex_to_bin(lower[i]));
		EXPECT_EQ(i, hex_to_bin(upper[i]));
	}
	for (int c : {(int)'g', (int)'G', (int)'/', (int)':', (int)'@', (int)'`', (int)' ', 0, 0xff,
		      0xc1})
		EXPECT_EQ(-1, hex_to_bin(c)) << c;

	u8 out[4] = {0, 0, 0, 0};
	EXPECT_EQ(0, hex2bin(out, "a1B2ff00", 4));
	EXPECT_EQ(0, memcmp(out, "\xa1\xb2\xff\x00", 4));
	memset(out, 0, sizeof(out));
	EXPECT_EQ(-EINVAL, hex2bin(out, "0g", 1));
	// The bytes before the bad digit are stored.
	EXPECT_EQ(-EINVAL, hex2bin(out, "12345", 3));
	EXPECT_EQ(0x12, out[0]);
	EXPECT_EQ(0x34, out[1]);
	// A short string stops at its NUL.
	std::string shorty("1");
	EXPECT_EQ(-EINVAL, hex2bin(out, shorty.c_str(), 4));

	char hex[9];
	memset(hex, 'Z', sizeof(hex));
	EXPECT_EQ(hex + 8, bin2hex(hex, "\x01\xab\xff\x00", 4));
	EXPECT_EQ(0, memcmp(hex, "01abff00Z", 9));
}

std::string dump_line(const std::vector<u8> &bytes, int rowsize, int groupsize, bool ascii,
		      size_t linebuflen = 200, int *ret = nullptr)
{
	char line[200];
	memset(line, '#', sizeof(line));
	int n = hex_dump_to_buffer(bytes.data(), bytes.size(), rowsize, groupsize, line, linebuflen,
				   ascii);
	if (ret)
		*ret = n;
	if (!linebuflen)
		return "";
	EXPECT_LT(strlen(line), linebuflen);
	return line;
}

std::vector<u8> seq_bytes(int n, int first = 0)
{
	std::vector<u8> v;
	for (int i = 0; i < n; i++)
		v.push_back(first + i);
	return v;
}

TEST(hex_dump_to_buffer, layouts)
{
	std::string hex16 = "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f";
	EXPECT_EQ(47u, hex16.size());
	int ret;
	EXPECT_EQ(hex16 + "  " + std::string(16, '.'), dump_line(seq_bytes(16), 16, 1, true, 200, &ret));
	EXPECT_EQ(65, ret);
	EXPECT_EQ(hex16, dump_line(seq_bytes(16), 16, 1, false));

	std::vector<u8> b = seq_bytes(8, 1);
	EXPECT_EQ("0201 0403 0605 0807", dump_line(b, 16, 2, false));
	EXPECT_EQ("04030201 08070605", dump_line(b, 16, 4, false));
	EXPECT_EQ("0807060504030201", dump_line(b, 16, 8, false));
	// Groups must divide the length, be a power of two and at most 8.
	EXPECT_EQ("01 02 03 04 05 06", dump_line(seq_bytes(6, 1), 16, 4, false));
	EXPECT_EQ("01 02 03", dump_line(seq_bytes(3, 1), 16, 3, false));
	EXPECT_EQ("01 02", dump_line(seq_bytes(2, 1), 16, 16, false));
	EXPECT_EQ("01 02", dump_line(seq_bytes(2, 1), 16, 0, false));
	EXPECT_EQ("01 02", dump_line(seq_bytes(2, 1), 16, -2, false));
	// Group text column: 16 * 2 + 16 / 8 + 1 = 35.
	EXPECT_EQ("0807060504030201" + std::string(19, ' ') + "........",
		  dump_line(b, 16, 8, true));

	// Printable ASCII shows as itself, everything else as ".".
	std::vector<u8> text = {'A', ' ', '~', 0x7f, 0xe9, 0x00};
	EXPECT_EQ("41 20 7e 7f e9 00" + std::string(49 - 17, ' ') + "A ~...",
		  dump_line(text, 16, 1, true));

	// At most one row; a row size other than 16 or 32 is 16.
	std::vector<u8> forty = seq_bytes(40, 0x40);
	EXPECT_EQ(32u * 3 - 1, dump_line(forty, 32, 1, false).size());
	EXPECT_EQ(16u * 3 - 1, dump_line(forty, 20, 1, false).size());
	EXPECT_EQ("", dump_line({}, 16, 1, true, 200, &ret));
	EXPECT_EQ(0, ret);
}

// Every buffer size from none to more than enough: the line is cut, stays
// terminated, and the result is the length the whole line needs.
TEST(hex_dump_to_buffer, short_buffers_report_needed_length)
{
	struct {
		int groupsize;
		bool ascii;
		size_t len;
	} layouts[] = {{1, true, 16}, {1, false, 16}, {4, false, 8}, {8, true, 16}, {2, true, 6},
		       {1, true, 3}};
	for (const auto &l : layouts) {
		std::vector<u8> bytes = seq_bytes(l.len, 0x30);
		int full_len;
		std::string full = dump_line(bytes, 16, l.groupsize, l.ascii, 200, &full_len);
		ASSERT_EQ((int)full.size(), full_len);
		for (size_t size = 0; size <= full.size() + 2; size++) {
			int ret;
			std::string cut = dump_line(bytes, 16, l.groupsize, l.ascii, size, &ret);
			EXPECT_EQ(full_len, ret) << size;
			if (size) {
				EXPECT_EQ(full.substr(0, std::min(full.size(), size - 1)), cut)
					<< size;
			}
		}
	}
}

TEST(print_hex_dump, logs_each_row_with_its_prefix)
{
	std::vector<u8> bytes = seq_bytes(20, 0x41);
	host::clear_log();
	print_hex_dump(KERN_INFO, "pfx: ", dump_prefix_offset, 16, 1, bytes.data(), bytes.size(), true);
	EXPECT_EQ(KERN_INFO "pfx: 00000000: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  "
			    "ABCDEFGHIJKLMNOP\n" KERN_INFO
			    "pfx: 00000010: 51 52 53 54" + std::string(49 - 11, ' ') + "QRST\n",
		  host::log());

	host::clear_log();
	print_hex_dump(KERN_ERR, "", dump_prefix_none, 7, 4, bytes.data(), 8, false);
	EXPECT_EQ(KERN_ERR "44434241 48474645\n", host::log());

	host::clear_log();
	print_hex_dump(KERN_ERR, "p ", dump_prefix_address, 16, 1, bytes.data(), 2, false);
	std::string line = host::log();
	EXPECT_EQ(0u, line.find(KERN_ERR "p "));
	EXPECT_NE(std::string::npos, line.find(": 41 42\n"));

	host::clear_log();
	print_hex_dump(KERN_ERR, "", dump_prefix_none, 16, 1, bytes.data(), 0, false);
	EXPECT_EQ("", host::log());
}

} // namespace

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_support.h"

#include <omvek/seq_buf.h>
#include <omvek/errno.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/string_helpers.h>

// Stand-ins for the file-system services and user copies; weak, so that a
// real definition linked in later takes over.
namespace fake {
const char *path_text;         // what d_path produces (null: an error)
std::string seq_written;       // what seq_write received
const char *user_fault_at;     // user bytes from here on cannot be written
} // namespace fake

__attribute__((weak)) char *d_path(const path *, char *buf, int buflen)
{
	if (!fake::path_text)
		return (char *)-ENAMETOOLONG;
	int len = strlen(fake::path_text) + 1;
	if (len > buflen)
		return (char *)-ENAMETOOLONG;
	char *p = buf + buflen - len;
	memcpy(p, fake::path_text, len);
	return p;
}

// Copies p to s with the characters of esc as \ooo; null when it would run
// into the source (it is written from the front of the same buffer).
__attribute__((weak)) char *mangle_path(char *s, const char *p, const char *esc)
{
	while (s <= p) {
		char c = *p++;
		if (!c)
			return s;
		if (!strchr(esc, c)) {
			*s++ = c;
		} else if (s + 4 > p) {
			break;
		} else {
			*s++ = '\\';
			*s++ = '0' + ((c & 0300) >> 6);
			*s++ = '0' + ((c & 070) >> 3);
			*s++ = '0' + (c & 07);
		}
	}
	return nullptr;
}

__attribute__((weak)) int seq_write(seq_file *, const void *data, size_t len)
{
	fake::seq_written.assign((const char *)data, len);
	return 0;
}

// Defined here too so that the library's user copies, which would bring
// their own _copy_to_user, are not linked in.
__attribute__((weak)) unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

__attribute__((weak)) unsigned long _copy_to_user(void *to, const void *from, unsigned long n)
{
	char *dst = (char *)to;
	unsigned long ok = n;
	if (fake::user_fault_at && dst + n > fake::user_fault_at)
		ok = dst < fake::user_fault_at ? fake::user_fault_at - dst : 0;
	memcpy(dst, from, ok);
	return n - ok;
}

namespace {

// A buffer of `size` bytes inside a larger guarded area.
struct fixture {
	char area[96];
	seq_buf s;

	explicit fixture(unsigned int size)
	{
		memset(area, '#', sizeof(area));
		seq_buf_init(&s, area + 8, size);
	}
	std::string used() const { return std::string(s.buffer, seq_buf_used(&s)); }
	// Nothing outside the buffer was written.
	bool guards_intact() const
	{
		for (size_t i = 0; i < sizeof(area); i++) {
			if ((i < 8 || i >= 8 + s.size) && area[i] != '#')
				return false;
		}
		return true;
	}
};

TEST(seq_buf, printf_counts_only_whole_pieces)
{
	fixture f(8);
	EXPECT_EQ(0, seq_buf_printf(&f.s, "%d-%s", 12, "a"));
	EXPECT_EQ("12-a", f.used());
	EXPECT_EQ(4u, seq_buf_buffer_left(&f.s));
	// Three characters and the NUL fit in the four left; four do not.
	EXPECT_EQ(0, seq_buf_printf(&f.s, "xyz"));
	EXPECT_FALSE(seq_buf_has_overflowed(&f.s));
	EXPECT_EQ(-1, seq_buf_printf(&f.s, "q"));
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));
	EXPECT_EQ(9u, f.s.len);
	EXPECT_EQ(8u, seq_buf_used(&f.s));
	EXPECT_EQ(0u, seq_buf_buffer_left(&f.s));
	// Once overflowed, every write fails.
	EXPECT_EQ(-1, seq_buf_printf(&f.s, "%s", ""));
	EXPECT_EQ(-1, seq_buf_putc(&f.s, 'x'));
	EXPECT_TRUE(f.guards_intact());

	seq_buf_clear(&f.s);
	EXPECT_EQ(-1, seq_buf_printf(&f.s, "%s", "way too long"));
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));
	EXPECT_TRUE(f.guards_intact());
}

TEST(seq_buf, bprintf_renders_packed_arguments)
{
	fixture f(12);
	u32 bin[8];
	ASSERT_GT(bprintf(bin, 8, "%s=%u", "ab", 42u), 0);
	EXPECT_EQ(0, seq_buf_bprintf(&f.s, "%s=%u", bin));
	EXPECT_EQ("ab=42", f.used());
	EXPECT_EQ(0, seq_buf_bprintf(&f.s, "%s=%u", bin));
	EXPECT_EQ(-1, seq_buf_bprintf(&f.s, "%s=%u", bin));
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));
	EXPECT_TRUE(f.guards_intact());
}

TEST(seq_buf, puts_putc_putmem_fit_rules)
{
	fixture f(4);
	ASSERT_EQ(0, seq_buf_putc(&f.s, 'a'));
	// 1 + 2 + NUL fits in 4; 1 + 3 + NUL does not.
	EXPECT_EQ(0, seq_buf_puts(&f.s, "bc"));
	EXPECT_EQ("abc", f.used());
	EXPECT_EQ('\0', f.s.buffer[3]);
	seq_buf_clear(&f.s);
	ASSERT_EQ(0, seq_buf_putc(&f.s, 'a'));
	EXPECT_EQ(-1, seq_buf_puts(&f.s, "bcd"));
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));

	// Raw bytes need no room for a NUL.
	seq_buf_clear(&f.s);
	EXPECT_EQ(0, seq_buf_putmem(&f.s, "wxyz", 4));
	EXPECT_EQ("wxyz", f.used());
	EXPECT_EQ(-1, seq_buf_putmem(&f.s, "", 1));
	seq_buf_clear(&f.s);
	EXPECT_EQ(0, seq_buf_putmem(&f.s, "wxy", 3));
	EXPECT_EQ(0, seq_buf_putc(&f.s, 'z'));
	EXPECT_EQ(-1, seq_buf_putc(&f.s, '!'));
	// A length that would wrap the sum is still too long.
	seq_buf_clear(&f.s);
	EXPECT_EQ(-1, seq_buf_putmem(&f.s, "x", 0xffffffffu));
	EXPECT_TRUE(f.guards_intact());
}

TEST(seq_buf, putmem_hex_groups_little_endian)
{
	fixture f(64);
	EXPECT_EQ(0, seq_buf_putmem_hex(&f.s, "\x01\x02\x03", 3));
	EXPECT_EQ("030201 ", f.used());
	seq_buf_clear(&f.s);
	EXPECT_EQ(0, seq_buf_putmem_hex(&f.s, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10));
	EXPECT_EQ("0807060504030201 0a09 ", f.used());

	// Groups go in whole or not at all.
	fixture g(20);
	EXPECT_EQ(-1, seq_buf_putmem_hex(&g.s, "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a", 10));
	EXPECT_TRUE(seq_buf_has_overflowed(&g.s));
	EXPECT_EQ("0807060504030201 ", std::string(g.s.buffer, 17));
	EXPECT_TRUE(g.guards_intact());
}

TEST(seq_buf, zero_sized_buffer_warns_and_is_full)
{
	fixture f(0);
	host::clear_warnings();
	EXPECT_EQ(-1, seq_buf_printf(&f.s, "x"));
	EXPECT_EQ(-1, seq_buf_puts(&f.s, ""));
	EXPECT_EQ(-1, seq_buf_putc(&f.s, 'x'));
	EXPECT_EQ(-1, seq_buf_putmem(&f.s, "x", 1));
	EXPECT_EQ(-1, seq_buf_putmem_hex(&f.s, "x", 1));
	EXPECT_EQ(-1, seq_buf_path(&f.s, nullptr, ""));
	EXPECT_EQ(6u, host::warnings());
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));
	EXPECT_EQ(0u, seq_buf_used(&f.s));
	EXPECT_STREQ("", seq_buf_str(&f.s));
	host::clear_log();
	seq_buf_do_printk(&f.s, KERN_INFO);
	EXPECT_TRUE(f.guards_intact());
	host::clear_warnings();
}

TEST(seq_buf, to_user_copies_from_the_used_part_only)
{
	fixture f(6);
	EXPECT_EQ(-1, seq_buf_printf(&f.s, "abcdefgh"));
	// vsnprintf filled the buffer before the overflow was seen.
	char out[16];
	memset(out, '.', sizeof(out));
	fake::user_fault_at = nullptr;
	EXPECT_EQ(6, seq_buf_to_user(&f.s, out, 0, 16));
	EXPECT_EQ(0, memcmp(out, "abcde\0..", 8));
	EXPECT_EQ(2, seq_buf_to_user(&f.s, out, 4, 16));
	EXPECT_EQ(0, seq_buf_to_user(&f.s, out, 0, 0));
	EXPECT_EQ(-EBUSY, seq_buf_to_user(&f.s, out, 6, 1));
	EXPECT_EQ(-EINVAL, seq_buf_to_user(&f.s, out, 0, -1));

	seq_buf_clear(&f.s);
	ASSERT_EQ(0, seq_buf_puts(&f.s, "xyz"));
	EXPECT_EQ(-EBUSY, seq_buf_to_user(&f.s, out, 3, 1));
	EXPECT_EQ(2, seq_buf_to_user(&f.s, out, 1, 2));
	EXPECT_EQ(0, memcmp(out, "yz", 2));
	// A fault part-way gives what was copied; at once, -EFAULT.
	fake::user_fault_at = out + 1;
	EXPECT_EQ(1, seq_buf_to_user(&f.s, out, 0, 3));
	fake::user_fault_at = out;
	EXPECT_EQ(-EFAULT, seq_buf_to_user(&f.s, out, 0, 3));
	fake::user_fault_at = nullptr;
}

TEST(seq_buf, path_and_seq_file)
{
	fixture f(16);
	ASSERT_EQ(0, seq_buf_puts(&f.s, ">"));
	fake::path_text = "/a b/c";
	EXPECT_EQ(9, seq_buf_path(&f.s, nullptr, " "));
	EXPECT_EQ(">/a\\040b/c", f.used());
	// No room for the escapes: overflow.
	fake::path_text = "/  ";
	EXPECT_EQ(-1, seq_buf_path(&f.s, nullptr, " "));
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));
	seq_buf_clear(&f.s);
	fake::path_text = nullptr;
	EXPECT_EQ(-1, seq_buf_path(&f.s, nullptr, " "));
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));
	EXPECT_TRUE(f.guards_intact());

	seq_buf_clear(&f.s);
	ASSERT_EQ(0, seq_buf_puts(&f.s, "line\n"));
	EXPECT_EQ(0, seq_buf_print_seq(nullptr, &f.s));
	EXPECT_EQ("line\n", fake::seq_written);
}

TEST(seq_buf, do_printk_prints_line_by_line)
{
	fixture f(32);
	ASSERT_EQ(0, seq_buf_puts(&f.s, "one\ntwo\n\nlast"));
	host::clear_log();
	seq_buf_do_printk(&f.s, KERN_INFO);
	EXPECT_EQ(KERN_INFO "one\n" KERN_INFO "two\n" KERN_INFO "\n" KERN_INFO "last\n", host::log());

	seq_buf_clear(&f.s);
	host::clear_log();
	seq_buf_do_printk(&f.s, KERN_INFO);
	EXPECT_EQ("", host::log());

	// A full buffer loses its last byte to the terminator.
	fixture g(6);
	EXPECT_EQ(-1, seq_buf_printf(&g.s, "ab\ncdefg"));
	host::clear_log();
	seq_buf_do_printk(&g.s, KERN_ERR);
	EXPECT_EQ(KERN_ERR "ab\n" KERN_ERR "cd\n", host::log());
	EXPECT_TRUE(g.guards_intact());
}

TEST(seq_buf, hex_dump_rows)
{
	char big[200];
	seq_buf s;
	seq_buf_init(&s, big, sizeof(big));
	const u8 data[20] = {'a', 'b', 'c', 'd', 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
			     16, 17, 18, 19};
	EXPECT_EQ(0, seq_buf_hex_dump(&s, "> ", dump_prefix_offset, 16, 4, data, sizeof(data), false));
	EXPECT_EQ("> 00000000: 64636261 07060504 0b0a0908 0f0e0d0c\n"
		  "> 00000010: 13121110\n",
		  std::string(s.buffer, seq_buf_used(&s)));

	seq_buf_clear(&s);
	EXPECT_EQ(0, seq_buf_hex_dump(&s, "", dump_prefix_none, 99, 1, data, 4, true));
	EXPECT_EQ("61 62 63 64" + std::string(49 - 11, ' ') + "abcd\n",
		  std::string(s.buffer, seq_buf_used(&s)));

	fixture f(30);
	EXPECT_EQ(-1, seq_buf_hex_dump(&f.s, "", dump_prefix_none, 16, 1, data, sizeof(data), false));
	EXPECT_TRUE(seq_buf_has_overflowed(&f.s));
	EXPECT_TRUE(f.guards_intact());
}

} // namespace

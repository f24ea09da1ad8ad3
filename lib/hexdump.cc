// Hexadecimal conversion and the hex-dump formatter behind every hex dump
// in the kernel log.
#include <omvek/string_helpers.h>
#include <omvek/ctype.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>

const char hex_asc[] = "0123456789abcdef";
const char hex_asc_upper[] = "0123456789ABCDEF";

int hex_to_bin(unsigned char ch)
{
	if (ch >= '0' && ch <= '9')
		return ch - '0';
	ch = _tolower(ch);
	if (ch >= 'a' && ch <= 'f')
		return ch - 'a' + 10;
	return -1;
}

int hex2bin(u8 *dst, const char *src, size_t count)
{
	while (count--) {
		// A NUL is not a digit, so a short source stops here rather
		// than being read past its end.
		int hi = hex_to_bin(*src++);
		if (hi < 0)
			return -EINVAL;
		int lo = hex_to_bin(*src++);
		if (lo < 0)
			return -EINVAL;
		*dst++ = (u8)((hi << 4) | lo);
	}
	return 0;
}

char *bin2hex(char *dst, const void *src, size_t count)
{
	const u8 *p = (const u8 *)src;

	while (count--)
		dst = hex_byte_pack(dst, *p++);
	return dst;
}

namespace {

// Appends to a line buffer while room is left for the closing NUL and
// remembers whether anything had to be dropped.
struct line_writer {
	char *buf;
	size_t cap;
	size_t pos = 0;
	bool full = false;

	void put(char c)
	{
		if (full)
			return;
		if (pos + 1 >= cap) {
			full = true;
			return;
		}
		buf[pos++] = c;
	}

	// n hexadecimal digits of v, most significant first.
	void put_hex(u64 v, int digits)
	{
		for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
			put(hex_asc[(v >> shift) & 0xf]);
	}
};

u64 load_le(const u8 *p, int bytes)
{
	u64 v = 0;

	for (int i = bytes - 1; i >= 0; i--)
		v = (v << 8) | p[i];
	return v;
}

} // namespace

int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;
	if (len > (size_t)rowsize)
		len = rowsize;
	if (groupsize <= 0 || groupsize > 8 || (groupsize & (groupsize - 1)) ||
	    len % groupsize)
		groupsize = 1;

	if (!len) {
		if (linebuflen)
			linebuf[0] = '\0';
		return 0;
	}

	int ngroups = len / groupsize;
	int ascii_column = rowsize * 2 + rowsize / groupsize + 1;
	int needed = ascii ? ascii_column + (int)len : (groupsize * 2 + 1) * ngroups - 1;

	if (!linebuflen)
		return needed;

	line_writer w{linebuf, linebuflen};
	if (groupsize == 1) {
		for (size_t j = 0; j < len; j++) {
			if (j)
				w.put(' ');
			w.put(hex_asc_hi(ptr[j]));
			w.put(hex_asc_lo(ptr[j]));
		}
	} else {
		for (int j = 0; j < ngroups; j++) {
			if (j)
				w.put(' ');
			w.put_hex(load_le(ptr + j * groupsize, groupsize), groupsize * 2);
		}
	}

	if (ascii) {
		while (!w.full && w.pos < (size_t)ascii_column)
			w.put(' ');
		for (size_t j = 0; j < len; j++) {
			u8 ch = ptr[j];
			w.put(isascii(ch) && isprint(ch) ? (char)ch : '.');
		}
	}

	linebuf[w.pos] = '\0';
	return w.full ? needed : (int)w.pos;
}

void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	// The longest line: 32 bytes as "xx " less one space, two spaces up
	// to the text column, 32 characters and the NUL.
	char linebuf[32 * 3 + 2 + 32 + 1];

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case dump_prefix_address:
			printk("%s%s%p: %s\n", level, prefix_str, ptr + i, linebuf);
			break;
		case dump_prefix_offset:
			printk("%s%s%.8x: %s\n", level, prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			printk("%s%s%s\n", level, prefix_str, linebuf);
			break;
		}
		if (len - i <= (size_t)rowsize)
			break;
	}
}

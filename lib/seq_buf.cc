// Sequence buffers: formatted and raw appends, hex output and printing to
// the log.
#include <omvek/seq_buf.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>

// True when n more bytes fit; a zero-sized buffer never has room.
static bool seq_buf_can_fit(const seq_buf *s, size_t n)
{
	return s->len < s->size && n <= s->size - s->len;
}

static int seq_buf_putmem_nowarn(seq_buf *s, const void *mem, unsigned int len)
{
	if (seq_buf_can_fit(s, len)) {
		memcpy(s->buffer + s->len, mem, len);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args)
{
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		int len = vsnprintf(s->buffer + s->len, s->size - s->len, fmt, args);
		// Only a piece that fitted whole, with its NUL, counts.
		if (len >= 0 && s->len + len < s->size) {
			s->len += len;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_printf(seq_buf *s, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int ret = seq_buf_vprintf(s, fmt, ap);
	va_end(ap);
	return ret;
}

int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary)
{
	WARN_ON(s->size == 0);

	if (s->len < s->size) {
		int ret = bstr_printf(s->buffer + s->len, s->size - s->len, fmt, binary);
		if (ret >= 0 && s->len + ret < s->size) {
			s->len += ret;
			return 0;
		}
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_puts(seq_buf *s, const char *str)
{
	size_t len = strlen(str);

	WARN_ON(s->size == 0);

	// Room for the NUL too, but it is not counted: the next write
	// replaces it.
	if (seq_buf_can_fit(s, len + 1)) {
		memcpy(s->buffer + s->len, str, len + 1);
		s->len += len;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putc(seq_buf *s, unsigned char c)
{
	WARN_ON(s->size == 0);

	if (seq_buf_can_fit(s, 1)) {
		s->buffer[s->len++] = c;
		return 0;
	}
	seq_buf_set_overflow(s);
	return -1;
}

int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len)
{
	WARN_ON(s->size == 0);
	return seq_buf_putmem_nowarn(s, mem, len);
}

int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len)
{
	// Eight bytes as digits and the trailing space.
	char hex[8 * 2 + 1];
	const u8 *data = (const u8 *)mem;

	WARN_ON(s->size == 0);

	while (len) {
		unsigned int group = len < 8 ? len : 8;
		unsigned int j = 0;

		// Last byte first, so that a group reads as a little-endian
		// number.
		for (int i = group - 1; i >= 0; i--) {
			hex[j++] = hex_asc_hi(data[i]);
			hex[j++] = hex_asc_lo(data[i]);
		}
		if (WARN_ON_ONCE(j == 0 || j / 2 > len))
			break;
		hex[j++] = ' ';

		seq_buf_putmem_nowarn(s, hex, j);
		if (seq_buf_has_overflowed(s))
			return -1;

		len -= group;
		data += group;
	}
	return 0;
}

void seq_buf_do_printk(seq_buf *s, const char *lvl)
{
	if (s->size == 0 || s->len == 0)
		return;

	const char *start = seq_buf_str(s);
	const char *end = s->buffer + seq_buf_used(s);
	const char *lf;

	while ((lf = strchr(start, '\n'))) {
		int len = lf - start + 1;
		printk("%s%.*s", lvl, len, start);
		start = lf + 1;
	}

	// A last piece without newline.
	if (start < end && *start)
		printk("%s%s\n", lvl, start);
}

int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii)
{
	const u8 *ptr = (const u8 *)buf;
	// The longest line: 32 bytes as "xx " less one space, two spaces up
	// to the text column, 32 characters and the NUL.
	char linebuf[32 * 3 + 2 + 32 + 1];
	int ret;

	if (rowsize != 16 && rowsize != 32)
		rowsize = 16;

	for (size_t i = 0; i < len; i += rowsize) {
		size_t linelen = len - i < (size_t)rowsize ? len - i : (size_t)rowsize;

		hex_dump_to_buffer(ptr + i, linelen, rowsize, groupsize, linebuf, sizeof(linebuf),
				   ascii);
		switch (prefix_type) {
		case dump_prefix_address:
			ret = seq_buf_printf(s, "%s%p: %s\n", prefix_str, ptr + i, linebuf);
			break;
		case dump_prefix_offset:
			ret = seq_buf_printf(s, "%s%.8x: %s\n", prefix_str, (unsigned int)i, linebuf);
			break;
		default:
			ret = seq_buf_printf(s, "%s%s\n", prefix_str, linebuf);
			break;
		}
		if (ret)
			return ret;
		if (len - i <= (size_t)rowsize)
			break;
	}
	return 0;
}

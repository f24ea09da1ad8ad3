// Sequence buffers: a bounded text buffer that formatting writes into, with
// an overflow state instead of an error on every call. The owner serialises
// all access; there is no locking here.
//
// The buffer has overflowed when len > size (len is then size + 1); the
// bytes in use are min(len, size). A zero-sized buffer is a caller error:
// every writing call warns and then treats the buffer as full.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/uaccess.h>

struct path;
struct seq_file;

struct seq_buf {
	char *buffer;
	u32 size; // bytes of buffer
	u32 len;  // bytes used, size + 1 once overflowed
};
static_assert(sizeof(seq_buf) == 12);
static_assert(offsetof(seq_buf, size) == 4 && offsetof(seq_buf, len) == 8);

static inline void seq_buf_clear(seq_buf *s)
{
	s->len = 0;
}

static inline void seq_buf_init(seq_buf *s, char *buf, unsigned int size)
{
	s->buffer = buf;
	s->size = size;
	seq_buf_clear(s);
}

static inline bool seq_buf_has_overflowed(const seq_buf *s)
{
	return s->len > s->size;
}

static inline void seq_buf_set_overflow(seq_buf *s)
{
	s->len = s->size + 1;
}

// Free bytes; 0 once overflowed.
static inline unsigned int seq_buf_buffer_left(const seq_buf *s)
{
	if (seq_buf_has_overflowed(s))
		return 0;
	return s->size - s->len;
}

// Bytes in use.
static inline unsigned int seq_buf_used(const seq_buf *s)
{
	return s->len < s->size ? s->len : s->size;
}

// Terminates the contents (at len, or in the last byte when full) and
// returns them as a string; "" for a zero-sized buffer.
static inline const char *seq_buf_str(seq_buf *s)
{
	if (!s->size)
		return "";
	if (s->len < s->size)
		s->buffer[s->len] = '\0';
	else
		s->buffer[s->size - 1] = '\0';
	return s->buffer;
}

// Direct writes into the free space: seq_buf_get_buf hands it out,
// seq_buf_commit adds num bytes written there, or records an overflow for a
// negative num.
static inline size_t seq_buf_get_buf(seq_buf *s, char **bufp)
{
	if (s->len < s->size)
		*bufp = s->buffer + s->len;
	else
		*bufp = nullptr;
	return seq_buf_buffer_left(s);
}

static inline void seq_buf_commit(seq_buf *s, int num)
{
	if (num < 0 || (unsigned int)num > seq_buf_buffer_left(s))
		seq_buf_set_overflow(s);
	else
		s->len += num;
}

// Each writer returns 0, or -1 with the buffer marked overflowed when the
// whole piece did not fit (nothing of it then counts).
__printf(2, 3) int seq_buf_printf(seq_buf *s, const char *fmt, ...);
__printf(2, 0) int seq_buf_vprintf(seq_buf *s, const char *fmt, va_list args);
// The format rendered from arguments packed by vbin_printf.
int seq_buf_bprintf(seq_buf *s, const char *fmt, const u32 *binary);
// Appends the string and a NUL that the next write overwrites.
int seq_buf_puts(seq_buf *s, const char *str);
int seq_buf_putc(seq_buf *s, unsigned char c);
int seq_buf_putmem(seq_buf *s, const void *mem, unsigned int len);
// Writes mem as little-endian hex groups of up to 8 bytes, each followed by
// a space.
int seq_buf_putmem_hex(seq_buf *s, const void *mem, unsigned int len);
// Appends the path with the characters of esc written as octal escapes;
// returns the bytes added or -1.
int seq_buf_path(seq_buf *s, const path *path, const char *esc);
// Copies up to cnt bytes from offset start into user memory: the count
// copied, 0 for cnt 0, -EBUSY when start is past the contents, -EFAULT when
// nothing could be copied.
int seq_buf_to_user(seq_buf *s, char __user *ubuf, size_t start, int cnt);
// Writes the contents to a seq_file; 0 or -1 when it overflows.
int seq_buf_print_seq(seq_file *m, seq_buf *s);
// Logs the contents line by line, each line after lvl.
void seq_buf_do_printk(seq_buf *s, const char *lvl);
// Appends a hex dump of buf, row by row (see print_hex_dump); 0 or -1.
int seq_buf_hex_dump(seq_buf *s, const char *prefix_str, int prefix_type, int rowsize,
		     int groupsize, const void *buf, size_t len, bool ascii);

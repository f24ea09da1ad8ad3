// Text helpers above the plain string routines: human-readable sizes,
// escaping and unescaping, quoting of untrusted names for the log, matching
// of /sys input against word lists, trimming and padding, string arrays,
// and hexadecimal conversion and hex dumps.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/gfp.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>

struct device;
struct file;
struct task_struct;

// Units of string_get_size.
enum string_size_units : unsigned int {
	string_units_10 = 0, // powers of 1000: "kB", "MB", ...
	string_units_2 = 1,  // powers of 1024: "KiB", "MiB", ...
};

// Escape classes that string_unescape turns back into bytes.
constexpr unsigned int unescape_space = 0x1;   // \f \n \r \t \v
constexpr unsigned int unescape_octal = 0x2;   // \ and 1 to 3 octal digits
constexpr unsigned int unescape_hex = 0x4;     // \x and 1 or 2 hex digits
constexpr unsigned int unescape_special = 0x8; // \" \\ \a \e
constexpr unsigned int unescape_any = 0xf;

// What string_escape_mem escapes and what it lets through.
constexpr unsigned int escape_space = 0x01;   // \t \n \v \f \r
constexpr unsigned int escape_special = 0x02; // \\ \" \a \e
constexpr unsigned int escape_null = 0x04;    // \0
constexpr unsigned int escape_octal = 0x08;   // \ooo
constexpr unsigned int escape_any = 0x0f;
constexpr unsigned int pass_printable = 0x10; // printable bytes stay
constexpr unsigned int escape_any_np = 0x1f;
constexpr unsigned int escape_hex = 0x20;     // \xhh
constexpr unsigned int pass_ascii = 0x40;     // bytes below 0x80 stay
constexpr unsigned int pass_printable_ascii = 0x80;
constexpr unsigned int escape_only_adds = 0x100; // "only" adds to the classes

// Line prefixes of the hex dumps.
constexpr int dump_prefix_none = 0;
constexpr int dump_prefix_address = 1;
constexpr int dump_prefix_offset = 2;

// Writes size * blk_size into buf as "%u%s %s", e.g. "1.50 KiB", via
// snprintf (so at most len bytes, NUL included).
void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len);

// Copies src to dst with the selected escape sequences turned into bytes
// and returns the length written without the NUL. size counts the NUL; 0
// means no limit (for unescaping in place).
int string_unescape(char *src, char *dst, size_t size, unsigned int flags);

// Escapes isz bytes of src into dst. Returns the length the whole escaped
// text has; stores only what fits in osz bytes and adds no NUL. A non-empty
// "only" limits escaping to its characters (or, with escape_only_adds,
// escapes them in addition).
int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only);

// A new copy of src with control characters, backslash and double quote
// written as \xhh; null for a null src or when memory runs out.
char *kstrdup_quotable(const char *src, gfp_t gfp);
// The task's command line, arguments separated by spaces, quoted as above.
char *kstrdup_quotable_cmdline(task_struct *task, gfp_t gfp);
// The file's path quoted as above, or "<unknown>", "<no_memory>" or
// "<too_long>"; null only when even that copy cannot be made.
char *kstrdup_quotable_file(file *file, gfp_t gfp);

// Equal strings, or equal but for one trailing newline on one side (as
// "echo" leaves in a /sys write).
bool sysfs_streq(const char *s1, const char *s2);
// Index of the first of n entries equal to s (by sysfs_streq, or exactly);
// a null entry ends the array early. -EINVAL when none matches.
int __sysfs_match_string(const char *const *array, size_t n, const char *s);
int match_string(const char *const *array, size_t n, const char *string);

// Replaces every old character of s with new; returns s.
char *strreplace(char *s, char old, char new_char);
// The same on a new copy; null when memory runs out.
char *kstrdup_and_replace(const char *src, char old, char new_char, gfp_t gfp);

// Position after the leading white space.
char *skip_spaces(const char *str);
// Cuts the trailing white space off s and returns the position after its
// leading white space.
char *strim(char *s);

// strscpy, then the rest of dest up to count zeroed.
ssize_t strscpy_pad(char *dest, const char *src, size_t count);
// Copies min(count, dest_len) bytes and fills the rest of dest_len with pad.
void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad);

// Parses a comma-separated list of integers (ranges "a-b" allowed) written
// by a program into a new array whose element 0 holds the count. 0, or
// -ENOENT (no integer), -ENOMEM, -EFAULT.
[[nodiscard]] int parse_int_array_user(const char __user *from, size_t count, int **array);

// A null-terminated array of n new strings "<prefix>-<index>"; null when
// memory runs out (nothing is left allocated).
char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n);
// Frees n strings of array and the array; null does nothing.
void kfree_strarray(char **array, size_t n);
// kasprintf_strarray released together with the device; -ENOMEM folded
// into the pointer on failure.
char **devm_kasprintf_strarray(device *dev, const char *prefix, size_t n);

// Stops the kernel after a checked string or memory function found that
// an operation would run past its object.
__noreturn __cold void fortify_panic(const char *name);
// Named only in build-time diagnostics of the checked functions.
void __read_overflow2_field(size_t avail, size_t wanted);
void __write_overflow_field(size_t avail, size_t wanted);

// Hexadecimal digits.
extern const char hex_asc[];
extern const char hex_asc_upper[];

// 0-15 for a hexadecimal digit of either case, -1 for anything else.
int hex_to_bin(unsigned char ch);
// Converts 2 * count hexadecimal digits into count bytes. -EINVAL at the
// first bad digit (the bytes before it are stored), else 0.
[[nodiscard]] int hex2bin(u8 *dst, const char *src, size_t count);
// Writes 2 * count lower-case digits (no NUL); returns the position after.
char *bin2hex(char *dst, const void *src, size_t count);

// Formats one row (at most rowsize bytes) of buf as hex digits, grouped by
// groupsize bytes, optionally followed by its printable characters. Returns
// the line length, or the length it would need when linebuf is too small.
int hex_dump_to_buffer(const void *buf, size_t len, int rowsize, int groupsize, char *linebuf,
		       size_t linebuflen, bool ascii);
// Logs buf row by row at the given level, each row after prefix_str and an
// address or offset as prefix_type says.
void print_hex_dump(const char *level, const char *prefix_str, int prefix_type, int rowsize,
		    int groupsize, const void *buf, size_t len, bool ascii);

static inline char hex_asc_lo(u8 x) { return hex_asc[x & 0x0f]; }
static inline char hex_asc_hi(u8 x) { return hex_asc[(x & 0xf0) >> 4]; }
static inline char hex_asc_upper_lo(u8 x) { return hex_asc_upper[x & 0x0f]; }
static inline char hex_asc_upper_hi(u8 x) { return hex_asc_upper[(x & 0xf0) >> 4]; }

// Writes the byte as two digits; returns the position after them.
static inline char *hex_byte_pack(char *buf, u8 byte)
{
	*buf++ = hex_asc_hi(byte);
	*buf++ = hex_asc_lo(byte);
	return buf;
}

static inline char *hex_byte_pack_upper(char *buf, u8 byte)
{
	*buf++ = hex_asc_upper_hi(byte);
	*buf++ = hex_asc_upper_lo(byte);
	return buf;
}

static inline int string_unescape_inplace(char *buf, unsigned int flags)
{
	return string_unescape(buf, buf, 0, flags);
}

static inline int string_unescape_any(char *src, char *dst, size_t size)
{
	return string_unescape(src, dst, size, unescape_any);
}

static inline int string_unescape_any_inplace(char *buf)
{
	return string_unescape_any(buf, buf, 0);
}

// The "only" list, when any, must be a NUL-terminated string.
static inline int string_escape_str(const char *src, char *dst, size_t sz, unsigned int flags,
				    const char *only)
{
	return string_escape_mem(src, strlen(src), dst, sz, flags, only);
}

// The whole area logged at debug level, 16 bytes a row with their text.
static inline void print_hex_dump_bytes(const char *prefix_str, int prefix_type, const void *buf,
					size_t len)
{
	print_hex_dump(KERN_DEBUG, prefix_str, prefix_type, 16, 1, buf, len, true);
}

// Index of s in a fixed array of words (see __sysfs_match_string).
#define sysfs_match_string(_a, _s) __sysfs_match_string(_a, ARRAY_SIZE(_a), _s)

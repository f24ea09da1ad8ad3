// Text helpers: human-readable sizes, escaping and unescaping, quoting,
// word matching, trimming, padding and string arrays.
#include <omvek/string_helpers.h>
#include <omvek/ctype.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

void string_get_size(u64 size, u64 blk_size, enum string_size_units units, char *buf, int len)
{
	static const char *const units_10[] = {"B", "kB", "MB", "GB", "TB",
					       "PB", "EB", "ZB", "YB"};
	static const char *const units_2[] = {"B", "KiB", "MiB", "GiB", "TiB",
					      "PiB", "EiB", "ZiB", "YiB"};
	static const char *const *const units_str[] = {units_10, units_2};
	static const unsigned int divisor[] = {1000, 1024};
	static const unsigned int rounding[] = {500, 50, 5};
	char tmp[8];
	unsigned int i = 0, j;
	u32 remainder = 0;

	if (len <= 0)
		return;
	if (units > string_units_2)
		units = string_units_2;
	const u32 d = divisor[units];
	tmp[0] = '\0';

	if (size && blk_size) {
		// Bring both factors below 2^32 so that the product fits.
		while (blk_size >> 32) {
			blk_size /= d;
			i++;
		}
		while (size >> 32) {
			size /= d;
			i++;
		}
		size *= blk_size;

		while (size >= d) {
			remainder = (u32)(size % d);
			size /= d;
			i++;
		}

		// Three significant digits in all: fraction digits for a short
		// integer part.
		j = size >= 100 ? 0 : size >= 10 ? 1 : 2;

		if (units == string_units_2)
			remainder = (remainder * 1000) >> 10;

		// The carry may lift the integer part to d itself ("1000 kB");
		// it is not reduced again.
		remainder += rounding[j];
		if (remainder >= 1000) {
			remainder -= 1000;
			size += 1;
		}

		if (j) {
			snprintf(tmp, sizeof(tmp), ".%03u", remainder);
			tmp[j + 1] = '\0';
		}
	} else {
		size = 0;
	}

	const char *unit = i >= ARRAY_SIZE(units_2) ? "UNK" : units_str[units][i];
	snprintf(buf, len, "%u%s %s", (u32)size, tmp, unit);
}

// Each unescaper looks at the text after a backslash; on success it stores
// one byte, advances both positions and returns true.
static bool unescape_space_seq(char **src, char **dst)
{
	char c;

	switch (**src) {
	case 'n': c = '\n'; break;
	case 'r': c = '\r'; break;
	case 't': c = '\t'; break;
	case 'v': c = '\v'; break;
	case 'f': c = '\f'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

static bool unescape_octal_seq(char **src, char **dst)
{
	char *p = *src;
	unsigned int num;

	if (!isodigit(*p))
		return false;
	num = *p++ - '0';
	// A value of 32 or more would pass 255 with another digit.
	while (num < 32 && isodigit(*p) && p - *src < 3)
		num = (num << 3) + (*p++ - '0');
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

static bool unescape_hex_seq(char **src, char **dst)
{
	char *p = *src;

	if (*p++ != 'x')
		return false;
	int num = hex_to_bin(*p);
	if (num < 0)
		return false;
	p++;
	int digit = hex_to_bin(*p);
	if (digit >= 0) {
		num = (num << 4) | digit;
		p++;
	}
	*(*dst)++ = (char)num;
	*src = p;
	return true;
}

static bool unescape_special_seq(char **src, char **dst)
{
	char c;

	switch (**src) {
	case '"': c = '"'; break;
	case '\\': c = '\\'; break;
	case 'a': c = '\a'; break;
	case 'e': c = '\x1b'; break;
	default: return false;
	}
	*(*dst)++ = c;
	(*src)++;
	return true;
}

int string_unescape(char *src, char *dst, size_t size, unsigned int flags)
{
	char *out = dst;

	// size 0 wraps to "no limit" here.
	while (*src && --size) {
		if (src[0] == '\\' && src[1] != '\0' && size > 1) {
			src++;
			size--;

			if ((flags & unescape_space) && unescape_space_seq(&src, &out))
				continue;
			if ((flags & unescape_octal) && unescape_octal_seq(&src, &out))
				continue;
			if ((flags & unescape_hex) && unescape_hex_seq(&src, &out))
				continue;
			if ((flags & unescape_special) && unescape_special_seq(&src, &out))
				continue;

			*out++ = '\\';
		}
		*out++ = *src++;
	}
	*out = '\0';
	return out - dst;
}

namespace {

// Output of string_escape_mem: counts everything, stores what fits.
struct escape_out {
	char *p;
	char *end;

	void put(char c)
	{
		if (p < end)
			*p = c;
		p++;
	}
};

bool escape_space_seq(unsigned char c, escape_out &o)
{
	char to;

	switch (c) {
	case '\n': to = 'n'; break;
	case '\r': to = 'r'; break;
	case '\t': to = 't'; break;
	case '\v': to = 'v'; break;
	case '\f': to = 'f'; break;
	default: return false;
	}
	o.put('\\');
	o.put(to);
	return true;
}

bool escape_special_seq(unsigned char c, escape_out &o)
{
	char to;

	switch (c) {
	case '\\': to = '\\'; break;
	case '"': to = '"'; break;
	case '\a': to = 'a'; break;
	case '\x1b': to = 'e'; break;
	default: return false;
	}
	o.put('\\');
	o.put(to);
	return true;
}

bool escape_null_seq(unsigned char c, escape_out &o)
{
	if (c)
		return false;
	o.put('\\');
	o.put('0');
	return true;
}

void escape_octal_seq(unsigned char c, escape_out &o)
{
	o.put('\\');
	o.put('0' + ((c >> 6) & 07));
	o.put('0' + ((c >> 3) & 07));
	o.put('0' + (c & 07));
}

void escape_hex_seq(unsigned char c, escape_out &o)
{
	o.put('\\');
	o.put('x');
	o.put(hex_asc_hi(c));
	o.put(hex_asc_lo(c));
}

} // namespace

int string_escape_mem(const char *src, size_t isz, char *dst, size_t osz, unsigned int flags,
		      const char *only)
{
	escape_out o{dst, dst + osz};
	bool is_dict = only && *only;
	bool is_append = flags & escape_only_adds;

	while (isz--) {
		unsigned char c = *src++;
		// The NUL ending "only" is not one of its characters.
		bool in_dict = is_dict && c && strchr(only, c);

		if (is_dict && !is_append && !in_dict) {
			o.put(c);
			continue;
		}

		if (!(is_append && in_dict)) {
			if (((flags & pass_printable_ascii) && isascii(c) && isprint(c)) ||
			    ((flags & pass_printable) && isprint(c)) ||
			    ((flags & pass_ascii) && isascii(c))) {
				o.put(c);
				continue;
			}
		}

		if ((flags & escape_space) && escape_space_seq(c, o))
			continue;
		if ((flags & escape_special) && escape_special_seq(c, o))
			continue;
		if ((flags & escape_null) && escape_null_seq(c, o))
			continue;
		if (flags & escape_octal) {
			escape_octal_seq(c, o);
			continue;
		}
		if (flags & escape_hex) {
			escape_hex_seq(c, o);
			continue;
		}
		o.put(c);
	}
	return o.p - dst;
}

char *kstrdup_quotable(const char *src, gfp_t gfp)
{
	// Everything that could break a log line or a quoted field.
	static const char esc[] = "\f\n\r\t\v\a\x1b\\\"";
	const unsigned int flags = escape_hex;

	if (!src)
		return nullptr;
	size_t slen = strlen(src);
	int dlen = string_escape_mem(src, slen, nullptr, 0, flags, esc);
	char *dst = (char *)kmalloc(dlen + 1, gfp);
	if (!dst)
		return nullptr;
	WARN_ON(string_escape_mem(src, slen, dst, dlen, flags, esc) != dlen);
	dst[dlen] = '\0';
	return dst;
}

bool sysfs_streq(const char *s1, const char *s2)
{
	while (*s1 && *s1 == *s2) {
		s1++;
		s2++;
	}
	if (*s1 == *s2)
		return true;
	if (!*s1 && *s2 == '\n' && !s2[1])
		return true;
	if (*s1 == '\n' && !s1[1] && !*s2)
		return true;
	return false;
}

int __sysfs_match_string(const char *const *array, size_t n, const char *s)
{
	for (size_t i = 0; i < n; i++) {
		if (!array[i])
			break;
		if (sysfs_streq(array[i], s))
			return i;
	}
	return -EINVAL;
}

int match_string(const char *const *array, size_t n, const char *string)
{
	for (size_t i = 0; i < n; i++) {
		if (!array[i])
			break;
		if (!strcmp(array[i], string))
			return i;
	}
	return -EINVAL;
}

char *strreplace(char *s, char old, char new_char)
{
	for (char *p = s; *p; p++)
		if (*p == old)
			*p = new_char;
	return s;
}

char *kstrdup_and_replace(const char *src, char old, char new_char, gfp_t gfp)
{
	if (!src)
		return nullptr;
	size_t len = strlen(src);
	char *dst = (char *)kmalloc(len + 1, gfp);
	if (!dst)
		return nullptr;
	memcpy(dst, src, len + 1);
	return strreplace(dst, old, new_char);
}

char *skip_spaces(const char *str)
{
	while (isspace(*str))
		str++;
	return (char *)str;
}

char *strim(char *s)
{
	size_t size = strlen(s);

	if (!size)
		return s;
	while (size && isspace(s[size - 1]))
		size--;
	s[size] = '\0';
	return skip_spaces(s);
}

ssize_t strscpy_pad(char *dest, const char *src, size_t count)
{
	ssize_t written = strscpy(dest, src, count);

	if (written < 0 || (size_t)written + 1 >= count)
		return written;
	memset(dest + written + 1, 0, count - written - 1);
	return written;
}

void memcpy_and_pad(void *dest, size_t dest_len, const void *src, size_t count, int pad)
{
	if (dest_len > count) {
		memcpy(dest, src, count);
		memset((char *)dest + count, pad, dest_len - count);
	} else {
		memcpy(dest, src, dest_len);
	}
}

char **kasprintf_strarray(gfp_t gfp, const char *prefix, size_t n)
{
	// n + 1 must not wrap to an empty array that the loop would overrun.
	if (n + 1 == 0)
		return nullptr;
	char **names = (char **)kcalloc(n + 1, sizeof(char *), gfp);
	if (!names)
		return nullptr;
	for (size_t i = 0; i < n; i++) {
		names[i] = kasprintf(gfp, "%s-%zu", prefix, i);
		if (!names[i]) {
			kfree_strarray(names, i);
			return nullptr;
		}
	}
	return names;
}

void kfree_strarray(char **array, size_t n)
{
	if (!array)
		return;
	for (size_t i = 0; i < n; i++)
		kfree(array[i]);
	kfree(array);
}

void fortify_panic(const char *name)
{
	pr_emerg("detected buffer overflow in %s", name);
	BUG();
}

void __read_overflow2_field(size_t avail, size_t wanted) {}
void __write_overflow_field(size_t avail, size_t wanted) {}

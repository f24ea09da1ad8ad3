// Bitmaps as text: the mask form ("ff,ffffffff", 32-bit groups in
// hexadecimal, the last group holding bits 0-31) and the list form
// ("0-3,8", with "a-b:g/s" patterns and "N" for the last bit). The parsers
// take text from callers and from user memory and must reject anything
// malformed with an error, never run past it; the printers hand the
// formatting to the formatted-output engine's %*pb and %*pbl.
#include <omvek/bitmap.h>
#include <omvek/ctype.h>
#include <omvek/err.h>
#include <omvek/fs.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

inline bool is_separator(char c)
{
	return c == ',' || isspace(c);
}

inline int hex_value(char c)
{
	if (!isxdigit(c))
		return -1;
	return isdigit(c) ? c - '0' : _tolower(c) - 'a' + 10;
}

inline unsigned int bit_count(int nbits)
{
	return nbits < 0 ? 0 : (unsigned int)nbits;
}

// A region of the list form: bits start to end, taking the first group bits
// of every size bits.
struct region {
	unsigned int start;
	unsigned int end;
	unsigned int group;
	unsigned int size;
	unsigned int nbits;
};

// A number of the list form: "N" (the last bit) or decimal digits that fit
// 32 bits. Returns the position after it, or an error pointer.
const char *get_number(const char *p, unsigned int *num, unsigned int nbits)
{
	if (*p == 'N') {
		*num = nbits - 1;
		return p + 1;
	}
	if (!isdigit(*p))
		return (const char *)ERR_PTR(-EINVAL);

	u64 val = 0;
	bool overflow = false;
	for (; isdigit(*p); p++) {
		unsigned int digit = *p - '0';
		if (val > (~0ULL - digit) / 10)
			overflow = true;
		val = val * 10 + digit;
	}
	if (overflow || val > 0xffffffffULL)
		return (const char *)ERR_PTR(-EOVERFLOW);
	*num = (unsigned int)val;
	return p;
}

inline bool end_of_region(char c)
{
	return c == '\0' || c == '\n' || is_separator(c);
}

// Parses one region at p; returns the position after it or an error.
const char *parse_region(const char *p, region *r)
{
	if (strncasecmp(p, "all", 3) == 0) {
		r->start = 0;
		r->end = r->nbits - 1;
		p += 3;
	} else {
		p = get_number(p, &r->start, r->nbits);
		if (IS_ERR(p))
			return p;
		if (end_of_region(*p)) {
			r->end = r->start;
			r->group = r->size = r->end + 1;
			return p;
		}
		if (*p != '-')
			return (const char *)ERR_PTR(-EINVAL);
		p = get_number(p + 1, &r->end, r->nbits);
		if (IS_ERR(p))
			return p;
	}

	if (end_of_region(*p)) {
		r->group = r->size = r->end + 1;
		return p;
	}
	if (*p != ':')
		return (const char *)ERR_PTR(-EINVAL);
	p = get_number(p + 1, &r->group, r->nbits);
	if (IS_ERR(p))
		return p;
	if (*p != '/')
		return (const char *)ERR_PTR(-EINVAL);
	return get_number(p + 1, &r->size, r->nbits);
}

int check_region(const region *r)
{
	if (r->start > r->end || r->size == 0 || r->group > r->size)
		return -EINVAL;
	if (r->end >= r->nbits)
		return -ERANGE;
	return 0;
}

void set_region(const region *r, unsigned long *bitmap)
{
	// 64-bit steps: start + size may pass 2^32 on the last step.
	for (u64 s = r->start; s <= r->end; s += r->size) {
		u64 len = r->end - s + 1;
		if (len > r->group)
			len = r->group;
		bitmap_set(bitmap, (unsigned int)s, (unsigned int)len);
	}
}

} // namespace

// Parses the mask form from the first buflen bytes of buf (stopping at a
// newline or the end of the string). Returns 0, -EINVAL for a character
// that is not a hex digit or separator, or -EOVERFLOW for a group of more
// than 8 digits, more groups than the map holds, or bits at or above nbits.
int bitmap_parse(const char *buf, unsigned int buflen, unsigned long *dst, int nbits)
{
	unsigned int n = bit_count(nbits);
	unsigned int groups = BITS_TO_LONGS(n);
	unsigned int g = 0;
	const char *p = strnchrnul(buf, buflen, '\n');

	// Backwards from the end: the first group read is bits 0-31.
	for (;;) {
		while (p > buf && is_separator(p[-1]))
			p--;
		if (p == buf)
			break;
		if (g == groups)
			return -EOVERFLOW;

		u32 val = 0;
		unsigned int digits = 0;
		while (p > buf && !is_separator(p[-1])) {
			int h = hex_value(p[-1]);
			if (h < 0)
				return -EINVAL;
			if (digits == 8)
				return -EOVERFLOW;
			val |= (u32)h << (4 * digits);
			digits++;
			p--;
		}
		dst[g++] = val;
	}

	if (g < groups) {
		memset(&dst[g], 0, (groups - g) * sizeof(unsigned long));
	} else if (g && (n % BITS_PER_LONG) && (dst[g - 1] & ~BITMAP_LAST_WORD_MASK(n))) {
		return -EOVERFLOW;
	}
	return 0;
}

// Parses the list form into maskp, clearing it first. Returns 0, -EINVAL
// for malformed text or regions, -EOVERFLOW for numbers above 32 bits, or
// -ERANGE for bits at or above nmaskbits. A null buf gives an empty map.
int bitmap_parselist(const char *buf, unsigned long *maskp, int nmaskbits)
{
	region r;
	r.nbits = bit_count(nmaskbits);
	bitmap_zero(maskp, r.nbits);
	if (!buf)
		return 0;

	const char *p = buf;
	for (;;) {
		while (is_separator(*p) && *p != '\n')
			p++;
		if (*p == '\0' || *p == '\n')
			return 0;

		p = parse_region(p, &r);
		if (IS_ERR(p))
			return PTR_ERR(p);

		int ret = check_region(&r);
		if (ret)
			return ret;
		set_region(&r, maskp);
	}
}

// As bitmap_parse, on ulen bytes copied from user memory.
int bitmap_parse_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = (char *)memdup_user_nul(ubuf, ulen);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int ret = bitmap_parse(buf, UINT_MAX, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

// As bitmap_parselist, on ulen bytes copied from user memory.
int bitmap_parselist_user(const char *ubuf, unsigned int ulen, unsigned long *maskp, int nmaskbits)
{
	char *buf = (char *)memdup_user_nul(ubuf, ulen);
	if (IS_ERR(buf))
		return PTR_ERR(buf);
	int ret = bitmap_parselist(buf, maskp, nmaskbits);
	kfree(buf);
	return ret;
}

// Prints the map and a newline into buf, list or mask form, without passing
// the end of the page that holds buf; returns the characters written.
int bitmap_print_to_pagebuf(bool list, char *buf, const unsigned long *maskp, int nmaskbits)
{
	size_t len = PAGE_SIZE - ((unsigned long)buf & (PAGE_SIZE - 1));
	return list ? scnprintf(buf, len, "%*pbl\n", nmaskbits, maskp)
		    : scnprintf(buf, len, "%*pb\n", nmaskbits, maskp);
}

// Formats the whole map, then copies the window [off, off + count) of the
// text (its NUL included) into buf; returns the bytes copied, 0 at or past
// the end, or -ENOMEM. For attributes whose text may exceed a page.
int bitmap_print_to_buf(bool list, char *buf, const unsigned long *maskp, int nmaskbits,
			loff_t off, size_t count)
{
	const char *fmt = list ? "%*pbl\n" : "%*pb\n";
	char *data = kasprintf(GFP_KERNEL, fmt, nmaskbits, maskp);
	if (!data)
		return -ENOMEM;
	ssize_t size = memory_read_from_buffer(buf, count, &off, data, strlen(data) + 1);
	kfree(data);
	return size;
}

int bitmap_print_bitmask_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
				size_t count)
{
	return bitmap_print_to_buf(false, buf, maskp, nmaskbits, off, count);
}

int bitmap_print_list_to_buf(char *buf, const unsigned long *maskp, int nmaskbits, loff_t off,
			     size_t count)
{
	return bitmap_print_to_buf(true, buf, maskp, nmaskbits, off, count);
}

// Portable string and memory routines: everything the architecture library
// does not provide in its own form. Bytes compare as unsigned values and
// nothing here allocates.
#include <omvek/string.h>
#include <omvek/ctype.h>
#include <omvek/kernel.h>

namespace {

struct __attribute__((packed, may_alias)) una32 {
	u32 v;
};

inline u32 load32(const void *p) { return ((const una32 *)p)->v; }
inline void store32(void *p, u32 v) { ((una32 *)p)->v = v; }

constexpr u32 ONES = 0x01010101u;
constexpr u32 HIGHS = 0x80808080u;

// Non-zero when the word holds a zero byte; the lowest flagged byte is the
// lowest zero byte (a borrow only travels upwards from a real zero).
inline u32 zero_bytes(u32 w) { return (w - ONES) & ~w & HIGHS; }

} // namespace

// Compares 4 bytes at a time while at least 4 remain, then byte by byte from
// the first differing word; returns the difference of the first differing
// bytes, 0 when equal.
int memcmp(const void *a, const void *b, size_t n) noexcept
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;
	while (n >= 4) {
		if (load32(p) != load32(q))
			break;
		p += 4;
		q += 4;
		n -= 4;
	}
	for (; n; n--, p++, q++)
		if (*p != *q)
			return (int)*p - (int)*q;
	return 0;
}

int bcmp(const void *a, const void *b, size_t n) noexcept
{
	return memcmp(a, b, n);
}

// Copies src into dest, at most count bytes including the terminator; dest
// is terminated whenever count > 0. Returns the length copied, or -E2BIG when
// count is 0, when src did not fit (dest then holds its first count - 1
// characters), or when count is beyond any sane buffer size.
ssize_t strscpy(char *dest, const char *src, size_t count) noexcept
{
	if (count == 0)
		return -E2BIG;
	if (WARN_ON_ONCE(count > INT_MAX))
		return -E2BIG;

	size_t res = 0;
	size_t max = count;
	// A word read may run up to three bytes past the terminator: keep an
	// unaligned source's word reads inside the page it starts in.
	unsigned long src_addr = (unsigned long)src;
	if (src_addr & 3) {
		size_t limit = PAGE_SIZE - (src_addr & (PAGE_SIZE - 1));
		if (limit < max)
			max = limit;
	}

	while (max >= 4) {
		u32 c = load32(src + res);
		u32 z = zero_bytes(c);
		if (z) {
			unsigned int idx = __builtin_ctz(z) / 8;
			// Keep the bytes before the terminator, clear it and the
			// bytes after it.
			store32(dest + res, idx ? c & ((1u << (idx * 8)) - 1) : 0);
			return res + idx;
		}
		store32(dest + res, c);
		res += 4;
		count -= 4;
		max -= 4;
	}

	while (count) {
		char c = src[res];
		dest[res] = c;
		if (!c)
			return res;
		res++;
		count--;
	}

	// Cut short: the last byte written becomes the terminator.
	dest[res - 1] = '\0';
	return -E2BIG;
}

// Returns strlen(src); when size > 0 copies min(strlen(src), size - 1)
// characters and a terminator.
size_t strlcpy(char *dest, const char *src, size_t size) noexcept
{
	size_t ret = strlen(src);
	if (size) {
		size_t len = ret >= size ? size - 1 : ret;
		memcpy(dest, src, len);
		dest[len] = '\0';
	}
	return ret;
}

// Appends src to the string in dest within count bytes, terminator
// included; returns the combined length the strings had. A dest that is not
// a string shorter than count is a caller bug and stops the kernel.
size_t strlcat(char *dest, const char *src, size_t count) noexcept
{
	// Bounded so that an unterminated dest is caught, not overrun.
	size_t dsize = strnlen(dest, count);
	size_t len = strlen(src);
	size_t res = dsize + len;

	BUG_ON(dsize >= count);

	dest += dsize;
	count -= dsize;
	if (len >= count)
		len = count - 1;
	memcpy(dest, src, len);
	dest[len] = '\0';
	return res;
}

// Copies src with its terminator; returns the position of the terminator in
// dest.
char *stpcpy(char *dest, const char *src) noexcept
{
	while ((*dest++ = *src++) != '\0')
		;
	return --dest;
}

// Case-insensitive comparison over Latin-1: the difference of the lowered
// bytes at the first difference or the end.
int strcasecmp(const char *s1, const char *s2) noexcept
{
	int c1, c2;
	do {
		c1 = tolower(*s1++);
		c2 = tolower(*s2++);
	} while (c1 == c2 && c1 != 0);
	return c1 - c2;
}

// As strcasecmp over at most len bytes. Equal bytes are not lowered, and when
// either string ends first the raw bytes are compared.
int strncasecmp(const char *s1, const char *s2, size_t len) noexcept
{
	unsigned char c1, c2;
	if (!len)
		return 0;
	do {
		c1 = *s1++;
		c2 = *s2++;
		if (!c1 || !c2)
			break;
		if (c1 == c2)
			continue;
		c1 = tolower(c1);
		c2 = tolower(c2);
		if (c1 != c2)
			break;
	} while (--len);
	return (int)c1 - (int)c2;
}

// The first c, or the terminator.
char *strchrnul(const char *s, int c) noexcept
{
	while (*s && *s != (char)c)
		s++;
	return (char *)s;
}

// The last c (for c = 0, the terminator), or null.
char *strrchr(const char *s, int c) noexcept
{
	const char *last = nullptr;
	do {
		if (*s == (char)c)
			last = s;
	} while (*s++);
	return (char *)last;
}

// The first c within count bytes (for c = 0, the terminator); null when the
// string or count runs out first.
char *strnchr(const char *s, size_t count, int c) noexcept
{
	while (count--) {
		if (*s == (char)c)
			return (char *)s;
		if (*s++ == '\0')
			break;
	}
	return nullptr;
}

// The first c, the terminator or s + count, whichever comes first.
char *strnchrnul(const char *s, size_t count, int c) noexcept
{
	while (count-- && *s && *s != (char)c)
		s++;
	return (char *)s;
}

// The first occurrence of s2 lying wholly within the first len bytes of s1;
// s1 for an empty s2; null otherwise.
char *strnstr(const char *s1, const char *s2, size_t len) noexcept
{
	size_t l2 = strlen(s2);
	if (!l2)
		return (char *)s1;
	// Never compare past s1's terminator, even when len says more.
	len = strnlen(s1, len);
	while (len >= l2) {
		len--;
		if (!memcmp(s1, s2, l2))
			return (char *)s1;
		s1++;
	}
	return nullptr;
}

size_t strspn(const char *s, const char *accept) noexcept
{
	const char *p;
	for (p = s; *p; p++)
		if (!strchr(accept, *p))
			break;
	return p - s;
}

size_t strcspn(const char *s, const char *reject) noexcept
{
	const char *p;
	for (p = s; *p; p++)
		if (strchr(reject, *p))
			break;
	return p - s;
}

char *strpbrk(const char *s, const char *accept) noexcept
{
	for (; *s; s++)
		if (strchr(accept, *s))
			return (char *)s;
	return nullptr;
}

// Returns the token at *s (null when *s is null), ends it at the first
// delimiter and moves *s past that delimiter, or sets *s to null when the
// token runs to the end.
char *strsep(char **s, const char *ct) noexcept
{
	char *sbegin = *s;
	if (!sbegin)
		return nullptr;
	char *end = strpbrk(sbegin, ct);
	if (end)
		*end++ = '\0';
	*s = end;
	return sbegin;
}

namespace {

void *check_bytes8(const u8 *start, u8 value, unsigned int bytes)
{
	while (bytes) {
		if (*start != value)
			return (void *)start;
		start++;
		bytes--;
	}
	return nullptr;
}

} // namespace

// The first byte of the area that is not c, or null. Long areas are checked
// 8 bytes at a time from the first 8-byte boundary on.
void *memchr_inv(const void *start, int c, size_t bytes) noexcept
{
	u8 value = c;
	const u8 *p = (const u8 *)start;

	if (bytes <= 16)
		return check_bytes8(p, value, bytes);

	u32 v32 = value * ONES;
	u64 value64 = ((u64)v32 << 32) | v32;

	unsigned int prefix = (unsigned long)p % 8;
	if (prefix) {
		prefix = 8 - prefix;
		void *r = check_bytes8(p, value, prefix);
		if (r)
			return r;
		p += prefix;
		bytes -= prefix;
	}

	for (size_t words = bytes / 8; words; words--, p += 8)
		if (*(const u64 *)p != value64)
			return check_bytes8(p, value, 8);

	return check_bytes8(p, value, bytes % 8);
}

// Stores count 64-bit copies of v; returns s.
void *memset64(u64 *s, u64 v, size_t count) noexcept
{
	u64 *xs = s;
	while (count--)
		*xs++ = v;
	return s;
}

// The architecture's memory and string routines. The bulk copies use the
// string-move instructions; memmove switches to them only for long buffers
// with equal low address bits, where they are fastest on this processor
// family, and copies short or misaligned areas with plain double-word moves.
#include <omvek/string.h>
#include <omvek/compiler.h>

namespace {

// Unaligned 32-bit access: allowed on x86, and this keeps the compiler from
// assuming alignment or turning the access into a library call.
struct __attribute__((packed, may_alias)) una32 {
	u32 v;
};
struct __attribute__((packed, may_alias)) una16 {
	u16 v;
};

inline u32 load32(const void *p) { return ((const una32 *)p)->v; }
inline void store32(void *p, u32 v) { ((una32 *)p)->v = v; }
inline u16 load16(const void *p) { return ((const una16 *)p)->v; }
inline void store16(void *p, u16 v) { ((una16 *)p)->v = v; }

// Copies n < 32 bytes by loading the head and the tail (which may overlap)
// before storing anything, so any overlap of src and dst is harmless.
__always_inline void move_short(char *d, const char *s, size_t n)
{
	if (n >= 16) {
		u32 h0 = load32(s), h1 = load32(s + 4), h2 = load32(s + 8), h3 = load32(s + 12);
		u32 t0 = load32(s + n - 16), t1 = load32(s + n - 12);
		u32 t2 = load32(s + n - 8), t3 = load32(s + n - 4);
		store32(d, h0);
		store32(d + 4, h1);
		store32(d + 8, h2);
		store32(d + 12, h3);
		store32(d + n - 16, t0);
		store32(d + n - 12, t1);
		store32(d + n - 8, t2);
		store32(d + n - 4, t3);
	} else if (n >= 8) {
		u32 h0 = load32(s), h1 = load32(s + 4);
		u32 t0 = load32(s + n - 8), t1 = load32(s + n - 4);
		store32(d, h0);
		store32(d + 4, h1);
		store32(d + n - 8, t0);
		store32(d + n - 4, t1);
	} else if (n >= 4) {
		u32 h = load32(s), t = load32(s + n - 4);
		store32(d, h);
		store32(d + n - 4, t);
	} else if (n >= 2) {
		u16 h = load16(s), t = load16(s + n - 2);
		store16(d, h);
		store16(d + n - 2, t);
	} else if (n == 1) {
		*d = *s;
	}
}

// Below this length the string move's start-up cost outweighs its speed.
constexpr size_t MOVS_THRESHOLD = 680;

} // namespace

extern "C" {

// Copies n bytes: n / 4 double words, then the remaining bytes. The areas
// must not overlap.
void *memcpy(void *dst, const void *src, size_t n) noexcept
{
	int d0, d1, d2;
	__asm__ __volatile__("rep movsl\n\t"
			     "movl %4, %%ecx\n\t"
			     "andl $3, %%ecx\n\t"
			     "jz 1f\n\t"
			     "rep movsb\n"
			     "1:"
			     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
			     : "0"(n / 4), "g"(n), "1"(dst), "2"(src)
			     : "memory");
	return dst;
}

// Stores the byte c n times.
void *memset(void *s, int c, size_t n) noexcept
{
	int d0, d1;
	__asm__ __volatile__("rep stosb" : "=&c"(d0), "=&D"(d1) : "a"(c), "1"(s), "0"(n) : "memory");
	return s;
}

// Copies n bytes between areas that may overlap in any way.
void *memmove(void *dst, const void *src, size_t n) noexcept
{
	char *d = (char *)dst;
	const char *s = (const char *)src;

	if (n < 16) {
		move_short(d, s, n);
		return dst;
	}

	bool same_low_bits = (((unsigned long)d ^ (unsigned long)s) & 0xff) == 0;
	if (s >= d) {
		if (n >= MOVS_THRESHOLD && same_low_bits) {
			// The saved last double word covers the n % 4 tail.
			u32 last = load32(s + n - 4);
			int d0, d1, d2;
			__asm__ __volatile__("rep movsl"
					     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
					     : "0"(n / 4), "1"(d), "2"(s)
					     : "memory");
			store32(d + n - 4, last);
			return dst;
		}
		while (n >= 32) {
			u32 a = load32(s), b = load32(s + 4), c = load32(s + 8), e = load32(s + 12);
			store32(d, a);
			store32(d + 4, b);
			store32(d + 8, c);
			store32(d + 12, e);
			s += 16;
			d += 16;
			n -= 16;
		}
		move_short(d, s, n);
		return dst;
	}

	// Destination above the source: copy from the end down.
	if (n >= MOVS_THRESHOLD && same_low_bits) {
		// The saved first double word covers the n % 4 head.
		u32 first = load32(s);
		int d0, d1, d2;
		__asm__ __volatile__("std\n\t"
				     "rep movsl\n\t"
				     "cld"
				     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
				     : "0"(n / 4), "1"(d + n - 4), "2"(s + n - 4)
				     : "memory");
		store32(d, first);
		return dst;
	}
	while (n >= 32) {
		u32 a = load32(s + n - 4), b = load32(s + n - 8);
		u32 c = load32(s + n - 12), e = load32(s + n - 16);
		store32(d + n - 4, a);
		store32(d + n - 8, b);
		store32(d + n - 12, c);
		store32(d + n - 16, e);
		n -= 16;
	}
	move_short(d, s, n);
	return dst;
}

// Copies src with its terminator; returns dst.
char *strcpy(char *dst, const char *src) noexcept
{
	char *ret = dst;
	while ((*dst++ = *src++) != '\0')
		;
	return ret;
}

// Copies at most n bytes and fills the rest of the n bytes with zeros once
// the terminator has been copied; adds no terminator to a longer source.
char *strncpy(char *dst, const char *src, size_t n) noexcept
{
	char *d = dst;
	for (; n && *src; n--)
		*d++ = *src++;
	for (; n; n--)
		*d++ = '\0';
	return dst;
}

// Appends src at dst's terminator; returns dst.
char *strcat(char *dst, const char *src) noexcept
{
	strcpy(dst + strlen(dst), src);
	return dst;
}

// Appends at most n bytes of src, then always a terminator; returns dst.
char *strncat(char *dst, const char *src, size_t n) noexcept
{
	char *d = dst + strlen(dst);
	for (; n && *src; n--)
		*d++ = *src++;
	*d = '\0';
	return dst;
}

// Returns -1, 0 or 1 (not the byte difference).
int strcmp(const char *a, const char *b) noexcept
{
	for (;; a++, b++) {
		unsigned char c1 = *a, c2 = *b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			return 0;
	}
}

// As strcmp over at most n bytes; 0 when n is 0.
int strncmp(const char *a, const char *b, size_t n) noexcept
{
	for (; n; n--, a++, b++) {
		unsigned char c1 = *a, c2 = *b;
		if (c1 != c2)
			return c1 < c2 ? -1 : 1;
		if (!c1)
			break;
	}
	return 0;
}

// The first byte equal to c, searching the terminator too (so c = 0 finds
// it); null when absent.
char *strchr(const char *s, int c) noexcept
{
	for (; *s != (char)c; s++)
		if (!*s)
			return nullptr;
	return (char *)s;
}

size_t strlen(const char *s) noexcept
{
	const char *p = s;
	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t maxlen) noexcept
{
	size_t n = 0;
	while (n < maxlen && s[n])
		n++;
	return n;
}

// The first of n bytes equal to c; null when absent or n is 0.
void *memchr(const void *s, int c, size_t n) noexcept
{
	const unsigned char *p = (const unsigned char *)s;
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			return (void *)p;
	return nullptr;
}

// The first of n bytes equal to c, or addr + n when there is none.
void *memscan(void *addr, int c, size_t n) noexcept
{
	unsigned char *p = (unsigned char *)addr;
	for (; n; n--, p++)
		if (*p == (unsigned char)c)
			break;
	return p;
}

// The first occurrence of needle in haystack; haystack itself for an empty
// needle; null when absent.
char *strstr(const char *haystack, const char *needle) noexcept
{
	size_t l2 = strlen(needle);
	if (!l2)
		return (char *)haystack;
	size_t l1 = strlen(haystack);
	while (l1 >= l2) {
		l1--;
		if (!memcmp(haystack, needle, l2))
			return (char *)haystack;
		haystack++;
	}
	return nullptr;
}

// Number of characters of val in decimal, a minus sign included; used to
// line up start-up progress output. Works in 64 bits so that the largest
// values (and the most negative one) count correctly.
int num_digits(int val) noexcept
{
	s64 v = val;
	int d = 1;
	if (v < 0) {
		d++;
		v = -v;
	}
	for (s64 m = 10; v >= m; m *= 10)
		d++;
	return d;
}

} // extern "C"

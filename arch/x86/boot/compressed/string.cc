// Memory and string routines of the decompressor. It links against nothing
// but the XZ library, which calls the mem* functions too.
#include "misc.h"
#include <omvek/string_helpers.h>

extern "C" {

void *memset(void *s, int c, size_t n) noexcept
{
	int d0, d1;
	asm volatile("rep stosb" : "=&c"(d0), "=&D"(d1) : "a"(c), "1"(s), "0"(n) : "memory");
	return s;
}

static void copy_forward(void *dst, const void *src, size_t n)
{
	int d0, d1, d2;
	asm volatile("rep movsl\n\t"
		     "movl %4, %%ecx\n\t"
		     "andl $3, %%ecx\n\t"
		     "rep movsb"
		     : "=&c"(d0), "=&D"(d1), "=&S"(d2)
		     : "0"(n >> 2), "g"(n), "1"(dst), "2"(src)
		     : "memory");
}

void *memmove(void *dst, const void *src, size_t n) noexcept
{
	if (dst <= src || (const char *)dst >= (const char *)src + n) {
		copy_forward(dst, src, n);
		return dst;
	}
	int d0, d1, d2;
	asm volatile("std\n\t"
		     "rep movsb\n\t"
		     "cld"
		     : "=&c"(d0), "=&S"(d1), "=&D"(d2)
		     : "0"(n), "1"((const char *)src + n - 1), "2"((char *)dst + n - 1)
		     : "memory");
	return dst;
}

// An overlapping copy is a caller's bug; it is reported and done safely.
void *memcpy(void *dst, const void *src, size_t n) noexcept
{
	const char *d = (const char *)dst, *s = (const char *)src;

	if (n && d < s + n && s < d + n && d != s) {
		boot::warn("Avoiding potentially unsafe overlapping memcpy()!");
		return memmove(dst, src, n);
	}
	copy_forward(dst, src, n);
	return dst;
}

int memcmp(const void *a, const void *b, size_t n) noexcept
{
	const unsigned char *p = (const unsigned char *)a, *q = (const unsigned char *)b;

	for (; n; n--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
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

char *strchr(const char *s, int c) noexcept
{
	for (;; s++) {
		if (*s == (char)c)
			return (char *)s;
		if (!*s)
			return nullptr;
	}
}

char *strstr(const char *haystack, const char *needle) noexcept
{
	size_t l2 = strlen(needle);

	if (!l2)
		return (char *)haystack;
	for (size_t l1 = strlen(haystack); l1 >= l2; l1--, haystack++)
		if (!memcmp(haystack, needle, l2))
			return (char *)haystack;
	return nullptr;
}

} // extern "C"

// Reached when a bounds-checked copy finds its destination too small.
[[noreturn]] void fortify_panic(const char *name)
{
	boot::error("detected buffer overflow");
}

// String routines of the setup program (memcpy and memset are in copy.S).
#include "boot.h"

int memcmp(const void *a, const void *b, size_t len)
{
	const u8 *p = (const u8 *)a, *q = (const u8 *)b;

	for (; len; len--, p++, q++)
		if (*p != *q)
			return *p - *q;
	return 0;
}

size_t strlen(const char *s)
{
	const char *p = s;

	while (*p)
		p++;
	return p - s;
}

size_t strnlen(const char *s, size_t maxlen)
{
	size_t n = 0;

	while (n < maxlen && s[n])
		n++;
	return n;
}

int strcmp(const char *a, const char *b)
{
	for (;; a++, b++) {
		int d = (u8)*a - (u8)*b;
		if (d || !*a)
			return d;
	}
}

int strncmp(const char *a, const char *b, size_t n)
{
	for (; n; n--, a++, b++) {
		int d = (u8)*a - (u8)*b;
		if (d || !*a)
			return d;
	}
	return 0;
}

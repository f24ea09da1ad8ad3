// Memory and string routines. Strings are NUL-terminated byte strings whose
// bytes compare as unsigned values. Nothing here allocates.
#pragma once

#include <omvek/types.h>

// Host tests see the C library's declarations of the names both share (its
// C++ overloads of strchr and friends differ from plain C ones); the calls
// still bind to the kernel's definitions, which are linked into the test.
#ifdef OMVEK_HOST_TEST
#include <string.h>
#include <strings.h>
#else
extern "C" {
void *memcpy(void *dst, const void *src, size_t n) noexcept;
void *memmove(void *dst, const void *src, size_t n) noexcept;
void *memset(void *s, int c, size_t n) noexcept;
int memcmp(const void *a, const void *b, size_t n) noexcept;
int bcmp(const void *a, const void *b, size_t n) noexcept;
void *memchr(const void *s, int c, size_t n) noexcept;
size_t strlen(const char *s) noexcept;
size_t strnlen(const char *s, size_t maxlen) noexcept;
char *strcpy(char *dst, const char *src) noexcept;
char *strncpy(char *dst, const char *src, size_t n) noexcept;
char *stpcpy(char *dst, const char *src) noexcept;
char *strcat(char *dst, const char *src) noexcept;
char *strncat(char *dst, const char *src, size_t n) noexcept;
int strcmp(const char *a, const char *b) noexcept;
int strncmp(const char *a, const char *b, size_t n) noexcept;
int strcasecmp(const char *s1, const char *s2) noexcept;
int strncasecmp(const char *s1, const char *s2, size_t len) noexcept;
char *strchr(const char *s, int c) noexcept;
char *strchrnul(const char *s, int c) noexcept;
char *strrchr(const char *s, int c) noexcept;
char *strstr(const char *haystack, const char *needle) noexcept;
size_t strspn(const char *s, const char *accept) noexcept;
size_t strcspn(const char *s, const char *reject) noexcept;
char *strpbrk(const char *s, const char *accept) noexcept;
char *strsep(char **s, const char *ct) noexcept;
}
#endif

extern "C" {
// Bounded copies for fixed-size fields. strscpy returns the length copied or
// -E2BIG when count is 0 or the source was cut (dest is then still
// terminated); strlcpy and strlcat return the length they tried to create.
ssize_t strscpy(char *dest, const char *src, size_t count) noexcept;
size_t strlcpy(char *dest, const char *src, size_t size) noexcept;
size_t strlcat(char *dest, const char *src, size_t count) noexcept;

char *strnchr(const char *s, size_t count, int c) noexcept;
char *strnchrnul(const char *s, size_t count, int c) noexcept;
char *strnstr(const char *s1, const char *s2, size_t len) noexcept;

// First byte of [start, start + bytes) that differs from c, or null.
void *memchr_inv(const void *start, int c, size_t bytes) noexcept;
// First byte equal to c, or addr + size (never null).
void *memscan(void *addr, int c, size_t size) noexcept;
void *memset64(u64 *s, u64 v, size_t count) noexcept;
// Number of set bits in a byte range.
size_t memweight(const void *ptr, size_t bytes) noexcept;
// Characters of the decimal form of val, a minus sign included.
int num_digits(int val) noexcept;

}

// Clears secrets the compiler would otherwise drop as a dead store: the
// barrier makes the cleared bytes look used.
static inline void memzero_explicit(void *s, size_t count)
{
	memset(s, 0, count);
	__asm__ __volatile__("" : : "r"(s) : "memory");
}

extern "C" {
// A NUL-terminated kernel copy of len bytes of user memory; an error
// pointer on a fault or when out of memory.
void *memdup_user_nul(const void *src, size_t len);
// The same without the terminator; vmemdup_user's copy is freed with
// kvfree.
void *memdup_user(const void *src, size_t len);
void *vmemdup_user(const void *src, size_t len);
// A copy of a user string of at most n bytes with its terminator: -EFAULT
// on a fault, -EINVAL when no terminator lies within n bytes.
char *strndup_user(const char *s, long n);

}


// Number parsing for the decompressor's option handling: the lenient
// simple_strto* family that stops at the first non-digit, and the strict
// kstrto* forms that reject garbage and overflow.
#include "misc.h"

#include <omvek/errno.h>

namespace boot {

static bool is_digit(char c)
{
	return c >= '0' && c <= '9';
}

static bool is_xdigit(char c)
{
	return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static unsigned int digit_value(char c)
{
	if (is_digit(c))
		return c - '0';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'Z')
		return c - 'A' + 10;
	return 36;
}

// Base 0 picks 16 for "0x" followed by a hex digit, 8 for a leading 0 and
// 10 otherwise; a "0x" prefix is skipped for base 16 either way.
static const char *fixup_radix(const char *s, unsigned int *base)
{
	if (*base == 0) {
		if (s[0] == '0') {
			if ((s[1] | 0x20) == 'x' && is_xdigit(s[2]))
				*base = 16;
			else
				*base = 8;
		} else {
			*base = 10;
		}
	}
	if (*base == 16 && s[0] == '0' && (s[1] | 0x20) == 'x' && is_xdigit(s[2]))
		s += 2;
	return s;
}

// Parses digits of the base (0: detected from the prefix) until the first
// character that is not one; *endp is left at that character.
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	unsigned long long result = 0;

	cp = fixup_radix(cp, &base);
	for (;;) {
		unsigned int v = digit_value(*cp);
		if (v >= base)
			break;
		result = result * base + v;
		cp++;
	}
	if (endp)
		*endp = (char *)cp;
	return result;
}

// As simple_strtoull, with an optional leading minus sign.
long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return -(long long)simple_strtoull(cp + 1, endp, base);
	return simple_strtoull(cp, endp, base);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	return (long)simple_strtoll(cp, endp, base);
}

// Leading decimal digits as an int; no sign, no overflow check.
int atoi(const char *s)
{
	int i = 0;

	while (is_digit(*s))
		i = i * 10 + (*s++ - '0');
	return i;
}

// Strict conversion: digits only (after an optional '+' and base prefix),
// at most one trailing newline; -ERANGE when the value does not fit.
int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long acc = 0;
	const char *start;

	if (*s == '+')
		s++;
	s = fixup_radix(s, &base);
	start = s;
	for (;;) {
		unsigned int v = digit_value(*s);
		if (v >= base)
			break;
		if (acc > (~0ULL - v) / base)
			return -ERANGE;
		acc = acc * base + v;
		s++;
	}
	if (s == start)
		return -EINVAL;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = acc;
	return 0;
}

// As kstrtoull for a 32-bit result.
int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	unsigned long long tmp;
	int ret = kstrtoull(s, base, &tmp);

	if (ret)
		return ret;
	if (tmp != (unsigned long)tmp)
		return -ERANGE;
	*res = (unsigned long)tmp;
	return 0;
}

} // namespace boot

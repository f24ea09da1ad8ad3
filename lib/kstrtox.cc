// Number conversion: the shared digit loop, the strict kstrto* converters
// and the lenient simple_strto* ones.
#include <omvek/kstrtox.h>
#include <omvek/ctype.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>

const char *_parse_integer_fixup_radix(const char *s, unsigned int *base)
{
	bool hex_prefix = s[0] == '0' && _tolower(s[1]) == 'x';

	if (*base == 0) {
		if (hex_prefix && isxdigit(s[2]))
			*base = 16;
		else if (s[0] == '0')
			*base = 8;
		else
			*base = 10;
	}
	// With an explicit base 16 the prefix goes even when no digit follows,
	// so "0x" alone converts no digit at all.
	if (*base == 16 && hex_prefix)
		s += 2;
	return s;
}

unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars)
{
	unsigned long long value = 0;
	unsigned int rv = 0;
	bool overflow = false;

	if (max_chars > INT_MAX)
		max_chars = INT_MAX;
	for (; rv < max_chars; rv++) {
		unsigned char c = s[rv];
		unsigned int digit;

		if (c >= '0' && c <= '9')
			digit = c - '0';
		else if (_tolower(c) >= 'a' && _tolower(c) <= 'f')
			digit = _tolower(c) - 'a' + 10;
		else
			break;
		if (digit >= base)
			break;
		// Only a value with one of its top four bits set can overflow
		// in one step of any base up to 16, so the check stays off the
		// common path. The value keeps accumulating modulo 2^64.
		if (unlikely(value & (~0ULL << 60))) {
			unsigned long long next;
			if (__builtin_mul_overflow(value, (unsigned long long)base, &next) ||
			    __builtin_add_overflow(next, (unsigned long long)digit, &next))
				overflow = true;
		}
		value = value * base + digit;
	}
	*res = value;
	return overflow ? rv | parse_overflow_bit : rv;
}

unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res)
{
	return _parse_integer_limit(s, base, res, INT_MAX);
}

// The unsigned core of every strict converter: no sign accepted here.
static int kstrtoull_core(const char *s, unsigned int base, unsigned long long *res)
{
	unsigned long long value;
	unsigned int rv;

	s = _parse_integer_fixup_radix(s, &base);
	rv = _parse_integer(s, base, &value);
	if (rv & parse_overflow_bit)
		return -ERANGE;
	if (rv == 0)
		return -EINVAL;
	s += rv;
	if (*s == '\n')
		s++;
	if (*s)
		return -EINVAL;
	*res = value;
	return 0;
}

// Narrow converters go through the 64-bit form and keep the value only when
// it survives the round trip through the narrower type.
template <typename T>
static int kstrto_unsigned(const char *s, unsigned int base, T *res)
{
	unsigned long long value;
	int rv = kstrtoull(s, base, &value);

	if (rv < 0)
		return rv;
	if (value != (unsigned long long)(T)value)
		return -ERANGE;
	*res = (T)value;
	return 0;
}

template <typename T>
static int kstrto_signed(const char *s, unsigned int base, T *res)
{
	long long value;
	int rv = kstrtoll(s, base, &value);

	if (rv < 0)
		return rv;
	if (value != (long long)(T)value)
		return -ERANGE;
	*res = (T)value;
	return 0;
}

// Converts a whole string, an optional "+" and one trailing newline
// allowed, to an unsigned 64-bit value. -EINVAL for no digits or trailing
// characters, -ERANGE on overflow; *res is left alone on failure.
int kstrtoull(const char *s, unsigned int base, unsigned long long *res)
{
	if (s[0] == '+')
		s++;
	return kstrtoull_core(s, base, res);
}

// The signed 64-bit form: one leading "-" or "+", never both.
int kstrtoll(const char *s, unsigned int base, long long *res)
{
	unsigned long long value;
	int rv;

	if (s[0] == '-') {
		rv = kstrtoull_core(s + 1, base, &value);
		if (rv < 0)
			return rv;
		if (value > (unsigned long long)LLONG_MAX + 1)
			return -ERANGE;
		*res = (long long)(0ULL - value);
	} else {
		rv = kstrtoull(s, base, &value);
		if (rv < 0)
			return rv;
		if (value > (unsigned long long)LLONG_MAX)
			return -ERANGE;
		*res = (long long)value;
	}
	return 0;
}

int _kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return kstrto_unsigned(s, base, res);
}

int _kstrtol(const char *s, unsigned int base, long *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtouint(const char *s, unsigned int base, unsigned int *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtoint(const char *s, unsigned int base, int *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou16(const char *s, unsigned int base, u16 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos16(const char *s, unsigned int base, s16 *res)
{
	return kstrto_signed(s, base, res);
}

int kstrtou8(const char *s, unsigned int base, u8 *res)
{
	return kstrto_unsigned(s, base, res);
}

int kstrtos8(const char *s, unsigned int base, s8 *res)
{
	return kstrto_signed(s, base, res);
}

// Reads a yes/no word by its first one or two characters: y, t, 1 and "on"
// are true; n, f, 0 and "of" are false (either case). -EINVAL otherwise,
// also for a null string.
int kstrtobool(const char *s, bool *res)
{
	if (!s)
		return -EINVAL;
	switch (s[0]) {
	case 'y': case 'Y': case 't': case 'T': case '1':
		*res = true;
		return 0;
	case 'n': case 'N': case 'f': case 'F': case '0':
		*res = false;
		return 0;
	case 'o': case 'O':
		switch (s[1]) {
		case 'n': case 'N':
			*res = true;
			return 0;
		case 'f': case 'F':
			*res = false;
			return 0;
		}
		break;
	}
	return -EINVAL;
}

// Lenient conversion of at most max_chars characters: stops at the first
// unusable character and ignores overflow. *endp, when given, receives the
// position after the last character used.
unsigned long long simple_strntoull(const char *cp, char **endp, unsigned int base,
				    size_t max_chars)
{
	const char *start = cp;
	unsigned long long value = 0;

	cp = _parse_integer_fixup_radix(cp, &base);
	size_t prefix = cp - start;
	if (prefix < max_chars) {
		unsigned int rv = _parse_integer_limit(cp, base, &value, max_chars - prefix);
		cp += rv & ~parse_overflow_bit;
	} else {
		// The prefix alone used up the field.
		cp = start + max_chars;
		value = 0;
	}
	if (endp)
		*endp = (char *)cp;
	return value;
}

long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars)
{
	if (*cp == '-' && max_chars > 0)
		return (long long)(0ULL - simple_strntoull(cp + 1, endp, base, max_chars - 1));
	return (long long)simple_strntoull(cp, endp, base, max_chars);
}

unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base)
{
	return simple_strntoull(cp, endp, base, INT_MAX);
}

unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
	return (unsigned long)simple_strtoull(cp, endp, base);
}

long long simple_strtoll(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long long)(0ULL - simple_strtoull(cp + 1, endp, base));
	return (long long)simple_strtoull(cp, endp, base);
}

long simple_strtol(const char *cp, char **endp, unsigned int base)
{
	if (*cp == '-')
		return (long)(0UL - simple_strtoul(cp + 1, endp, base));
	return (long)simple_strtoul(cp, endp, base);
}

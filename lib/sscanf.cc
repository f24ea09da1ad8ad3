// The kernel's scanner: a lenient sscanf over the conversions that option
// strings, firmware strings and /proc and /sys writes need. It never fails;
// it stops at the first thing that does not match and reports how many
// arguments it assigned.
#include <omvek/kstrtox.h>
#include <omvek/ctype.h>
#include <omvek/kernel.h>

namespace {

const char *skip_white(const char *s)
{
	while (isspace(*s))
		s++;
	return s;
}

// Reads a decimal field width, saturating instead of wrapping.
int read_width(const char **fmt)
{
	long long width = 0;

	while (isdigit(**fmt)) {
		width = width * 10 + (**fmt - '0');
		if (width > INT_MAX)
			width = INT_MAX;
		(*fmt)++;
	}
	return (int)width;
}

// A %[...] set: one bit per byte value.
struct char_set {
	u32 bits[8];

	void add(unsigned char c) { bits[c / 32] |= 1u << (c % 32); }
	bool has(unsigned char c) const { return bits[c / 32] & (1u << (c % 32)); }
};

bool valid_first_digit(char c, unsigned int base)
{
	switch (base) {
	case 16:
		return isxdigit(c);
	case 8:
		return isodigit(c);
	default:
		return isdigit(c);
	}
}

} // namespace

// Scans buf according to fmt; returns the number of conversions stored.
int vsscanf(const char *buf, const char *fmt, va_list args) noexcept
{
	const char *str = buf;
	int num = 0;

	while (*fmt) {
		// White space in the format matches any run of it, even none.
		if (isspace(*fmt)) {
			fmt = skip_white(fmt);
			str = skip_white(str);
			continue;
		}

		if (*fmt != '%') {
			if (*fmt != *str)
				break;
			fmt++;
			str++;
			continue;
		}
		fmt++;

		// "%*": skip one input word without storing it.
		if (*fmt == '*') {
			if (!*str)
				break;
			while (*fmt && !isspace(*fmt) && *fmt != '%') {
				if (*fmt == '[')
					return num;
				fmt++;
			}
			while (*str && !isspace(*str))
				str++;
			continue;
		}

		int field_width = -1;
		if (isdigit(*fmt)) {
			field_width = read_width(&fmt);
			if (field_width <= 0)
				break;
		}

		// Qualifier: 'H' stands for "hh" and 'L' for "ll" below.
		char qualifier = 0;
		if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z') {
			qualifier = *fmt++;
			if (qualifier == 'h' && *fmt == 'h') {
				qualifier = 'H';
				fmt++;
			} else if (qualifier == 'l' && *fmt == 'l') {
				qualifier = 'L';
				fmt++;
			}
		}

		if (!*fmt)
			break;

		if (*fmt == 'n') {
			// Works even at the end of the input, and is not counted.
			*va_arg(args, int *) = (int)(str - buf);
			fmt++;
			continue;
		}

		if (!*str)
			break;

		unsigned int base = 10;
		bool is_sign = false;

		switch (*fmt++) {
		case 'c': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 1;
			do {
				*s++ = *str++;
			} while (--field_width > 0 && *str);
			num++;
			continue;
		}
		case 's': {
			char *s = va_arg(args, char *);
			if (field_width == -1)
				field_width = 32767;
			str = skip_white(str);
			// Only white space left is a missing field, not an
			// empty one: a caller counting fields must see it.
			if (!*str)
				return num;
			while (*str && !isspace(*str) && field_width-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case '[': {
			// A width is required: there is no other bound on the copy.
			if (field_width == -1)
				return num;

			char_set set = {};
			bool negate = false;
			if (*fmt == '^') {
				negate = true;
				fmt++;
			}
			const char *members = fmt;
			while (*fmt && *fmt != ']')
				set.add((unsigned char)*fmt++);
			if (fmt == members || !*fmt)
				return num;
			fmt++;
			if (negate) {
				for (u32 &w : set.bits)
					w = ~w;
				// The end of the input is never part of a set.
				set.bits[0] &= ~1u;
			}

			if (!set.has((unsigned char)*str))
				return num;
			char *s = va_arg(args, char *);
			while (set.has((unsigned char)*str) && field_width-- > 0)
				*s++ = *str++;
			*s = '\0';
			num++;
			continue;
		}
		case 'o':
			base = 8;
			break;
		case 'x':
		case 'X':
			base = 16;
			break;
		case 'i':
			base = 0;
			is_sign = true;
			break;
		case 'd':
			is_sign = true;
			break;
		case 'u':
			break;
		case '%':
			if (*str++ != '%')
				return num;
			continue;
		default:
			return num;
		}

		// Integer conversions.
		str = skip_white(str);
		char digit = *str;
		if (is_sign && digit == '-') {
			if (field_width == 1)
				break;
			digit = str[1];
		}
		if (!valid_first_digit(digit, base))
			break;

		size_t limit = field_width > 0 ? (size_t)field_width : (size_t)INT_MAX;
		char *next;
		union {
			long long s;
			unsigned long long u;
		} val;
		if (is_sign)
			val.s = simple_strntoll(str, &next, base, limit);
		else
			val.u = simple_strntoull(str, &next, base, limit);

		switch (qualifier) {
		case 'H':
			if (is_sign)
				*va_arg(args, signed char *) = (signed char)val.s;
			else
				*va_arg(args, unsigned char *) = (unsigned char)val.u;
			break;
		case 'h':
			if (is_sign)
				*va_arg(args, short *) = (short)val.s;
			else
				*va_arg(args, unsigned short *) = (unsigned short)val.u;
			break;
		case 'l':
			if (is_sign)
				*va_arg(args, long *) = (long)val.s;
			else
				*va_arg(args, unsigned long *) = (unsigned long)val.u;
			break;
		case 'L':
			if (is_sign)
				*va_arg(args, long long *) = val.s;
			else
				*va_arg(args, unsigned long long *) = val.u;
			break;
		case 'z':
			*va_arg(args, size_t *) = (size_t)val.u;
			break;
		default:
			if (is_sign)
				*va_arg(args, int *) = (int)val.s;
			else
				*va_arg(args, unsigned int *) = (unsigned int)val.u;
			break;
		}
		num++;
		str = next;
	}
	return num;
}

// Variadic form of vsscanf.
int sscanf(const char *buf, const char *fmt, ...) noexcept
{
	va_list args;
	va_start(args, fmt);
	int n = vsscanf(buf, fmt, args);
	va_end(args);
	return n;
}

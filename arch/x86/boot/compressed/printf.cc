// A small formatter for the decompressor's and the EFI stub's messages:
// flags "-0 +#", width and precision (also as '*'), the length modifiers hh,
// h, l, ll, z and t, and the conversions d i u o x X c s p %. "%ls" prints a
// UTF-16 string as UTF-8; its precision counts output bytes and never splits
// a character.
#include "misc.h"

namespace boot {

namespace {

struct out_buf {
	char *buf;
	size_t size;
	size_t len;

	void put(char c)
	{
		if (len + 1 < size)
			buf[len] = c;
		len++;
	}
};

enum : unsigned {
	F_LEFT = 1, F_ZERO = 2, F_PLUS = 4, F_SPACE = 8, F_ALT = 16, F_UPPER = 32,
};

void put_number(out_buf &o, unsigned long long v, bool negative, unsigned base, unsigned flags,
		int width, int precision)
{
	const char *digits = (flags & F_UPPER) ? "0123456789ABCDEF" : "0123456789abcdef";
	char tmp[24];
	int n = 0;

	while (v) {
		tmp[n++] = digits[v % base];
		v /= base;
	}
	if (precision < 0)
		precision = 1;
	else
		flags &= ~F_ZERO;

	char sign = 0;
	if (negative)
		sign = '-';
	else if (flags & F_PLUS)
		sign = '+';
	else if (flags & F_SPACE)
		sign = ' ';

	const char *prefix = "";
	if ((flags & F_ALT) && base == 16 && n)
		prefix = (flags & F_UPPER) ? "0X" : "0x";
	else if ((flags & F_ALT) && base == 8 && n >= precision)
		prefix = "0";

	int body = n > precision ? n : precision;
	int total = body + (sign ? 1 : 0) + (int)strlen(prefix);
	int pad = width > total ? width - total : 0;

	if (!(flags & (F_LEFT | F_ZERO)))
		for (; pad > 0; pad--)
			o.put(' ');
	if (sign)
		o.put(sign);
	for (const char *p = prefix; *p; p++)
		o.put(*p);
	if (flags & F_ZERO)
		for (; pad > 0; pad--)
			o.put('0');
	for (int i = n; i < body; i++)
		o.put('0');
	while (n)
		o.put(tmp[--n]);
	for (; pad > 0; pad--)
		o.put(' ');
}

// Decodes the character at s: a surrogate pair gives one code point, a lone
// surrogate gives U+FFFD. *units is set to the units it takes. The unit after
// a high surrogate is only read when `room` bytes allow a pair at all, so a
// caller bounding the output also bounds the input read; without that room
// the answer is a character too long for it.
u32 utf16_decode(const char16_t *s, size_t room, int *units)
{
	u32 c = s[0];

	*units = 1;
	if (c >= 0xd800 && c <= 0xdbff) {
		if (room < 4)
			return 0x10000;
		u32 lo = s[1];
		if (lo >= 0xdc00 && lo <= 0xdfff) {
			*units = 2;
			return 0x10000 + ((c - 0xd800) << 10) + (lo - 0xdc00);
		}
		return 0xfffd;
	}
	if (c >= 0xdc00 && c <= 0xdfff)
		return 0xfffd;
	return c;
}

int utf8_length(u32 c)
{
	return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

// UTF-8 bytes of the string, up to `max` bytes, ending at NUL.
size_t wide_length(const char16_t *s, size_t max)
{
	size_t len = 0;
	int units;

	while (len < max && *s) {
		u32 c = utf16_decode(s, max - len, &units);
		int n = utf8_length(c);
		if ((size_t)n > max - len)
			break;
		len += n;
		s += units;
	}
	return len;
}

void put_wide(out_buf &o, const char16_t *s, size_t len)
{
	int units;

	while (len) {
		u32 c = utf16_decode(s, len, &units);
		int n = utf8_length(c);
		s += units;
		len -= n;
		if (n == 1) {
			o.put((char)c);
			continue;
		}
		static constexpr u8 lead[5] = { 0, 0, 0xc0, 0xe0, 0xf0 };
		o.put((char)(lead[n] | (c >> (6 * (n - 1)))));
		for (int i = n - 2; i >= 0; i--)
			o.put((char)(0x80 | ((c >> (6 * i)) & 0x3f)));
	}
}

} // namespace

// Formats into buf (always terminated when size > 0) and returns the length
// the whole output would have had.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	out_buf o = { buf, size, 0 };

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			o.put(*fmt);
			continue;
		}

		unsigned flags = 0;
		for (;;) {
			char c = *++fmt;
			if (c == '-')
				flags |= F_LEFT;
			else if (c == '0')
				flags |= F_ZERO;
			else if (c == '+')
				flags |= F_PLUS;
			else if (c == ' ')
				flags |= F_SPACE;
			else if (c == '#')
				flags |= F_ALT;
			else
				break;
		}

		int width = 0;
		if (*fmt == '*') {
			width = va_arg(args, int);
			if (width < 0) {
				flags |= F_LEFT;
				width = -width;
			}
			fmt++;
		} else {
			while (*fmt >= '0' && *fmt <= '9')
				width = width * 10 + (*fmt++ - '0');
		}
		if (flags & F_LEFT)
			flags &= ~F_ZERO;

		int precision = -1;
		if (*fmt == '.') {
			fmt++;
			precision = 0;
			if (*fmt == '*') {
				precision = va_arg(args, int);
				if (precision < 0)
					precision = -1;
				fmt++;
			} else {
				while (*fmt >= '0' && *fmt <= '9')
					precision = precision * 10 + (*fmt++ - '0');
			}
		}

		int length = 0; // -2 hh, -1 h, 1 l/z/t, 2 ll
		if (*fmt == 'h') {
			length = -1;
			if (*++fmt == 'h') {
				length = -2;
				fmt++;
			}
		} else if (*fmt == 'l') {
			length = 1;
			if (*++fmt == 'l') {
				length = 2;
				fmt++;
			}
		} else if (*fmt == 'z' || *fmt == 't') {
			length = 1;
			fmt++;
		}

		unsigned base = 10;
		bool is_signed = false;
		switch (*fmt) {
		case '\0':
			fmt--;
			continue;
		case '%':
			o.put('%');
			continue;
		case 'c': {
			int pad = width > 1 ? width - 1 : 0;
			if (!(flags & F_LEFT))
				for (; pad > 0; pad--)
					o.put(' ');
			o.put((char)va_arg(args, int));
			for (; pad > 0; pad--)
				o.put(' ');
			continue;
		}
		case 's': {
			if (length == 1) {
				const char16_t *ws = va_arg(args, const char16_t *);
				if (!ws)
					ws = u"(null)";
				size_t len = wide_length(ws, precision < 0 ? ~(size_t)0 >> 1
									    : (size_t)precision);
				int pad = width > (int)len ? width - (int)len : 0;
				if (!(flags & F_LEFT))
					for (; pad > 0; pad--)
						o.put(' ');
				put_wide(o, ws, len);
				for (; pad > 0; pad--)
					o.put(' ');
				continue;
			}
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "(null)";
			int len = (int)strnlen(s, precision < 0 ? ~(size_t)0 >> 1 : (size_t)precision);
			int pad = width > len ? width - len : 0;
			if (!(flags & F_LEFT))
				for (; pad > 0; pad--)
					o.put(' ');
			for (int i = 0; i < len; i++)
				o.put(s[i]);
			for (; pad > 0; pad--)
				o.put(' ');
			continue;
		}
		case 'p':
			put_number(o, (uintptr_t)va_arg(args, void *), false, 16, flags | F_ALT, width,
				   precision);
			continue;
		case 'd':
		case 'i':
			is_signed = true;
			break;
		case 'u':
			break;
		case 'o':
			base = 8;
			break;
		case 'X':
			flags |= F_UPPER;
			[[fallthrough]];
		case 'x':
			base = 16;
			break;
		default:
			// Unknown conversion: print it as it stands.
			o.put('%');
			o.put(*fmt);
			continue;
		}

		unsigned long long v;
		bool negative = false;
		if (is_signed) {
			long long s;
			if (length == 2)
				s = va_arg(args, long long);
			else if (length == 1)
				s = va_arg(args, long);
			else
				s = va_arg(args, int);
			if (length == -1)
				s = (short)s;
			else if (length == -2)
				s = (signed char)s;
			negative = s < 0;
			v = negative ? 0ULL - (unsigned long long)s : (unsigned long long)s;
		} else {
			if (length == 2)
				v = va_arg(args, unsigned long long);
			else if (length == 1)
				v = va_arg(args, unsigned long);
			else
				v = va_arg(args, unsigned int);
			if (length == -1)
				v = (unsigned short)v;
			else if (length == -2)
				v = (unsigned char)v;
		}
		put_number(o, v, negative, base, flags, width, precision);
	}

	if (size)
		buf[o.len < size ? o.len : size - 1] = '\0';
	return (int)o.len;
}

// vsnprintf with the arguments inline.
int snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

} // namespace boot

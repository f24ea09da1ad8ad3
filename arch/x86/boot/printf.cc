// The setup program's small formatter: %c %s %d %i %u %x %X %p %% with the
// flags '-' and '0', a field width and a precision for strings; length
// modifiers are accepted and ignored (every integer is 32 bits here).
#include "boot.h"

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
	void pad(int n, char c)
	{
		while (n-- > 0)
			put(c);
	}
};

} // namespace

static void put_field(out_buf &o, const char *s, int len, int width, bool left, char padc)
{
	if (!left)
		o.pad(width - len, padc);
	for (int i = 0; i < len; i++)
		o.put(s[i]);
	if (left)
		o.pad(width - len, ' ');
}

int boot_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	out_buf o = { buf, size, 0 };
	char num[12];

	for (; *fmt; fmt++) {
		if (*fmt != '%') {
			o.put(*fmt);
			continue;
		}
		bool left = false;
		char padc = ' ';
		for (;; fmt++) {
			if (fmt[1] == '-')
				left = true;
			else if (fmt[1] == '0')
				padc = '0';
			else
				break;
		}
		fmt++;
		int width = 0;
		while (*fmt >= '0' && *fmt <= '9')
			width = width * 10 + (*fmt++ - '0');
		int precision = -1;
		if (*fmt == '.') {
			precision = 0;
			for (fmt++; *fmt >= '0' && *fmt <= '9'; fmt++)
				precision = precision * 10 + (*fmt - '0');
		}
		while (*fmt == 'l' || *fmt == 'h' || *fmt == 'z')
			fmt++;

		unsigned int base = 10;
		bool is_signed = false, upper = false;
		switch (*fmt) {
		case '\0':
			fmt--;
			continue;
		case 'c': {
			char c = (char)va_arg(args, int);
			put_field(o, &c, 1, width, left, ' ');
			continue;
		}
		case 's': {
			const char *s = va_arg(args, const char *);
			if (!s)
				s = "(null)";
			int len = (int)strnlen(s, precision < 0 ? 0x7fff : precision);
			put_field(o, s, len, width, left, ' ');
			continue;
		}
		case 'd':
		case 'i':
			is_signed = true;
			break;
		case 'u':
			break;
		case 'X':
			upper = true;
			[[fallthrough]];
		case 'x':
		case 'p':
			base = 16;
			break;
		default:
			o.put(*fmt);
			continue;
		}

		u32 v = va_arg(args, u32);
		bool neg = is_signed && (s32)v < 0;
		if (neg)
			v = -v;
		int n = sizeof(num);
		do {
			unsigned int d = v % base;
			num[--n] = (char)(d < 10 ? '0' + d : (upper ? 'A' : 'a') + d - 10);
			v /= base;
		} while (v);
		if (neg) {
			if (padc == '0' && !left) {
				// The sign goes before the zero padding.
				o.put('-');
				width--;
			} else {
				num[--n] = '-';
			}
		}
		put_field(o, num + n, sizeof(num) - n, width, left, left ? ' ' : padc);
	}
	if (size)
		buf[o.len < size ? o.len : size - 1] = '\0';
	return (int)o.len;
}

int boot_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	int n = boot_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

int boot_printf(const char *fmt, ...)
{
	// Static: the stack may be as small as 1 KiB.
	static char printf_buf[256];
	va_list args;

	va_start(args, fmt);
	int n = boot_vsnprintf(printf_buf, sizeof(printf_buf), fmt, args);
	va_end(args);
	boot_puts(printf_buf);
	return n;
}

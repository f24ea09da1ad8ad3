// The printf engine: format decoding, the number and string writers, and
// the snprintf family. Pointer directives are formatted in vsprintf_ptr.cc;
// the packed-argument variants in bstr_printf.cc reuse the pieces here.
#include <omvek/sprintf.h>
#include <omvek/kernel.h>
#include <omvek/ctype.h>
#include <omvek/string.h>
#include <omvek/slab.h>

#include "vsprintf.h"

namespace {

// Upper-case digits; the writers OR in fl_lower_case to lower them.
constexpr char digits_upper[] = "0123456789ABCDEF";

// "00" to "99": two decimal digits per table look-up.
constexpr struct digit_pairs {
	char d[200];
	constexpr digit_pairs() : d()
	{
		for (int i = 0; i < 100; i++) {
			d[2 * i] = (char)('0' + i / 10);
			d[2 * i + 1] = (char)('0' + i % 10);
		}
	}
} decimal_pairs;

// Appends the digits of a value below 10^8, least significant first, two
// at a time; returns the end. The last pair loses its leading zero.
char *put_dec_trunc8(char *buf, u32 r)
{
	while (r >= 100) {
		u32 q = r / 100; // a 32-bit divide by a constant: a multiplication
		u32 pair = r - q * 100;
		*buf++ = decimal_pairs.d[2 * pair + 1];
		*buf++ = decimal_pairs.d[2 * pair];
		r = q;
	}
	*buf++ = decimal_pairs.d[2 * r + 1];
	if (r >= 10)
		*buf++ = decimal_pairs.d[2 * r];
	return buf;
}

// Appends exactly four digits of a group below 10000, least significant
// first.
char *put_dec4(char *buf, u32 group)
{
	u32 hi = group / 100, lo = group - hi * 100;
	*buf++ = decimal_pairs.d[2 * lo + 1];
	*buf++ = decimal_pairs.d[2 * lo];
	*buf++ = decimal_pairs.d[2 * hi + 1];
	*buf++ = decimal_pairs.d[2 * hi];
	return buf;
}

int skip_atoi(const char **s)
{
	unsigned int i = 0;

	do {
		i = i * 10 + (unsigned int)(*((*s)++) - '0');
	} while (isdigit(**s));
	return (int)i;
}

// The one-time warning flags are plain bytes: a lost race only prints a
// warning twice.
bool warned_width, warned_precision, warned_size;

} // namespace

char *put_dec(char *buf, u64 num)
{
	if (num < 100000000)
		return put_dec_trunc8(buf, (u32)num);

	// Split into 16-bit parts and recombine in base 10000 with
	// 2^16 = 6*10^4 + 5536, 2^32 = 42*10^8 + 9496*10^4 + 7296 and
	// 2^48 = 281*10^12 + 4749*10^8 + 7671*10^4 + 656; every intermediate
	// sum fits 32 bits.
	u32 d0 = (u32)num & 0xffff;
	u32 d1 = (u32)(num >> 16) & 0xffff;
	u32 d2 = (u32)(num >> 32) & 0xffff;
	u32 d3 = (u32)(num >> 48);
	u32 q = 656 * d3 + 7296 * d2 + 5536 * d1 + d0;
	char *p = buf;

	p = put_dec4(p, q % 10000);
	q = q / 10000 + 7671 * d3 + 9496 * d2 + 6 * d1;
	p = put_dec4(p, q % 10000);
	q = q / 10000 + 4749 * d3 + 42 * d2;
	p = put_dec4(p, q % 10000);
	q = q / 10000 + 281 * d3;
	p = put_dec4(p, q % 10000);
	q /= 10000;
	p = put_dec4(p, q);
	// Leading zeros of the whole number are dropped; at least 9 digits stay.
	while (p > buf + 1 && p[-1] == '0')
		p--;
	return p;
}

int format_decode(const char *fmt, format_spec *spec)
{
	const char *start = fmt;
	char qualifier = 0;

	if (spec->kind == kind_width) {
		if (spec->field_width < 0) {
			spec->field_width = -spec->field_width;
			spec->flags |= fl_left;
		}
		spec->kind = kind_literal;
		goto precision;
	}
	if (spec->kind == kind_precision) {
		if (spec->precision < 0)
			spec->precision = 0;
		spec->kind = kind_literal;
		goto qualifier;
	}

	spec->kind = kind_literal;
	while (*fmt && *fmt != '%')
		fmt++;
	if (fmt != start || !*fmt)
		return (int)(fmt - start);

	spec->flags = 0;
	for (;;) {
		fmt++;
		if (*fmt == '-')
			spec->flags |= fl_left;
		else if (*fmt == '+')
			spec->flags |= fl_plus;
		else if (*fmt == ' ')
			spec->flags |= fl_space;
		else if (*fmt == '#')
			spec->flags |= fl_prefix;
		else if (*fmt == '0')
			spec->flags |= fl_zero_pad;
		else
			break;
	}

	spec->field_width = -1;
	if (isdigit(*fmt)) {
		spec->field_width = skip_atoi(&fmt);
	} else if (*fmt == '*') {
		spec->kind = kind_width;
		return (int)(++fmt - start);
	}

precision:
	spec->precision = -1;
	if (*fmt == '.') {
		fmt++;
		if (isdigit(*fmt)) {
			spec->precision = skip_atoi(&fmt);
			if (spec->precision < 0)
				spec->precision = 0;
		} else if (*fmt == '*') {
			spec->kind = kind_precision;
			return (int)(++fmt - start);
		}
	}

qualifier:
	if (*fmt == 'h' || *fmt == 'l' || *fmt == 'L' || *fmt == 'z' || *fmt == 't') {
		qualifier = *fmt++;
		// "hh" and "ll" pair up; a second "L" is left as the conversion.
		if (qualifier == *fmt && qualifier == 'l') {
			qualifier = 'L';
			fmt++;
		} else if (qualifier == *fmt && qualifier == 'h') {
			qualifier = 'H';
			fmt++;
		}
	}

	spec->base = 10;
	switch (*fmt) {
	case 'c':
		spec->kind = kind_char;
		return (int)(++fmt - start);
	case 's':
		spec->kind = kind_string;
		return (int)(++fmt - start);
	case 'p':
		spec->kind = kind_pointer;
		return (int)(++fmt - start);
	case '%':
		spec->kind = kind_percent;
		return (int)(++fmt - start);
	case 'o':
		spec->base = 8;
		break;
	case 'x':
		spec->flags |= fl_lower_case;
		[[fallthrough]];
	case 'X':
		spec->base = 16;
		break;
	case 'd':
	case 'i':
		spec->flags |= fl_sign;
		break;
	case 'u':
		break;
	default:
		WARN_ONCE(1, "Please remove unsupported %%%c in format string", *fmt);
		spec->kind = kind_invalid;
		return (int)(fmt - start);
	}

	unsigned int sign = spec->flags & fl_sign;
	if (qualifier == 'L')
		spec->kind = kind_long_long;
	else if (qualifier == 'l')
		spec->kind = kind_ulong + sign;
	else if (qualifier == 'z')
		spec->kind = kind_size;
	else if (qualifier == 't')
		spec->kind = kind_ptrdiff;
	else if (qualifier == 'H')
		spec->kind = kind_ubyte + sign;
	else if (qualifier == 'h')
		spec->kind = kind_ushort + sign;
	else
		spec->kind = kind_uint + sign;
	return (int)(++fmt - start);
}

void set_field_width(format_spec *spec, int width)
{
	spec->field_width = width;
	if (spec->field_width != width) {
		if (!warned_width) {
			warned_width = true;
			WARN(1, "field width %d too large", width);
		}
		spec->field_width = clamp(width, -field_width_max, field_width_max);
	}
}

void set_precision(format_spec *spec, int prec)
{
	spec->precision = prec;
	if (spec->precision != prec) {
		if (!warned_precision) {
			warned_precision = true;
			WARN(1, "precision %d too large", prec);
		}
		spec->precision = clamp(prec, 0, precision_max);
	}
}

u64 extend_integer(format_spec spec, u64 raw)
{
	switch (spec.kind) {
	case kind_long_long:
		return raw;
	case kind_long:
	case kind_int:
	case kind_ptrdiff:
		return (u64)(s64)(s32)raw;
	case kind_size:
		return (spec.flags & fl_sign) ? (u64)(s64)(s32)raw : (u64)(u32)raw;
	case kind_ubyte:
		return (u8)raw;
	case kind_byte:
		return (u64)(s64)(s8)raw;
	case kind_ushort:
		return (u16)raw;
	case kind_short:
		return (u64)(s64)(s16)raw;
	default: // unsigned long, unsigned int
		return (u32)raw;
	}
}

char *number(char *buf, char *end, u64 num, format_spec spec)
{
	// 24 digits hold any 64-bit value in base 8.
	char tmp[3 * sizeof(num)] __aligned(2);
	char sign = 0;
	const char locase = (char)(spec.flags & fl_lower_case);
	const bool need_pfx = (spec.flags & fl_prefix) && spec.base != 10;
	int field_width = spec.field_width;
	int precision = spec.precision;
	int i;

	if (spec.flags & fl_left)
		spec.flags &= ~fl_zero_pad;
	if (spec.flags & fl_sign) {
		if ((s64)num < 0) {
			sign = '-';
			num = -(s64)num;
			field_width--;
		} else if (spec.flags & fl_plus) {
			sign = '+';
			field_width--;
		} else if (spec.flags & fl_space) {
			sign = ' ';
			field_width--;
		}
	}
	// Octal shows its "0" prefix only for a non-zero value.
	const bool nonzero = num != 0;
	if (need_pfx) {
		if (spec.base == 16)
			field_width -= 2;
		else if (nonzero)
			field_width--;
	}

	i = 0;
	if (num < spec.base) {
		tmp[i++] = (char)(digits_upper[num] | locase);
	} else if (spec.base != 10) {
		const unsigned int mask = spec.base - 1;
		const unsigned int shift = spec.base == 16 ? 4 : 3;
		do {
			tmp[i++] = (char)(digits_upper[(u32)num & mask] | locase);
			num >>= shift;
		} while (num);
	} else {
		i = (int)(put_dec(tmp, num) - tmp);
	}

	if (i > precision)
		precision = i;
	field_width -= precision;

	auto put = [&](char c) {
		if (buf < end)
			*buf = c;
		buf++;
	};
	if (!(spec.flags & (fl_zero_pad | fl_left)))
		while (--field_width >= 0)
			put(' ');
	if (sign)
		put(sign);
	if (need_pfx) {
		if (spec.base == 16 || nonzero)
			put('0');
		if (spec.base == 16)
			put((char)('X' | locase));
	}
	if (!(spec.flags & fl_left)) {
		const char c = (char)(' ' + (spec.flags & fl_zero_pad));
		while (--field_width >= 0)
			put(c);
	}
	while (i <= --precision)
		put('0');
	while (--i >= 0)
		put(tmp[i]);
	while (--field_width >= 0)
		put(' ');
	return buf;
}

char *special_hex_number(char *buf, char *end, u64 num, int size)
{
	format_spec spec = {.kind = kind_literal,
			    .field_width = 2 + 2 * size, // "0x" and the digits
			    .flags = fl_prefix | fl_zero_pad | fl_lower_case,
			    .base = 16,
			    .precision = -1};
	return number(buf, end, num, spec);
}

namespace {

// Moves len characters at buf right by spaces and fills the gap with
// spaces, all clipped to end.
void move_right(char *buf, char *end, unsigned int len, unsigned int spaces)
{
	if (buf >= end) // nothing of the text is in the buffer
		return;
	size_t room = end - buf;
	if (room <= spaces) {
		memset(buf, ' ', room);
		return;
	}
	if (len) {
		if (len > room - spaces)
			len = room - spaces;
		memmove(buf + spaces, buf, len);
	}
	memset(buf, ' ', spaces);
}

} // namespace

char *widen_string(char *buf, int n, char *end, format_spec spec)
{
	if (n >= spec.field_width)
		return buf;
	unsigned int spaces = spec.field_width - n;
	if (!(spec.flags & fl_left)) {
		move_right(buf - n, end, n, spaces);
		return buf + spaces;
	}
	while (spaces--) {
		if (buf < end)
			*buf = ' ';
		buf++;
	}
	return buf;
}

char *string_nocheck(char *buf, char *end, const char *s, format_spec spec)
{
	int len = 0;
	int lim = spec.precision;

	while (lim--) {
		char c = *s++;
		if (!c)
			break;
		if (buf < end)
			*buf = c;
		buf++;
		len++;
	}
	return widen_string(buf, len, end, spec);
}

char *error_string(char *buf, char *end, const char *s, format_spec spec)
{
	// Error texts are at most 8 characters unless the directive asks for
	// fewer.
	if (spec.precision == -1)
		spec.precision = 8;
	return string_nocheck(buf, end, s, spec);
}

const char *check_pointer_msg(const void *ptr)
{
	if (!ptr)
		return "(null)";
	if ((unsigned long)ptr < PAGE_SIZE || IS_ERR_VALUE(ptr))
		return "(efault)";
	return nullptr;
}

bool check_pointer(char **buf, char *end, const void *ptr, format_spec spec)
{
	const char *err_msg = check_pointer_msg(ptr);
	if (err_msg) {
		*buf = error_string(*buf, end, err_msg, spec);
		return true;
	}
	return false;
}

char *string(char *buf, char *end, const char *s, format_spec spec)
{
	if (check_pointer(&buf, end, s, spec))
		return buf;
	return string_nocheck(buf, end, s, spec);
}

// Copies what fits of len characters to the position and advances it by
// all of them.
char *copy_text(char *str, char *end, const char *s, size_t len)
{
	if (str < end) {
		size_t copy = len;
		if (copy > (size_t)(end - str))
			copy = end - str;
		memcpy(str, s, copy);
	}
	return str + len;
}

namespace {

// Arguments straight from the caller's variable argument list.
struct va_args {
	va_list args;

	int next_int() { return va_arg(args, int); }
	char next_char() { return (char)(unsigned char)va_arg(args, int); }
	const char *next_string() { return va_arg(args, char *); }
	char *next_pointer(const char *fmt, char *str, char *end, format_spec spec)
	{
		return pointer(fmt, str, end, va_arg(args, void *), spec);
	}
	u64 next_integer(format_spec spec)
	{
		switch (spec.kind) {
		case kind_long_long:
			return va_arg(args, long long);
		case kind_ulong:
		case kind_long:
			return va_arg(args, unsigned long);
		case kind_size:
			return va_arg(args, size_t);
		case kind_ptrdiff:
			return (u32)va_arg(args, ptrdiff_t);
		default: // char and short arguments arrive as int
			return va_arg(args, unsigned int);
		}
	}
};

} // namespace

template <class Args>
int format_text(char *buf, size_t size, const char *fmt, Args &args, bool *warned)
{
	format_spec spec = {.kind = kind_literal, .field_width = -1, .flags = 0, .base = 10,
			    .precision = -1};

	if (unlikely(size > INT_MAX)) {
		if (!*warned) {
			*warned = true;
			WARN_ON(1);
		}
		return 0;
	}

	char *str = buf;
	char *end = buf + size;
	// A buffer that reaches the top of the address space ends at its last
	// byte.
	if (end < buf) {
		end = (char *)-1;
		size = end - buf;
	}

	while (*fmt) {
		const char *old_fmt = fmt;
		int read = format_decode(fmt, &spec);
		fmt += read;

		switch (spec.kind) {
		case kind_literal:
			str = copy_text(str, end, old_fmt, (size_t)read);
			break;
		case kind_width:
			set_field_width(&spec, args.next_int());
			break;
		case kind_precision:
			set_precision(&spec, args.next_int());
			break;
		case kind_char: {
			int pad = spec.field_width;
			if (!(spec.flags & fl_left)) {
				while (--pad > 0) {
					if (str < end)
						*str = ' ';
					str++;
				}
			}
			char c = args.next_char();
			if (str < end)
				*str = c;
			str++;
			while (--pad > 0) {
				if (str < end)
					*str = ' ';
				str++;
			}
			break;
		}
		case kind_string:
			str = string(str, end, args.next_string(), spec);
			break;
		case kind_pointer:
			str = args.next_pointer(fmt, str, end, spec);
			// The extension letters select; they never print as text.
			while (isalnum(*fmt))
				fmt++;
			break;
		case kind_percent:
			if (str < end)
				*str = '%';
			str++;
			break;
		case kind_invalid:
			// The remaining arguments can no longer be matched to the
			// format: stop here.
			goto out;
		default:
			str = number(str, end, extend_integer(spec, args.next_integer(spec)), spec);
			break;
		}
	}

out:
	if (size > 0) {
		if (str < end)
			*str = '\0';
		else
			end[-1] = '\0';
	}
	// The would-be length, even when the text was cut.
	return (int)(str - buf);
}

template int format_text<packed_args>(char *buf, size_t size, const char *fmt, packed_args &args,
				      bool *warned);


// Formats into buf (at most size bytes, NUL included) and returns the
// length of the whole text. A size above INT_MAX warns once and returns 0.
int vsnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept
{
	va_args a;
	va_copy(a.args, args);
	int len = format_text(buf, size, fmt, a, &warned_size);
	va_end(a.args);
	return len;
}

// The variadic form of vsnprintf.
int snprintf(char *buf, size_t size, const char *fmt, ...) noexcept
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

// As vsnprintf, but returns what was stored: at most size - 1 characters.
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args) noexcept
{
	int i = vsnprintf(buf, size, fmt, args);

	if (likely((size_t)i < size))
		return i;
	if (size != 0)
		return (int)(size - 1);
	return 0;
}

// The variadic form of vscnprintf.
int scnprintf(char *buf, size_t size, const char *fmt, ...) noexcept
{
	va_list args;
	va_start(args, fmt);
	int i = vscnprintf(buf, size, fmt, args);
	va_end(args);
	return i;
}

// Unbounded forms: the caller guarantees room for the whole text.
int vsprintf(char *buf, const char *fmt, va_list args) noexcept
{
	return vsnprintf(buf, INT_MAX, fmt, args);
}

int sprintf(char *buf, const char *fmt, ...) noexcept
{
	va_list args;
	va_start(args, fmt);
	int i = vsnprintf(buf, INT_MAX, fmt, args);
	va_end(args);
	return i;
}

// Formats into a new allocation of exactly the needed size: one pass to
// measure, one to write. Null when the allocation fails.
char *kvasprintf(gfp_t gfp, const char *fmt, va_list ap)
{
	va_list aq;
	unsigned int first, second;
	char *p;

	va_copy(aq, ap);
	first = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);

	p = (char *)__kmalloc(first + 1, gfp);
	if (!p)
		return nullptr;

	second = vsnprintf(p, first + 1, fmt, ap);
	// An argument changed between the passes (a name being renamed): the
	// text is cut to the first length, which is safe, but worth a report.
	WARN(first != second, "different return values (%u and %u) from vsnprintf(\"%s\", ...)",
	     first, second, fmt);
	return p;
}

// The variadic form of kvasprintf.
char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	char *p = kvasprintf(gfp, fmt, ap);
	va_end(ap);
	return p;
}

// Constant names stay shared: a format without directives, or one that is
// just "%s", is duplicated with kstrdup_const instead of formatted.
const char *kvasprintf_const(gfp_t gfp, const char *fmt, va_list ap)
{
	if (!strchr(fmt, '%'))
		return kstrdup_const(fmt, gfp);
	if (!strcmp(fmt, "%s"))
		return kstrdup_const(va_arg(ap, const char *), gfp);
	return kvasprintf(gfp, fmt, ap);
}

// Decimal digits of num right-aligned to width, without a NUL; 0 when they
// do not fit in size.
int num_to_str(char *buf, int size, unsigned long long num, unsigned int width)
{
	char tmp[3 * sizeof(num)] __aligned(2);
	int len;

	if (num <= 9) {
		tmp[0] = (char)('0' + num);
		len = 1;
	} else {
		len = (int)(put_dec(tmp, num) - tmp);
	}
	if (size < 0 || len > size || width > (unsigned int)size)
		return 0;

	unsigned int pad = width > (unsigned int)len ? width - len : 0;
	for (unsigned int i = 0; i < pad; i++)
		buf[i] = ' ';
	for (int i = 0; i < len; i++)
		buf[pad + i] = tmp[len - i - 1];
	return len + (int)pad;
}

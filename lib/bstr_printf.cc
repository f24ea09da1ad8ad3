// Packed-argument printf: a caller that must record a message quickly packs
// the arguments its format uses (vbin_printf) and renders the text later
// (bstr_printf) with the same output rules as vsnprintf. Pointer directives
// that read the object they point to are rendered at packing time, since
// the object may be gone by the time the text is rendered.
#include <omvek/sprintf.h>
#include <omvek/kernel.h>
#include <omvek/ctype.h>
#include <omvek/string.h>

#include "vsprintf.h"

namespace {

// Pointer directives stored as the pointer value itself: they do not read
// the object (symbols, raw, restricted and error pointers, plain %p).
bool pointer_kept_as_value(const char *fmt)
{
	switch (*fmt) {
	case 'S':
	case 's':
	case 'x':
	case 'K':
	case 'e':
		return true;
	default:
		return !isalnum(*fmt);
	}
}

// Packing position: values are placed at the next position aligned to their
// size and stored only when they fit whole before the end; the position
// advances in any case so the caller learns the size it needs.
struct packer {
	char *str;
	char *end;

	void align(size_t a) { str = (char *)(((unsigned long)str + a - 1) & ~(unsigned long)(a - 1)); }

	void store(u64 value, size_t size)
	{
		align(size == 8 ? 4 : size);
		if (str + size <= end && str + size > str) {
			switch (size) {
			case 1:
				*(u8 *)str = (u8)value;
				break;
			case 2:
				*(u16 *)str = (u16)value;
				break;
			case 4:
				*(u32 *)str = (u32)value;
				break;
			default: // low word first
				((u32 *)str)[0] = (u32)value;
				((u32 *)str)[1] = (u32)(value >> 32);
				break;
			}
		}
		str += size;
	}
};

// Size of the packed value of an integer kind.
size_t packed_size(unsigned int kind)
{
	switch (kind) {
	case kind_long_long:
		return 8;
	case kind_ubyte:
	case kind_byte:
		return 1;
	case kind_ushort:
	case kind_short:
		return 2;
	default:
		return 4;
	}
}

bool warned_size;

} // namespace

// Packs the arguments fmt consumes into bin_buf (size 32-bit words) and
// returns the number of words the whole packing needs, which may be more
// than size; values that do not fit are left out.
int vbin_printf(u32 *bin_buf, size_t size, const char *fmt, va_list args)
{
	format_spec spec = {.kind = kind_literal, .field_width = -1, .flags = 0, .base = 10,
			    .precision = -1};
	char *start = (char *)bin_buf;
	packer p = {start, start + size * sizeof(u32)};

	// A buffer reaching the top of the address space ends at its last
	// byte.
	if (size > (~0UL - (unsigned long)start) / sizeof(u32))
		p.end = (char *)-1;

	while (*fmt) {
		int read = format_decode(fmt, &spec);
		fmt += read;

		switch (spec.kind) {
		case kind_literal:
		case kind_percent:
			break;
		case kind_invalid:
			goto out;
		case kind_width:
		case kind_precision: {
			int width = va_arg(args, int);
			p.store((u32)width, 4);
			// Pointer directives that depend on the width (the bitmaps)
			// are rendered now, so they need it now.
			if (*fmt == 'p')
				set_field_width(&spec, width);
			break;
		}
		case kind_char:
			p.store((u8)va_arg(args, int), 1);
			break;
		case kind_string: {
			const char *save_str = va_arg(args, char *);
			const char *err_msg = check_pointer_msg(save_str);
			if (err_msg)
				save_str = err_msg;
			size_t len = strlen(save_str) + 1;
			// Stored only when it ends strictly before the end.
			if (p.str + len < p.end && p.str + len > p.str)
				memcpy(p.str, save_str, len);
			p.str += len;
			break;
		}
		case kind_pointer:
			if (pointer_kept_as_value(fmt)) {
				p.store((unsigned long)va_arg(args, void *), 4);
			} else {
				p.str = pointer(fmt, p.str, p.end, va_arg(args, void *), spec);
				// The NUL is counted even when it does not fit, so that
				// the size returned is enough for a second try; a cut text
				// still ends in a NUL (a buffer of no bytes has no last
				// byte).
				if (p.str < p.end)
					*p.str = '\0';
				else if (p.end > start)
					p.end[-1] = '\0';
				p.str++;
			}
			while (isalnum(*fmt))
				fmt++;
			break;
		default: {
			size_t sz = packed_size(spec.kind);
			u64 value = sz == 8 ? (u64)va_arg(args, long long) : (u64)va_arg(args, unsigned int);
			p.store(value, sz);
			break;
		}
		}
	}

out:
	p.align(sizeof(u32));
	return (int)((p.str - start) / sizeof(u32));
}

int bprintf(u32 *bin_buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = vbin_printf(bin_buf, size, fmt, args);
	va_end(args);
	return ret;
}

// Renders fmt into buf from the arguments vbin_printf packed with the same
// format, exactly as vsnprintf would: same truncation, NUL and result.
int bstr_printf(char *buf, size_t size, const char *fmt, const u32 *bin_buf)
{
	packed_args a = {(const char *)bin_buf};
	return format_text(buf, size, fmt, a, &warned_size);
}

u64 packed_args::fetch(size_t size)
{
	u64 value;
	// Eight-byte values sit on four-byte boundaries, low word first.
	unsigned long a = size == 8 ? 4 : size;
	args = (const char *)(((unsigned long)args + a - 1) & ~(a - 1));
	switch (size) {
	case 1:
		value = *(const u8 *)args;
		break;
	case 2:
		value = *(const u16 *)args;
		break;
	case 4:
		value = *(const u32 *)args;
		break;
	default:
		value = (u64)((const u32 *)args)[1] << 32 | ((const u32 *)args)[0];
		break;
	}
	args += size;
	return value;
}

const char *packed_args::next_string()
{
	const char *s = args;
	args += strlen(s) + 1;
	return s;
}

char *packed_args::next_pointer(const char *fmt, char *str, char *end, format_spec spec)
{
	if (pointer_kept_as_value(fmt))
		return pointer(fmt, str, end, (void *)(unsigned long)fetch(4), spec);
	// Rendered when packed: copy what fits, count it all, and always move
	// past its NUL.
	size_t len = strlen(args);
	str = copy_text(str, end, args, len);
	args += len + 1;
	return str;
}

u64 packed_args::next_integer(format_spec spec) { return fetch(packed_size(spec.kind)); }


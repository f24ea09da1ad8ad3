// The EFI stub's console: kernel-style log levels on messages, the
// "EFI stub: " prefix, and output through the firmware's text console,
// which takes UTF-16 text with carriage returns.
#include "../misc.h"
#include "efistub.h"

// Units of UTF-16 text gathered before they are handed to the firmware.
static constexpr int PUTS_BUFFER_UNITS = 128;
static constexpr int PUTS_FLUSH_UNITS = PUTS_BUFFER_UNITS - 2;

static void output_units(efi_char16 *buf, int n)
{
	efi_simple_text_output_protocol *out = stub_systab ? stub_systab->con_out : nullptr;

	buf[n] = 0;
	if (out)
		out->output_string(out, buf);
}

// Decodes one UTF-8 character at s. Anything malformed (a stray continuation
// byte, a short or overlong sequence, a surrogate, a value past U+10FFFF)
// stands for itself, one byte long.
static u32 utf8_decode(const u8 *s, int *len)
{
	u32 c = s[0];
	int n;
	u32 min;

	*len = 1;
	if (c < 0x80)
		return c;
	if ((c & 0xe0) == 0xc0) {
		n = 2;
		min = 0x80;
		c &= 0x1f;
	} else if ((c & 0xf0) == 0xe0) {
		n = 3;
		min = 0x800;
		c &= 0x0f;
	} else if ((c & 0xf8) == 0xf0) {
		n = 4;
		min = 0x10000;
		c &= 0x07;
	} else {
		return s[0];
	}
	for (int i = 1; i < n; i++) {
		if ((s[i] & 0xc0) != 0x80)
			return s[0];
		c = (c << 6) | (s[i] & 0x3f);
	}
	if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
		return s[0];
	*len = n;
	return c;
}

// Prints UTF-8 text on the firmware console: a newline becomes a carriage
// return and a newline, characters beyond U+FFFF become surrogate pairs.
void stub_puts(const char *text)
{
	efi_char16 buf[PUTS_BUFFER_UNITS + 1];
	const u8 *s = (const u8 *)text;
	int n = 0;

	while (*s) {
		int len;
		u32 c = utf8_decode(s, &len);
		s += len;
		if (c == '\n') {
			buf[n++] = '\r';
			buf[n++] = '\n';
		} else if (c > 0xffff) {
			c -= 0x10000;
			buf[n++] = 0xd800 | (c >> 10);
			buf[n++] = 0xdc00 | (c & 0x3ff);
		} else {
			buf[n++] = c;
		}
		if (n >= PUTS_FLUSH_UNITS) {
			output_units(buf, n);
			n = 0;
		}
	}
	if (n)
		output_units(buf, n);
}

// The stub's bounded formatter: the decompressor's, which also prints
// UTF-16 strings ("%ls"). Returns the length the whole output would have.
int stub_vsnprintf(char *buf, size_t size, const char *fmt, va_list args)
{
	return boot::vsnprintf(buf, size, fmt, args);
}

// stub_vsnprintf with the arguments inline.
int stub_snprintf(char *buf, size_t size, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = stub_vsnprintf(buf, size, fmt, args);
	va_end(args);
	return n;
}

// Prints a message with an optional level prefix ("\001" and a digit, or
// "\001c" for none). Levels at or above the current log level are dropped;
// a message with a level gets the "EFI stub: " prefix. Returns the number
// of characters printed, or -1 when the message had to be cut.
int stub_printk(const char *fmt, ...)
{
	static const char prefix[] = "EFI stub: ";
	char printf_buf[256];
	size_t pos = 0;
	int level = -1;

	if (fmt[0] == STUB_SOH[0] && fmt[1]) {
		if (fmt[1] >= '0' && fmt[1] <= '7')
			level = fmt[1] - '0';
		fmt += 2;
	}
	if (level >= 0) {
		if (level >= stub_opts.loglevel)
			return 0;
		memcpy(printf_buf, prefix, sizeof(prefix) - 1);
		pos = sizeof(prefix) - 1;
	}

	va_list args;
	va_start(args, fmt);
	int printed = stub_vsnprintf(printf_buf + pos, sizeof(printf_buf) - pos, fmt, args);
	va_end(args);

	stub_puts(printf_buf);
	if (printed < 0 || (size_t)printed >= sizeof(printf_buf) - pos) {
		stub_puts("[Message truncated]\n");
		return -1;
	}
	return (int)pos + printed;
}

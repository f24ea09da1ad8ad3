// Command-line lookups of the decompressor. The command line is read where
// the loader put it; a scan never leaves the 64 KiB window that starts at
// the line's 16-byte-aligned base, so a line without a terminator cannot run
// the scan off into unmapped or device memory.
#include "misc.h"

namespace boot {

static bool is_separator(char c)
{
	return (unsigned char)c <= ' ';
}

static const char *scan_limit(const char *cmdline)
{
	uintptr_t base = (uintptr_t)cmdline & ~(uintptr_t)0xf;
	uintptr_t limit = base + 0x10000;

	if (limit < base)
		limit = ~(uintptr_t)0;
	return (const char *)limit;
}

// Copies the value of the last word "option=value" into buffer (truncated
// to bufsize - 1 characters and terminated) and returns the value's full
// length; -1 if the option is absent or there is no command line.
int cmdline_find_option_in(const char *cmdline, const char *option, char *buffer, int bufsize)
{
	enum { st_wordstart, st_wordcmp, st_wordskip, st_bufcpy } state = st_wordstart;
	const char *limit;
	const char *opptr = option;
	char *bufptr = buffer;
	int len = -1;
	char c;

	if (!cmdline)
		return -1;
	limit = scan_limit(cmdline);
	while (cmdline < limit && (c = *cmdline++)) {
		switch (state) {
		case st_wordstart:
			if (is_separator(c))
				break;
			state = st_wordcmp;
			opptr = option;
			[[fallthrough]];
		case st_wordcmp:
			if (c == '=' && !*opptr) {
				len = 0;
				bufptr = buffer;
				state = st_bufcpy;
			} else if (is_separator(c)) {
				state = st_wordstart;
			} else if (c != *opptr++) {
				state = st_wordskip;
			}
			break;
		case st_wordskip:
			if (is_separator(c))
				state = st_wordstart;
			break;
		case st_bufcpy:
			if (is_separator(c)) {
				state = st_wordstart;
			} else {
				if (++len < bufsize)
					*bufptr++ = c;
			}
			break;
		}
	}
	if (bufsize > 0)
		*bufptr = '\0';
	return len;
}

// Returns the 1-based position on the command line of the first word equal
// to option, 0 if there is none, -1 without a command line.
int cmdline_find_option_bool_in(const char *cmdline, const char *option)
{
	enum { st_wordstart, st_wordcmp, st_wordskip } state = st_wordstart;
	const char *limit;
	const char *opptr = option;
	int pos = 0, wstart = 0;

	if (!cmdline)
		return -1;
	limit = scan_limit(cmdline);
	while (cmdline < limit) {
		char c = *cmdline++;
		pos++;
		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (is_separator(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = pos;
			[[fallthrough]];
		case st_wordcmp:
			if (!*opptr) {
				if (is_separator(c))
					return wstart;
				state = st_wordskip;
			} else if (!c) {
				return 0;
			} else if (c != *opptr++) {
				state = st_wordskip;
			}
			break;
		case st_wordskip:
			if (!c)
				return 0;
			if (is_separator(c))
				state = st_wordstart;
			break;
		}
	}
	// The window's end ends the last word too.
	if (state == st_wordcmp && !*opptr)
		return wstart;
	return 0;
}

// The record's command line, or null when there is none or it lies above
// 4 GiB where this 32-bit code cannot reach it.
const char *get_cmd_line_ptr()
{
	if (!boot_params_ptr || boot_params_ptr->ext_cmd_line_ptr)
		return nullptr;
	return (const char *)(uintptr_t)boot_params_ptr->hdr.cmd_line_ptr;
}

// The lookups above on the record's command line.
int cmdline_find_option(const char *option, char *buffer, int bufsize)
{
	return cmdline_find_option_in(get_cmd_line_ptr(), option, buffer, bufsize);
}

int cmdline_find_option_bool(const char *option)
{
	return cmdline_find_option_bool_in(get_cmd_line_ptr(), option);
}

// Memory encryption is requested when "mem_encrypt=on" comes after any
// "mem_encrypt=off" (or stands alone).
bool mem_encrypt_requested()
{
	int on = cmdline_find_option_bool("mem_encrypt=on");
	int off = cmdline_find_option_bool("mem_encrypt=off");

	return on > off;
}

} // namespace boot

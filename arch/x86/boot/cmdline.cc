// Lookups on the boot command line. The line is read through FS, one byte
// at a time, and never beyond the 64 KiB window that starts at its
// paragraph: that is all real mode can address from one segment.
#include "boot.h"

static inline bool is_separator(u8 c) { return c <= ' '; }

// Points FS at the command line; returns the offset of its first byte.
static addr_t cmdline_start(u32 cmdline_ptr)
{
	set_fs(cmdline_ptr >> 4);
	return cmdline_ptr & 0xf;
}

// Finds the last word "option=value" and copies the value (truncated to
// bufsize - 1 characters, terminated) into buffer. Returns the value's full
// length, or -1 with no command line or no such word.
int __cmdline_find_option(u32 cmdline_ptr, const char *option, char *buffer, int bufsize)
{
	enum { st_wordstart, st_wordcmp, st_wordskip, st_bufcpy } state = st_wordstart;
	const char *opptr = nullptr;
	char *bufptr = buffer;
	int len = -1;
	u8 c;

	if (!cmdline_ptr)
		return -1;

	for (addr_t cptr = cmdline_start(cmdline_ptr); cptr < 0x10000 && (c = rdfs8(cptr)); cptr++) {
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
			} else if (c != (u8)*opptr++) {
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

// Finds the first word equal to option. Returns its 1-based character
// position, 0 if there is none, -1 with no command line.
int __cmdline_find_option_bool(u32 cmdline_ptr, const char *option)
{
	enum { st_wordstart, st_wordcmp, st_wordskip } state = st_wordstart;
	const char *opptr = nullptr;
	addr_t base, cptr, wstart = 0;
	u8 c;

	if (!cmdline_ptr)
		return -1;

	base = cmdline_start(cmdline_ptr);
	for (cptr = base;; cptr++) {
		c = cptr < 0x10000 ? rdfs8(cptr) : 0;
		switch (state) {
		case st_wordstart:
			if (!c)
				return 0;
			if (is_separator(c))
				break;
			state = st_wordcmp;
			opptr = option;
			wstart = cptr;
			[[fallthrough]];
		case st_wordcmp:
			if (is_separator(c)) {
				if (!*opptr)
					return wstart - base + 1;
				if (!c)
					return 0;
				state = st_wordstart;
			} else if (!*opptr || c != (u8)*opptr++) {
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
}

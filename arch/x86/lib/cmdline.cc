// Early option scans over the raw boot command line. They run before the
// parameter parser, so they read the line in place and never look past the
// 2048 bytes of the command-line buffer, terminated or not.
#include <asm/cmdline.h>
#include <omvek/init.h>

static inline bool is_separator(char c) { return (unsigned char)c <= ' '; }

int cmdline_find_option_bool(const char *cmdline, const char *option)
{
	enum { at_word_start, comparing, skipping } state = at_word_start;
	const char *want = option;
	int word_pos = 0;

	if (!cmdline)
		return -1;

	for (int pos = 1; pos <= COMMAND_LINE_SIZE; pos++) {
		char c = cmdline[pos - 1];

		if (state == at_word_start) {
			if (!c)
				return 0;
			if (is_separator(c))
				continue;
			state = comparing;
			want = option;
			word_pos = pos;
		}
		if (state == comparing) {
			if (!*want) {
				// The whole option matched: so did the word if it ends here.
				if (is_separator(c))
					return word_pos;
			} else if (!c) {
				return 0;
			} else if (c == *want) {
				want++;
				continue;
			}
			// This byte ends the comparison; it may itself end the word.
			state = skipping;
		}
		if (!c)
			return 0;
		if (is_separator(c))
			state = at_word_start;
	}
	return 0;
}

int cmdline_find_option(const char *cmdline, const char *option, char *buffer, int bufsize)
{
	enum { at_word_start, comparing, skipping, copying } state = at_word_start;
	const char *want = option;
	int len = -1;

	if (!cmdline)
		return -1;
	if (!buffer || bufsize < 0)
		bufsize = 0;

	for (int pos = 0; pos < COMMAND_LINE_SIZE; pos++) {
		char c = cmdline[pos];

		if (!c)
			break;
		switch (state) {
		case at_word_start:
			if (is_separator(c))
				break;
			state = comparing;
			want = option;
			[[fallthrough]];
		case comparing:
			if (c == '=' && !*want) {
				// A later occurrence replaces an earlier one.
				len = 0;
				state = copying;
			} else if (c == *want) {
				// Names may contain '=' themselves: keep comparing.
				want++;
			} else {
				state = is_separator(c) ? at_word_start : skipping;
			}
			break;
		case skipping:
			if (is_separator(c))
				state = at_word_start;
			break;
		case copying:
			if (is_separator(c)) {
				state = at_word_start;
			} else {
				if (len < bufsize - 1)
					buffer[len] = c;
				len++;
			}
			break;
		}
	}
	if (bufsize > 0)
		buffer[len < 0 ? 0 : (len < bufsize - 1 ? len : bufsize - 1)] = '\0';
	return len;
}

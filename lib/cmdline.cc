// Parsing of command-line words, integers, integer lists and memory sizes.
#include <omvek/cmdline.h>
#include <omvek/ctype.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>

namespace {

// Fills up to n slots from *pint with the numbers from the lower bound
// (already in *pint) below the upper bound after the "-" at *str; the
// cursor moves past the "-". Returns upper - lower (negative when the range
// runs backwards), clamped to the int range.
long long get_range(char **str, int *pint, int n)
{
	(*str)++;
	long long upper = simple_strtol(*str, nullptr, 0);
	long long lower = *pint;
	for (long long x = lower; n > 0 && x < upper; x++, n--)
		*pint++ = (int)x;
	return upper - lower;
}

} // namespace

char *next_arg(char *args, char **param, char **val)
{
	unsigned int i, equals = 0;
	bool in_quote = false, quoted = false;

	if (*args == '"') {
		args++;
		in_quote = true;
		quoted = true;
	}

	for (i = 0; args[i]; i++) {
		if (isspace(args[i]) && !in_quote)
			break;
		if (equals == 0 && args[i] == '=')
			equals = i;
		if (args[i] == '"')
			in_quote = !in_quote;
	}

	*param = args;
	if (!equals) {
		*val = nullptr;
	} else {
		args[equals] = '\0';
		*val = args + equals + 1;
		// The quotes around a value are not part of it.
		if (**val == '"') {
			(*val)++;
			if (args[i - 1] == '"')
				args[i - 1] = '\0';
		}
	}
	if (quoted && i > 0 && args[i - 1] == '"')
		args[i - 1] = '\0';

	if (args[i]) {
		args[i] = '\0';
		args += i + 1;
	} else {
		args += i;
	}
	return skip_spaces(args);
}

int get_option(char **str, int *pint)
{
	char *start = *str;
	char *cur = start;
	char *end;
	int value;

	if (!cur || !*cur)
		return 0;
	if (*cur == '-') {
		cur++;
		value = -(int)simple_strtoull(cur, &end, 0);
	} else {
		value = (int)simple_strtoull(cur, &end, 0);
	}
	if (end == cur) {
		// A lone "-" is not a number either; leave the cursor alone.
		*str = start;
		return 0;
	}
	*str = end;
	if (pint)
		*pint = value;
	if (**str == ',') {
		(*str)++;
		return 2;
	}
	if (**str == '-')
		return 3;
	return 1;
}

char *get_options(const char *str, int nints, int *ints)
{
	bool count_only = nints == 0;
	char *cur = (char *)str;
	long long i = 1;

	while (i < nints || count_only) {
		int *pint = count_only ? ints : ints + i;
		int res = get_option(&cur, pint);

		if (res == 0)
			break;
		if (res == 3) {
			int room = count_only ? 0 : nints - (int)i;
			long long span = get_range(&cur, pint, room);

			if (span < 0)
				break;
			// The loop's next round reads the upper bound into the
			// slot after the expanded part. When the room ran out
			// the count stops at what was really stored.
			if (!count_only && span > room)
				span = room;
			i += span - 1;
			if (i > INT_MAX - 1)
				i = INT_MAX - 1;
		}
		i++;
		if (res == 1)
			break;
	}
	ints[0] = (int)(i - 1);
	return cur;
}

unsigned long long memparse(const char *ptr, char **retptr)
{
	char *endptr;
	unsigned long long ret = simple_strtoull(ptr, &endptr, 0);
	unsigned int shift = 0;

	switch (*endptr) {
	case 'E': case 'e': shift = 60; break;
	case 'P': case 'p': shift = 50; break;
	case 'T': case 't': shift = 40; break;
	case 'G': case 'g': shift = 30; break;
	case 'M': case 'm': shift = 20; break;
	case 'K': case 'k': shift = 10; break;
	default: break;
	}
	if (shift) {
		ret <<= shift;
		endptr++;
	}
	if (retptr)
		*retptr = endptr;
	return ret;
}

bool parse_option_str(const char *str, const char *option)
{
	size_t len = strlen(option);

	while (*str) {
		if (!strncmp(str, option, len)) {
			str += len;
			if (!*str || *str == ',')
				return true;
		}
		while (*str && *str != ',')
			str++;
		if (*str == ',')
			str++;
	}
	return false;
}

// Option-word matching and argument conversion.
#include <omvek/parser.h>
#include <omvek/kstrtox.h>
#include <omvek/ctype.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/slab.h>
#include <omvek/string.h>

// Arguments this long cannot be a number of any type the converters store.
constexpr size_t number_buf_len = 24;

// Matches one pattern against the whole word, recording argument spans.
static bool match_one(char *s, const char *p, arg_span args[])
{
	int argc = 0;

	if (!p)
		return true;

	for (;;) {
		const char *meta = strchr(p, '%');
		if (!meta)
			return strcmp(p, s) == 0;

		size_t lit = meta - p;
		if (strncmp(p, s, lit))
			return false;
		s += lit;
		p = meta + 1;

		if (*p == '%') {
			if (*s != '%')
				return false;
			s++;
			p++;
			continue;
		}

		// An optional maximum length, meaningful for %s.
		size_t max_len = (size_t)-1;
		if (isdigit(*p)) {
			max_len = 0;
			while (isdigit(*p)) {
				size_t next = max_len * 10 + (*p - '0');
				max_len = next < max_len ? (size_t)-1 : next;
				p++;
			}
		}

		if (argc >= max_opt_args)
			return false;

		char *end;
		switch (*p++) {
		case 's': {
			size_t len = strlen(s);
			if (!len)
				return false;
			end = s + (len < max_len ? len : max_len);
			break;
		}
		case 'd':
			simple_strtol(s, &end, 0);
			goto number;
		case 'u':
			simple_strtoul(s, &end, 0);
			goto number;
		case 'o':
			simple_strtoul(s, &end, 8);
			goto number;
		case 'x':
			simple_strtoul(s, &end, 16);
		number:
			if (end == s)
				return false;
			break;
		default:
			return false;
		}
		args[argc].start = s;
		args[argc].end = end;
		argc++;
		s = end;
	}
}

// Copies the argument into a NUL-terminated buffer of number_buf_len bytes.
static int copy_number_arg(const arg_span *arg, char (&buf)[number_buf_len])
{
	size_t len = arg->end - arg->start;

	if (len >= number_buf_len)
		return -ERANGE;
	memcpy(buf, arg->start, len);
	buf[len] = '\0';
	return 0;
}

// Lenient signed conversion of an argument into an int. Trailing
// characters are ignored, but a value that does not fit is refused with
// -ERANGE rather than cut to its low 32 bits.
static int match_number(arg_span *arg, int *result, unsigned int base)
{
	char buf[number_buf_len];
	int rv = copy_number_arg(arg, buf);

	if (rv)
		return rv;

	const char *p = buf;
	bool negative = *p == '-';
	if (negative)
		p++;
	p = _parse_integer_fixup_radix(p, &base);

	unsigned long long mag;
	unsigned int parsed = _parse_integer(p, base, &mag);
	if (parsed & parse_overflow_bit)
		return -ERANGE;
	if (parsed == 0)
		return -EINVAL;
	if (negative ? mag > (unsigned long long)INT_MAX + 1 : mag > (unsigned long long)INT_MAX)
		return -ERANGE;
	*result = negative ? (int)(0U - (unsigned int)mag) : (int)mag;
	return 0;
}

int match_token(char *word, const pattern_table_entry table[], arg_span args[])
{
	const pattern_table_entry *p;

	for (p = table; !match_one(word, p->pattern, args); p++)
		;
	return p->token;
}

int match_int(arg_span *arg, int *result)
{
	return match_number(arg, result, 0);
}

int match_octal(arg_span *arg, int *result)
{
	return match_number(arg, result, 8);
}

int match_hex(arg_span *arg, int *result)
{
	return match_number(arg, result, 16);
}

int match_uint(arg_span *arg, unsigned int *result)
{
	char buf[number_buf_len];
	int rv = copy_number_arg(arg, buf);

	if (rv)
		return rv;
	return kstrtouint(buf, 10, result);
}

int match_u64(arg_span *arg, u64 *result)
{
	char buf[number_buf_len];
	int rv = copy_number_arg(arg, buf);

	if (rv)
		return rv;
	unsigned long long value;
	rv = kstrtoull(buf, 0, &value);
	if (rv)
		return rv;
	*result = value;
	return 0;
}

size_t match_strlcpy(char *dest, const arg_span *arg, size_t size)
{
	size_t len = arg->end - arg->start;

	if (size) {
		size_t n = len < size - 1 ? len : size - 1;
		memcpy(dest, arg->start, n);
		dest[n] = '\0';
	}
	return len;
}

char *match_strdup(const arg_span *arg)
{
	size_t len = arg->end - arg->start;
	char *p = (char *)kmalloc(len + 1, GFP_KERNEL);

	if (!p)
		return nullptr;
	memcpy(p, arg->start, len);
	p[len] = '\0';
	return p;
}

bool match_wildcard(const char *pattern, const char *str)
{
	const char *s = str, *p = pattern;
	// Where to resume after the last "*": the pattern after it and the
	// text position it has swallowed up to.
	const char *star_p = nullptr, *star_s = nullptr;

	while (*s) {
		if (*p == '?') {
			s++;
			p++;
		} else if (*p == '*') {
			p++;
			if (!*p)
				return true;
			star_p = p;
			star_s = s;
		} else if (*p == *s) {
			s++;
			p++;
		} else {
			if (!star_p)
				return false;
			s = ++star_s;
			p = star_p;
		}
	}
	if (*p == '*')
		p++;
	return !*p;
}

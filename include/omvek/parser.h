// Matching option words ("uid=1000", "mode=0755", "ro") against a table of
// patterns and converting their arguments.
#pragma once

#include <omvek/types.h>

// One pattern: the token it stands for and the text with up to three
// conversions (%s, %d, %u, %o, %x, %<n>s, and %% for a literal "%"). A
// table ends with an entry whose pattern is null; it matches every word,
// so its token is the answer for "no match".
struct pattern_table_entry {
	int token;
	const char *pattern;
};
typedef const pattern_table_entry pattern_table[];

// Where one argument lies in the matched word: [start, end).
struct arg_span {
	char *start;
	char *end;
};

// A pattern has at most this many arguments.
constexpr int max_opt_args = 3;

// Token of the first pattern matching the whole word; args (max_opt_args
// entries) receives its arguments.
int match_token(char *word, const pattern_table_entry table[], arg_span args[]);

// Convert an argument to int in base 10 (or by prefix), 8 or 16. 0, or
// -EINVAL when no digit converts, -ERANGE when it is 24 or more
// characters long or its value does not fit an int.
[[nodiscard]] int match_int(arg_span *arg, int *result);
[[nodiscard]] int match_octal(arg_span *arg, int *result);
[[nodiscard]] int match_hex(arg_span *arg, int *result);
// Strict conversions of the whole argument (decimal unsigned int, and
// 64-bit with the base from the prefix); the strict converters' errors, or
// -ERANGE when it is 24 or more characters long.
[[nodiscard]] int match_uint(arg_span *arg, unsigned int *result);
[[nodiscard]] int match_u64(arg_span *arg, u64 *result);

// Copies the argument into dest (at most size - 1 characters and a NUL
// when size > 0); returns the argument's length.
size_t match_strlcpy(char *dest, const arg_span *arg, size_t size);
// A new NUL-terminated copy of the argument, or null.
char *match_strdup(const arg_span *arg);

// True when the whole text matches the pattern, where "?" stands for any
// one character and "*" for any run, an empty one included.
bool match_wildcard(const char *pattern, const char *str);

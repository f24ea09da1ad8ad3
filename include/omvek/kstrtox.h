// Converting text to numbers.
//
// Two families share one digit loop. The strict kstrto* converters take a
// whole string (one trailing newline allowed, as written by "echo" into a
// /proc or /sys file) and report -EINVAL or -ERANGE without touching the
// destination. The lenient simple_strto* converters and sscanf stop at the
// first character they cannot use and never fail.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/uaccess.h>

// Set in the result of _parse_integer* when the value overflowed 64 bits;
// the low 31 bits count the characters consumed.
constexpr unsigned int parse_overflow_bit = 0x80000000u;

extern "C" {

// Skips an optional "0x"/"0X" and settles the base: base 0 picks 16 for
// "0x" followed by a hexadecimal digit, 8 for any other leading "0" (which
// stays to be parsed), else 10. Returns the position after the prefix.
const char *_parse_integer_fixup_radix(const char *s, unsigned int *base);
// Accumulates at most max_chars digits of the base into *res.
unsigned int _parse_integer_limit(const char *s, unsigned int base, unsigned long long *res,
				  size_t max_chars);
unsigned int _parse_integer(const char *s, unsigned int base, unsigned long long *res);

// Strict conversion of the whole string s in base (0: chosen by prefix).
// 0 and *res stored; -EINVAL for no digits, trailing characters or a
// misplaced sign; -ERANGE when the value does not fit the type.
[[nodiscard]] int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
[[nodiscard]] int kstrtoll(const char *s, unsigned int base, long long *res);
[[nodiscard]] int _kstrtoul(const char *s, unsigned int base, unsigned long *res);
[[nodiscard]] int _kstrtol(const char *s, unsigned int base, long *res);
[[nodiscard]] int kstrtouint(const char *s, unsigned int base, unsigned int *res);
[[nodiscard]] int kstrtoint(const char *s, unsigned int base, int *res);
[[nodiscard]] int kstrtou16(const char *s, unsigned int base, u16 *res);
[[nodiscard]] int kstrtos16(const char *s, unsigned int base, s16 *res);
[[nodiscard]] int kstrtou8(const char *s, unsigned int base, u8 *res);
[[nodiscard]] int kstrtos8(const char *s, unsigned int base, s8 *res);
// y/Y/t/T/1/on are true, n/N/f/F/0/off false (first two characters only).
[[nodiscard]] int kstrtobool(const char *s, bool *res);

// The same converters over text that a program wrote: only as many bytes as
// the longest valid text of the type are looked at (a sign, one binary
// digit per bit and a newline). -EFAULT when the copy fails.
[[nodiscard]] int kstrtoull_from_user(const char __user *s, size_t count, unsigned int base,
				      unsigned long long *res);
[[nodiscard]] int kstrtoll_from_user(const char __user *s, size_t count, unsigned int base,
				     long long *res);
[[nodiscard]] int kstrtoul_from_user(const char __user *s, size_t count, unsigned int base,
				     unsigned long *res);
[[nodiscard]] int kstrtol_from_user(const char __user *s, size_t count, unsigned int base,
				    long *res);
[[nodiscard]] int kstrtouint_from_user(const char __user *s, size_t count, unsigned int base,
				       unsigned int *res);
[[nodiscard]] int kstrtoint_from_user(const char __user *s, size_t count, unsigned int base,
				      int *res);
[[nodiscard]] int kstrtou16_from_user(const char __user *s, size_t count, unsigned int base,
				      u16 *res);
[[nodiscard]] int kstrtos16_from_user(const char __user *s, size_t count, unsigned int base,
				      s16 *res);
[[nodiscard]] int kstrtou8_from_user(const char __user *s, size_t count, unsigned int base,
				     u8 *res);
[[nodiscard]] int kstrtos8_from_user(const char __user *s, size_t count, unsigned int base,
				     s8 *res);
[[nodiscard]] int kstrtobool_from_user(const char __user *s, size_t count, bool *res);

// Lenient conversion: stops at the first unusable character, ignores
// overflow, never fails; *endp (when endp is not null) receives the
// position after the last character used. The signed forms negate the
// conversion of what follows a leading "-".
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long long simple_strtoll(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
// Bounded forms used by the scanner: at most max_chars characters, a sign
// included, are looked at.
unsigned long long simple_strntoull(const char *cp, char **endp, unsigned int base,
				    size_t max_chars);
long long simple_strntoll(const char *cp, char **endp, unsigned int base, size_t max_chars);

}

// long is 32 bits wide here.
[[nodiscard]] static inline int kstrtoul(const char *s, unsigned int base, unsigned long *res)
{
	return _kstrtoul(s, base, res);
}
[[nodiscard]] static inline int kstrtol(const char *s, unsigned int base, long *res)
{
	return _kstrtol(s, base, res);
}
[[nodiscard]] static inline int kstrtou64(const char *s, unsigned int base, u64 *res)
{
	return kstrtoull(s, base, (unsigned long long *)res);
}
[[nodiscard]] static inline int kstrtos64(const char *s, unsigned int base, s64 *res)
{
	return kstrtoll(s, base, (long long *)res);
}
[[nodiscard]] static inline int kstrtou32(const char *s, unsigned int base, u32 *res)
{
	return kstrtouint(s, base, (unsigned int *)res);
}
[[nodiscard]] static inline int kstrtos32(const char *s, unsigned int base, s32 *res)
{
	return kstrtoint(s, base, (int *)res);
}

// The scanner. Host tests see the C library's declarations of these two
// names; the kernel's definitions are linked in and reached by symbol name.
#ifdef OMVEK_HOST_TEST
#include <stdio.h>
// The C library renames its own sscanf, so host tests reach the kernel's
// scanner by its symbol name.
extern "C" int kernel_sscanf(const char *buf, const char *fmt, ...) __asm__("sscanf");
#else
extern "C" {
// Returns the number of arguments assigned before the input or the format
// ran out or stopped matching.
__scanf(2, 3) int sscanf(const char *buf, const char *fmt, ...) noexcept;
__scanf(2, 0) int vsscanf(const char *buf, const char *fmt, va_list args) noexcept;
}
#endif

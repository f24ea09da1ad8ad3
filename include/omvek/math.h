// Integer number theory, powers, roots and fixed-point logarithms.
#pragma once

#include <omvek/types.h>

// Greatest common divisor; gcd(a, 0) = a, gcd(0, b) = b.
unsigned long gcd(unsigned long a, unsigned long b);
// Least common multiple; 0 when either argument is 0.
unsigned long lcm(unsigned long a, unsigned long b);
// The lcm, or when that is 0 the non-zero argument (b preferred).
unsigned long lcm_not_zero(unsigned long a, unsigned long b);
// base^exp modulo 2^64; exp 0 gives 1.
u64 int_pow(u64 base, unsigned int exp);
// floor(sqrt(x)).
unsigned long int_sqrt(unsigned long x);
u32 int_sqrt64(u64 x);
// log2(value) and log10(value) scaled by 2^24; 0 (with a warning) for 0.
unsigned int intlog2(u32 value);
unsigned int intlog10(u32 value);

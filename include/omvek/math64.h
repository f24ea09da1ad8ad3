// 64-bit division helpers. This processor divides 64 bits by 32 bits in
// hardware only when the quotient fits 32 bits, so these helpers are what
// kernel code uses instead of the / operator on 64-bit values.
#pragma once

#include <omvek/types.h>

// 64 by 32 bits: the quotient, with the remainder in *remainder. Two
// hardware divides: the high word first, then the rest.
static inline u64 div_u64_rem(u64 dividend, u32 divisor, u32 *remainder)
{
	u32 high = dividend >> 32;
	u32 low = (u32)dividend;
	u32 qhigh = 0;
	if (high >= divisor) {
		qhigh = high / divisor;
		high %= divisor;
	}
	u32 qlow, rem;
	__asm__("divl %4" : "=a"(qlow), "=d"(rem) : "a"(low), "d"(high), "rm"(divisor));
	*remainder = rem;
	return ((u64)qhigh << 32) | qlow;
}

static inline u64 div_u64(u64 dividend, u32 divisor)
{
	u32 remainder;
	return div_u64_rem(dividend, divisor, &remainder);
}

// Divides the 64-bit lvalue n by base in place and yields the remainder.
#define do_div(n, base) ({ \
	u32 __rem; \
	(n) = div_u64_rem((n), (base), &__rem); \
	__rem; \
})

static inline u64 mul_u32_u32(u32 a, u32 b) { return (u64)a * b; }

// Signed 64 by 32 bits, truncating toward zero; the remainder takes the
// dividend's sign.
s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder);
// Unsigned 64 by 64 bits.
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder);
u64 div64_u64(u64 dividend, u64 divisor);
// Signed 64 by 64 bits, truncating toward zero.
s64 div64_s64(s64 dividend, s64 divisor);
// Division by repeated subtraction, for quotients known to be small.
u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder);
// a * b / c without a 128-bit intermediate (precision drops when the
// product would not fit).
u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c);

static inline s64 div_s64(s64 dividend, s32 divisor)
{
	s32 remainder;
	return div_s64_rem(dividend, divisor, &remainder);
}

// Rounded to the nearest integer.
#define DIV64_U64_ROUND_CLOSEST(dividend, divisor) \
	({ u64 _tmp = (divisor); div64_u64((dividend) + _tmp / 2, _tmp); })
#define DIV64_U64_ROUND_UP(ll, d) \
	({ u64 _tmp = (d); div64_u64((ll) + _tmp - 1, _tmp); })
#define DIV_ROUND_UP_ULL(ll, d) div_u64((ll) + (d) - 1, (d))

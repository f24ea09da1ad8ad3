// 64-bit divisions on a processor whose divide instruction takes a 64-bit
// dividend but only a 32-bit divisor and quotient.
#include <omvek/math64.h>
#include <omvek/bitops.h>

s64 div_s64_rem(s64 dividend, s32 divisor, s32 *remainder)
{
	u64 quotient;
	u32 rem;

	// Magnitudes as unsigned values, so the most negative inputs work.
	u64 udividend = dividend < 0 ? -(u64)dividend : (u64)dividend;
	u32 udivisor = divisor < 0 ? -(u32)divisor : (u32)divisor;

	quotient = div_u64_rem(udividend, udivisor, &rem);
	*remainder = dividend < 0 ? -(s32)rem : (s32)rem;
	if ((dividend < 0) != (divisor < 0))
		quotient = -quotient;
	return (s64)quotient;
}

// A divisor that fits 32 bits takes the hardware path. Otherwise both sides
// are shifted right until the divisor fits; the estimate that gives is at
// most one too large, and after decrementing it, at most one too small.
u64 div64_u64_rem(u64 dividend, u64 divisor, u64 *remainder)
{
	u32 high = divisor >> 32;
	u64 quot;

	if (high == 0) {
		u32 rem32;
		quot = div_u64_rem(dividend, divisor, &rem32);
		*remainder = rem32;
	} else {
		int n = fls(high);
		quot = div_u64(dividend >> n, divisor >> n);

		if (quot != 0)
			quot--;

		*remainder = dividend - quot * divisor;
		if (*remainder >= divisor) {
			quot++;
			*remainder -= divisor;
		}
	}
	return quot;
}

u64 div64_u64(u64 dividend, u64 divisor)
{
	u64 remainder;
	return div64_u64_rem(dividend, divisor, &remainder);
}

s64 div64_s64(s64 dividend, s64 divisor)
{
	u64 udividend = dividend < 0 ? -(u64)dividend : (u64)dividend;
	u64 udivisor = divisor < 0 ? -(u64)divisor : (u64)divisor;
	u64 quot = div64_u64(udividend, udivisor);
	// All ones when the signs differ.
	u64 t = (u64)((dividend ^ divisor) >> 63);
	return (s64)((quot ^ t) - t);
}

u32 iter_div_u64_rem(u64 dividend, u32 divisor, u64 *remainder)
{
	u32 ret = 0;

	while (dividend >= divisor) {
		// Keeps the compiler from turning the loop back into a
		// (library-call) division.
		__asm__("" : "+rm"(dividend));
		dividend -= divisor;
		ret++;
	}
	*remainder = dividend;
	return ret;
}

u64 mul_u64_u64_div_u64(u64 a, u64 b, u64 c)
{
	u64 res = 0, rem;
	int shift;

	// Bit lengths of a and b above 64 in total: the product would not fit.
	if (ilog2(a) + ilog2(b) > 62) {
		// a * b / c = (b / c) * a + (b % c) * a / c
		res = div64_u64_rem(b, c, &rem);
		res *= a;
		b = rem;

		shift = ilog2(a) + ilog2(b) - 62;
		if (shift > 0) {
			// Drop precision rather than overflow.
			b >>= shift;
			c >>= shift;
			if (!c)
				return res;
		}
	}
	return res + div64_u64(a * b, c);
}

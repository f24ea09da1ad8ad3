// Reciprocals of run-time constant divisors.
#include <omvek/reciprocal_div.h>
#include <omvek/math64.h>
#include <omvek/bitops.h>
#include <omvek/kernel.h>

struct reciprocal_value reciprocal_value(u32 d)
{
	struct reciprocal_value R;
	int l = fls(d - 1);
	u64 m = ((1ULL << 32) * ((1ULL << l) - d));
	do_div(m, d);
	++m;
	R.m = (u32)m;
	R.sh1 = min(l, 1);
	R.sh2 = max(l - 1, 0);
	return R;
}

struct reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec)
{
	struct reciprocal_value_adv R = {};
	u32 l, post_shift;
	u64 mhigh, mlow;

	// ceil(log2(d))
	l = post_shift = fls(d - 1);

	// The method needs 2^(32 + l) in 64 bits.
	if (WARN(l == 32, "ceil(log2(0x%08x)) == 32, %s doesn't support such divisor", d,
		 "reciprocal_value_adv"))
		return R;
	if (prec > 32)
		prec = 32;

	mlow = 1ULL << (32 + l);
	do_div(mlow, d);
	mhigh = (1ULL << (32 + l)) + (1ULL << (32 + l - prec));
	do_div(mhigh, d);

	for (; post_shift > 0; post_shift--) {
		u64 lo = mlow >> 1, hi = mhigh >> 1;
		if (lo >= hi)
			break;
		mlow = lo;
		mhigh = hi;
	}

	R.m = (u32)mhigh;
	R.sh = post_shift;
	R.exp = l;
	R.is_wide_m = mhigh > 0xffffffffULL;
	return R;
}

// Division by a divisor fixed at run time, turned into a multiplication and
// two shifts once the reciprocal has been computed.
#pragma once

#include <omvek/types.h>

struct reciprocal_value {
	u32 m;
	u8 sh1, sh2;
};

// Precision-limited form, for callers that need fewer bits of the quotient.
struct reciprocal_value_adv {
	u32 m;
	u8 sh, exp;
	bool is_wide_m;
};

reciprocal_value reciprocal_value(u32 d);
reciprocal_value_adv reciprocal_value_adv(u32 d, u8 prec);

// a / d for the d whose reciprocal R is.
static inline u32 reciprocal_divide(u32 a, struct reciprocal_value R)
{
	u32 t = (u32)(((u64)a * R.m) >> 32);
	return (t + ((a - t) >> R.sh1)) >> R.sh2;
}

// Clock sources: the registry that timekeeping chooses its clock from.
#include <omvek/clocksource.h>
#include <omvek/math64.h>
#include <omvek/errno.h>
#include <omvek/timekeeping.h>

void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec)
{
	// The largest shift whose multiplier still keeps maxsec seconds of
	// counts from overflowing 64 bits.
	u64 tmp = ((u64)maxsec * from) >> 32;
	u32 sftacc = 32;
	while (tmp) {
		tmp >>= 1;
		sftacc--;
	}
	u32 sft;
	for (sft = 32; sft > 0; sft--) {
		tmp = (u64)to << sft;
		tmp += from / 2;
		tmp = div_u64(tmp, from);
		if ((tmp >> sftacc) == 0)
			break;
	}
	*mult = (u32)tmp;
	*shift = sft;
}

// stand-in(kernel/time): the clock-source list, the selection of the best
// rated source, the watchdog and the sysfs files; a registration records
// the rate, marks the source registered and hands it to timekeeping when it
// rates higher than the current one.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq)
{
	if (!freq)
		return -EINVAL;
	clocks_calc_mult_shift(&cs->mult, &cs->shift, freq, 1000000000u / scale, 600);
	cs->registered = true;
	if (cs->rating > timekeeping_clocksource()->rating)
		(void)timekeeping_notify(cs);
	return 0;
}

// stand-in(kernel/time): see above.
int clocksource_unregister(clocksource *cs)
{
	cs->registered = false;
	return 0;
}

// stand-in(kernel/time): see above; the flag is all the watchdog would see.
void clocksource_mark_unstable(clocksource *cs)
{
	cs->flags |= CLOCK_SOURCE_UNSTABLE;
	cs->flags &= ~(unsigned long)CLOCK_SOURCE_VALID_FOR_HRES;
}

// The tick counter.
#include <omvek/jiffies.h>
#include <omvek/clocksource.h>
#include <omvek/ktime.h>
#include "tick-internal.h"

u64 jiffies_64 __aligned(8);
// jiffies is the low word of jiffies_64 (the machine is little-endian): one
// symbol at the same address.
__asm__(".globl jiffies\n\t.type jiffies, @object\n\t.size jiffies, 4\n\t.set jiffies, jiffies_64");

u64 get_jiffies_64(void)
{
	u64 ret;
	unsigned int seq;
	do {
		seq = tick_read_seqbegin(&tick_counter_seq);
		ret = READ_ONCE(jiffies_64);
	} while (tick_read_seqretry(&tick_counter_seq, seq));
	return ret;
}

// The jiffies counter as a clock source: the start-up default, one count per
// 10 ms tick, good enough until a real counter registers.
static u64 jiffies_read(clocksource *)
{
	return (u64)jiffies;
}

static clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = (u32)TICK_NSEC << 8,
	.shift = 8,
	.name = "jiffies",
	.rating = 1,
	.uncertainty_margin = 32 * NSEC_PER_MSEC,
};

clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

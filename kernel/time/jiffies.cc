// The tick counter, and the clock source made of it that timekeeping starts
// on before any hardware clock is known.
#include <omvek/jiffies.h>
#include <omvek/clocksource.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/ktime.h>
#include <omvek/math64.h>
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

// Ticks are whole 10 ms steps; the shift only keeps the NTP adjustment of
// mult fine-grained.
static constexpr u32 JIFFIES_SHIFT = 8;

u64 jiffies_read(clocksource *)
{
	return (u64)jiffies;
}

static clocksource clocksource_jiffies = {
	.read = jiffies_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = (u32)TICK_NSEC << JIFFIES_SHIFT,
	.shift = JIFFIES_SHIFT,
	.max_idle_ns = 0,
	.maxadj = 0,
	.uncertainty_margin = 32 * 1000000,
	.max_cycles = 10,
	.name = "jiffies",
	.list = {},
	.rating = 1,
};
static_assert((u32)TICK_NSEC << JIFFIES_SHIFT == 2560000000u);

static int __init init_jiffies_clocksource(void)
{
	return __clocksource_register_scale(&clocksource_jiffies, 1, 0);
}
core_initcall(init_jiffies_clocksource);

clocksource *clocksource_default_clock(void)
{
	return &clocksource_jiffies;
}

static clocksource refined_jiffies;

int register_refined_jiffies(long cycles_per_second)
{
	refined_jiffies = clocksource_jiffies;
	refined_jiffies.list = {};
	refined_jiffies.wd_list = {};
	refined_jiffies.name = "refined-jiffies";
	refined_jiffies.rating++;

	// The tick's true length from the rate of the device that makes it,
	// each step rounded to nearest.
	u32 cycles_per_tick = (u32)((cycles_per_second + HZ / 2) / HZ);
	u64 shift_hz = ((u64)cycles_per_second << 8) + cycles_per_tick / 2;
	shift_hz = div_u64(shift_hz, cycles_per_tick);
	u64 nsec_per_tick = ((u64)NSEC_PER_SEC << 8) + (u32)shift_hz / 2;
	nsec_per_tick = div_u64(nsec_per_tick, (u32)shift_hz);
	refined_jiffies.mult = (u32)nsec_per_tick << JIFFIES_SHIFT;

	return __clocksource_register_scale(&refined_jiffies, 1, 0);
}

// Timekeeping: the clocks the rest of the kernel reads.
#include <omvek/ktime.h>
#include <omvek/jiffies.h>
#include <omvek/sched.h>
#include "tick-internal.h"

// stand-in(kernel/time): timekeeping with its clock sources; until they exist
// the monotonic clock is the scheduler clock, which starts near zero and
// never goes back.
ktime_t ktime_get(void)
{
	return (ktime_t)local_clock();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	// stand-in(kernel/sched): calc_global_load, the load average.
}

// stand-in(kernel/time): the accumulation of clock-source cycles into the
// clocks; the monotonic clock is read straight from the scheduler clock.
void update_wall_time(void)
{
}

// The scheduler clock counts the TSC, which is fine-grained enough.
bool timekeeping_valid_for_hres(void)
{
	return true;
}

// stand-in(kernel/time): installing the clock source in the timekeeper;
// the clocks still run on the scheduler clock, so any clock is accepted.
int timekeeping_notify(clocksource *clock)
{
	(void)clock;
	tick_clock_notify();
	return 0;
}

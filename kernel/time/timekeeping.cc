// Timekeeping: the clocks the rest of the kernel reads.
#include <omvek/ktime.h>
#include <omvek/timekeeping.h>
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

// stand-in(kernel/time): the realtime, boot-time and TAI offsets; all
// clocks read the monotonic one.
ktime_t ktime_get_real(void) { return ktime_get(); }
ktime_t ktime_get_boottime(void) { return ktime_get(); }
ktime_t ktime_get_clocktai(void) { return ktime_get(); }

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	(void)cwsseq;
	*offs_real = *offs_boot = *offs_tai = 0;
	return ktime_get();
}

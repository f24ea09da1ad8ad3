// High-resolution timers.
//
// stand-in(kernel/time): the per-CPU high-resolution timer bases; until they
// exist no event is ever queued.
#include <omvek/hrtimer.h>

u64 hrtimer_get_next_event(void)
{
	return KTIME_MAX;
}

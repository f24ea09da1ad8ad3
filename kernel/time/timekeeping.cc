// Timekeeping: the clocks the rest of the kernel reads.
#include <omvek/ktime.h>
#include <omvek/sched.h>

// stand-in(kernel/time): timekeeping with its clock sources; until they exist
// the monotonic clock is the scheduler clock, which starts near zero and
// never goes back.
ktime_t ktime_get(void)
{
	return (ktime_t)local_clock();
}

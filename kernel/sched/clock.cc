// The scheduler clock: nanoseconds since start-up, cheap to read from any
// context.
//
// stand-in(kernel/sched): the per-processor clock records and their synchronisation
// with the global clock; this processor's reading is the architecture's
// scheduler clock (the TSC once its rate is known, the tick before).
#include <omvek/types.h>
#include <omvek/sched.h>
#include <asm/tsc.h>

// Nanoseconds of this processor's clock.
u64 local_clock(void)
{
	return sched_clock();
}

// The scheduler clock: nanoseconds since start-up, cheap to read from any
// context.
//
// Still missing: the calibrated TSC frequency, the per-processor clock
// records and their synchronisation with the global clock. Until the TSC
// is calibrated one cycle counts as one nanosecond (a 1 GHz processor);
// the counter is measured from the first reading so that the log starts
// near zero.
#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/sched.h>

static u64 clock_base;

static inline u64 read_tsc(void)
{
	u32 lo, hi;
	__asm__ __volatile__("rdtsc" : "=a"(lo), "=d"(hi));
	return ((u64)hi << 32) | lo;
}

// Nanoseconds of this processor's clock.
extern "C" u64 local_clock(void)
{
	u64 now = read_tsc();
	if (unlikely(!clock_base))
		clock_base = now;
	return now - clock_base;
}

// The scheduler clock: nanoseconds since start-up, cheap to read from any
// context.
//
// stand-in(kernel/sched): the calibrated TSC frequency, the per-processor clock
// records and their synchronisation with the global clock. Until the TSC
// is calibrated one cycle counts as one nanosecond (a 1 GHz processor);
// the counter is measured from the first reading so that the log starts
// near zero.
#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/sched.h>
#include <asm/msr.h>

static clock_base_latch clock_base;

// The base is 64 bits wide and the first reader may be an NMI that
// interrupted another first reader, so it is published with one cmpxchg8b:
// every context sees either no base or all of it. The ready flag only saves
// later readers the locked instruction; the value never changes once set.
// A base of 0 reads as "not yet set", which costs nothing: the counter is
// never 0 by the time the kernel runs.
u64 clock_base_latch_get(clock_base_latch *l, u64 now)
{
	if (likely(__atomic_load_n(&l->ready, __ATOMIC_ACQUIRE)))
		return l->value;
	u64 base = 0;
	if (!__atomic_compare_exchange_n(&l->value, &base, now, false, __ATOMIC_ACQ_REL,
					 __ATOMIC_ACQUIRE))
		now = base;
	__atomic_store_n(&l->ready, 1u, __ATOMIC_RELEASE);
	return now;
}

// Nanoseconds of this processor's clock.
u64 local_clock(void)
{
	u64 now = rdtsc();
	return now - clock_base_latch_get(&clock_base, now);
}

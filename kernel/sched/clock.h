// The scheduler clock's filter, kept free of processor state so that its
// arithmetic can be checked on its own.
#pragma once

#include <omvek/types.h>

// One tick, the furthest an unstable clock may run ahead of the last
// timekeeping sample.
inline constexpr u64 SCHED_CLOCK_TICK_NS = 10000000;

// "Later" and "earlier" as signed differences, so a wrapped counter still
// compares right.
constexpr u64 wrap_max(u64 x, u64 y) { return (s64)(x - y) > 0 ? x : y; }
constexpr u64 wrap_min(u64 x, u64 y) { return (s64)(x - y) < 0 ? x : y; }

// The filtered reading from the raw clock now, the raw and timekeeping
// (offset applied) stamps of the last tick, and the previous filtered value:
// it never goes back and never passes the timekeeping sample plus a tick.
constexpr u64 sched_clock_filter(u64 now, u64 tick_raw, u64 gtod, u64 old_clock)
{
	s64 delta = (s64)(now - tick_raw);
	if (delta < 0)
		delta = 0;
	u64 clock = gtod + (u64)delta;
	u64 min_clock = wrap_max(gtod, old_clock);
	u64 max_clock = wrap_max(old_clock, gtod + SCHED_CLOCK_TICK_NS);
	return wrap_min(wrap_max(clock, min_clock), max_clock);
}

static_assert(sched_clock_filter(50, 100, 1000, 1200) == 1200);		// raw went back
static_assert(sched_clock_filter(1000000100, 100, 1000, 0) == 1000 + SCHED_CLOCK_TICK_NS);
static_assert(sched_clock_filter(150, 100, 1000, 0) == 1050);

// Test builds: waits for a pending switch to unstable, then makes the clock
// stable again with the offset it had.
void sched_clock_test_restore_stable(void);

// The unstable scheduler clock's filter: whatever the raw clock does between
// two ticks, readings never go back and never pass the last timekeeping
// sample plus one tick.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "kernel/sched/clock.h"

namespace {

struct filter_case {
	const char *what;
	u64 now, tick_raw, gtod, old_clock, want;
};

const filter_case cases[] = {
	{"raw moves forward", 1500, 1000, 50000, 0, 50500},
	{"raw jumps back: previous value kept", 900, 1000, 50000, 50400, 50400},
	{"raw jumps a second ahead: capped at one tick", 1000 + 1000000000ull, 1000, 50000, 0,
	 50000 + SCHED_CLOCK_TICK_NS},
	{"old value already past the cap stays", 1000 + 1000000000ull, 1000, 50000, 50000 + 2 * SCHED_CLOCK_TICK_NS,
	 50000 + 2 * SCHED_CLOCK_TICK_NS},
	{"behind the sample: lifted to it", 1000, 1000, 70000, 60000, 70000},
	{"counter wrap-around compares as a difference", 5, ~0ull - 4, ~0ull - 100, ~0ull - 200, ~0ull - 90},
};

TEST(SchedClockFilter, Cases)
{
	for (const auto &c : cases)
		EXPECT_EQ(sched_clock_filter(c.now, c.tick_raw, c.gtod, c.old_clock), c.want) << c.what;
}

// Ticks every 10 ms of timekeeping time; in between the raw clock drifts,
// jumps back and jumps ahead at random.
TEST(SchedClockFilter, LongSequenceIsMonotonicAndBounded)
{
	std::mt19937 rng(12345);
	u64 gtod = 1000000, raw = 777, clock = 0;
	for (int tick = 0; tick < 20000; tick++) {
		u64 tick_raw = raw;
		for (int read = 0; read < 8; read++) {
			switch (rng() % 4) {
			case 0: raw -= rng() % 3000000; break;
			case 1: raw += rng() % 100000000; break;
			default: raw += rng() % 2000000; break;
			}
			u64 next = sched_clock_filter(raw, tick_raw, gtod, clock);
			ASSERT_GE((int64_t)(next - clock), 0) << "tick " << tick;
			ASSERT_GE((int64_t)(next - gtod), 0);
			ASSERT_LE(next, (clock > gtod + SCHED_CLOCK_TICK_NS ? clock : gtod + SCHED_CLOCK_TICK_NS));
			clock = next;
		}
		gtod += SCHED_CLOCK_TICK_NS;
	}
}

} // namespace

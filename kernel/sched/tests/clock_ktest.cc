// The scheduler clock as every context reads it.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>
#include <omvek/jiffies.h>
#include "../clock.h"

namespace {

void test_local_clock_moves_forward(ktest *t)
{
	u64 prev = local_clock();
	for (int i = 0; i < 1000; i++) {
		u64 now = local_clock();
		KASSERT_TRUE(t, now >= prev);
		prev = now;
	}
	// Measured from the first reading: far below the raw counter's range.
	KEXPECT_TRUE(t, prev < (1ull << 62));
}

// Puts the clock back to stable on every exit.
struct stable_again {
	~stable_again() { sched_clock_test_restore_stable(); }
};

// The report that the raw clock is unstable switches the clock over from
// a worker; readings go on forward across the switch and afterwards.
void test_unstable_report_switches_from_a_worker(ktest *t)
{
	if (!sched_clock_stable())
		KTEST_SKIP(t, "the clock is not stable in this boot");
	stable_again again;
	u64 before = local_clock();
	clear_sched_clock_stable();
	for (int i = 0; i < 100 && sched_clock_stable(); i++)
		schedule_timeout_uninterruptible(1);
	KEXPECT_FALSE(t, sched_clock_stable());
	u64 prev = local_clock();
	KEXPECT_TRUE(t, prev >= before);
	for (int i = 0; i < 1000; i++) {
		u64 now = local_clock();
		KASSERT_TRUE(t, now >= prev);
		prev = now;
	}
	// A second report finds the clock unstable already: nothing to do.
	clear_sched_clock_stable();
	KEXPECT_FALSE(t, sched_clock_stable());
}

} // namespace

KTEST_SUITE(sched_clock,
	    KTEST_CASE(test_local_clock_moves_forward), KTEST_CASE(test_unstable_report_switches_from_a_worker));

// The scheduler clock as every context reads it.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>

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

} // namespace

KTEST_SUITE(sched_clock,
	    KTEST_CASE(test_local_clock_moves_forward));

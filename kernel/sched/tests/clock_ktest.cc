// The scheduler clock's base: published whole, once, whoever reads first.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>

namespace {

// Bases whose halves differ, so that half of one is never mistaken for the
// whole.
constexpr u64 bases[] = {
	0x0000000100000000ull, 0x00000000ffffffffull, 0xfedcba9876543210ull, 0x8000000000000001ull,
};

void test_first_reader_publishes(ktest *t)
{
	for (u64 base : bases) {
		clock_base_latch l = {};
		KEXPECT_EQ(t, clock_base_latch_get(&l, base), base);
		KEXPECT_EQ(t, l.value, base);
		KEXPECT_EQ(t, l.ready, 1u);
		// Later readers keep the first base whatever their own reading.
		KEXPECT_EQ(t, clock_base_latch_get(&l, ~base), base);
		KEXPECT_EQ(t, clock_base_latch_get(&l, 0), base);
	}
}

// A reader that interrupts the first one after its exchange but before the
// ready flag must take the base already there, not publish its own.
void test_reader_between_exchange_and_flag(ktest *t)
{
	for (u64 base : bases) {
		clock_base_latch l = {base, 0};
		KEXPECT_EQ(t, clock_base_latch_get(&l, base + 0x100000000ull), base);
		KEXPECT_EQ(t, l.value, base);
		KEXPECT_EQ(t, l.ready, 1u);
	}
}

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
	    KTEST_CASE(test_first_reader_publishes),
	    KTEST_CASE(test_reader_between_exchange_and_flag),
	    KTEST_CASE(test_local_clock_moves_forward));

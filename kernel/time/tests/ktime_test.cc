// Time value arithmetic at its edges: negative times, the ends of the
// 64-bit range and saturation.
#include <gtest/gtest.h>

#include <cstdint>

#include <omvek/ktime.h>
#include <omvek/timekeeping.h>

namespace {

TEST(ktime, ns_to_timespec64_splits_with_a_non_negative_ns_part)
{
	static const struct {
		int64_t ns;
		time64_t sec;
		long nsec;
	} cases[] = {
		{0, 0, 0},
		{1, 0, 1},
		{-1, -1, 999999999},
		{999999999, 0, 999999999},
		{1000000000, 1, 0},
		{-1000000000, -1, 0},
		{-1000000001, -2, 999999999},
		{KTIME_MAX, 9223372036LL, 854775807},
		{KTIME_MIN, -9223372037LL, 145224192},
	};
	for (const auto &c : cases) {
		timespec64 ts = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
		// And back, exactly.
		EXPECT_EQ(timespec64_to_ns(&ts), c.ns) << c.ns;
	}
}

TEST(ktime, timespec_to_ns_saturates)
{
	static const struct {
		time64_t sec;
		long nsec;
		int64_t ns;
	} cases[] = {
		{KTIME_SEC_MAX, 0, KTIME_MAX},
		{INT64_MAX, 999999999, KTIME_MAX},
		{-KTIME_SEC_MAX, 0, KTIME_MIN},
		{KTIME_SEC_MAX - 1, 999999999, (KTIME_SEC_MAX - 1) * 1000000000LL + 999999999},
		{-5, 500000000, -4500000000LL},
	};
	for (const auto &c : cases) {
		timespec64 ts = {c.sec, c.nsec};
		EXPECT_EQ(timespec64_to_ns(&ts), c.ns) << c.sec;
	}
	EXPECT_EQ(ktime_set(KTIME_SEC_MAX, 0), KTIME_MAX);
	EXPECT_EQ(ktime_set(-3, 5), -2999999995LL);
}

TEST(ktime, add_safe_saturates_instead_of_wrapping)
{
	static const struct {
		int64_t a, b, sum;
	} cases[] = {
		{1, 2, 3},
		{KTIME_MAX, 1, KTIME_MAX},
		{KTIME_MAX - 5, 5, KTIME_MAX},
		{KTIME_MAX - 5, 4, KTIME_MAX - 1},
		{KTIME_MAX, KTIME_MAX, KTIME_MAX},
		{-10, 3, KTIME_MAX},	// a negative sum is "overflowed"
		{10, -3, KTIME_MAX},	// a sum below an operand, likewise
	};
	for (const auto &c : cases)
		EXPECT_EQ(ktime_add_safe(c.a, c.b), c.sum) << c.a << " + " << c.b;
}

TEST(ktime, divns_handles_sign_and_wide_divisors)
{
	static const struct {
		int64_t ns, div, q;
	} cases[] = {
		{10500, 1000, 10},
		{-10500, 1000, -10},
		{KTIME_MAX, 1000000000, 9223372036LL},
		{-KTIME_MAX, 1000000000, -9223372036LL},
		// A divisor above 32 bits: both shifted until it fits.
		{(int64_t)1 << 62, (int64_t)1 << 40, (int64_t)1 << 22},
		{3 * ((int64_t)1 << 40) + 12345, (int64_t)1 << 40, 3},
		{0, 7, 0},
	};
	for (const auto &c : cases)
		EXPECT_EQ(__ktime_divns(c.ns, c.div), c.q) << c.ns << " / " << c.div;
}

TEST(ktime, normalising_and_comparing_timespecs)
{
	timespec64 ts;
	set_normalized_timespec64(&ts, 5, -1);
	EXPECT_EQ(ts.tv_sec, 4);
	EXPECT_EQ(ts.tv_nsec, 999999999);
	set_normalized_timespec64(&ts, -5, 2500000000LL);
	EXPECT_EQ(ts.tv_sec, -3);
	EXPECT_EQ(ts.tv_nsec, 500000000);
	timespec64 a = {1, 999999999}, b = {0, 1};
	timespec64 sum = timespec64_add(a, b), diff = timespec64_sub(b, a);
	EXPECT_EQ(sum.tv_sec, 2);
	EXPECT_EQ(sum.tv_nsec, 0);
	EXPECT_EQ(diff.tv_sec, -2);
	EXPECT_EQ(diff.tv_nsec, 2);
	EXPECT_LT(timespec64_compare(&b, &a), 0);
	EXPECT_GT(timespec64_compare(&a, &b), 0);
	EXPECT_EQ(timespec64_compare(&a, &a), 0);
}

TEST(ktime, settable_times)
{
	static const struct {
		time64_t sec;
		long nsec;
		bool ok;
	} cases[] = {
		{8277292035LL, 999999999, true},
		{8277292036LL, 0, false},
		{-1, 0, false},
		{0, 1000000000, false},
		{0, -1, false},
		{0, 0, true},
	};
	for (const auto &c : cases) {
		timespec64 ts = {c.sec, c.nsec};
		EXPECT_EQ(timespec64_valid_settod(&ts), c.ok) << c.sec << "." << c.nsec;
	}
}

} // namespace

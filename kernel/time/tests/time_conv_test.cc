// Time unit conversions and the user-space time records: rounding,
// negative values, saturation near the limits, and faulting copies.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "host_uaccess.h"
#include "kernel/time/time.cc"

namespace {

struct u32_case {
	unsigned int in;
	unsigned long out;
};

TEST(time_conv, msecs_to_jiffies_rounds_up_and_saturates)
{
	const u32_case cases[] = {
		{0, 0}, {1, 1}, {10, 1}, {11, 2}, {20, 2}, {999, 100}, {1000, 100},
		{0x7fffffffu, 214748365},			// largest positive
		{0x80000000u, 0x3ffffffe}, {0xffffffffu, 0x3ffffffe},	// negative as signed
	};
	for (const auto &c : cases)
		EXPECT_EQ(msecs_to_jiffies(c.in), c.out) << c.in;
}

TEST(time_conv, usecs_to_jiffies_rounds_up_and_saturates)
{
	const u32_case cases[] = {
		{0, 0}, {1, 1}, {10000, 1}, {10001, 2}, {4294947296u, 429495},
		{4294947297u, 0x3ffffffe}, {0xffffffffu, 0x3ffffffe},
	};
	for (const auto &c : cases)
		EXPECT_EQ(usecs_to_jiffies(c.in), c.out) << c.in;
}

TEST(time_conv, jiffies_to_time_units)
{
	EXPECT_EQ(jiffies_to_msecs(0), 0u);
	EXPECT_EQ(jiffies_to_msecs(7), 70u);
	EXPECT_EQ(jiffies_to_usecs(7), 70000u);
	EXPECT_EQ(jiffies64_to_nsecs(3), 30000000u);
	EXPECT_EQ(jiffies64_to_msecs(1ull << 40), (1ull << 40) * 10);
	EXPECT_EQ(jiffies_to_clock_t(12345), 12345);
	EXPECT_EQ(clock_t_to_jiffies(12345), 12345u);
	EXPECT_EQ(jiffies_64_to_clock_t(1ull << 40), 1ull << 40);
	// Round trip through milliseconds.
	for (unsigned long j : {0ul, 1ul, 99ul, 100ul, 123456ul})
		EXPECT_EQ(msecs_to_jiffies(jiffies_to_msecs(j)), j);
}

TEST(time_conv, nsecs_to_jiffies_truncates)
{
	const struct {
		uint64_t ns, j;
	} cases[] = {
		{0, 0}, {9999999, 0}, {10000000, 1}, {19999999, 1},
		{UINT64_MAX, UINT64_MAX / 10000000},
	};
	for (const auto &c : cases) {
		EXPECT_EQ(nsecs_to_jiffies64(c.ns), c.j) << c.ns;
		EXPECT_EQ(nsec_to_clock_t(c.ns), c.j) << c.ns;
		EXPECT_EQ(nsecs_to_jiffies(c.ns), (unsigned long)c.j) << c.ns;
	}
}

TEST(time_conv, timespec64_to_jiffies_rounds_up_and_saturates)
{
	const struct {
		int64_t sec;
		long nsec;
		unsigned long j;
	} cases[] = {
		{0, 0, 0}, {0, 1, 1}, {0, 10000000, 1}, {0, 10000001, 2}, {1, 0, 100},
		{1, 999999999, 200}, {10737417, 999999999, 1073741800},
		{10737418, 0, 1073741800}, {10737418, 999999999, 1073741800},	// the cap
		{INT64_MAX, 999999999, 1073741800},
	};
	for (const auto &c : cases) {
		timespec64 ts = {c.sec, c.nsec};
		EXPECT_EQ(timespec64_to_jiffies(&ts), c.j) << c.sec << "." << c.nsec;
	}
}

TEST(time_conv, jiffies_to_timespec64_splits)
{
	const struct {
		unsigned long j;
		int64_t sec;
		long nsec;
	} cases[] = {{0, 0, 0}, {1, 0, 10000000}, {100, 1, 0}, {12345, 123, 450000000},
		     {0xffffffffu, 42949672, 950000000}};
	for (const auto &c : cases) {
		timespec64 ts;
		jiffies_to_timespec64(c.j, &ts);
		EXPECT_EQ(ts.tv_sec, c.sec);
		EXPECT_EQ(ts.tv_nsec, c.nsec);
		// And back: exact for whole jiffies.
		if (c.j <= (unsigned long)MAX_JIFFY_OFFSET) {
			EXPECT_EQ(timespec64_to_jiffies(&ts), c.j);
		}
	}
}

TEST(time_conv, ns_to_timespec_and_timeval_floor)
{
	const struct {
		int64_t ns, sec;
		long nsec;
	} cases[] = {
		{0, 0, 0}, {1, 0, 1}, {-1, -1, 999999999}, {1000000000, 1, 0}, {-1000000000, -1, 0},
		{-1000000001, -2, 999999999}, {INT64_MAX, 9223372036, 854775807},
		{INT64_MIN, -9223372037, 145224192},
	};
	for (const auto &c : cases) {
		timespec64 ts = ns_to_timespec64(c.ns);
		EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
		EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
		kernel_old_timeval tv = ns_to_kernel_old_timeval(c.ns);
		EXPECT_EQ(tv.tv_sec, (long)c.sec) << c.ns;
		EXPECT_EQ(tv.tv_usec, c.nsec / 1000) << c.ns;
	}
}

TEST(time_conv, set_normalized_moves_whole_seconds_both_ways)
{
	const struct {
		int64_t sec, nsec, out_sec;
		long out_nsec;
	} cases[] = {
		{5, 0, 5, 0}, {5, 2500000000ll, 7, 500000000}, {5, -1, 4, 999999999},
		{5, -2000000000ll, 3, 0}, {0, -2500000000ll, -3, 500000000},
		{0, INT64_MAX, 9223372036, 854775807},
	};
	for (const auto &c : cases) {
		timespec64 ts;
		set_normalized_timespec64(&ts, c.sec, c.nsec);
		EXPECT_EQ(ts.tv_sec, c.out_sec) << c.sec << " " << c.nsec;
		EXPECT_EQ(ts.tv_nsec, c.out_nsec) << c.sec << " " << c.nsec;
	}
}

TEST(time_conv, add_safe_saturates_on_overflow)
{
	const struct {
		timespec64 a, b, sum;
	} cases[] = {
		{{1, 600000000}, {2, 600000000}, {4, 200000000}},
		{{INT64_MAX - 1, 0}, {1, 0}, {INT64_MAX, 0}},
		{{INT64_MAX - 1, 600000000}, {0, 600000000}, {INT64_MAX, 200000000}},
		{{INT64_MAX, 0}, {1, 0}, {INT64_MAX, 0}},			// seconds wrap
		{{INT64_MAX, 999999999}, {0, 1}, {INT64_MAX, 0}},		// carry wraps
	};
	for (const auto &c : cases) {
		timespec64 r = timespec64_add_safe(c.a, c.b);
		EXPECT_EQ(r.tv_sec, c.sum.tv_sec);
		EXPECT_EQ(r.tv_nsec, c.sum.tv_nsec);
	}
}

TEST(time_conv, mktime64_against_known_dates)
{
	const struct {
		unsigned int y, mo, d, h, mi, s;
		int64_t t;
	} cases[] = {
		{1970, 1, 1, 0, 0, 0, 0},
		{2000, 3, 1, 0, 0, 0, 951868800},
		{2000, 2, 29, 0, 0, 0, 951782400},	// leap day of a century leap year
		{1969, 12, 31, 23, 59, 59, -1},
		{2038, 1, 19, 3, 14, 8, 2147483648ll},
		{2100, 3, 1, 0, 0, 0, 4107542400ll},	// 2100 is no leap year
		{2024, 2, 1, 12, 30, 15, 1706790615},
	};
	for (const auto &c : cases)
		EXPECT_EQ(mktime64(c.y, c.mo, c.d, c.h, c.mi, c.s), c.t) << c.y << "-" << c.mo << "-" << c.d;
}

// A user page whose last bytes fault, for copies that run off the end.
struct user_buf {
	alignas(16) unsigned char bytes[64];
	user_buf() { memset(bytes, 0xa5, sizeof(bytes)); }
	~user_buf() { host::set_user_fault_range(0, 0); }
	// Copies from offset `fault` on fault.
	void fault_from(size_t fault)
	{
		host::set_user_fault_range((unsigned long)bytes + fault, (unsigned long)bytes + sizeof(bytes));
	}
};

TEST(time_conv, timespec64_user_copies)
{
	user_buf u;
	auto *uts = (__kernel_timespec *)u.bytes;
	// Only the low 32 bits of the nanoseconds count on input.
	uts->tv_sec = -5;
	uts->tv_nsec = (int64_t)0x1234567800000010ll;
	timespec64 ts;
	ASSERT_EQ(get_timespec64(&ts, uts), 0);
	EXPECT_EQ(ts.tv_sec, -5);
	EXPECT_EQ(ts.tv_nsec, 16);
	uts->tv_nsec = 0xffffffffll;
	ASSERT_EQ(get_timespec64(&ts, uts), 0);
	EXPECT_EQ(ts.tv_nsec, -1);

	// On output the nanoseconds are sign-extended.
	ts = {7, -3};
	ASSERT_EQ(put_timespec64(&ts, uts), 0);
	EXPECT_EQ(uts->tv_sec, 7);
	EXPECT_EQ(uts->tv_nsec, -3);

	u.fault_from(15);
	EXPECT_EQ(get_timespec64(&ts, uts), -EFAULT);
	EXPECT_EQ(put_timespec64(&ts, uts), -EFAULT);
}

TEST(time_conv, old_timespec32_user_copies)
{
	user_buf u;
	auto *uts = (old_timespec32 *)u.bytes;
	uts->tv_sec = -2;		// sign-extended
	uts->tv_nsec = 999999999;
	timespec64 ts;
	ASSERT_EQ(get_old_timespec32(&ts, uts), 0);
	EXPECT_EQ(ts.tv_sec, -2);
	EXPECT_EQ(ts.tv_nsec, 999999999);
	ts = {0x100000005ll, 42};	// seconds truncate to 32 bits
	ASSERT_EQ(put_old_timespec32(&ts, uts), 0);
	EXPECT_EQ(uts->tv_sec, 5);
	EXPECT_EQ(uts->tv_nsec, 42);
	u.fault_from(4);
	EXPECT_EQ(get_old_timespec32(&ts, uts), -EFAULT);
	EXPECT_EQ(put_old_timespec32(&ts, uts), -EFAULT);
}

TEST(time_conv, itimerspec_user_copies)
{
	user_buf u;
	itimerspec64 it = {{1, 2}, {3, 4}}, back = {};
	auto *u64it = (__kernel_itimerspec *)u.bytes;
	ASSERT_EQ(put_itimerspec64(&it, u64it), 0);
	ASSERT_EQ(get_itimerspec64(&back, u64it), 0);
	EXPECT_EQ(back.it_interval.tv_sec, 1);
	EXPECT_EQ(back.it_interval.tv_nsec, 2);
	EXPECT_EQ(back.it_value.tv_sec, 3);
	EXPECT_EQ(back.it_value.tv_nsec, 4);

	auto *u32it = (old_itimerspec32 *)u.bytes;
	back = {};
	ASSERT_EQ(put_old_itimerspec32(&it, u32it), 0);
	ASSERT_EQ(get_old_itimerspec32(&back, u32it), 0);
	EXPECT_EQ(back.it_value.tv_sec, 3);
	EXPECT_EQ(back.it_value.tv_nsec, 4);

	// A fault in the second half (the value) fails the whole copy.
	u.fault_from(sizeof(__kernel_timespec) + 2);
	EXPECT_EQ(get_itimerspec64(&back, u64it), -EFAULT);
	EXPECT_EQ(put_itimerspec64(&it, u64it), -EFAULT);
	u.fault_from(sizeof(old_timespec32) + 2);
	EXPECT_EQ(get_old_itimerspec32(&back, u32it), -EFAULT);
	EXPECT_EQ(put_old_itimerspec32(&it, u32it), -EFAULT);
}

} // namespace

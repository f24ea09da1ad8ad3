#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "host_support.h"

#include <omvek/ratelimit.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>

namespace {

// Calls the limiter n times and returns how many were allowed.
int allowed(ratelimit_state *rs, int n)
{
	int ok = 0;
	for (int i = 0; i < n; i++)
		ok += ___ratelimit(rs, "probe");
	return ok;
}

TEST(ratelimit, burst_per_interval_and_suppressed_report)
{
	DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
	jiffies = 1000;
	host::clear_log();
	EXPECT_EQ(10, allowed(&rs, 10));
	EXPECT_EQ(0, ___ratelimit(&rs, "probe"));
	EXPECT_EQ(0, allowed(&rs, 4));
	EXPECT_EQ(5, rs.missed);

	// Still inside the interval: its last tick belongs to it.
	jiffies = 1000 + 5 * HZ;
	EXPECT_EQ(0, ___ratelimit(&rs, "probe"));
	EXPECT_EQ("", host::log());

	jiffies = 1000 + 5 * HZ + 1;
	EXPECT_EQ(1, ___ratelimit(&rs, "probe"));
	EXPECT_EQ(KERN_WARNING "probe: 6 callbacks suppressed\n", host::log());
	EXPECT_EQ(0, rs.missed);
	EXPECT_EQ(1, rs.printed);
	EXPECT_EQ(jiffies, rs.begin);

	// A quiet interval that missed nothing reports nothing.
	host::clear_log();
	jiffies = jiffies + 20 * HZ;
	EXPECT_EQ(10, allowed(&rs, 10));
	EXPECT_EQ("", host::log());
}

TEST(ratelimit, zero_interval_and_zero_burst)
{
	jiffies = 50;
	DEFINE_RATELIMIT_STATE(off, 0, 0);
	EXPECT_EQ(100, allowed(&off, 100));
	EXPECT_EQ(0, off.missed);

	DEFINE_RATELIMIT_STATE(none, HZ, 0);
	EXPECT_EQ(0, allowed(&none, 5));
	EXPECT_EQ(5, none.missed);
	host::clear_log();
	jiffies = jiffies + 2 * HZ;
	EXPECT_EQ(0, ___ratelimit(&none, "f"));
	EXPECT_EQ(KERN_WARNING "f: 5 callbacks suppressed\n", host::log());
}

TEST(ratelimit, owner_reports_on_release)
{
	ratelimit_state rs;
	ratelimit_state_init(&rs, HZ, 1);
	ratelimit_set_flags(&rs, ratelimit_msg_on_release);
	jiffies = 7;
	EXPECT_EQ(1, allowed(&rs, 3));
	host::clear_log();
	jiffies = jiffies + 2 * HZ;
	EXPECT_EQ(1, ___ratelimit(&rs, "f"));
	EXPECT_EQ("", host::log());
	// The count stays for the owner.
	EXPECT_EQ(2, rs.missed);
}

TEST(ratelimit, interval_survives_tick_wrap)
{
	DEFINE_RATELIMIT_STATE(rs, 100, 2);
	jiffies = 0xffffffc0ul;
	EXPECT_EQ(2, allowed(&rs, 3));
	jiffies = 0x20; // 0x60 ticks later
	EXPECT_EQ(0, ___ratelimit(&rs, "w"));
	jiffies = 0x25; // 0x65 ticks later
	EXPECT_EQ(1, ___ratelimit(&rs, "w"));
	EXPECT_EQ(0x25u, rs.begin);
}

// While another context holds the state, an event is refused and not
// counted: the holder is the one printing.
TEST(ratelimit, busy_state_refuses_without_counting)
{
	DEFINE_RATELIMIT_STATE(rs, HZ, 5);
	jiffies = 3;
	std::atomic<int> stage{0};
	std::thread holder([&] {
		spin_lock(&rs.lock);
		stage = 1;
		while (stage != 2)
			std::this_thread::yield();
		spin_unlock(&rs.lock);
	});
	while (stage != 1)
		std::this_thread::yield();
	EXPECT_EQ(0, ___ratelimit(&rs, "busy"));
	EXPECT_EQ(0, rs.missed);
	EXPECT_EQ(0, rs.printed);
	stage = 2;
	holder.join();
	EXPECT_EQ(1, ___ratelimit(&rs, "busy"));
}

} // namespace

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>

#include <omvek/dynamic_queue_limits.h>
#include <omvek/jiffies.h>

TEST(dql, starvation_raises_the_limit)
{
	dql d;
	dql_init(&d, 100);
	EXPECT_EQ(0u, d.limit);
	EXPECT_EQ(0, dql_avail(&d));

	dql_queued(&d, 1500);
	EXPECT_LT(dql_avail(&d), 0);
	dql_completed(&d, 1500);
	EXPECT_EQ(1500u, d.limit);
	EXPECT_EQ(1500, dql_avail(&d));

	// A capped limit.
	dql_init(&d, 100);
	d.limit_max = 1000;
	dql_queued(&d, 5000);
	dql_completed(&d, 5000);
	EXPECT_EQ(1000u, d.limit);

	// And a floor.
	dql_init(&d, 100);
	d.limit_min = 3000;
	dql_reset(&d);
	EXPECT_EQ(3000u, d.limit);
	EXPECT_EQ(3000, dql_avail(&d));
}

TEST(dql, slack_over_a_hold_time_lowers_by_the_smallest_slack)
{
	dql d;
	dql_init(&d, 10);
	d.limit_min = 20000;
	dql_reset(&d);
	d.limit_min = 0;

	// Keep three batches in flight so the queue never runs dry, with
	// batch sizes giving different slacks (limit - 2 * batch).
	std::deque<unsigned> inflight;
	unsigned sizes[] = {3500, 4000, 3000, 3800};
	for (int i = 0; i < 3; i++) {
		dql_queued(&d, 3500);
		inflight.push_back(3500);
	}
	unsigned long start = jiffies;
	unsigned smallest = ~0u;
	int step = 0;
	while (d.limit == 20000 && step < 100) {
		unsigned n = sizes[step++ % 4];
		dql_queued(&d, n);
		inflight.push_back(n);
		unsigned done = inflight.front();
		inflight.pop_front();
		jiffies = jiffies + 1;
		bool busy_interval = step > 1;
		dql_completed(&d, done);
		if (busy_interval)
			smallest = std::min(smallest, 20000 - 2 * done);
	}
	EXPECT_EQ(20000u - smallest, d.limit);
	// The largest batch left the least slack: 20000 - 2 * 4000.
	EXPECT_EQ(2 * 4000u, d.limit);
	EXPECT_GT(jiffies - start, 10u);
}

// The same traffic from counters just below the wrap must adapt the limit
// exactly as from zero.
TEST(dql, counters_wrap)
{
	dql a, b;
	dql_init(&a, 5);
	dql_init(&b, 5);
	unsigned base = 0xffffffffu - 7000;
	b.total_queued = b.total_completed = b.prev_total_queued = base;
	b.adjusted_limit = b.limit + base;

	std::mt19937 rng(77);
	std::deque<unsigned> fa;
	for (int i = 0; i < 2000; i++) {
		unsigned n = 500 + rng() % 3000;
		if (dql_avail(&a) >= 0 || fa.empty()) {
			ASSERT_EQ(dql_avail(&a), dql_avail(&b));
			dql_queued(&a, n);
			dql_queued(&b, n);
			fa.push_back(n);
		}
		if (rng() % 3 == 0)
			jiffies = jiffies + 1;
		unsigned k = rng() % 3;
		unsigned done = 0;
		while (k-- && !fa.empty()) {
			done += fa.front();
			fa.pop_front();
		}
		if (done || rng() % 4 == 0) {
			dql_completed(&a, done);
			dql_completed(&b, done);
		}
		ASSERT_EQ(a.limit, b.limit) << i;
		ASSERT_EQ(a.prev_over_limit, b.prev_over_limit) << i;
	}
	EXPECT_GT(a.limit, 0u);
}

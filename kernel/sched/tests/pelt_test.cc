// Host tests of load tracking: the decay table and decay against y^32 = 1/2,
// accumulation over long run/sleep sequences against the sum limit, and the
// utilisation estimate.
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>

#include "kernel/sched/pelt.cc"

// The table new tasks are compared against; its slots are not called here.
const sched_class_table fair_class = {};
static const sched_class_table other_class = {};

namespace {

constexpr u64 period_ns = 1024ull * 1024;

TEST(PeltDecay, TableIsYToTheNScaledBy2To32Minus1)
{
	for (unsigned int n = 0; n < LOAD_AVG_PERIOD; n++) {
		long double exact = 4294967295.0L * std::pow(2.0L, -(long double)n / 32);
		EXPECT_EQ(runnable_avg_yN_inv[n], (u32)std::floor(exact)) << "n=" << n;
	}
}

TEST(PeltDecay, MatchesPowersOfY)
{
	// decay_load(v, n) against v * 2^(-n/32); the multiply truncates, so
	// it may lose one unit per step of the shift and one for the product.
	struct Case {
		u64 val;
		u64 n;
	} cases[] = {
		{1ull << 20, 0},  {1ull << 20, 1},  {1ull << 20, 31}, {1ull << 20, 32}, {1ull << 20, 33},
		{LOAD_AVG_MAX, 32}, {LOAD_AVG_MAX, 64}, {LOAD_AVG_MAX, 100}, {LOAD_AVG_MAX, 345},
		{~0ull, 1},       {~0ull, 32},      {~0ull, 63 * 32 - 1}, {1ull << 40, 640},
		{47742ull * 88761, 1000},
	};
	for (const Case &c : cases) {
		long double exact = (long double)c.val * std::pow(2.0L, -(long double)c.n / 32);
		long double got = (long double)decay_load(c.val, c.n);
		EXPECT_LE(got, exact) << c.val << " by " << c.n;
		EXPECT_GE(got, exact * (1 - 1e-9L) - 2) << c.val << " by " << c.n;
	}
}

TEST(PeltDecay, HalfLifeAndCutOff)
{
	// y^32 = 1/2: 32 single-period steps halve a value, as one 32-period
	// step does, and so on for every further half-life.
	u64 v = 1ull << 40;
	for (int half = 1; half <= 10; half++) {
		for (int i = 0; i < 32; i++)
			v = decay_load(v, 1);
		u64 expect = (1ull << 40) >> half;
		EXPECT_NEAR((double)v, (double)expect, expect * 1e-6 + 64) << "after " << half << " half-lives";
		EXPECT_NEAR((double)decay_load(1ull << 40, 32u * half), (double)expect, expect * 1e-9 + 2);
	}
	// Nothing outlives 2016 periods, whatever its size.
	EXPECT_EQ(decay_load(~0ull, LOAD_AVG_MAX_N + 1), 0u);
	EXPECT_EQ(decay_load(~0ull, 1ull << 40), 0u);
	EXPECT_GT(decay_load(~0ull, LOAD_AVG_MAX_N - 32), 0u);
}

// Drives one entity-like record by a run/sleep pattern in steps of step_ns.
struct Driver {
	pelt_avg sa{};
	unsigned long weight;
	u64 now = period_ns * 4096;

	explicit Driver(unsigned long w) : weight(w) { sa.last_update_time = now; }

	void run_for(u64 ns, bool running, u64 step_ns)
	{
		for (u64 t = 0; t < ns; t += step_ns) {
			now += step_ns;
			if (___update_load_sum(now, &sa, running, running, running))
				___update_load_avg(&sa, weight);
		}
	}
};

TEST(PeltAccumulate, AlwaysRunningReachesTheSumLimit)
{
	struct Case {
		unsigned long weight;
		u64 step_ns;
	} cases[] = {
		{1024, 1000000}, {1024, 4000000}, {335, 123457}, {88761, 10000000}, {15, 1048576},
	};
	for (const Case &c : cases) {
		Driver d(c.weight);
		d.run_for(3000000000ull, true, c.step_ns);
		// The sum never passes the limit of an always-running record and
		// equals the divider of its averages but for truncation (the
		// unweighted load sum loses up to a unit per decay step).
		EXPECT_LE(d.sa.load_sum, LOAD_AVG_MAX) << c.weight << "/" << c.step_ns;
		EXPECT_NEAR((double)d.sa.load_sum, get_pelt_divider(&d.sa), 64.0) << c.weight << "/" << c.step_ns;
		EXPECT_NEAR(d.sa.util_sum / 1024.0, get_pelt_divider(&d.sa), 64.0) << c.weight << "/" << c.step_ns;
		EXPECT_LE(d.sa.util_avg, 1024u);
		EXPECT_GE(d.sa.util_avg, 1000u) << c.weight << "/" << c.step_ns;
		EXPECT_GE(d.sa.load_avg, c.weight * 1000 / 1024);
		EXPECT_LE(d.sa.load_avg, c.weight);
		EXPECT_EQ(d.sa.runnable_avg, d.sa.util_avg);

		// Sleeping one half-life halves the averages.
		unsigned long util = d.sa.util_avg;
		d.run_for(32 * period_ns, false, period_ns);
		EXPECT_NEAR((double)d.sa.util_avg, util / 2.0, util * 0.03) << c.weight << "/" << c.step_ns;
	}
}

TEST(PeltAccumulate, DutyCycleGivesItsShare)
{
	struct Case {
		u64 run_ns, sleep_ns;
		double util;
	} cases[] = {
		{1000000, 1000000, 512},   {1000000, 3000000, 256},  {3000000, 1000000, 768},
		{4000000, 12000000, 256},  {500000, 4500000, 102.4},
	};
	for (const Case &c : cases) {
		Driver d(1024);
		double sum = 0;
		int samples = 0;
		for (int cycle = 0; cycle < 1000; cycle++) {
			d.run_for(c.run_ns, true, 100000);
			if (cycle >= 500) {
				sum += d.sa.util_avg;
				samples++;
			}
			d.run_for(c.sleep_ns, false, 100000);
			if (cycle >= 500) {
				sum += d.sa.util_avg;
				samples++;
			}
		}
		EXPECT_NEAR(sum / samples, c.util, 1024 * 0.03) << c.run_ns << "/" << c.sleep_ns;
	}
}

TEST(PeltAccumulate, EdgesOfTheUnitAndTheCutOff)
{
	Driver d(1024);
	d.run_for(100 * period_ns, true, period_ns);
	pelt_avg before = d.sa;

	// Less than one unit counts nothing and keeps the last update.
	EXPECT_EQ(___update_load_sum(before.last_update_time + 1023, &d.sa, 1, 1, 1), 0);
	EXPECT_EQ(d.sa.last_update_time, before.last_update_time);
	EXPECT_EQ(d.sa.load_sum, before.load_sum);

	// A clock behind the last update restarts there and counts nothing.
	EXPECT_EQ(___update_load_sum(before.last_update_time - 5000, &d.sa, 1, 1, 1), 0);
	EXPECT_EQ(d.sa.last_update_time, before.last_update_time - 5000);
	EXPECT_EQ(d.sa.load_sum, before.load_sum);
	d.sa = before;

	// A gap of more than 2016 periods leaves only the current update's
	// contribution: nothing while asleep, the head of the period if
	// running.
	u64 gap = (u64)(LOAD_AVG_MAX_N + 5) * period_ns + 7 * 1024;
	pelt_avg asleep = before;
	EXPECT_EQ(___update_load_sum(before.last_update_time + gap, &asleep, 0, 0, 0), 1);
	EXPECT_EQ(asleep.load_sum, 0u);
	EXPECT_EQ(asleep.util_sum, 0u);
	EXPECT_EQ(asleep.period_contrib, (before.period_contrib + 7) % 1024);
	pelt_avg awake = before;
	EXPECT_EQ(___update_load_sum(before.last_update_time + gap, &awake, 1, 1, 1), 1);
	EXPECT_EQ(awake.load_sum, (u64)(LOAD_AVG_MAX - 1024 + awake.period_contrib));
	EXPECT_EQ(awake.util_sum, (LOAD_AVG_MAX - 1024 + awake.period_contrib) << 10);
}

// Utilisation estimate after a sleep, case by case.
TEST(PeltUtilEst, SleepUpdates)
{
	struct Case {
		unsigned int enqueued, ewma;
		unsigned long util, runnable;
		unsigned int want_enqueued, want_ewma;
		const char *what;
	} cases[] = {
		{100, 100, 400, 400, 400 | UTIL_AVG_UNCHANGED, 400, "a rise is taken at once"},
		{400, 400, 200, 200, 200 | UTIL_AVG_UNCHANGED, 350, "a fall moves a quarter of the way"},
		{400, 400, 395, 395, 400, 400, "within the margin, close to the last value: unchanged"},
		{300, 400, 395, 395, 395 | UTIL_AVG_UNCHANGED, 400, "within the margin of the average only"},
		{400, 400, 200, 300, 200 | UTIL_AVG_UNCHANGED, 400, "a task that waited keeps its average"},
		{400 | UTIL_AVG_UNCHANGED, 400, 100, 100, 400 | UTIL_AVG_UNCHANGED, 400, "no new average"},
	};
	for (const Case &c : cases) {
		task_struct p{};
		p.se.avg.util_est.enqueued = c.enqueued;
		p.se.avg.util_est.ewma = c.ewma;
		p.se.avg.util_avg = c.util;
		p.se.avg.runnable_avg = c.runnable;
		cfs_rq q{};
		util_est_update(&q, &p, true);
		EXPECT_EQ(p.se.avg.util_est.enqueued, c.want_enqueued) << c.what;
		EXPECT_EQ(p.se.avg.util_est.ewma, c.want_ewma) << c.what;

		// The queue's sum of estimates never goes below zero.
		util_est_enqueue(&q, &p);
		unsigned int est = std::max(c.want_ewma, c.want_enqueued & ~UTIL_AVG_UNCHANGED);
		EXPECT_EQ(q.avg.util_est.enqueued, est) << c.what;
		q.avg.util_est.enqueued = est / 2;
		util_est_dequeue(&q, &p);
		EXPECT_EQ(q.avg.util_est.enqueued, 0u) << c.what;
	}
}

// Removing more load than the queue has stops at zero, and the queue's sums
// stay consistent with their averages.
TEST(PeltQueue, RemovedLoadStopsAtZero)
{
	rq r{};
	r.cfs.rq = &r;
	u64 now = 1000 * period_ns;
	r.clock_pelt = now;
	r.cfs.avg.last_update_time = now;
	r.cfs.avg.util_avg = 300;
	r.cfs.avg.util_sum = 300 * PELT_MIN_DIVIDER;
	r.cfs.avg.load_avg = 500;
	r.cfs.avg.load_sum = 500ull * PELT_MIN_DIVIDER;

	sched_entity se{};
	se.cfs_rq = &r.cfs;
	se.load.weight = 1024;
	se.avg.last_update_time = now;
	se.avg.util_avg = 700;
	se.avg.load_avg = 200;
	r.cfs.last_update_time_copy = now;
	remove_entity_load_avg(&se);
	EXPECT_EQ(r.cfs.removed.nr, 1);

	sched_entity other{};
	other.cfs_rq = &r.cfs;
	update_load_avg(&r.cfs, &other, 0);
	EXPECT_EQ(r.cfs.removed.nr, 0);
	EXPECT_EQ(r.cfs.avg.util_avg, 0u);
	EXPECT_EQ(r.cfs.avg.util_sum, 0u);
	EXPECT_EQ(r.cfs.avg.load_avg, 300u);
	EXPECT_GE(r.cfs.avg.load_sum, 300ull * PELT_MIN_DIVIDER);
	EXPECT_EQ(r.cfs.propagate, 1);
}

TEST(PeltQueue, AttachAndDetachAreInverse)
{
	rq r{};
	r.cfs.rq = &r;
	r.cfs.avg.last_update_time = 77 * period_ns;
	r.cfs.avg.period_contrib = 300;
	r.cfs.avg.util_avg = 100;
	r.cfs.avg.util_sum = 100 * (PELT_MIN_DIVIDER + 300);
	r.cfs.avg.load_avg = 1024;
	r.cfs.avg.load_sum = 1024ull * (PELT_MIN_DIVIDER + 300);
	pelt_avg before = r.cfs.avg;

	sched_entity se{};
	se.load.weight = 335;
	se.avg.load_avg = 200;
	se.avg.util_avg = 250;
	se.avg.runnable_avg = 250;
	attach_entity_load_avg(&r.cfs, &se);
	EXPECT_EQ(se.avg.last_update_time, before.last_update_time);
	EXPECT_EQ(se.avg.period_contrib, 300u);
	EXPECT_EQ(r.cfs.avg.load_avg, 1224u);
	EXPECT_EQ(r.cfs.avg.util_avg, 350u);
	EXPECT_EQ(se.avg.util_sum, 250u * (PELT_MIN_DIVIDER + 300));
	EXPECT_EQ(se.avg.load_sum, 200ull * (PELT_MIN_DIVIDER + 300) / 335);

	detach_entity_load_avg(&r.cfs, &se);
	EXPECT_EQ(r.cfs.avg.load_avg, before.load_avg);
	EXPECT_EQ(r.cfs.avg.util_avg, before.util_avg);
	EXPECT_EQ(r.cfs.avg.util_sum, before.util_sum);
	EXPECT_EQ(r.cfs.avg.load_sum, before.load_sum);
	EXPECT_EQ(r.cfs.prop_runnable_sum, 0);
}

// A new fair task starts with part of what is left of the processor; a task
// of another class only starts its clock.
TEST(PeltQueue, NewTaskUtilisation)
{
	struct Case {
		unsigned long queue_util, queue_load, weight;
		bool fair;
		unsigned long want_util;
	} cases[] = {
		{0, 0, 1024, true, 512},        {400, 2047, 1024, true, 200}, {400, 2047, 335, true, 65},
		{1000, 100, 1024, true, 12},    {1024, 1024, 1024, true, 0},  {300, 300, 88761, true, 362},
		{400, 2047, 1024, false, 0},
	};
	for (const Case &c : cases) {
		rq r{};
		r.cfs.rq = &r;
		r.clock_pelt = 5 * period_ns + 77;
		r.cfs.avg.util_avg = c.queue_util;
		r.cfs.avg.load_avg = c.queue_load;
		task_struct p{};
		p.class_ptr = c.fair ? &fair_class : &other_class;
		p.se.cfs_rq = &r.cfs;
		p.se.load.weight = c.weight;
		init_entity_runnable_average(&p.se);
		EXPECT_EQ(p.se.avg.load_avg, c.weight);
		post_init_entity_util_avg(&p);
		EXPECT_EQ(p.se.avg.util_avg, c.want_util) << c.queue_util << "/" << c.queue_load << "/" << c.weight;
		EXPECT_EQ(p.se.avg.runnable_avg, c.fair ? c.want_util : 0);
		EXPECT_EQ(p.se.avg.last_update_time, c.fair ? 0 : r.clock_pelt);

		// Its share of the root's load, computed once a tick.
		r.cfs.avg.load_avg = 3000;
		r.cfs.last_h_load_update = jiffies - 1;
		p.se.avg.load_avg = 1000;
		EXPECT_EQ(task_h_load(&p), 1000ul * 3000 / 3001);
	}
}

} // namespace

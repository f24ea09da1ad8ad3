// Host tests of the fair class's arithmetic: the weight table and scaled
// time, the weighted average and eligibility against a simple model, the
// pick against brute force, placement with lag, deadline renewal, yields,
// and the share two busy tasks of different nice values get of a processor.
#include <gtest/gtest.h>
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kernel/sched/pelt.cc"
#include "kernel/sched/fair.cc"
#include "kernel/sched/fair_class.cc"

// The scheduler core's side, as far as the class calls it: reschedule
// requests are counted, and the run queue's clocks are set by the tests.
static int resched_requests;

void resched_curr(rq *rq)
{
	(void)rq;
	resched_requests++;
}

void put_prev_task(rq *rq, task_struct *prev)
{
	prev->class_ptr->put_prev_task(rq, prev);
}

void update_rq_clock(rq *rq)
{
	(void)rq;
}

void wakeup_preempt(rq *rq, task_struct *p, int flags)
{
	p->class_ptr->wakeup_preempt(rq, p, flags);
}

DEFINE_PER_CPU(rq, runqueues);

void call_trace_sched_update_nr_running(rq *rq, int count)
{
	(void)rq;
	(void)count;
}

void set_cpus_allowed_common(task_struct *p, affinity_request *ctx)
{
	(void)p;
	(void)ctx;
}

namespace {

// One processor with a root fair queue and as many tasks as a test makes.
struct FairFixture : ::testing::Test {
	rq r{};
	u64 fake_clock = 0;
	std::vector<std::unique_ptr<task_struct>> tasks;
	unsigned long saved_online = cpu_online_bits;

	void SetUp() override
	{
		resched_requests = 0;
		reset_rq();
		set_online(1);
	}

	void reset_rq()
	{
		r = rq{};
		init_cfs_rq(&r.cfs);
		r.cfs.rq = &r;
		advance(1000000000ull);
	}

	// Time passes on the processor: the task and PELT clocks move with it.
	void advance(u64 ns)
	{
		fake_clock += ns;
		r.task_clock_ns = fake_clock;
		r.clock_pelt = fake_clock;
	}

	void TearDown() override
	{
		cpu_online_bits = saved_online;
		update_sysctl();
	}

	void set_online(unsigned int cpus)
	{
		cpu_online_bits = (1ul << cpus) - 1;
		update_sysctl();
	}

	task_struct *make_task(int nice)
	{
		tasks.push_back(std::make_unique<task_struct>());
		task_struct *p = tasks.back().get();
		*p = task_struct{};
		p->se.load.weight = sched_prio_to_weight[nice + 20];
		p->se.load.inv_weight = sched_prio_to_wmult[nice + 20];
		p->se.cfs_rq = &r.cfs;
		p->class_ptr = &fair_class;
		p->policy = SCHED_NORMAL;
		RB_CLEAR_NODE(&p->se.run_node);
		INIT_LIST_HEAD(&p->se.group_node);
		init_entity_runnable_average(&p->se);
		return p;
	}

	// An entity put straight into the timeline at a given virtual time.
	sched_entity *add_entity(unsigned long weight, s64 key, u64 deadline_after)
	{
		task_struct *p = make_task(0);
		sched_entity *se = &p->se;
		update_load_set(&se->load, weight);
		se->vruntime = r.cfs.min_vruntime + (u64)key;
		se->deadline = se->vruntime + deadline_after;
		se->on_rq = 1;
		__enqueue_entity(&r.cfs, se);
		update_load_add(&r.cfs.load, weight);
		r.cfs.nr_running++;
		return se;
	}
};

TEST(FairWeights, TableValues)
{
	struct Case {
		int nice;
		unsigned int weight;
		u32 inverse;
	} cases[] = {
		{-20, 88761, 48388}, {-1, 1277, 3363326}, {0, 1024, 4194304},
		{1, 820, 5237765},   {5, 335, 12820798},  {19, 15, 286331153},
	};
	for (const Case &c : cases) {
		EXPECT_EQ(sched_prio_to_weight[c.nice + 20], c.weight) << "nice " << c.nice;
		EXPECT_EQ(sched_prio_to_wmult[c.nice + 20], c.inverse) << "nice " << c.nice;
	}
	for (int i = 0; i < 40; i++) {
		// Each inverse is 2^32 / weight to the nearest unit.
		double exact = 4294967296.0 / sched_prio_to_weight[i];
		EXPECT_LE(std::fabs(sched_prio_to_wmult[i] - exact), 1.0) << "index " << i;
		// One nice level is a factor of about 1.25.
		if (i > 0) {
			double ratio = (double)sched_prio_to_weight[i - 1] / sched_prio_to_weight[i];
			EXPECT_GE(ratio, 1.19) << "index " << i;
			EXPECT_LE(ratio, 1.28) << "index " << i;
		}
	}
}

TEST(FairWeights, ScaledTime)
{
	struct Case {
		unsigned long weight;
		u32 inverse; // 0: computed on first use
		u64 delta;
	} cases[] = {
		{1024, 0, 123456789},      {2048, 0, 1000000},        {335, 12820798, 10000000},
		{15, 286331153, 2100000},  {88761, 48388, 700000},    {3, WMULT_IDLEPRIO, 999},
		{820, 0, 40000000000ull},  {1277, 3363326, 1},        {46273, 0, 1ull << 40},
	};
	for (const Case &c : cases) {
		sched_entity se{};
		se.load.weight = c.weight;
		se.load.inv_weight = c.inverse;
		long double exact = (long double)c.delta * 1024 / c.weight;
		long double got = (long double)calc_delta_fair(c.delta, &se);
		EXPECT_NEAR((double)got, (double)exact, (double)(exact * 2e-5L + 1)) << c.weight << " " << c.delta;
		if (c.weight == 1024) {
			EXPECT_EQ(calc_delta_fair(c.delta, &se), c.delta);
		}
	}
}

TEST_F(FairFixture, BaseSliceFollowsOnlineProcessors)
{
	struct Case {
		unsigned int cpus;
		u64 slice;
	} cases[] = {{1, 700000}, {2, 1400000}, {3, 1400000}, {4, 2100000}};
	for (const Case &c : cases) {
		set_online(c.cpus);
		EXPECT_EQ(sysctl_sched_base_slice, c.slice) << c.cpus << " processors";
	}
}

// The weighted average, eligibility and the pick over random sequences of
// entities joining and leaving, against sums over all entities.
TEST_F(FairFixture, AverageEligibilityAndPickMatchTheModel)
{
	std::mt19937 rng(12345);
	std::vector<sched_entity *> queued;
	for (int step = 0; step < 3000; step++) {
		bool add = queued.size() < 2 || (queued.size() < 40 && rng() % 3);
		if (add) {
			unsigned long weight = sched_prio_to_weight[rng() % 40];
			// Mostly right of min_vruntime, so that removals move it
			// forward; it starts just below the wrap.
			s64 key = (s64)(rng() % 20000000) - 1000000;
			queued.push_back(add_entity(weight, key, rng() % 5000000));
		} else {
			size_t i = rng() % queued.size();
			sched_entity *se = queued[i];
			__dequeue_entity(&r.cfs, se);
			update_load_sub(&r.cfs.load, se->load.weight);
			r.cfs.nr_running--;
			se->on_rq = 0;
			queued.erase(queued.begin() + i);
			update_min_vruntime(&r.cfs);
		}

		// The model: exact sums over the entities.
		s64 sum = 0;
		s64 load = 0;
		for (sched_entity *se : queued) {
			sum += (s64)(s64)(se->vruntime - r.cfs.min_vruntime) * (s64)se->load.weight;
			load += se->load.weight;
		}
		ASSERT_EQ(r.cfs.avg_vruntime, sum) << "step " << step;
		ASSERT_EQ((s64)r.cfs.avg_load, load) << "step " << step;
		s64 floor_avg = sum / load - ((sum % load) < 0 ? 1 : 0);
		ASSERT_EQ((s64)(avg_vruntime(&r.cfs) - r.cfs.min_vruntime), (s64)floor_avg) << "step " << step;

		sched_entity *best = nullptr;
		for (sched_entity *se : queued) {
			s64 key = (s64)(se->vruntime - r.cfs.min_vruntime);
			bool eligible = sum >= key * load;
			ASSERT_EQ(entity_eligible(&r.cfs, se) != 0, eligible) << "step " << step;
			if (eligible && (!best || (s64)(se->deadline - best->deadline) < 0))
				best = se;
		}
		// min_vruntime never passes the leftmost entity.
		sched_entity *first = __pick_first_entity(&r.cfs);
		for (sched_entity *se : queued)
			ASSERT_LE((s64)(first->vruntime - se->vruntime), 0);
		sched_entity *picked = pick_eevdf(&r.cfs);
		ASSERT_NE(best, nullptr);
		ASSERT_NE(picked, nullptr);
		ASSERT_EQ(picked->deadline, best->deadline) << "step " << step;
		ASSERT_TRUE(entity_eligible(&r.cfs, picked));
	}
}

// Joining with a saved lag leaves the entity that lag after it joined;
// the lag is clamped when it is saved.
TEST_F(FairFixture, PlacementKeepsLag)
{
	struct Case {
		int nice;
		s64 lag;
		int flags;
	} cases[] = {
		{0, 0, 0},        {0, 300000, 0},  {0, -300000, 0}, {5, 1000000, 0},
		{-5, -2000000, 0}, {0, 0, ENQUEUE_INITIAL}, {19, 50000000, 0},
		{-5, 50000000, 0}, {0, -40000000, 0},
	};
	for (const Case &c : cases) {
		reset_rq();
		add_entity(1024, 0, 700000);
		add_entity(335, 5000000, 700000);
		add_entity(3121, -2000000, 700000);

		task_struct *p = make_task(c.nice);
		sched_entity *se = &p->se;
		se->lag = c.lag;
		place_entity(&r.cfs, se, c.flags);
		se->on_rq = 1;
		__enqueue_entity(&r.cfs, se);
		update_load_add(&r.cfs.load, se->load.weight);
		r.cfs.nr_running++;

		u64 V = avg_vruntime(&r.cfs);
		EXPECT_NEAR((double)(s64)(V - se->vruntime), (double)c.lag, 2.0) << c.nice << " " << c.lag;
		u64 vslice = calc_delta_fair(sysctl_sched_base_slice, se);
		if (c.flags & ENQUEUE_INITIAL)
			vslice /= 2;
		EXPECT_EQ(se->deadline - se->vruntime, vslice);
		EXPECT_EQ(se->slice, sysctl_sched_base_slice);

		// Saved lag is bounded by max(2 slices, one tick), scaled.
		s64 limit = (s64)calc_delta_fair(std::max<u64>(2 * se->slice, TICK_NSEC), se);
		EXPECT_NEAR((double)entity_lag(V, se), (double)std::clamp<s64>(c.lag, -limit, limit), 2.0);
	}
}

// A lone nice-0 task on four processors renews its request every 2.1 ms of
// runtime and is never asked to give way; with company every renewal asks
// for a reschedule.
TEST_F(FairFixture, DeadlineRenewalAlongARun)
{
	set_online(4);
	task_struct *a = make_task(0);
	enqueue_task_fair(&r, a, ENQUEUE_INITIAL);
	EXPECT_EQ(pick_next_task_fair(&r, nullptr, nullptr), a);
	u64 start_v = a->se.vruntime;
	// A new task's first request is half a slice.
	u64 want_dl = start_v + 1050000;
	EXPECT_EQ(a->se.deadline, want_dl);

	int renewals = 0;
	for (int i = 1; i <= 100; i++) {
		advance(100000);
		update_curr_fair(&r);
		u64 ran = (u64)i * 100000;
		// Reaching the deadline renews the request from where it stands;
		// virtual time starts just below the wrap, so compare signed.
		if ((s64)(start_v + ran - want_dl) >= 0) {
			want_dl = start_v + ran + 2100000;
			renewals++;
		}
		EXPECT_EQ(a->se.deadline, want_dl) << "after " << ran << " ns";
	}
	EXPECT_EQ(renewals, 5);
	EXPECT_EQ(a->se.vruntime - start_v, 10000000u);
	EXPECT_EQ(a->se.sum_exec_runtime, 10000000u);
	EXPECT_EQ(resched_requests, 0);

	task_struct *b = make_task(5);
	enqueue_task_fair(&r, b, ENQUEUE_WAKEUP);
	u64 v0 = a->se.vruntime;
	advance(3000000);
	update_curr_fair(&r);
	EXPECT_EQ(a->se.vruntime - v0, 3000000u);
	EXPECT_GE(resched_requests, 1);
}

TEST_F(FairFixture, YieldGivesUpTheRestOfTheRequestOnlyWhenEligible)
{
	task_struct *a = make_task(0);
	task_struct *b = make_task(0);
	enqueue_task_fair(&r, a, 0);
	enqueue_task_fair(&r, b, 0);
	task_struct *p = pick_next_task_fair(&r, nullptr, nullptr);
	ASSERT_NE(p, nullptr);

	// Eligible: vruntime moves to the deadline, the deadline one slice on.
	ASSERT_TRUE(entity_eligible(&r.cfs, &p->se));
	u64 dl = p->se.deadline;
	yield_task_fair(&r);
	EXPECT_EQ(p->se.vruntime, dl);
	EXPECT_EQ(p->se.deadline, dl + calc_delta_fair(p->se.slice, &p->se));

	// Now ahead of the average: a second yield changes nothing.
	ASSERT_FALSE(entity_eligible(&r.cfs, &p->se));
	u64 v = p->se.vruntime;
	dl = p->se.deadline;
	yield_task_fair(&r);
	EXPECT_EQ(p->se.vruntime, v);
	EXPECT_EQ(p->se.deadline, dl);

	// The other task runs next.
	task_struct *next = pick_next_task_fair(&r, p, nullptr);
	EXPECT_NE(next, p);
}

// Busy tasks on one processor share it by weight: two tasks driven by the
// 100 Hz tick for 2 s of virtual time, switching whenever a reschedule is
// asked for.
TEST_F(FairFixture, BusyTasksShareByWeight)
{
	struct Case {
		int nice_a, nice_b;
	} cases[] = {{0, 5}, {0, 0}, {-3, 3}, {2, 0}, {0, 1}};
	for (const Case &c : cases) {
		reset_rq();
		resched_requests = 0;
		task_struct *a = make_task(c.nice_a);
		task_struct *b = make_task(c.nice_b);
		enqueue_task_fair(&r, a, ENQUEUE_INITIAL);
		enqueue_task_fair(&r, b, ENQUEUE_INITIAL);

		task_struct *curr = pick_next_task_fair(&r, nullptr, nullptr);
		for (int tick = 0; tick < 200; tick++) {
			advance(TICK_NSEC);
			task_tick_fair(&r, curr, 0);
			if (resched_requests) {
				resched_requests = 0;
				curr = pick_next_task_fair(&r, curr, nullptr);
			}
		}
		put_prev_task_fair(&r, curr);

		double wa = sched_prio_to_weight[c.nice_a + 20];
		double wb = sched_prio_to_weight[c.nice_b + 20];
		double ra = (double)a->se.sum_exec_runtime;
		double rb = (double)b->se.sum_exec_runtime;
		EXPECT_EQ(ra + rb, 2e9);
		EXPECT_NEAR(ra / (ra + rb), wa / (wa + wb), 0.05 * wa / (wa + wb)) << c.nice_a << ":" << c.nice_b;
		EXPECT_NEAR(rb / (ra + rb), wb / (wa + wb), 0.05 * wb / (wa + wb)) << c.nice_a << ":" << c.nice_b;

		dequeue_task_fair(&r, a, DEQUEUE_SLEEP);
		dequeue_task_fair(&r, b, DEQUEUE_SLEEP);
		EXPECT_EQ(r.cfs.nr_running, 0u);
		EXPECT_EQ(r.nr_running, 0u);
		EXPECT_EQ(r.cfs.load.weight, 0u);
		EXPECT_EQ(r.cfs.avg_load, 0u);
	}
}

// A heavier task waking with no lag joins at the average with the earlier
// deadline; it takes the processor only once the running task is no longer
// eligible or has renewed the request it was picked with (run to parity).
TEST_F(FairFixture, WokenTaskWithLagPreemptsAfterParity)
{
	task_struct *a = make_task(0);
	task_struct *b = make_task(-5);
	enqueue_task_fair(&r, a, 0);
	ASSERT_EQ(pick_next_task_fair(&r, nullptr, nullptr), a);
	advance(200000);
	update_curr_fair(&r);

	enqueue_task_fair(&r, b, ENQUEUE_WAKEUP);
	EXPECT_EQ(b->se.vruntime, a->se.vruntime);
	ASSERT_TRUE(entity_eligible(&r.cfs, &a->se));
	ASSERT_TRUE(entity_eligible(&r.cfs, &b->se));
	ASSERT_LT((s64)(b->se.deadline - a->se.deadline), 0);
	resched_requests = 0;
	check_preempt_wakeup_fair(&r, b, 0);
	EXPECT_EQ(resched_requests, 0);

	// a runs past its deadline and renews its request: now b wins.
	advance(600000);
	update_curr_fair(&r);
	resched_requests = 0;
	check_preempt_wakeup_fair(&r, b, 0);
	EXPECT_EQ(resched_requests, 1);
	EXPECT_EQ(pick_next_task_fair(&r, a, nullptr), b);
}

TEST_F(FairFixture, RoundRobinIntervalIsBelowOneTick)
{
	task_struct *a = make_task(0);
	EXPECT_EQ(get_rr_interval_fair(&r, a), 0u);
	enqueue_task_fair(&r, a, 0);
	a->se.slice = 25000000;
	EXPECT_EQ(get_rr_interval_fair(&r, a), 2u);
	a->se.slice = sysctl_sched_base_slice;
	EXPECT_EQ(get_rr_interval_fair(&r, a), 0u);
}

// Reweighting keeps the real-time lag of a queued entity.
TEST_F(FairFixture, ReweightKeepsLag)
{
	add_entity(1024, 0, 700000);
	add_entity(1024, 4000000, 700000);
	task_struct *p = make_task(0);
	p->se.lag = 1000000;
	place_entity(&r.cfs, &p->se, 0);
	p->se.on_rq = 1;
	__enqueue_entity(&r.cfs, &p->se);
	update_load_add(&r.cfs.load, 1024);
	r.cfs.nr_running++;

	s64 lag_before = entity_lag(avg_vruntime(&r.cfs), &p->se);
	load_weight lw = {sched_prio_to_weight[25], sched_prio_to_wmult[25]};
	reweight_task(p, &lw);
	EXPECT_EQ(p->se.load.weight, 335u);
	EXPECT_EQ(r.cfs.load.weight, 2048u + 335u);
	// Virtual lag scales by old / new weight, which leaves the weighted
	// sum of lags, and so the average itself, where it was.
	s64 lag_after = entity_lag(avg_vruntime(&r.cfs), &p->se);
	EXPECT_NEAR(lag_after * 335.0, lag_before * 1024.0, 4 * 1024.0);
	EXPECT_GT(lag_after, lag_before);
}

} // namespace

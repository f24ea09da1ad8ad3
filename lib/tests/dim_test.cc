#include <gtest/gtest.h>

#include <vector>

#include <omvek/dim.h>
#include <omvek/workqueue.h>

#include "host_ktime.h"
#include "host_work.h"

namespace {

// The driver's work: note the profile and start measuring again.
std::vector<int> applied;
void apply_profile(work_struct *w)
{
	dim *d = container_of(w, dim, work);
	applied.push_back(d->profile_index);
	d->measure_state = DIM_START_MEASURE;
}

// A queue under test: feeds windows of 64 events with the given length and
// traffic to net_dim.
struct queue {
	dim d = {};
	dim_sample_point s = {};

	queue(int index, int walk_state, u16 first_event = 0)
	{
		INIT_WORK(&d.work, apply_profile);
		d.profile_index = (u8)index;
		d.walk_state = (u8)walk_state;
		s.event_ctr = first_event;
		s.time = 5000000;
		host::set_ktime(s.time);
		net_dim(&d, s); // starts the first window
		applied.clear();
	}

	// One window; returns true when a new profile was applied.
	bool window(u32 usec, u32 packets, u32 bytes)
	{
		s.time += (int64_t)usec * 1000;
		s.event_ctr += DIM_NEVENTS;
		s.pkt_ctr += packets;
		s.byte_ctr += bytes;
		host::set_ktime(s.time);
		size_t before = applied.size();
		net_dim(&d, s);
		if (host::run_work()) {
			// A new window starts with the next interrupt.
			net_dim(&d, s);
		}
		return applied.size() != before;
	}
};

} // namespace

TEST(dim, window_rates)
{
	dim_sample_point a = {1000000, 10, 4000000000u, 65500, 7};
	dim_sample_point b = {1000000 + 640000, 6410, 4000000000u + 960000, (u16)(65500 + 64), 7 + 64};
	dim_rates r;
	ASSERT_TRUE(dim_calc_stats(&a, &b, &r));
	EXPECT_EQ(10000, r.ppms);
	EXPECT_EQ(1500000, r.bpms);
	EXPECT_EQ(100, r.epms);
	EXPECT_EQ(100, r.cpms);
	EXPECT_EQ(100, r.cpe_ratio);

	// Less than a microsecond: no result.
	b.time = a.time + 999;
	EXPECT_FALSE(dim_calc_stats(&a, &b, &r));

	// Rates round up; a busy window does not wrap.
	b.time = a.time + 3000000;
	ASSERT_TRUE(dim_calc_stats(&a, &b, &r));
	EXPECT_EQ(22, r.epms);
	b.time = a.time + 1000000;
	b.byte_ctr = a.byte_ctr + 4000000000u;
	ASSERT_TRUE(dim_calc_stats(&a, &b, &r));
	EXPECT_EQ(2147483647, r.bpms);
}

TEST(dim, profile_tables)
{
	struct {
		bool rx;
		u8 mode;
		int ix;
		u16 usec, pkts;
	} cases[] = {
		{true, 0, 0, 1, 256},	{true, 0, 4, 256, 256}, {true, 1, 0, 2, 256}, {true, 1, 2, 16, 64},
		{true, 1, 4, 64, 64},	{false, 0, 2, 32, 128}, {false, 1, 0, 5, 128}, {false, 1, 4, 64, 32},
	};
	for (auto &c : cases) {
		dim_moderation m = c.rx ? net_dim_get_rx_moderation(c.mode, c.ix) : net_dim_get_tx_moderation(c.mode, c.ix);
		EXPECT_EQ(c.usec, m.usec);
		EXPECT_EQ(c.pkts, m.pkts);
		EXPECT_EQ(0, m.comps);
		EXPECT_EQ(c.mode, m.cq_period_mode);
	}
	dim_moderation def = net_dim_get_def_tx_moderation(1);
	EXPECT_EQ(8, def.usec);
	EXPECT_EQ(64, def.pkts);
	EXPECT_EQ(1, def.cq_period_mode);
	def = net_dim_get_def_rx_moderation(0);
	EXPECT_EQ(8, def.usec);
	EXPECT_EQ(256, def.pkts);
	// Out-of-table requests stay inside the table.
	EXPECT_EQ(256, net_dim_get_rx_moderation(0, 9).usec);
}

TEST(dim, climbs_while_better_and_parks_on_the_edge)
{
	queue q(1, DIM_GOING_RIGHT, 65500); // the event counter wraps on the way
	u32 bytes = 100000;
	for (int i = 0; i < 4; i++) {
		q.window(1000, bytes / 100, bytes);
		bytes = bytes * 3 / 2;
	}
	bytes = bytes * 2 / 3;
	EXPECT_EQ((std::vector<int>{2, 3, 4}), applied);
	EXPECT_EQ(4, q.d.profile_index);
	EXPECT_EQ(DIM_PARKING_ON_TOP, q.d.walk_state);

	// Parked: the same traffic changes nothing; a clear change leaves.
	EXPECT_FALSE(q.window(1000, bytes / 100, bytes));
	EXPECT_FALSE(q.window(1000, bytes / 100, bytes));
	EXPECT_EQ(DIM_PARKING_ON_TOP, q.d.walk_state);
	EXPECT_TRUE(q.window(1000, bytes / 200, bytes / 2));
	EXPECT_EQ(3, q.d.profile_index);
	EXPECT_EQ(DIM_GOING_LEFT, q.d.walk_state);
}

TEST(dim, worse_turns_and_settles_on_the_best_point)
{
	queue q(2, DIM_GOING_RIGHT);
	// Throughput by profile index: best at 3.
	const u32 by_index[] = {100000, 200000, 300000, 400000, 250000};
	for (int i = 0; i < 8; i++)
		q.window(1000, 100, by_index[q.d.profile_index]);
	EXPECT_EQ(3, q.d.profile_index);
	EXPECT_EQ(DIM_PARKING_ON_TOP, q.d.walk_state);
}

TEST(dim, too_tired_parks_for_ten_windows)
{
	queue q(2, DIM_GOING_RIGHT);
	q.d.fatigue = 2 * NET_DIM_PARAMS_NUM_PROFILES;
	EXPECT_FALSE(q.window(1000, 100, 100000));
	EXPECT_EQ(DIM_PARKING_TIRED, q.d.walk_state);
	for (int i = 0; i < 9; i++) {
		EXPECT_FALSE(q.window(1000, 100, 100000 * (i + 2))) << i;
		EXPECT_EQ(DIM_PARKING_TIRED, q.d.walk_state) << i;
	}
	// The tenth window leaves the parking, going left from index 2.
	EXPECT_TRUE(q.window(1000, 100, 100000));
	EXPECT_EQ(1, q.d.profile_index);
	EXPECT_EQ(DIM_GOING_LEFT, q.d.walk_state);
}

TEST(dim, short_windows_and_pending_profiles_wait)
{
	queue q(1, DIM_GOING_RIGHT);
	q.s.event_ctr += 63;
	q.s.time += 1000000;
	q.s.byte_ctr += 12345;
	net_dim(&q.d, q.s);
	EXPECT_EQ(DIM_MEASURE_IN_PROGRESS, q.d.measure_state);
	EXPECT_EQ(0u, host::work_queued());

	// While the driver has not applied a profile, nothing is measured.
	q.d.measure_state = DIM_APPLY_NEW_PROFILE;
	dim_sample_point start = q.d.start_sample;
	q.s.event_ctr += 1000;
	net_dim(&q.d, q.s);
	EXPECT_EQ(start.event_ctr, q.d.start_sample.event_ctr);
	EXPECT_EQ(DIM_APPLY_NEW_PROFILE, q.d.measure_state);
}

TEST(dim, rdma_resets_to_profile_zero_when_steady_with_few_completions_per_event)
{
	dim d = {};
	INIT_WORK(&d.work, apply_profile);
	d.profile_index = 3;
	d.walk_state = DIM_GOING_RIGHT;
	d.prev_stats.cpms = 105;
	d.prev_stats.cpe_ratio = 95;
	applied.clear();

	host::set_ktime(1000000);
	rdma_dim(&d, 1); // starts the window
	for (int i = 0; i < DIM_NEVENTS; i++) {
		host::advance_ktime(10000);
		rdma_dim(&d, 1);
	}
	EXPECT_EQ(DIM_APPLY_NEW_PROFILE, d.measure_state);
	EXPECT_EQ(1u, host::run_work());
	EXPECT_EQ(std::vector<int>{0}, applied);
	EXPECT_EQ(100, d.prev_stats.cpms);
	EXPECT_EQ(100, d.prev_stats.cpe_ratio);

	// Better completions climb; the last profile turns back instead.
	d.profile_index = 8;
	d.walk_state = DIM_GOING_RIGHT;
	for (int i = 0; i < DIM_NEVENTS + 1; i++) {
		host::advance_ktime(10000);
		rdma_dim(&d, 3);
	}
	EXPECT_EQ(DIM_GOING_LEFT, d.walk_state);
	EXPECT_EQ(8, d.profile_index);
	EXPECT_EQ(DIM_MEASURE_IN_PROGRESS, d.measure_state);
}

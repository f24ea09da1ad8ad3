// Adaptive interrupt moderation for network queues: tunes by throughput.
#include <omvek/dim.h>
#include <omvek/bug.h>
#include <omvek/kernel.h>

namespace {

#define MOD(u, p) {.usec = (u), .pkts = (p), .comps = 0, .cq_period_mode = 0}

const dim_moderation rx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	{MOD(1, 256), MOD(8, 256), MOD(64, 256), MOD(128, 256), MOD(256, 256)},
	{MOD(2, 256), MOD(8, 128), MOD(16, 64), MOD(32, 64), MOD(64, 64)},
};

const dim_moderation tx_profile[DIM_CQ_PERIOD_NUM_MODES][NET_DIM_PARAMS_NUM_PROFILES] = {
	{MOD(1, 128), MOD(8, 128), MOD(32, 128), MOD(64, 128), MOD(128, 128)},
	{MOD(5, 128), MOD(8, 64), MOD(16, 32), MOD(32, 32), MOD(64, 32)},
};

#undef MOD

enum { dim_stats_worse, dim_stats_same, dim_stats_better };
enum { dim_stepped, dim_too_tired, dim_on_edge };

// A change of more than 10 % of a non-zero reference.
bool significant_diff(int val, int ref)
{
	if (!ref)
		return false;
	u64 diff = val > ref ? (u64)val - ref : (u64)ref - val;
	return diff * 100 / (u64)(ref < 0 ? -(s64)ref : ref) > 10;
}

// A profile lookup that stays inside the tables, whatever the caller asks.
dim_moderation profile(const dim_moderation table[][NET_DIM_PARAMS_NUM_PROFILES], u8 mode, int ix)
{
	if (WARN_ON_ONCE(mode >= DIM_CQ_PERIOD_NUM_MODES))
		mode = DIM_CQ_PERIOD_NUM_MODES - 1;
	if (WARN_ON_ONCE(ix < 0 || ix >= NET_DIM_PARAMS_NUM_PROFILES))
		ix = ix < 0 ? 0 : NET_DIM_PARAMS_NUM_PROFILES - 1;
	dim_moderation m = table[mode][ix];
	m.cq_period_mode = mode;
	return m;
}

int net_dim_step(dim *d)
{
	if (d->fatigue == NET_DIM_PARAMS_NUM_PROFILES * 2)
		return dim_too_tired;

	switch (d->walk_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		break;
	case DIM_GOING_RIGHT:
		if (d->profile_index == NET_DIM_PARAMS_NUM_PROFILES - 1)
			return dim_on_edge;
		d->profile_index++;
		d->right_steps++;
		break;
	case DIM_GOING_LEFT:
		if (d->profile_index == 0)
			return dim_on_edge;
		d->profile_index--;
		d->left_steps++;
		break;
	}
	d->fatigue++;
	return dim_stepped;
}

void net_dim_exit_parking(dim *d)
{
	d->walk_state = d->profile_index ? DIM_GOING_LEFT : DIM_GOING_RIGHT;
	net_dim_step(d);
}

int net_dim_stats_compare(const dim_rates *curr, const dim_rates *prev)
{
	if (!prev->bpms)
		return curr->bpms ? dim_stats_better : dim_stats_same;
	if (significant_diff(curr->bpms, prev->bpms))
		return curr->bpms > prev->bpms ? dim_stats_better : dim_stats_worse;

	if (!prev->ppms)
		return curr->ppms ? dim_stats_better : dim_stats_same;
	if (significant_diff(curr->ppms, prev->ppms))
		return curr->ppms > prev->ppms ? dim_stats_better : dim_stats_worse;

	if (!prev->epms)
		return dim_stats_same;
	// Fewer interrupts for the same traffic is the better setting.
	if (significant_diff(curr->epms, prev->epms))
		return curr->epms < prev->epms ? dim_stats_better : dim_stats_worse;

	return dim_stats_same;
}

bool net_dim_decision(const dim_rates *curr_stats, dim *d)
{
	int prev_state = d->walk_state;
	int prev_ix = d->profile_index;

	switch (d->walk_state) {
	case DIM_PARKING_ON_TOP:
		if (net_dim_stats_compare(curr_stats, &d->prev_stats) != dim_stats_same)
			net_dim_exit_parking(d);
		break;

	case DIM_PARKING_TIRED:
		d->fatigue--;
		if (!d->fatigue)
			net_dim_exit_parking(d);
		break;

	case DIM_GOING_RIGHT:
	case DIM_GOING_LEFT:
		if (net_dim_stats_compare(curr_stats, &d->prev_stats) != dim_stats_better)
			dim_turn(d);

		if (dim_on_top(d)) {
			dim_park_on_top(d);
			break;
		}

		switch (net_dim_step(d)) {
		case dim_on_edge:
			dim_park_on_top(d);
			break;
		case dim_too_tired:
			dim_park_tired(d);
			break;
		}
		break;
	}

	// While parked on top the reference stays the window that got us
	// there, so slow drifts are still noticed.
	if (prev_state != DIM_PARKING_ON_TOP || d->walk_state != DIM_PARKING_ON_TOP)
		d->prev_stats = *curr_stats;

	return d->profile_index != prev_ix;
}

} // namespace

dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix)
{
	return profile(rx_profile, cq_period_mode, ix);
}

dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode)
{
	return profile(rx_profile, cq_period_mode, NET_DIM_DEF_PROFILE_CQE);
}

dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix)
{
	return profile(tx_profile, cq_period_mode, ix);
}

dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode)
{
	return profile(tx_profile, cq_period_mode, NET_DIM_DEF_PROFILE_CQE);
}

void net_dim(dim *d, dim_sample_point end_sample)
{
	dim_rates curr_stats;
	u16 nevents;

	switch (d->measure_state) {
	case DIM_MEASURE_IN_PROGRESS:
		nevents = (u16)(end_sample.event_ctr - d->start_sample.event_ctr);
		if (nevents < DIM_NEVENTS)
			break;
		if (!dim_calc_stats(&d->start_sample, &end_sample, &curr_stats))
			break;
		if (net_dim_decision(&curr_stats, d)) {
			d->measure_state = DIM_APPLY_NEW_PROFILE;
			schedule_work(&d->work);
			break;
		}
		[[fallthrough]];
	case DIM_START_MEASURE:
		dim_update_sample(end_sample.event_ctr, end_sample.pkt_ctr, end_sample.byte_ctr,
				  &d->start_sample);
		d->measure_state = DIM_MEASURE_IN_PROGRESS;
		break;
	case DIM_APPLY_NEW_PROFILE:
		break;
	}
}

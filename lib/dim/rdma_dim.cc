// Adaptive interrupt moderation for RDMA completion queues: tunes by
// completions per millisecond and completions per event.
#include <omvek/dim.h>
#include <omvek/kernel.h>

namespace {

enum { dim_stats_worse, dim_stats_same, dim_stats_better };
enum { dim_stepped, dim_on_edge };

bool significant_diff(int val, int ref)
{
	if (!ref)
		return false;
	u64 diff = val > ref ? (u64)val - ref : (u64)ref - val;
	return diff * 100 / (u64)(ref < 0 ? -(s64)ref : ref) > 10;
}

int rdma_dim_step(dim *d)
{
	if (d->walk_state == DIM_GOING_RIGHT) {
		if (d->profile_index == RDMA_DIM_PARAMS_NUM_PROFILES - 1)
			return dim_on_edge;
		d->profile_index++;
		d->right_steps++;
	}
	if (d->walk_state == DIM_GOING_LEFT) {
		if (d->profile_index == 0)
			return dim_on_edge;
		d->profile_index--;
		d->left_steps++;
	}
	return dim_stepped;
}

int rdma_dim_stats_compare(const dim_rates *curr, const dim_rates *prev)
{
	if (!prev->cpms)
		return dim_stats_same;
	if (significant_diff(curr->cpms, prev->cpms))
		return curr->cpms > prev->cpms ? dim_stats_better : dim_stats_worse;
	if (significant_diff(curr->cpe_ratio, prev->cpe_ratio))
		return curr->cpe_ratio > prev->cpe_ratio ? dim_stats_better : dim_stats_worse;
	return dim_stats_same;
}

bool rdma_dim_decision(const dim_rates *curr_stats, dim *d)
{
	int prev_ix = d->profile_index;
	u8 state = d->walk_state;

	if (state != DIM_PARKING_ON_TOP && state != DIM_PARKING_TIRED) {
		switch (rdma_dim_stats_compare(curr_stats, &d->prev_stats)) {
		case dim_stats_same:
			// Few completions per event: moderation buys nothing.
			if (curr_stats->cpe_ratio <= 50 * prev_ix)
				d->profile_index = 0;
			break;
		case dim_stats_worse:
			dim_turn(d);
			[[fallthrough]];
		case dim_stats_better:
			if (rdma_dim_step(d) == dim_on_edge)
				dim_turn(d);
			break;
		}
	}

	d->prev_stats = *curr_stats;
	return d->profile_index != prev_ix;
}

void update_sample_with_comps(u16 event_ctr, u32 comps, dim_sample_point *s)
{
	dim_update_sample(event_ctr, 0, 0, s);
	s->comp_ctr = comps;
}

} // namespace

void rdma_dim(dim *d, u64 completions)
{
	dim_sample_point *curr_sample = &d->measuring_sample;
	dim_rates curr_stats;

	update_sample_with_comps(curr_sample->event_ctr + 1, curr_sample->comp_ctr + (u32)completions,
				 curr_sample);

	switch (d->measure_state) {
	case DIM_MEASURE_IN_PROGRESS: {
		u16 nevents = (u16)(curr_sample->event_ctr - d->start_sample.event_ctr);
		if (nevents < DIM_NEVENTS)
			break;
		if (!dim_calc_stats(&d->start_sample, curr_sample, &curr_stats))
			break;
		if (rdma_dim_decision(&curr_stats, d)) {
			d->measure_state = DIM_APPLY_NEW_PROFILE;
			schedule_work(&d->work);
			break;
		}
	}
		[[fallthrough]];
	case DIM_START_MEASURE:
		d->measure_state = DIM_MEASURE_IN_PROGRESS;
		update_sample_with_comps(curr_sample->event_ctr, curr_sample->comp_ctr, &d->start_sample);
		break;
	case DIM_APPLY_NEW_PROFILE:
		break;
	}
}

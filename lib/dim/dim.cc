// The parts of adaptive interrupt moderation shared by the network and
// RDMA tuners: window rates and walk-state changes.
#include <omvek/dim.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>

namespace {

// Rates are whole per-millisecond figures; the products are formed in 64
// bits so that a busy window does not wrap, and cut to the int range.
int rate_per_msec(u32 count, u32 usec)
{
	u64 r = div_u64((u64)count * USEC_PER_MSEC + usec - 1, usec);
	return r > INT_MAX ? INT_MAX : (int)r;
}

} // namespace

bool dim_on_top(dim *d)
{
	switch (d->walk_state) {
	case DIM_PARKING_ON_TOP:
	case DIM_PARKING_TIRED:
		return true;
	case DIM_GOING_RIGHT:
		return d->left_steps > 1 && d->right_steps == 1;
	default: // DIM_GOING_LEFT
		return d->right_steps > 1 && d->left_steps == 1;
	}
}

void dim_turn(dim *d)
{
	switch (d->walk_state) {
	case DIM_GOING_RIGHT:
		d->walk_state = DIM_GOING_LEFT;
		d->left_steps = 0;
		break;
	case DIM_GOING_LEFT:
		d->walk_state = DIM_GOING_RIGHT;
		d->right_steps = 0;
		break;
	default:
		break;
	}
}

void dim_park_on_top(dim *d)
{
	d->right_steps = 0;
	d->left_steps = 0;
	d->fatigue = 0;
	d->walk_state = DIM_PARKING_ON_TOP;
}

void dim_park_tired(dim *d)
{
	d->right_steps = 0;
	d->left_steps = 0;
	d->walk_state = DIM_PARKING_TIRED;
}

bool dim_calc_stats(const dim_sample_point *start, const dim_sample_point *end, dim_rates *curr_stats)
{
	// Counters are free-running: differences wrap.
	u32 delta_us = (u32)((end->time - start->time) / NSEC_PER_USEC);
	u32 npkts = end->pkt_ctr - start->pkt_ctr;
	u32 nbytes = end->byte_ctr - start->byte_ctr;
	u32 ncomps = end->comp_ctr - start->comp_ctr;

	if (!delta_us)
		return false;

	curr_stats->ppms = rate_per_msec(npkts, delta_us);
	curr_stats->bpms = rate_per_msec(nbytes, delta_us);
	curr_stats->epms = rate_per_msec(DIM_NEVENTS, delta_us);
	curr_stats->cpms = rate_per_msec(ncomps, delta_us);
	if (curr_stats->epms)
		curr_stats->cpe_ratio = (int)div_u64((u64)curr_stats->cpms * 100, curr_stats->epms);
	else
		curr_stats->cpe_ratio = 0;
	return true;
}

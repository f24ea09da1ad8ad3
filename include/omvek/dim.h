// Adaptive interrupt moderation: measures the traffic of one queue over
// windows of DIM_NEVENTS interrupt events, compares each window with the
// previous one and walks a small table of moderation profiles up or down,
// parking at a local optimum. When it picks a new profile it queues the
// driver's work item, which programs the device and sets measure_state
// back to DIM_START_MEASURE.
//
// Each dim belongs to one queue's interrupt context; net_dim and rdma_dim
// take no locks.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>
#include <omvek/workqueue.h>

#define DIM_NEVENTS 64
#define NET_DIM_PARAMS_NUM_PROFILES 5
#define RDMA_DIM_PARAMS_NUM_PROFILES 9
#define NET_DIM_DEF_PROFILE_CQE 1
#define NET_DIM_DEF_PROFILE_EQE 1

// A driver's free-running counters at one moment.
struct dim_sample_point {
	ktime_t time;
	u32 pkt_ctr;
	u32 byte_ctr;
	u16 event_ctr;
	u32 comp_ctr;
};

// Rates over one window.
struct dim_rates {
	int ppms;	// packets per millisecond
	int bpms;	// bytes per millisecond
	int epms;	// events per millisecond
	int cpms;	// completions per millisecond
	int cpe_ratio;	// completions per 100 events
};

// One moderation profile.
struct dim_moderation {
	u16 usec;
	u16 pkts;
	u16 comps;
	u8 cq_period_mode;
};

// Period modes: where the moderation timer starts.
enum dim_cq_period_mode {
	DIM_CQ_PERIOD_MODE_START_FROM_EQE = 0,
	DIM_CQ_PERIOD_MODE_START_FROM_CQE = 1,
	DIM_CQ_PERIOD_NUM_MODES
};

// Measurement states.
enum dim_state {
	DIM_START_MEASURE,
	DIM_MEASURE_IN_PROGRESS,
	DIM_APPLY_NEW_PROFILE,
};

// Walk states.
enum dim_tune_state {
	DIM_PARKING_ON_TOP,
	DIM_PARKING_TIRED,
	DIM_GOING_RIGHT,
	DIM_GOING_LEFT,
};

struct dim {
	u8 measure_state;
	dim_rates prev_stats;		     // the previous window's rates
	dim_sample_point start_sample;	     // where the window started
	dim_sample_point measuring_sample;   // running totals (RDMA)
	work_struct work;		     // the driver's, applies the profile
	void *priv;
	u8 profile_index;
	u8 period_mode;
	u8 walk_state;
	u8 right_steps;
	u8 left_steps;
	u8 fatigue;
};

static inline void dim_update_sample(u16 event_ctr, u64 packets, u64 bytes, dim_sample_point *s)
{
	s->time = ktime_get();
	s->pkt_ctr = (u32)packets;
	s->byte_ctr = (u32)bytes;
	s->event_ctr = event_ctr;
}

dim_moderation net_dim_get_rx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_rx_moderation(u8 cq_period_mode);
dim_moderation net_dim_get_tx_moderation(u8 cq_period_mode, int ix);
dim_moderation net_dim_get_def_tx_moderation(u8 cq_period_mode);

// Called by the driver on each interrupt with its current counters.
void net_dim(dim *d, dim_sample_point end_sample);
// Called with the number of completions since the previous call.
void rdma_dim(dim *d, u64 completions);

// The rates between two samples; false when no time has passed.
bool dim_calc_stats(const dim_sample_point *start, const dim_sample_point *end, dim_rates *curr_stats);

// Walk-state helpers shared by both tuners.
bool dim_on_top(dim *d);
void dim_turn(dim *d);
void dim_park_on_top(dim *d);
void dim_park_tired(dim *d);

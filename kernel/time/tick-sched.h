// The per-CPU tick-scheduling record: the one-shot tick timer and the
// tick-less idle state.
#pragma once

#include <omvek/hrtimer.h>
#include <omvek/percpu.h>
#include <omvek/types.h>
#include "tick-internal.h"

enum tick_nohz_mode : int {
	NOHZ_MODE_INACTIVE = 0,
	NOHZ_MODE_LOWRES = 1,
	NOHZ_MODE_HIGHRES = 2,
};

struct tick_sched_state {
	bool idle_entered;
	bool tick_stopped;
	bool idle_accounting;
	bool was_jiffies_owner;
	u32 stall_count;
	unsigned long last_seen_jiffies;
	hrtimer tick_timer;
	ktime_t last_tick;
	ktime_t next_tick;
	unsigned long idle_jiffies;
	ktime_t idle_waketime;
	unsigned long idle_tick_seen;
	tick_seqcount idle_time_seq;
	ktime_t idle_entrytime;
	tick_nohz_mode nohz_mode;
	unsigned long last_jiffies;
	u64 stop_base;
	u64 stop_expires;
	u64 next_timer;
	ktime_t idle_expires;
	unsigned long idle_calls;
	unsigned long idle_sleeps;
	ktime_t idle_exittime;
	ktime_t idle_sleeptime;
	ktime_t iowait_sleeptime;
	unsigned long clock_change_pending;
};

DECLARE_PER_CPU(tick_sched_state, tick_cpu_sched);


tick_sched_state *tick_get_tick_sched(int cpu);
// Brings the tick counter up to now (a no-op when no period is due).
void tick_do_update_jiffies64(ktime_t now);
// Aligns the tick counter's time to a period once; the aligned time.
ktime_t tick_init_jiffy_update(void);
// Polled from the periodic tick: 1 when the caller should switch to
// high-resolution mode (allow_nohz 0).
int tick_check_oneshot_change(int allow_nohz);
// Starts this CPU's tick timer after the switch to high resolution.
void tick_setup_sched_timer(void);
void tick_cancel_sched_timer(int cpu);


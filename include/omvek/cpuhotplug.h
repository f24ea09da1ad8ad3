// The numbered states a processor passes coming up (ascending) and going
// down (descending).
#pragma once

enum cpuhp_state : int {
	CPUHP_INVALID = -1,
	CPUHP_OFFLINE = 0,
	CPUHP_CREATE_THREADS = 1,
	CPUHP_PERF_PREPARE = 2,
	CPUHP_MM_VMSTAT_DEAD = 16,
	CPUHP_SOFTIRQ_DEAD = 17,
	CPUHP_PERCPU_CNT_DEAD = 31,
	CPUHP_RANDOM_PREPARE = 40,
	CPUHP_WORKQUEUE_PREP = 41,
	CPUHP_HRTIMERS_PREPARE = 43,
	CPUHP_SMPCFD_PREPARE = 46,
	CPUHP_RELAY_PREPARE = 47,
	CPUHP_SLAB_PREPARE = 48,
	CPUHP_RCUTREE_PREP = 50,
	CPUHP_TIMERS_PREPARE = 68,
	CPUHP_BP_PREPARE_DYN = 70,
	CPUHP_BP_PREPARE_DYN_END = 90,
	CPUHP_BP_KICK_AP = 91,
	CPUHP_BRINGUP_CPU = 92,
	CPUHP_AP_IDLE_DEAD = 93,
	CPUHP_AP_OFFLINE = 94,
	CPUHP_AP_SCHED_STARTING = 96,
	CPUHP_AP_RCUTREE_DYING = 97,
	CPUHP_AP_SMPCFD_DYING = 146,
	CPUHP_AP_HRTIMERS_DYING = 147,
	CPUHP_AP_ONLINE = 150,
	CPUHP_TEARDOWN_CPU = 151,
	CPUHP_AP_ONLINE_IDLE = 152,
	CPUHP_AP_SMPBOOT_THREADS = 156,
	CPUHP_AP_IRQ_AFFINITY_ONLINE = 158,
	CPUHP_AP_WORKQUEUE_ONLINE = 197,
	CPUHP_AP_RANDOM_ONLINE = 198,
	CPUHP_AP_RCUTREE_ONLINE = 199,
	CPUHP_AP_ONLINE_DYN = 201,
	CPUHP_AP_ONLINE_DYN_END = 231,
	CPUHP_AP_ACTIVE = 235,
	CPUHP_ONLINE = 236,
};

// Registers start-up and tear-down calls for state (CPUHP_BP_PREPARE_DYN or
// CPUHP_AP_ONLINE_DYN: the first free state of that range); with invoke,
// startup runs for every present processor already at or past the state.
// Returns the state given out for a dynamic request, else 0; -EINVAL,
// -EBUSY, -ENOSPC or the callback's error.
[[nodiscard]] int __cpuhp_setup_state(int state, const char *name, bool invoke, int (*startup)(unsigned int cpu),
				      int (*teardown)(unsigned int cpu), bool multi_instance);
// The same with the hot-plug read lock already held.
[[nodiscard]] int __cpuhp_setup_state_cpuslocked(int state, const char *name, bool invoke,
						 int (*startup)(unsigned int cpu),
						 int (*teardown)(unsigned int cpu), bool multi_instance);
// Clears state; with invoke, teardown runs for every present processor at
// or past it.
void __cpuhp_remove_state(int state, bool invoke);

static inline int cpuhp_setup_state(int state, const char *name, int (*startup)(unsigned int cpu),
				    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, true, startup, teardown, false);
}

static inline int cpuhp_setup_state_nocalls(int state, const char *name, int (*startup)(unsigned int cpu),
					    int (*teardown)(unsigned int cpu))
{
	return __cpuhp_setup_state(state, name, false, startup, teardown, false);
}

static inline void cpuhp_remove_state(int state) { __cpuhp_remove_state(state, true); }
static inline void cpuhp_remove_state_nocalls(int state) { __cpuhp_remove_state(state, false); }

// Calls from the processor coming up.
// Reports "alive" and spins until the controlling processor lets it go on.
void cpuhp_ap_sync_alive(void);
// Runs the starting-section callbacks, with interrupts off.
void notify_cpu_starting(unsigned int cpu);
// The idle loop is about to start: the processor is online.
void cpuhp_online_idle(enum cpuhp_state state);
// The idle task of an offline processor reports it dead.
void cpuhp_report_idle_dead(void);
// The architecture's dead loop is reached: the processor may be reset.
void cpuhp_ap_report_dead(void);

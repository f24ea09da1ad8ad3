// The CPU-time timer records that task and process records embed: kept
// apart from the POSIX timer code so that the scheduler's headers stay light.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/timerqueue.h>

// The three CPU-time kinds, numbered as in clock ids.
enum cpu_clock_kind : unsigned int {
	CPUCLOCK_PROF = 0,	// user + system time
	CPUCLOCK_VIRT = 1,	// user time
	CPUCLOCK_SCHED = 2,	// the scheduler's precise run time
	CPUCLOCK_MAX = 3,
};

// The expiry of a queue with nothing due.
#define CPU_EXPIRY_NONE (~0ull)

// One kind's armed timers in expiry order. next_cpu_expiry is the earliest
// expiry, CPU_EXPIRY_NONE with nothing due, 0 to force a recomputation.
struct cpu_timer_queue {
	u64 next_cpu_expiry;
	timerqueue_head queue;
};

// A thread's or a process's CPU timers, guarded by the signal lock. The
// process set alone uses timers_armed (the running totals are kept) and
// expiry_running (a thread handles process timers now).
struct cpu_timer_set {
	cpu_timer_queue bases[CPUCLOCK_MAX];
	unsigned int timers_armed;
	unsigned int expiry_running;
};

#define CPU_TIMER_SET_INIT                                                                   \
	{                                                                                    \
		.bases = {{CPU_EXPIRY_NONE, {}}, {CPU_EXPIRY_NONE, {}}, {CPU_EXPIRY_NONE, {}}}, \
		.timers_armed = 0, .expiry_running = 0,                                      \
	}

// A process interval timer on CPU time: absolute expiry (0: off) and reload.
struct cpu_itimer {
	u64 expires;
	u64 incr;
};

// The process-wide running totals, kept while timers_armed is set; raised
// only, never lowered, when synchronised with the threads' sums.
struct thread_group_cputimer {
	spinlock_t lock;
	u64 utime, stime, sum_exec_runtime;
};

// A task's deferred expiry handling: queued as task work from the tick,
// run on the way back to user mode. mutex is held for a whole firing pass,
// so waiting for a running expiry is taking and dropping it.
// runtime_charged is the run time already added to the process totals.
struct posix_cputimers_work {
	rcu_head work;
	mutex firing_mutex;
	unsigned int scheduled;
	u64 runtime_charged;
};

// Per-CPU statistics of the kernel.
#pragma once

#include <omvek/percpu.h>

#include <omvek/types.h>

// Where a CPU's time went, in nanoseconds, charged a tick at a time.
enum cpu_usage_stat {
	CPUTIME_USER,
	CPUTIME_NICE,
	CPUTIME_SYSTEM,
	CPUTIME_SOFTIRQ,
	CPUTIME_IRQ,
	CPUTIME_IDLE,
	CPUTIME_IOWAIT,
	CPUTIME_STEAL,
	CPUTIME_GUEST,
	CPUTIME_GUEST_NICE,
	NR_STATS,
};

struct kernel_stat {
	unsigned long irqs_sum;	// interrupts handled on this CPU
	u64 cpustat[NR_STATS];	// written by the CPU's own tick
};

DECLARE_PER_CPU(kernel_stat, kstat);

// Runnable tasks, tasks waiting for I/O and context switches since boot,
// over every CPU; snapshots taken without the run-queue locks.
unsigned int nr_running(void);
unsigned int nr_iowait(void);
unsigned long long nr_context_switches(void);
// The 1-, 5- and 15-minute load averages, 11 fraction bits, plus offset
// and shifted left by shift.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift);
// A CPU's idle and I/O-wait time in nanoseconds.
u64 get_idle_time(int cpu);
u64 get_iowait_time(int cpu);

// Tick-based CPU-time accounting: each tick charges a whole tick to the
// task it interrupted, as user or system time, and to its process's running
// totals while the process has CPU timers.
#include <omvek/cpumask.h>
#include <omvek/kernel_stat.h>
#include <omvek/posix-timers.h>
#include <omvek/sched.h>
#include <omvek/sched/cputime.h>
#include <omvek/tick.h>

#include "sched.h"

void account_process_tick(task_struct *p, int user_tick)
{
	u64 *cpustat = this_cpu_ptr_of(kstat)->cpustat;
	if (is_idle_task(p)) {
		// A CPU idle with tasks asleep on its I/O counts as waiting.
		int which = atomic_read(&this_rq()->nr_iowait) > 0 ? CPUTIME_IOWAIT : CPUTIME_IDLE;
		WRITE_ONCE(cpustat[which], cpustat[which] + TICK_NSEC);
		return;
	}
	int which;
	if (user_tick) {
		WRITE_ONCE(p->utime, p->utime + TICK_NSEC);
		which = task_nice(p) > 0 ? CPUTIME_NICE : CPUTIME_USER;
	} else {
		WRITE_ONCE(p->stime, p->stime + TICK_NSEC);
		which = CPUTIME_SYSTEM;
	}
	WRITE_ONCE(cpustat[which], cpustat[which] + TICK_NSEC);
	account_group_tick(p, TICK_NSEC, user_tick);
}

u64 get_idle_time(int cpu) { return READ_ONCE(per_cpu(kstat, cpu).cpustat[CPUTIME_IDLE]); }

u64 get_iowait_time(int cpu) { return READ_ONCE(per_cpu(kstat, cpu).cpustat[CPUTIME_IOWAIT]); }

unsigned int nr_running(void)
{
	unsigned int sum = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		if (cpu_online(cpu))
			sum += READ_ONCE(cpu_rq(cpu)->nr_running);
	return sum;
}

unsigned int nr_iowait(void)
{
	unsigned int sum = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		sum += (unsigned int)atomic_read(&cpu_rq(cpu)->nr_iowait);
	return sum;
}

unsigned long long nr_context_switches(void)
{
	unsigned long long sum = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++)
		sum += READ_ONCE(cpu_rq(cpu)->nr_switches);
	return sum;
}

// stand-in(kernel/sched): the load averages are not sampled yet (the
// five-second fold of runnable and uninterruptible counts); they read 0.
void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = offset << shift;
}

// Tick-based CPU-time accounting: each tick charges a whole tick to the
// task it interrupted, as user or system time, and to its process's running
// totals while the process has CPU timers.
#include <omvek/cpumask.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kernel_stat.h>
#include <omvek/posix-timers.h>
#include <omvek/sched.h>
#include <omvek/sched/cputime.h>
#include <omvek/tick.h>

#include "sched.h"

namespace {
void calc_global_load(void);
}

void account_process_tick(task_struct *p, int user_tick)
{
	if (smp_processor_id() == 0)
		calc_global_load();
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

// ---- Load averages ----------------------------------------------------------------------------

namespace {

// Every five seconds (and a tick, so the sample does not beat with
// five-second timers) the runnable and uninterruptible tasks are folded
// into three decaying averages, 11 fraction bits each.
constexpr unsigned long FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1ul << FSHIFT;
constexpr unsigned long LOAD_FREQ = 5 * HZ + 1;
constexpr unsigned long EXP_1 = 1884;	// 1 / exp(5 s / 1 min) in fixed point
constexpr unsigned long EXP_5 = 2014;
constexpr unsigned long EXP_15 = 2037;

unsigned long avenrun[3];	// written by CPU 0's tick only
unsigned long calc_load_update = LOAD_FREQ;

unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
	unsigned long newload = load * exp + active * (FIXED_1 - exp);
	if (active >= load)
		newload += FIXED_1 - 1;
	return newload / FIXED_1;
}

void calc_global_load(void)
{
	unsigned long now = jiffies;
	if (time_before(now, calc_load_update))
		return;
	long active = 0;
	for (unsigned int cpu = 0; cpu < nr_cpu_ids; cpu++) {
		rq *q = cpu_rq(cpu);
		active += (long)READ_ONCE(q->nr_running) + (int)READ_ONCE(q->nr_uninterruptible);
	}
	unsigned long a = active > 0 ? (unsigned long)active * FIXED_1 : 0;
	WRITE_ONCE(avenrun[0], calc_load(avenrun[0], EXP_1, a));
	WRITE_ONCE(avenrun[1], calc_load(avenrun[1], EXP_5, a));
	WRITE_ONCE(avenrun[2], calc_load(avenrun[2], EXP_15, a));
	calc_load_update += LOAD_FREQ;
	// A long stall skips the missed samples rather than replaying them.
	if (time_before(calc_load_update, now))
		calc_load_update = now + LOAD_FREQ;
}

} // namespace

void get_avenrun(unsigned long *loads, unsigned long offset, int shift)
{
	for (int i = 0; i < 3; i++)
		loads[i] = (READ_ONCE(avenrun[i]) + offset) << shift;
}

// The one-shot tick on the running system: every processor's switch to
// high-resolution mode, precise hrtimer expiry, sleeps measured on the
// monotonic clock, and the tick stopping while a processor idles.
#include <omvek/ktest.h>
#include <omvek/delay.h>
#include <omvek/hrtimer.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/tick.h>
#include <omvek/timekeeping.h>
#include <asm/apic.h>
#include <asm/vdso/processor.h>
#include "../tick-sched.h"

namespace {

constexpr ktime_t USEC = 1000;
constexpr ktime_t MSEC = 1000 * USEC;

struct irqs_on {
	unsigned long flags;
	irqs_on()
	{
		local_irq_save(flags);
		local_irq_enable();
	}
	~irqs_on() { local_irq_restore(flags); }
	irqs_on(const irqs_on &) = delete;
	irqs_on &operator=(const irqs_on &) = delete;
};

bool hres_on(unsigned int cpu)
{
	return tick_get_tick_sched((int)cpu)->nohz_mode == NOHZ_MODE_HIGHRES;
}

bool all_hres_on()
{
	unsigned int cpu;
	for_each_online_cpu(cpu)
		if (!hres_on(cpu))
			return false;
	return true;
}

void tc_every_cpu_runs_the_oneshot_tick(ktest *t)
{
	irqs_on on;
	// Each CPU switches at its first tick after a good clock source and a
	// one-shot device are both there.
	for (int i = 0; i < 60 && !all_hres_on(); i++)
		msleep(50);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		KEXPECT_TRUE(t, hres_on(cpu));
		KEXPECT_EQ(t, (int)tick_get_device((int)cpu)->mode, (int)TICKDEV_MODE_ONESHOT);
		KEXPECT_EQ(t, (unsigned long)(per_cpu(hrtimer_bases, cpu).state & HRTIMER_HRES_ACTIVE),
			   (unsigned long)HRTIMER_HRES_ACTIVE);
	}
	KEXPECT_EQ(t, hrtimer_resolution, 1u);
	KEXPECT_TRUE(t, tick_oneshot_mode_active());
	// This CPU is busy: its tick is itself a queued timer.
	KEXPECT_TRUE(t, hrtimer_active(&tick_get_tick_sched((int)smp_processor_id())->tick_timer));
}

struct precise_timer {
	hrtimer timer;
	ktime_t fired_at;
};

hrtimer_restart note_expiry(hrtimer *timer)
{
	container_of(timer, precise_timer, timer)->fired_at = ktime_get();
	return HRTIMER_NORESTART;
}

void tc_timer_fires_between_ticks(ktest *t)
{
	if (!hres_on(smp_processor_id()))
		KTEST_SKIP(t, "not in high-resolution mode");
	irqs_on on;
	precise_timer p{};
	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	p.timer.function = note_expiry;
	ktime_t expires = ktime_get() + 1500 * USEC;
	hrtimer_start(&p.timer, expires, HRTIMER_MODE_ABS_HARD);
	ktime_t end = expires + 50 * MSEC;
	while (!READ_ONCE(p.fired_at) && ktime_get() < end)
		cpu_relax();
	(void)hrtimer_cancel(&p.timer);
	KASSERT_TRUE(t, p.fired_at != 0);
	KEXPECT_TRUE(t, p.fired_at >= expires);
	// Well inside a tick period: a tick-driven expiry would be up to 10 ms late.
	KEXPECT_TRUE(t, p.fired_at - expires < 500 * USEC);
}

// Tick interrupts of every online CPU and the idle counters over a one
// second high-resolution sleep of this task.
void tc_precise_sleep_and_idle_cpus(ktest *t)
{
	if (!all_hres_on())
		KTEST_SKIP(t, "not in high-resolution mode");
	irqs_on on;
	unsigned int irqs0[NR_CPUS] = {};
	unsigned long sleeps0[NR_CPUS] = {};
	u64 idle0[NR_CPUS] = {};
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		irqs0[cpu] = READ_ONCE(local_timer_interrupt_count[cpu]);
		sleeps0[cpu] = READ_ONCE(tick_get_tick_sched((int)cpu)->idle_sleeps);
		idle0[cpu] = get_cpu_idle_time_us((int)cpu, nullptr);
	}
	u64 j0 = get_jiffies_64();
	ktime_t t0 = ktime_get();
	ktime_t until = 1000 * MSEC;
	__set_current_state(TASK_UNINTERRUPTIBLE);
	int ret = schedule_hrtimeout(&until, HRTIMER_MODE_REL);
	ktime_t elapsed = ktime_get() - t0;
	u64 dj = get_jiffies_64() - j0;

	KEXPECT_EQ(t, ret, 0);
	// 1.00 s to 1.02 s on an idle emulator; a loaded host adds wake-up
	// latency while every processor idles, hence 50 ms of room.
	KEXPECT_TRUE(t, elapsed >= 1000 * MSEC);
	if (!KEXPECT_TRUE(t, elapsed <= 1050 * MSEC))
		pr_info("a one second sleep took %lld ns\n", (long long)elapsed);
	// The tick counter caught up with every period a stopped tick skipped.
	u64 expect = (u64)(elapsed / TICK_NSEC);
	KEXPECT_TRUE(t, dj + 2 >= expect && dj <= expect + 2);

	unsigned int quiet = 0;
	for_each_online_cpu(cpu) {
		unsigned int irqs = READ_ONCE(local_timer_interrupt_count[cpu]) - irqs0[cpu];
		tick_sched_state *ts = tick_get_tick_sched((int)cpu);
		u64 idle = get_cpu_idle_time_us((int)cpu, nullptr) - idle0[cpu];
		// A periodic tick would have interrupted HZ times.
		if (irqs < 25 && READ_ONCE(ts->idle_sleeps) > sleeps0[cpu])
			quiet++;
		// Idle time is accounted, and never more than the wall time.
		KEXPECT_TRUE(t, idle <= (u64)(elapsed / 1000) + 1000);
	}
	// This CPU idles while the task sleeps; so do all the others.
	KEXPECT_EQ(t, quiet, num_online_cpus());
	cpu = smp_processor_id();
	KEXPECT_TRUE(t, get_cpu_idle_time_us((int)cpu, nullptr) - idle0[cpu] >= 900000);
}

// A microsecond sleep on a high-resolution timer never ends before its
// window. While the processor idles the emulator's clock follows the host,
// whose load adds wake-up latency: the upper bound only catches a sleep
// rounded up to whole ticks several times over.
void tc_usleep_range_window(ktest *t)
{
	if (!hres_on(smp_processor_id()))
		KTEST_SKIP(t, "not in high-resolution mode");
	irqs_on on;
	for (int i = 0; i < 3; i++) {
		ktime_t t0 = ktime_get();
		usleep_range(2000, 2500);
		ktime_t slept = ktime_get() - t0;
		KEXPECT_TRUE(t, slept >= 2000 * USEC);
		if (!KEXPECT_TRUE(t, slept < 20 * MSEC))
			pr_info("usleep_range(2000, 2500) took %lld ns\n", (long long)slept);
	}
}

void tc_program_event_stop_and_restart(ktest *t)
{
	if (!hres_on(smp_processor_id()))
		KTEST_SKIP(t, "not in high-resolution mode");
	unsigned long flags;
	local_irq_save(flags);
	clockevents_device *dev = tick_get_device((int)smp_processor_id())->event_device;
	ktime_t next = dev->next_event;
	int ret = tick_program_event(KTIME_MAX, 0);
	bool stopped = clockevent_state_oneshot_stopped(dev);
	ktime_t stopped_next = dev->next_event;
	int ret2 = tick_program_event(next, 1);
	bool restarted = clockevent_state_oneshot(dev);
	local_irq_restore(flags);
	KEXPECT_EQ(t, ret, 0);
	KEXPECT_TRUE(t, stopped);
	KEXPECT_EQ(t, stopped_next, KTIME_MAX);
	KEXPECT_EQ(t, ret2, 0);
	KEXPECT_TRUE(t, restarted);
}

void tc_idle_time_unset_cpu_reads(ktest *t)
{
	// Out parameter: the reading time in microseconds.
	u64 when = 0;
	u64 a = get_cpu_idle_time_us(0, &when);
	KEXPECT_TRUE(t, a != (u64)-1);
	KEXPECT_TRUE(t, when != 0);
	KEXPECT_TRUE(t, when <= (u64)ktime_get() / 1000);
	KEXPECT_EQ(t, get_cpu_iowait_time_us(0, nullptr), 0ull);
}

} // namespace

KTEST_SUITE(tick_sched, KTEST_CASE(tc_every_cpu_runs_the_oneshot_tick), KTEST_CASE(tc_timer_fires_between_ticks),
	    KTEST_CASE(tc_precise_sleep_and_idle_cpus), KTEST_CASE(tc_usleep_range_window), KTEST_CASE(tc_program_event_stop_and_restart),
	    KTEST_CASE(tc_idle_time_unset_cpu_reads));

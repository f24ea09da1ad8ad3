// The scheduler clock: nanoseconds per processor, cheap to read from any
// context and never going backwards.
//
// While the raw clock (the TSC) is trusted a reading is the raw clock plus
// one global offset. While it is not, each processor filters its raw clock
// against the timekeeping clock sampled at every tick.
#include "clock.h"
#include <omvek/sched.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/ktime.h>
#include <omvek/printk.h>
#include <omvek/init.h>
#include <omvek/workqueue.h>
#include <omvek/test_hooks.h>
#include <asm/tsc.h>

struct sched_clock_data {
	u64 tick_raw;
	u64 tick_gtod;
	u64 clock;
} ____cacheline_aligned;

static DEFINE_PER_CPU(sched_clock_data, sched_clock_records);

static u64 __sched_clock_offset;
static u64 __gtod_offset;
static bool __sched_clock_stable;
static int sched_clock_running;
static int __sched_clock_stable_early = 1;

static sched_clock_data *this_scd(void) { return this_cpu_ptr_of(sched_clock_records); }
static sched_clock_data *cpu_sdc(int cpu) { return per_cpu_ptr_of(sched_clock_records, cpu); }

// 64-bit reads and updates of a filtered clock in one locked instruction:
// another processor or an NMI may be changing it.
static u64 clock_cmpxchg(u64 *ptr, u64 old, u64 val)
{
	__atomic_compare_exchange_n(ptr, &old, val, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	return old;
}
static u64 clock_read(u64 *ptr) { return clock_cmpxchg(ptr, 0, 0); }

bool sched_clock_stable(void)
{
	return READ_ONCE(__sched_clock_stable);
}

static void __scd_stamp(sched_clock_data *scd)
{
	scd->tick_gtod = (u64)ktime_get();
	scd->tick_raw = sched_clock();
}

static void __sched_clock_gtod_offset(void)
{
	sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	__gtod_offset = (scd->tick_raw + __sched_clock_offset) - scd->tick_gtod;
}

static u64 sched_clock_local(sched_clock_data *scd)
{
	for (;;) {
		u64 old = clock_read(&scd->clock);
		u64 clock = sched_clock_filter(sched_clock(), scd->tick_raw, scd->tick_gtod + __gtod_offset, old);
		if (clock_cmpxchg(&scd->clock, old, clock) == old)
			return clock;
	}
}

// Reads another processor's clock and moves the one that is behind up to
// the other, so both go forward to the larger reading.
static u64 sched_clock_remote(sched_clock_data *scd)
{
	sched_clock_data *my_scd = this_scd();
	for (;;) {
		u64 this_clock = sched_clock_local(my_scd);
		u64 remote_clock = clock_read(&scd->clock);
		u64 *ptr, old, val;
		if ((s64)(this_clock - remote_clock) < 0) {
			ptr = &my_scd->clock;
			old = this_clock;
			val = remote_clock;
		} else {
			ptr = &scd->clock;
			old = remote_clock;
			val = this_clock;
		}
		if (clock_cmpxchg(ptr, old, val) == old)
			return val;
	}
}

u64 sched_clock_cpu(int cpu)
{
	if (sched_clock_stable())
		return sched_clock() + __sched_clock_offset;
	if (!READ_ONCE(sched_clock_running))
		return sched_clock();
	if (cpu != (int)smp_processor_id())
		return sched_clock_remote(cpu_sdc(cpu));
	return sched_clock_local(this_scd());
}

u64 local_clock(void)
{
	return sched_clock_cpu((int)smp_processor_id());
}

void sched_clock_tick(void)
{
	if (sched_clock_stable() || !READ_ONCE(sched_clock_running))
		return;
	sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	sched_clock_local(scd);
}

void sched_clock_tick_stable(void)
{
	if (!sched_clock_stable())
		return;
	unsigned long flags;
	local_irq_save(flags);
	__sched_clock_gtod_offset();
	local_irq_restore(flags);
}

void sched_clock_idle_sleep_event(void)
{
	sched_clock_cpu((int)smp_processor_id());
}

void sched_clock_idle_wakeup_event(void)
{
	// stand-in(kernel/time): the timekeeping-suspended flag; timekeeping is
	// never suspended yet.
	if (sched_clock_stable())
		return;
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_tick();
	local_irq_restore(flags);
}

static void __set_sched_clock_stable(void)
{
	sched_clock_data *scd = this_scd();
	__sched_clock_offset = (scd->tick_gtod + __gtod_offset) - scd->tick_raw;
	pr_info("sched_clock: Marking stable (%lld, %lld)->(%lld, %lld)\n", scd->tick_gtod, __gtod_offset,
		scd->tick_raw, __sched_clock_offset);
	WRITE_ONCE(__sched_clock_stable, true);
}

// The switch to unstable: every processor's filtered clock starts from this
// one's timekeeping sample, where the stable clock left off.
static void __sched_clock_work(work_struct *)
{
	unsigned long flags;
	local_irq_save(flags);
	sched_clock_data *scd = this_scd();
	__scd_stamp(scd);
	scd->clock = scd->tick_gtod + __gtod_offset;
	local_irq_restore(flags);
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		*cpu_sdc((int)cpu) = *scd;
	pr_warn("TSC found unstable after boot, most likely due to broken BIOS. Use 'tsc=unstable'.\n");
	pr_info("sched_clock: Marking unstable (%lld, %lld)<-(%lld, %lld)\n", scd->tick_gtod, __gtod_offset,
		scd->tick_raw, __sched_clock_offset);
	WRITE_ONCE(__sched_clock_stable, false);
}

static work_struct sched_clock_work = {
	.data = ATOMIC_INIT((int)WORK_STRUCT_NO_POOL),
	.entry = LIST_HEAD_INIT(sched_clock_work.entry),
	.func = __sched_clock_work,
};

void clear_sched_clock_stable(void)
{
	__sched_clock_stable_early = 0;
	smp_mb();
	// The report may come from any context; the switch rewrites every
	// processor's record and runs from a worker.
	if (READ_ONCE(sched_clock_running) == 2 && sched_clock_stable())
		schedule_work(&sched_clock_work);
}

#ifdef OMVEK_TEST_HOOKS
void sched_clock_test_restore_stable(void)
{
	flush_work(&sched_clock_work);
	__sched_clock_stable_early = 1;
	unsigned long flags;
	local_irq_save(flags);
	__sched_clock_gtod_offset();
	__set_sched_clock_stable();
	local_irq_restore(flags);
}
#endif

void __init sched_clock_init(void)
{
	unsigned long flags;
	local_irq_save(flags);
	__sched_clock_gtod_offset();
	local_irq_restore(flags);
	WRITE_ONCE(sched_clock_running, 1);
}

static int __init sched_clock_init_late(void)
{
	WRITE_ONCE(sched_clock_running, 2);
	smp_mb();
	if (__sched_clock_stable_early) {
		unsigned long flags;
		local_irq_save(flags);
		__set_sched_clock_stable();
		local_irq_restore(flags);
	}
	return 0;
}
late_initcall(sched_clock_init_late);

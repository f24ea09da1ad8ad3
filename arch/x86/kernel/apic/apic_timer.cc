// The local APIC timer as each processor's clock-event device: periodic or
// one-shot counting of the bus clock divided by 16, or TSC-deadline mode,
// and its calibration at start-up.
#include <asm/apic.h>
#include <asm/irq.h>
#include <asm/msr.h>
#include <asm/tsc.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <omvek/clockchips.h>
#include <omvek/clocksource.h>
#include <omvek/acpi_pmtmr.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/jiffies.h>
#include <omvek/math64.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/printk.h>
#include <omvek/smp.h>

#define APIC_DIVISOR 16
#define TSC_DIVISOR 8
#define TICK_NSEC (1000000000u / HZ)
#define LAPIC_CAL_LOOPS (HZ / 10)
#define MSR_IA32_TSC_DEADLINE 0x6e0

static bool disable_apic_timer;
unsigned int local_timer_interrupt_count[NR_CPUS];

static int __init parse_noapictimer(char *)
{
	disable_apic_timer = true;
	return 0;
}
early_param("noapictimer", parse_noapictimer);

static int __init parse_nolapic_timer(char *)
{
	disable_apic_timer = true;
	return 0;
}
early_param("nolapic_timer", parse_nolapic_timer);

static int lapic_next_event(unsigned long delta, clockevents_device *evt);
static int lapic_timer_set_periodic(clockevents_device *evt);
static int lapic_timer_set_oneshot(clockevents_device *evt);
static void lapic_timer_broadcast(const cpumask *mask);

static clockevents_device lapic_clockevent = {
	.set_next_event = lapic_next_event,
	.mult = 1,
	.shift = 32,
	.features = CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_DUMMY,
	.set_state_periodic = lapic_timer_set_periodic,
	.set_state_oneshot = lapic_timer_set_oneshot,
	.set_oneshot_stopped = lapic_timer_shutdown,
	.set_state_shutdown = lapic_timer_shutdown,
	.broadcast = lapic_timer_broadcast,
	.min_delta_cycles = 0xf,
	.max_delta_cycles = 0x7fffffff,
	.name = "lapic",
	.rating = 100,
	.irq = -1,
};
static DEFINE_PER_CPU(clockevents_device, lapic_events);

void __setup_APIC_LVTT(unsigned int clocks, int oneshot, int irqen)
{
	u32 lvtt_value = LOCAL_TIMER_VECTOR;
	if (!oneshot)
		lvtt_value |= APIC_LVT_TIMER_PERIODIC;
	else if (boot_cpu_has(cap_tsc_deadline_timer))
		lvtt_value |= APIC_LVT_TIMER_TSCDEADLINE;
	if (!lapic_is_integrated())
		lvtt_value |= 2u << 18; // the 82489DX counts the divided clock
	if (!irqen)
		lvtt_value |= APIC_LVT_MASKED;
	apic_write(APIC_LVTT, lvtt_value);

	if (lvtt_value & APIC_LVT_TIMER_TSCDEADLINE) {
		// The mode switch must be visible before the first deadline
		// write.
		__asm__ __volatile__("mfence" ::: "memory");
		return;
	}
	u32 tmp = apic_read(APIC_TDCR);
	apic_write(APIC_TDCR, (tmp & ~0xfu) | APIC_TDR_DIV_16);
	if (!oneshot)
		apic_write(APIC_TMICT, clocks / APIC_DIVISOR);
}

static int lapic_next_event(unsigned long delta, clockevents_device *)
{
	apic_write(APIC_TMICT, (u32)delta);
	return 0;
}

int lapic_next_deadline(unsigned long delta, clockevents_device *)
{
	__asm__ __volatile__("mfence" ::: "memory");
	u64 tsc = rdtsc();
	wrmsrl(MSR_IA32_TSC_DEADLINE, tsc + (u64)delta * TSC_DIVISOR);
	return 0;
}

int lapic_timer_shutdown(clockevents_device *evt)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	u32 v = apic_read(APIC_LVTT);
	v |= APIC_LVT_MASKED | LOCAL_TIMER_VECTOR;
	apic_write(APIC_LVTT, v);
	if (v & APIC_LVT_TIMER_TSCDEADLINE)
		wrmsrl(MSR_IA32_TSC_DEADLINE, 0);
	else
		apic_write(APIC_TMICT, 0);
	return 0;
}

static int lapic_timer_set_periodic_oneshot(clockevents_device *evt, bool oneshot)
{
	if (evt->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	__setup_APIC_LVTT(lapic_timer_period, oneshot, 1);
	return 0;
}

static int lapic_timer_set_periodic(clockevents_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, false);
}

static int lapic_timer_set_oneshot(clockevents_device *evt)
{
	return lapic_timer_set_periodic_oneshot(evt, true);
}

static void lapic_timer_broadcast(const cpumask *mask)
{
	__apic_send_IPI_mask(mask, LOCAL_TIMER_VECTOR);
}

void setup_APIC_timer(void)
{
	unsigned int cpu = smp_processor_id();
	clockevents_device *levt = &per_cpu(lapic_events, cpu);

	// A timer that keeps counting in deep idle needs no broadcast help
	// and beats any global device.
	if (boot_cpu_has(cap_arat)) {
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_C3STOP;
		lapic_clockevent.rating = 150;
	}
	*levt = lapic_clockevent;
	levt->cpumask = cpumask_of_cpu(cpu);

	if (boot_cpu_has(cap_tsc_deadline_timer)) {
		levt->name = "lapic-deadline";
		levt->features &= ~(CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_DUMMY);
		levt->set_next_event = lapic_next_deadline;
		clockevents_config_and_register(levt, tsc_khz * (1000 / TSC_DIVISOR), 0xf, ~0ul);
	} else {
		clockevents_register_device(levt);
	}
}

// stand-in(arch/x86/kernel/cpu): the AMD C1E check that follows the
// registration.
void setup_secondary_APIC_clock(void)
{
	setup_APIC_timer();
}

static void __lapic_update_tsc_freq(void *)
{
	clockevents_device *levt = this_cpu_ptr_of(lapic_events);
	if (!boot_cpu_has(cap_tsc_deadline_timer))
		return;
	clockevents_update_freq(levt, tsc_khz * (1000 / TSC_DIVISOR));
}

void lapic_update_tsc_freq(void)
{
	on_each_cpu(__lapic_update_tsc_freq, nullptr, 0);
}

// Body of the timer interrupt, entered with the interrupt acknowledged
// here first. The tick reads the interrupted registers to tell a user tick
// from a kernel one.
void local_apic_timer_interrupt(entry_register_frame *regs)
{
	entry_register_frame *old_regs = set_irq_regs(regs);
	unsigned int cpu = smp_processor_id();
	clockevents_device *evt = &per_cpu(lapic_events, cpu);
	apic_eoi();
	if (!evt->event_handler) {
		pr_warn("Spurious LAPIC timer interrupt on cpu %d\n", (int)cpu);
		lapic_timer_shutdown(evt);
	} else {
		local_timer_interrupt_count[cpu]++;
		evt->event_handler(evt);
	}
	set_irq_regs(old_regs);
}

// --- Calibration -----------------------------------------------------------

struct lapic_cal_sample {
	u32 apic;
	u32 pm;
	u64 tsc;
	unsigned long jiffies_now;
};

static void lapic_cal_read(lapic_cal_sample *s)
{
	s->apic = apic_read(APIC_TMCCT);
	s->pm = acpi_pm_read_verified();
	s->tsc = boot_cpu_has(cap_tsc) ? rdtsc() : 0;
	s->jiffies_now = jiffies;
}

// Waits one tick: by the TSC when its rate is known, else for the tick
// counter to move.
static void lapic_cal_wait_tick(u64 *tsc_next, unsigned long *j_next)
{
	if (tsc_khz) {
		while ((s64)(rdtsc() - *tsc_next) < 0)
			cpu_relax();
		*tsc_next += (u64)tsc_khz * (1000 / HZ);
	} else {
		while (jiffies == *j_next)
			cpu_relax();
		*j_next = jiffies;
	}
}

static void lapic_cal_apply_pm(long *delta, long *deltatsc, u32 pm_start, u32 pm_end)
{
	const long pm_100ms = PMTMR_TICKS_PER_SEC / 10;
	const long pm_thresh = pm_100ms / 100;
	u32 end = pm_end < pm_start ? pm_end + 0x1000000 : pm_end;
	long deltapm = (long)(end - pm_start);
	if (deltapm > pm_100ms - pm_thresh && deltapm < pm_100ms + pm_thresh) {
		if (apic_verbose_level >= 1)
			pr_info("... PM-Timer result ok\n");
		return;
	}
	u64 res = (u64)deltapm * 1000 / (PMTMR_TICKS_PER_SEC / 1000);
	pr_warn("APIC calibration not consistent with PM-Timer: %ldms instead of 100ms\n",
		(long)div_u64(res, 1000000));
	*delta = (long)div_u64((u64)*delta * pm_100ms, (u32)deltapm);
	pr_info("APIC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)*delta, (long)deltapm);
	if (*deltatsc) {
		*deltatsc = (long)div_u64((u64)*deltatsc * pm_100ms, (u32)deltapm);
		if (apic_verbose_level >= 1)
			pr_info("TSC delta adjusted to PM-Timer: %lu (%ld)\n", (unsigned long)*deltatsc,
				(long)deltapm);
	}
}

static void lapic_init_clockevent(void)
{
	lapic_clockevent.mult = (u32)div_u64((u64)(lapic_timer_period / APIC_DIVISOR) << lapic_clockevent.shift,
					     TICK_NSEC);
	lapic_clockevent.max_delta_ns = cev_delta2ns(0x7fffffff, &lapic_clockevent, true);
	lapic_clockevent.max_delta_cycles = 0x7fffffff;
	lapic_clockevent.min_delta_ns = clockevent_delta2ns(0xf, &lapic_clockevent);
	lapic_clockevent.min_delta_cycles = 0xf;
}

static bool __init calibrate_APIC_clock(void)
{
	if (lapic_timer_period) {
		if (apic_verbose_level >= 1)
			pr_info("lapic timer already calibrated %d\n", (int)lapic_timer_period);
		lapic_init_clockevent();
		return true;
	}
	if (!tsc_khz) {
		// stand-in(arch/x86/kernel): the SMP preparation of process 1,
		// which calibrates with interrupts on; here they are still off,
		// so the tick a calibration without a TSC rate counts is still.
		return false;
	}
	if (apic_verbose_level >= 1)
		pr_info("Using local APIC timer interrupts.\ncalibrating APIC timer ...\n");

	unsigned long flags;
	local_irq_save(flags);
	__setup_APIC_LVTT(0xffffffff, 0, 0);

	lapic_cal_sample start = {}, end = {};
	u64 tsc_next = rdtsc();
	unsigned long j_next = jiffies;
	lapic_cal_wait_tick(&tsc_next, &j_next);
	lapic_cal_read(&start);
	for (int i = 0; i < LAPIC_CAL_LOOPS; i++)
		lapic_cal_wait_tick(&tsc_next, &j_next);
	lapic_cal_read(&end);
	local_irq_restore(flags);

	long delta = (long)(start.apic - end.apic);
	long deltatsc = (long)(end.tsc - start.tsc);
	if (pmtmr_ioport)
		lapic_cal_apply_pm(&delta, &deltatsc, start.pm, end.pm);

	lapic_timer_period = (unsigned int)((delta * APIC_DIVISOR) / LAPIC_CAL_LOOPS);
	lapic_init_clockevent();
	if (apic_verbose_level >= 1) {
		pr_info("..... delta %ld\n", delta);
		pr_info("..... mult: %u\n", lapic_clockevent.mult);
		pr_info("..... calibration result: %u\n", lapic_timer_period);
		if (boot_cpu_has(cap_tsc))
			pr_info("..... CPU clock speed is %ld.%04ld MHz.\n", (deltatsc / LAPIC_CAL_LOOPS) / (1000000 / HZ),
				(deltatsc / LAPIC_CAL_LOOPS) % (1000000 / HZ));
		pr_info("..... host bus clock speed is %u.%04u MHz.\n", lapic_timer_period / (1000000 / HZ),
			lapic_timer_period % (1000000 / HZ));
	}
	if (lapic_timer_period < (1000000 / HZ)) {
		pr_warn("APIC frequency too slow, disabling apic timer\n");
		return false;
	}
	// stand-in(arch/x86/kernel): without a PM timer the result is checked
	// against 10 ticks of the global tick device, which needs interrupts;
	// calibration runs here before they are enabled (see time_init).
	return true;
}

void __init setup_boot_APIC_clock(void)
{
	if (disable_apic_timer || apic_is_disabled) {
		pr_info("Disabling APIC timer\n");
		if (num_possible_cpus() > 1) {
			lapic_clockevent.mult = 1;
			setup_APIC_timer();
		}
		return;
	}
	if (boot_cpu_has(cap_tsc_deadline_timer)) {
		lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
		setup_APIC_timer();
		return;
	}
	if (!calibrate_APIC_clock()) {
		if (num_possible_cpus() > 1)
			setup_APIC_timer();
		return;
	}
	lapic_clockevent.features &= ~CLOCK_EVT_FEAT_DUMMY;
	setup_APIC_timer();
}

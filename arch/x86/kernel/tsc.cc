// The time-stamp counter: its rate from CPUID, MSRs or a measurement
// against the PIT, HPET or PM timer; the scheduler clock and the clock
// sources built on it; and the rules that declare it unstable.
#include <asm/tsc.h>
#include <asm/msr.h>
#include <asm/io.h>
#include <asm/cpuid.h>
#include <asm/cpufeature.h>
#include <asm/processor.h>
#include <omvek/delay.h>
#include <asm/hpet.h>
#include <asm/i8259.h>
#include <asm/x86_init.h>
#include <asm/apic.h>
#include <omvek/acpi_pmtmr.h>
#include <omvek/clocksource.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/jiffies.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <omvek/kstrtox.h>
#include <omvek/bug.h>
#include <omvek/workqueue.h>
#include <omvek/sched.h>

#undef pr_fmt
#define pr_fmt(fmt) "tsc: " fmt

unsigned int cpu_khz;
unsigned int tsc_khz;
int tsc_clocksource_reliable;

static unsigned long tsc_early_khz;
static int tsc_recalibrate_option;
static int tsc_marked_unstable;
static int tsc_watchdog_off;
static int tsc_watchdog_role;
static int sched_irq_time_off;
static bool tsc_sched_clock_on;
static u32 art_to_tsc_numerator, art_to_tsc_denominator;
static u64 art_to_tsc_offset;
static clocksource *art_base_clocksource;

static DEFINE_PER_CPU(struct cyc2ns, cyc2ns);
static u64 cyc2ns_suspend;

// --- Scale records ---------------------------------------------------------

// Readers take the copy the sequence counter selects and retry when a
// writer moved the counter meanwhile.
void cyc2ns_read_begin(cyc2ns_data *data)
{
	struct cyc2ns *c = this_cpu_ptr_of(cyc2ns);
	u32 seq;
	do {
		seq = READ_ONCE(c->seq);
		unsigned long flags;
		local_irq_save(flags);
		*data = c->data[seq & 1];
		local_irq_restore(flags);
		barrier();
	} while (seq != READ_ONCE(c->seq));
}

void cyc2ns_read_end(void)
{
}

static u64 __cyc2ns_read(u64 cyc)
{
	cyc2ns_data d;
	cyc2ns_read_begin(&d);
	u64 ns = cyc2ns_scale(cyc, d.cyc2ns_mul, d.cyc2ns_shift, d.cyc2ns_offset);
	cyc2ns_read_end();
	return ns;
}

static void cyc2ns_write(struct cyc2ns *c, const cyc2ns_data &d)
{
	WRITE_ONCE(c->seq, c->seq + 1);
	barrier();
	c->data[0] = d;
	barrier();
	WRITE_ONCE(c->seq, c->seq + 1);
	barrier();
	c->data[1] = d;
	barrier();
}

void __set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	struct cyc2ns *c = &per_cpu(cyc2ns, cpu);
	cyc2ns_data old = c->data[c->seq & 1];
	u64 ns_now = cyc2ns_scale(tsc_now, old.cyc2ns_mul, old.cyc2ns_shift, old.cyc2ns_offset);

	cyc2ns_data d;
	clocks_calc_mult_shift(&d.cyc2ns_mul, &d.cyc2ns_shift, (u32)khz, 1000000, 0);
	// The shift is published to user space, which needs it below 32.
	if (d.cyc2ns_shift == 32) {
		d.cyc2ns_shift = 31;
		d.cyc2ns_mul >>= 1;
	}
	d.cyc2ns_offset = ns_now - cyc2ns_scale(tsc_now, d.cyc2ns_mul, d.cyc2ns_shift, 0);
	cyc2ns_write(c, d);
}

// stand-in(kernel/sched): the scheduler clock's idle-sleep and idle-wakeup
// events that bracket a scale change.
static void set_cyc2ns_scale(unsigned long khz, int cpu, u64 tsc_now)
{
	if (!khz)
		return;
	unsigned long flags;
	local_irq_save(flags);
	__set_cyc2ns_scale(khz, cpu, tsc_now);
	local_irq_restore(flags);
}

// --- Scheduler clock -------------------------------------------------------

u64 native_sched_clock(void)
{
	if (likely(tsc_sched_clock_on))
		return __cyc2ns_read(rdtsc());
	// No TSC rate yet: ticks since start-up.
	return (u64)jiffies * (1000000000ull / HZ);
}

u64 sched_clock(void)
{
	return native_sched_clock();
}

bool using_native_sched_clock(void)
{
	// stand-in(arch/x86/kernel): the paravirtual scheduler-clock
	// hook; the native clock is the only one.
	return true;
}

void tsc_save_sched_clock_state(void)
{
	if (tsc_sched_clock_on)
		cyc2ns_suspend = sched_clock();
}

void tsc_restore_sched_clock_state(void)
{
	if (!tsc_sched_clock_on)
		return;
	unsigned long flags;
	local_irq_save(flags);
	struct cyc2ns *me = this_cpu_ptr_of(cyc2ns);
	me->data[0].cyc2ns_offset = 0;
	me->data[1].cyc2ns_offset = 0;
	u64 offset = cyc2ns_suspend - sched_clock();
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		cyc2ns_data d = per_cpu(cyc2ns, cpu).data[0];
		d.cyc2ns_offset = offset;
		cyc2ns_write(&per_cpu(cyc2ns, cpu), d);
	}
	local_irq_restore(flags);
}

// --- Stability -------------------------------------------------------------

static u64 read_tsc(clocksource *)
{
	return rdtsc_ordered();
}

static int tsc_cs_enable(clocksource *)
{
	// stand-in(arch/x86/entry/vdso): the vDSO clock mode it records.
	return 0;
}

static void tsc_resume(clocksource *)
{
	// stand-in(arch/x86/kernel): the TSC_ADJUST check of TSC
	// synchronisation.
}

static void tsc_cs_mark_unstable(clocksource *);
static void tsc_cs_tick_stable(clocksource *);

static clocksource clocksource_tsc_early = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 0,
	.shift = 0,
	.max_idle_ns = 0,
	.maxadj = 0,
	.uncertainty_margin = 32000000,
	.max_cycles = 0,
	.name = "tsc-early",
	.list = {},
	.rating = 299,
	.id = CSID_GENERIC,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY,
	.enable = tsc_cs_enable,
	.disable = nullptr,
	.suspend = nullptr,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};

static clocksource clocksource_tsc = {
	.read = read_tsc,
	.mask = CLOCKSOURCE_MASK(64),
	.mult = 0,
	.shift = 0,
	.max_idle_ns = 0,
	.maxadj = 0,
	.uncertainty_margin = 0,
	.max_cycles = 0,
	.name = "tsc",
	.list = {},
	.rating = 300,
	.id = CSID_GENERIC,
	.vdso_clock_mode = VDSO_CLOCKMODE_TSC,
	.flags = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY | CLOCK_SOURCE_VALID_FOR_HRES |
		 CLOCK_SOURCE_VERIFY_PERCPU,
	.enable = tsc_cs_enable,
	.disable = nullptr,
	.suspend = nullptr,
	.resume = tsc_resume,
	.mark_unstable = tsc_cs_mark_unstable,
	.tick_stable = tsc_cs_tick_stable,
};
static_assert((CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY | CLOCK_SOURCE_VALID_FOR_HRES |
	       CLOCK_SOURCE_VERIFY_PERCPU) == 0x223);

// The scheduler clock stops trusting the TSC and filters it against
// timekeeping from then on.
static void sched_clock_unstable(void)
{
	clear_sched_clock_stable();
}

static void tsc_cs_mark_unstable(clocksource *)
{
	if (tsc_marked_unstable)
		return;
	tsc_marked_unstable = 1;
	if (using_native_sched_clock())
		sched_clock_unstable();
	pr_info("Marking TSC unstable due to clocksource watchdog\n");
}

static void tsc_cs_tick_stable(clocksource *)
{
	if (tsc_marked_unstable)
		return;
	if (using_native_sched_clock())
		sched_clock_tick_stable();
}

void mark_tsc_unstable(const char *reason)
{
	if (tsc_marked_unstable)
		return;
	tsc_marked_unstable = 1;
	if (using_native_sched_clock())
		sched_clock_unstable();
	pr_info("Marking TSC unstable due to %s\n", reason);
	clocksource_mark_unstable(&clocksource_tsc_early);
	clocksource_mark_unstable(&clocksource_tsc);
}

int check_tsc_unstable(void)
{
	return tsc_marked_unstable;
}

int unsynchronized_tsc(void)
{
	if (!boot_cpu_has(cap_tsc) || tsc_marked_unstable)
		return 1;
	if (boot_cpu_has(cap_constant_tsc) || tsc_clocksource_reliable)
		return 0;
	if (boot_cpu_data.vendor == X86_VENDOR_INTEL)
		return 0;
	return num_possible_cpus() > 1;
}

bool tsc_clocksource_watchdog_disabled(void)
{
	return !(clocksource_tsc.flags & CLOCK_SOURCE_MUST_VERIFY) && tsc_watchdog_role && !tsc_watchdog_off;
}

unsigned long calibrate_delay_is_known(void)
{
	unsigned int cpu = smp_processor_id();
	if (!cpu_has(&cpu_data(cpu), cap_constant_tsc))
		return 0;
	if (!tsc_marked_unstable)
		return cpu_data(0).lpj;
	// stand-in(arch/x86/kernel): the core masks of the CPU topology maps,
	// which name the other processors of this package.
	return 0;
}

system_counterval convert_art_to_tsc(u64 art)
{
	// Without ART detection there is no ratio to apply.
	if (!art_to_tsc_denominator)
		return {0, nullptr};
	return {art_to_tsc(art, art_to_tsc_denominator, art_to_tsc_numerator, art_to_tsc_offset),
		art_base_clocksource};
}

system_counterval convert_art_ns_to_tsc(u64 art_ns)
{
	return {art_ns_to_tsc(art_ns, tsc_khz), art_base_clocksource};
}

// --- Options ---------------------------------------------------------------

static int __init tsc_setup(char *str)
{
	if (!str)
		return -EINVAL;
	if (!strcmp(str, "reliable"))
		tsc_clocksource_reliable = 1;
	if (!strncmp(str, "noirqtime", 9))
		sched_irq_time_off = 1;
	if (!strcmp(str, "unstable"))
		mark_tsc_unstable("boot parameter");
	if (!strcmp(str, "nowatchdog")) {
		tsc_watchdog_off = 1;
		if (tsc_watchdog_role == 1) {
			pr_alert("%s: Overriding earlier tsc=watchdog with tsc=nowatchdog\n", "tsc_setup");
			tsc_watchdog_role = 0;
		}
	}
	if (!strcmp(str, "recalibrate"))
		tsc_recalibrate_option = 1;
	if (!strcmp(str, "watchdog")) {
		if (tsc_watchdog_off)
			pr_alert("%s: tsc=watchdog overridden by earlier tsc=nowatchdog\n", "tsc_setup");
		else
			tsc_watchdog_role = 1;
	}
	return 0;
}
__setup("tsc=", tsc_setup);

static int __init notsc_setup(char *)
{
	mark_tsc_unstable("boot parameter notsc");
	return 0;
}
__setup("notsc", notsc_setup);

static int __init tsc_early_khz_setup(char *buf)
{
	if (!buf)
		return -EINVAL;
	return kstrtoul(buf, 0, &tsc_early_khz);
}
early_param("tsc_early_khz", tsc_early_khz_setup);

// --- Calibration -----------------------------------------------------------

unsigned long native_calibrate_tsc(void)
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 0x15)
		return 0;
	u32 eax, ebx, ecx, edx;
	cpuid(0x15, &eax, &ebx, &ecx, &edx);
	u32 base_mhz = 0;
	if (boot_cpu_data.cpuid_level >= 0x16 && (!ebx || !eax || ecx < 1000))
		base_mhz = cpuid_eax(0x16);
	tsc_cpuid_freq f = tsc_freq_from_cpuid(eax, ebx, ecx, boot_cpu_data.model, boot_cpu_data.cpuid_level,
					       base_mhz);
	if (f.known_freq)
		setup_force_cpu_cap(cap_tsc_known_freq);
	if (!f.tsc_khz)
		return 0;
	if (f.reliable)
		setup_force_cpu_cap(cap_tsc_reliable);
	lapic_timer_period = f.crystal_khz * 1000 / TSC_CALIBRATE_HZ;
	return f.tsc_khz;
}

static unsigned long cpu_khz_from_cpuid(void)
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_cpu_data.cpuid_level < 0x16)
		return 0;
	return (unsigned long)cpuid_eax(0x16) * 1000;
}

// One read of PIT channel 2's counter; the caller wants the high byte.
static inline u8 pit_read_msb(void)
{
	inb(0x42);
	return inb(0x42);
}

// Waits while the counter's high byte stays val; true when more than five
// reads saw it. *tscp gets the last TSC reading and *deltap the time one
// read took.
static bool pit_expect_msb(u8 val, u64 *tscp, u64 *deltap)
{
	u64 tsc = 0, prev_tsc = 0;
	int count;
	for (count = 0; count < 50000; count++) {
		if (pit_read_msb() != val)
			break;
		prev_tsc = tsc;
		tsc = rdtsc();
	}
	*deltap = rdtsc() - prev_tsc;
	*tscp = tsc;
	return count > 5;
}

#define MAX_QUICK_PIT_MS 50
#define MAX_QUICK_PIT_ITERATIONS (MAX_QUICK_PIT_MS * PIT_TICK_RATE / 1000 / 256)
static_assert(MAX_QUICK_PIT_ITERATIONS == 233);

unsigned long quick_pit_calibrate(void)
{
	if (!nr_legacy_irqs())
		return 0;

	// Gate on, speaker off; channel 2 in mode 0 counting down from 0xffff.
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(0xff, 0x42);
	outb(0xff, 0x42);
	pit_read_msb();

	u64 tsc, d1, d2, delta = 0;
	if (pit_expect_msb(0xff, &tsc, &d1)) {
		for (unsigned int i = 1; i <= MAX_QUICK_PIT_ITERATIONS; i++) {
			u64 t;
			if (!pit_expect_msb((u8)(0xff - i), &t, &d2))
				break;
			delta = t - tsc;
			quick_pit_step v = quick_pit_verdict(d1, d2, delta, i);
			if (v == quick_pit_step::give_up)
				return 0;
			if (v == quick_pit_step::more)
				continue;
			// The next step must be the one we expect, or an SMI
			// or a virtual machine exit stretched the window.
			if (!pit_expect_msb((u8)(0xfe - i), &t, &d2))
				break;
			pr_info("Fast TSC calibration using PIT\n");
			return quick_pit_khz(delta, i);
		}
	}
	pr_info("Fast TSC calibration failed\n");
	return 0;
}

// The TSC around one reference reading, or TSC_REF_NONE when five tries
// were all disturbed.
static u64 tsc_read_refs(u64 *p, bool hpet)
{
	u64 thresh = tsc_khz ? tsc_khz >> 5 : 0x20000;
	for (int i = 0; i < 5; i++) {
		u64 t1 = rdtsc();
		if (hpet)
			*p = hpet_readl(HPET_COUNTER);
		else
			*p = acpi_pm_read_verified();
		u64 t2 = rdtsc();
		if (t2 - t1 < thresh)
			return t2;
	}
	return ~0ull;
}

// One PIT window of ms milliseconds (latch counts), TSC_REF_NONE when it
// was disturbed or there is no PIT.
static unsigned long pit_calibrate_tsc(u32 latch, unsigned long ms, unsigned long loopmin)
{
	if (!nr_legacy_irqs()) {
		// Keep the reference window open as long as the PIT's would be.
		for (int i = 0; i < 5; i++)
			udelay(10000);
		return TSC_REF_NONE;
	}
	outb((inb(0x61) & ~0x02) | 0x01, 0x61);
	outb(0xb0, 0x43);
	outb(latch & 0xff, 0x42);
	outb(latch >> 8, 0x42);

	u64 t1 = rdtsc(), tsc = t1, t2 = t1;
	u64 delmin = ~0ull, delmax = 0;
	unsigned long pitcnt;
	for (pitcnt = 0; !(inb(0x61) & 0x20); pitcnt++) {
		t2 = rdtsc();
		u64 d = t2 - tsc;
		tsc = t2;
		if (d < delmin)
			delmin = d;
		if (d > delmax)
			delmax = d;
	}
	return pit_window_khz(pitcnt, loopmin, delmin, delmax, t1, t2, ms);
}

#define CAL_MS 10
#define CAL_LATCH (PIT_TICK_RATE / (1000 / CAL_MS))
#define CAL_PIT_LOOPS 1000
#define CAL2_MS 50
#define CAL2_LATCH (PIT_TICK_RATE / (1000 / CAL2_MS))
#define CAL2_PIT_LOOPS 5000
static_assert(CAL_LATCH == 11931 && CAL2_LATCH == 59659);

unsigned long pit_hpet_ptimer_calibrate_cpu(void)
{
	bool hpet = is_hpet_enabled();
	unsigned long tsc_pit_min = TSC_REF_NONE, tsc_ref_min = TSC_REF_NONE;
	u32 latch = CAL_LATCH;
	unsigned long ms = CAL_MS, loopmin = CAL_PIT_LOOPS;
	u64 ref1 = 0, ref2 = 0;

	for (int i = 0; i < 3; i++) {
		unsigned long flags;
		local_irq_save(flags);
		u64 tsc1 = tsc_read_refs(&ref1, hpet);
		unsigned long tsc_pit_khz = pit_calibrate_tsc(latch, ms, loopmin);
		u64 tsc2 = tsc_read_refs(&ref2, hpet);
		local_irq_restore(flags);

		if (tsc_pit_khz < tsc_pit_min)
			tsc_pit_min = tsc_pit_khz;

		if (ref1 == ref2)
			continue;
		if (tsc1 == ~0ull || tsc2 == ~0ull)
			continue;
		unsigned long ref_khz = hpet ? calc_hpet_ref(tsc2 - tsc1, ref1, ref2, hpet_readl(HPET_PERIOD))
					     : calc_pmtimer_ref(tsc2 - tsc1, ref1, ref2);
		if (ref_khz < tsc_ref_min)
			tsc_ref_min = ref_khz;

		if (pit_matches_ref(tsc_pit_min, tsc_ref_min)) {
			pr_info("PIT calibration matches %s. %d loops\n", hpet ? "HPET" : "PMTIMER", i + 1);
			return tsc_ref_min;
		}
		// A virtual machine may not deliver a usable 10 ms window at
		// all: try longer ones for the last round.
		if (i == 1 && tsc_pit_min == TSC_REF_NONE) {
			latch = CAL2_LATCH;
			ms = CAL2_MS;
			loopmin = CAL2_PIT_LOOPS;
		}
	}
	// Rounds that never reached the reference comparison still count for
	// the switch to longer windows.
	if (tsc_pit_min == TSC_REF_NONE) {
		pr_warn("Unable to calibrate against PIT\n");
		if (!hpet && !ref1 && !ref2) {
			pr_notice("No reference (HPET/PMTIMER) available\n");
			return 0;
		}
		if (tsc_ref_min == TSC_REF_NONE) {
			pr_warn("HPET/PMTIMER calibration failed\n");
			return 0;
		}
		pr_info("using %s reference calibration\n", hpet ? "HPET" : "PMTIMER");
		return tsc_ref_min;
	}
	if (!hpet && !ref1 && !ref2) {
		pr_info("Using PIT calibration value\n");
		return tsc_pit_min;
	}
	if (tsc_ref_min == TSC_REF_NONE) {
		pr_warn("HPET/PMTIMER calibration failed. Using PIT calibration.\n");
		return tsc_pit_min;
	}
	pr_warn("PIT calibration deviates from %s: %lu %lu\n", hpet ? "HPET" : "PMTIMER", tsc_pit_min,
		tsc_ref_min);
	pr_info("Using PIT calibration value\n");
	return tsc_pit_min;
}

unsigned long native_calibrate_cpu_early(void)
{
	unsigned long fast = cpu_khz_from_cpuid();
	if (!fast)
		fast = cpu_khz_from_msr();
	if (!fast) {
		unsigned long flags;
		local_irq_save(flags);
		fast = quick_pit_calibrate();
		local_irq_restore(flags);
	}
	return fast;
}

unsigned long native_calibrate_cpu(void)
{
	unsigned long tsc_freq = native_calibrate_cpu_early();
	if (!tsc_freq)
		tsc_freq = pit_hpet_ptimer_calibrate_cpu();
	return tsc_freq;
}

void recalibrate_cpu_khz(void)
{
}

static bool __init determine_cpu_tsc_frequencies(bool early)
{
	WARN_ON(cpu_khz || tsc_khz);
	if (early) {
		cpu_khz = (unsigned int)x86_platform.calibrate_cpu();
		tsc_khz = tsc_early_khz ? (unsigned int)tsc_early_khz : (unsigned int)x86_platform.calibrate_tsc();
	} else {
		WARN_ON(x86_platform.calibrate_cpu != native_calibrate_cpu);
		cpu_khz = (unsigned int)pit_hpet_ptimer_calibrate_cpu();
	}
	tsc_reconcile_khz(&cpu_khz, &tsc_khz);
	if (!tsc_khz)
		return false;
	pr_info("Detected %lu.%03lu MHz processor\n", (unsigned long)cpu_khz / 1000,
		(unsigned long)cpu_khz % 1000);
	if (cpu_khz != tsc_khz)
		pr_info("Detected %lu.%03lu MHz TSC", (unsigned long)tsc_khz / 1000,
			(unsigned long)tsc_khz % 1000);
	return true;
}

static void __init tsc_enable_sched_clock(void)
{
	loops_per_jiffy = (unsigned long)tsc_khz * 1000 / HZ;
	use_tsc_delay();
	// stand-in(arch/x86/kernel): recording and checking the boot
	// processor's TSC_ADJUST register (TSC synchronisation).
	set_cyc2ns_scale(tsc_khz, (int)smp_processor_id(), rdtsc());
	tsc_sched_clock_on = true;
}

void __init tsc_early_init(void)
{
	if (!boot_cpu_has(cap_tsc))
		return;
	if (!determine_cpu_tsc_frequencies(true))
		return;
	tsc_enable_sched_clock();
}

static void __init detect_art(void)
{
	if (boot_cpu_data.cpuid_level < 0x15)
		return;
	if (boot_cpu_has(cap_hypervisor) || !boot_cpu_has(cap_nonstop_tsc) || !boot_cpu_has(cap_tsc_adjust))
		return;
	// stand-in(arch/x86/kernel): the "asynchronous TSC resets" bug of TSC
	// synchronisation is not known yet, so no processor is ruled out.
	u32 ecx, edx;
	cpuid(0x15, &art_to_tsc_denominator, &art_to_tsc_numerator, &ecx, &edx);
	if (art_to_tsc_denominator < 1)
		return;
	rdmsrl(0x3b, art_to_tsc_offset);
	setup_force_cpu_cap(cap_art);
}

void __init tsc_init(void)
{
	if (!boot_cpu_has(cap_tsc)) {
		setup_clear_cpu_cap(cap_tsc_deadline_timer);
		return;
	}
	x86_platform.calibrate_cpu = native_calibrate_cpu;
	if (!tsc_khz) {
		if (!determine_cpu_tsc_frequencies(false)) {
			mark_tsc_unstable("could not calculate TSC khz");
			setup_clear_cpu_cap(cap_tsc_deadline_timer);
			return;
		}
		tsc_enable_sched_clock();
	}

	struct cyc2ns *boot = this_cpu_ptr_of(cyc2ns);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (cpu == smp_processor_id())
			continue;
		per_cpu(cyc2ns, cpu).data[0] = boot->data[0];
		per_cpu(cyc2ns, cpu).data[1] = boot->data[0];
		per_cpu(cyc2ns, cpu).seq = 0;
	}
	// stand-in(kernel/sched): interrupt-time accounting from the scheduler
	// clock, which sched_irq_time_off turns off.
	(void)sched_irq_time_off;
	lpj_from_timer = (unsigned long)tsc_khz * 1000 / HZ;

	if (boot_cpu_data.vendor == X86_VENDOR_AMD && boot_cpu_data.family == 5 && boot_cpu_data.model == 10) {
		u64 v;
		if (!rdmsrl_safe(0x1900, &v) && (v & 0x100))
			tsc_clocksource_reliable = 1;
	}
	if (boot_cpu_has(cap_tsc_reliable))
		tsc_clocksource_reliable = 1;
	if (boot_cpu_has(cap_constant_tsc) && boot_cpu_has(cap_nonstop_tsc) && boot_cpu_has(cap_tsc_adjust)) {
		clocksource_tsc.flags &= ~(unsigned long)CLOCK_SOURCE_MUST_VERIFY;
		clocksource_tsc_early.flags &= ~(unsigned long)CLOCK_SOURCE_MUST_VERIFY;
	}
	if (unsynchronized_tsc()) {
		mark_tsc_unstable("TSCs unsynchronized");
		return;
	}
	if (tsc_clocksource_reliable || tsc_watchdog_off) {
		clocksource_tsc.flags &= ~(unsigned long)CLOCK_SOURCE_MUST_VERIFY;
		clocksource_tsc_early.flags &= ~(unsigned long)CLOCK_SOURCE_MUST_VERIFY;
	}
	clocksource_register_khz(&clocksource_tsc_early, tsc_khz);
	detect_art();
}

// --- Refinement ------------------------------------------------------------

// The early rate came from a short window; one second against the HPET or
// PM timer pins it down to a few ppm before the TSC becomes a full clock
// source.
static void tsc_refine_calibration_work(work_struct *work);
static delayed_work tsc_irqwork;
static u64 tsc_refine_start = ~0ull, tsc_refine_ref_start;
static bool tsc_refine_hpet;

static void tsc_refine_calibration_work(work_struct *)
{
	if (tsc_marked_unstable)
		goto unreg;

	if (tsc_refine_start == ~0ull) {
	restart:
		tsc_refine_hpet = is_hpet_enabled();
		tsc_refine_start = tsc_read_refs(&tsc_refine_ref_start, tsc_refine_hpet);
		schedule_delayed_work(&tsc_irqwork, HZ);
		return;
	}
	{
		u64 ref_stop;
		u64 tsc_stop = tsc_read_refs(&ref_stop, tsc_refine_hpet);
		if (tsc_refine_ref_start == ref_stop)
			goto out;
		if (tsc_refine_start == ~0ull || tsc_stop == ~0ull)
			goto restart;

		u64 delta = tsc_stop - tsc_refine_start;
		unsigned long freq = tsc_refine_hpet
					     ? calc_hpet_ref(delta, tsc_refine_ref_start, ref_stop, hpet_readl(HPET_PERIOD))
					     : calc_pmtimer_ref(delta, tsc_refine_ref_start, ref_stop);

		if (boot_cpu_has(cap_tsc_known_freq)) {
			unsigned long diff = freq > tsc_khz ? freq - tsc_khz : tsc_khz - freq;
			if (diff > tsc_khz / 2048) {
				pr_warn("Warning: TSC freq calibrated by CPUID/MSR differs from what is calibrated by HW timer, please check with vendor!!\n");
				pr_info("Previous calibrated TSC freq:\t %lu.%03lu MHz\n", (unsigned long)tsc_khz / 1000,
					(unsigned long)tsc_khz % 1000);
			}
			pr_info("TSC freq recalibrated by [%s]:\t %lu.%03lu MHz\n", tsc_refine_hpet ? "HPET" : "PM_TIMER",
				freq / 1000, freq % 1000);
			return;
		}

		unsigned long diff = freq > tsc_khz ? freq - tsc_khz : tsc_khz - freq;
		if (diff > tsc_khz / 100)
			goto out;
		tsc_khz = (unsigned int)freq;
		pr_info("Refined TSC clocksource calibration: %lu.%03lu MHz\n", (unsigned long)tsc_khz / 1000,
			(unsigned long)tsc_khz % 1000);
		lapic_update_tsc_freq();
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			set_cyc2ns_scale(tsc_khz, (int)cpu, tsc_stop);
	}
out:
	if (tsc_marked_unstable)
		goto unreg;
	if (boot_cpu_has(cap_art))
		art_base_clocksource = &clocksource_tsc;
	clocksource_register_khz(&clocksource_tsc, tsc_khz);
unreg:
	clocksource_unregister(&clocksource_tsc_early);
}

// The clock-source initcall: a known rate is registered at once; a
// measured one waits for the refinement against the HPET or PM timer.
static int __init init_tsc_clocksource(void)
{
	if (!boot_cpu_has(cap_tsc) || !tsc_khz)
		return 0;
	if (tsc_marked_unstable) {
		clocksource_unregister(&clocksource_tsc_early);
		return 0;
	}
	if (boot_cpu_has(cap_nonstop_tsc_s3))
		clocksource_tsc.flags |= CLOCK_SOURCE_SUSPEND_NONSTOP;
	if (boot_cpu_has(cap_tsc_known_freq)) {
		if (boot_cpu_has(cap_art))
			art_base_clocksource = &clocksource_tsc;
		clocksource_register_khz(&clocksource_tsc, tsc_khz);
		clocksource_unregister(&clocksource_tsc_early);
		if (!tsc_recalibrate_option)
			return 0;
	}
	INIT_DELAYED_WORK(&tsc_irqwork, tsc_refine_calibration_work);
	schedule_delayed_work(&tsc_irqwork, 0);
	return 0;
}
device_initcall(init_tsc_clocksource);

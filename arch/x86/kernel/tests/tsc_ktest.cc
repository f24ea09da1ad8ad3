// The TSC after start-up: its rate, the scheduler clock and the scale.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/delay.h>
#include <asm/tsc.h>
#include <asm/msr.h>
#include <asm/cpufeature.h>

namespace {

void tc_rates(ktest *t)
{
	KASSERT_TRUE(t, tsc_khz != 0);
	KEXPECT_TRUE(t, cpu_khz != 0);
	// The delay loop counts TSC cycles: one tick's worth at the early rate,
	// which the one-second refinement may since have moved by at most 1%.
	const unsigned long tick = (unsigned long)tsc_khz * 1000 / HZ;
	auto near = [tick](unsigned long v) { return v >= tick - tick / 100 && v <= tick + tick / 100; };
	KEXPECT_TRUE(t, near(loops_per_jiffy));
	KEXPECT_TRUE(t, near(lpj_from_timer));
	KEXPECT_FALSE(t, check_tsc_unstable());
}

// The scheduler clock advances with the TSC at its calibrated rate.
void tc_sched_clock_rate(ktest *t)
{
	u64 ns0 = sched_clock(), c0 = rdtsc();
	udelay(20000);
	u64 ns1 = sched_clock(), c1 = rdtsc();
	KASSERT_TRUE(t, ns1 > ns0);
	// Cycles per millisecond from the clock's own view.
	u64 khz = (c1 - c0) * 1000000 / (ns1 - ns0);
	KEXPECT_TRUE(t, khz + tsc_khz / 100 >= tsc_khz && khz <= tsc_khz + tsc_khz / 100);
}

// Recomputing the scale publishes a shift below 32 and does not move the
// clock.
void tc_rescale_is_continuous(ktest *t)
{
	unsigned long flags;
	local_irq_save(flags);
	u64 before = sched_clock();
	__set_cyc2ns_scale(tsc_khz, 0, rdtsc());
	u64 after = sched_clock();
	local_irq_restore(flags);
	cyc2ns_data d;
	cyc2ns_read_begin(&d);
	cyc2ns_read_end();
	KEXPECT_TRUE(t, d.cyc2ns_shift < 32);
	KEXPECT_TRUE(t, after >= before);
	KEXPECT_TRUE(t, after - before < 1000000);
	// Above 1 GHz the exact shift would be 32: it is published as 31.
	if (tsc_khz > 1000000)
		KEXPECT_EQ(t, d.cyc2ns_shift, 31u);
}

// QEMU has no Always Running Timer: conversions name no clock source; the
// nanosecond form still scales by the TSC rate.
void tc_art_conversion(ktest *t)
{
	KASSERT_TRUE(t, !boot_cpu_has(cap_art));
	system_counterval v = convert_art_to_tsc(12345);
	KEXPECT_TRUE(t, v.cs == nullptr);
	KEXPECT_EQ(t, v.cycles, 0ull);
	v = convert_art_ns_to_tsc(3000000);
	KEXPECT_EQ(t, v.cycles, 3ull * tsc_khz);
	KEXPECT_TRUE(t, v.cs == nullptr);
}

} // namespace

KTEST_SUITE(tsc, KTEST_CASE(tc_rates), KTEST_CASE(tc_sched_clock_rate), KTEST_CASE(tc_rescale_is_continuous),
	    KTEST_CASE(tc_art_conversion));

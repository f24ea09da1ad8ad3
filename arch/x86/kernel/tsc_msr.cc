// The TSC rate of Intel Atom processors, read from their bus-ratio and
// front-side-bus registers.
#include <asm/tsc.h>
#include <asm/msr.h>
#include <asm/processor.h>
#include <asm/cpufeature.h>
#include <omvek/printk.h>
#include <asm/apic.h>

#define MSR_FSB_FREQ 0xcd
#define MSR_PLATFORM_INFO 0xce
#define MSR_IA32_PERF_STATUS 0x198

unsigned long cpu_khz_from_msr(void)
{
	if (boot_cpu_data.vendor != X86_VENDOR_INTEL || boot_cpu_data.family != 6)
		return 0;
	bool plat;
	u32 mask;
	if (!tsc_msr_model_known(boot_cpu_data.model, &plat, &mask))
		return 0;

	u32 lo, hi, ratio;
	if (plat) {
		rdmsr(MSR_PLATFORM_INFO, lo, hi);
		ratio = (lo >> 8) & 0xff;
	} else {
		rdmsr(MSR_IA32_PERF_STATUS, lo, hi);
		ratio = (hi >> 8) & 0x1f;
	}
	rdmsr(MSR_FSB_FREQ, lo, hi);
	u32 index = lo & mask;
	u32 freq;
	unsigned long res = tsc_msr_khz(boot_cpu_data.model, ratio, index, &freq);
	if (!freq)
		pr_err("Error MSR_FSB_FREQ index %d is unknown\n", (int)index);

	lapic_timer_period = freq * 1000 / TSC_CALIBRATE_HZ;
	setup_force_cpu_cap(cap_tsc_known_freq);
	setup_force_cpu_cap(cap_tsc_reliable);
	return res;
}

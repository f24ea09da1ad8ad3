// Hygon processors: the hooks of the Hygon vendor descriptor.
//
// stand-in(arch/x86/kernel/cpu): topology, cache information, the
// speculation-control data and the capability fixes; the hooks below do only
// what identification needs so far.
#include <omvek/kernel.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/delay.h>
#include <asm/msr.h>
#include "cpu.h"

static void early_init_hygon(x86_cpu_record *c)
{
	u64 rev;
	if (!rdmsrl_safe(MSR_IA32_UCODE_REV, &rev))
		c->microcode_rev = (u32)rev;
}

static void bsp_init_hygon(x86_cpu_record *c)
{
	if (cpu_has(c, cap_mwaitx))
		use_mwaitx_delay();
}

static void init_hygon(x86_cpu_record *c)
{
	early_init_hygon(c);
	clear_cpu_cap(c, cap_apic_msrs_fence);
}

static void cpu_detect_tlb_hygon(x86_cpu_record *c)
{
	if (c->ext_cpuid_level <= 0x80000005)
		return;

	u32 eax, ebx, ecx, edx, mask = 0xfff;
	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	last_itlb_4k = ebx & mask;
	last_dtlb_4k = (ebx >> 16) & mask;

	if ((eax >> 16) & mask)
		last_dtlb_2m = (eax >> 16) & mask;
	else
		last_dtlb_2m = (cpuid_eax(0x80000005) >> 16) & 0xff;
	last_dtlb_4m = last_dtlb_2m >> 1;

	if (eax & mask)
		last_itlb_2m = eax & mask;
	else
		last_itlb_2m = cpuid_eax(0x80000005) & 0xff;
	last_itlb_4m = last_itlb_2m >> 1;
}

const cpu_vendor_ops hygon_vendor_ops = {
	.vendor_name = "Hygon",
	.ident = {"HygonGenuine", nullptr},
	.early_init = early_init_hygon,
	.bsp_init = bsp_init_hygon,
	.init = init_hygon,
	.identify = nullptr,
	.detect_tlb = cpu_detect_tlb_hygon,
	.vendor = X86_VENDOR_HYGON,
	.legacy_cache_size = nullptr,
	.legacy_models = {},
};

// AMD processors: the hooks of the AMD vendor descriptor.
//
// stand-in(arch/x86/kernel/cpu): the per-family errata and MSR fixes, Zen
// generations, topology, cache information, memory encryption, the
// speculation-control data and the Zenbleed check; the hooks below do only what
// identification needs so far.
#include <omvek/kernel.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/delay.h>
#include <asm/msr.h>
#include "cpu.h"

static void early_init_amd(x86_cpu_record *c)
{
	u64 rev;
	if (!rdmsrl_safe(MSR_IA32_UCODE_REV, &rev))
		c->microcode_rev = (u32)rev;
}

static void bsp_init_amd(x86_cpu_record *c)
{
	// MWAITX waits out delays without spinning.
	if (cpu_has(c, cap_mwaitx))
		use_mwaitx_delay();
}

static void init_amd(x86_cpu_record *c)
{
	early_init_amd(c);
	// APIC MSR writes are ordered on AMD processors without a fence.
	clear_cpu_cap(c, cap_apic_msrs_fence);
}

// Cache sizes the early Athlon steppings report wrongly.
static u32 amd_size_cache(x86_cpu_record *c, u32 size)
{
	if (c->family == 6) {
		if (c->model == 3 && c->stepping == 0)
			size = 64;
		if (c->model == 4 && c->stepping <= 1)
			size = 256;
	}
	return size;
}

// Last-level TLB sizes from the L2 TLB leaf; the large-page fields fall back
// to the L1 leaf when empty.
static void cpu_detect_tlb_amd(x86_cpu_record *c)
{
	if (c->family < 0xf || c->ext_cpuid_level <= 0x80000005)
		return;

	u32 eax, ebx, ecx, edx, mask = 0xfff;
	cpuid(0x80000006, &eax, &ebx, &ecx, &edx);
	last_itlb_4k = ebx & mask;
	last_dtlb_4k = (ebx >> 16) & mask;

	// Family 0xf keeps its large-page TLB in the L1 leaf, 8 bits a field.
	if (c->family == 0xf) {
		cpuid(0x80000005, &eax, &ebx, &ecx, &edx);
		mask = 0xff;
	}

	if ((eax >> 16) & mask)
		last_dtlb_2m = (eax >> 16) & mask;
	else
		last_dtlb_2m = (cpuid_eax(0x80000005) >> 16) & 0xff;
	last_dtlb_4m = last_dtlb_2m >> 1;

	if (eax & mask)
		last_itlb_2m = eax & mask;
	else if (c->family == 0x15 && c->model <= 0x1f)
		last_itlb_2m = 1024;
	else
		last_itlb_2m = cpuid_eax(0x80000005) & 0xff;
	last_itlb_4m = last_itlb_2m >> 1;
}

// stand-in(arch/x86/kernel/cpu/microcode): the Zenbleed recheck of every
// processor after a late microcode load.
void amd_check_microcode(void) {}

const cpu_vendor_ops amd_vendor_ops = {
	.vendor_name = "AMD",
	.ident = {"AuthenticAMD", nullptr},
	.early_init = early_init_amd,
	.bsp_init = bsp_init_amd,
	.init = init_amd,
	.identify = nullptr,
	.detect_tlb = cpu_detect_tlb_amd,
	.vendor = X86_VENDOR_AMD,
	.legacy_cache_size = amd_size_cache,
	.legacy_models = {
		{4, {nullptr, nullptr, nullptr, "486 DX/2", nullptr, nullptr, nullptr, "486 DX/2-WB",
		     "486 DX/4", "486 DX/4-WB", nullptr, nullptr, nullptr, nullptr, "Am5x86-WT",
		     "Am5x86-WB"}},
	},
};

// Intel processors: the hooks of the Intel vendor descriptor.
//
// stand-in(arch/x86/kernel/cpu): the model errata and broken-microcode fixes,
// memory encryption detection, topology and cache information, feature control,
// split-lock and thermal set-up; the hooks below do only what identification
// needs so far.
#include <omvek/kernel.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/msr.h>
#include "cpu.h"

u16 last_itlb_4k, last_itlb_2m, last_itlb_4m;
u16 last_dtlb_4k, last_dtlb_2m, last_dtlb_4m, last_dtlb_1g;

static void early_init_intel(x86_cpu_record *c)
{
	// The revision register reads the loaded microcode's revision after a
	// CPUID with it cleared.
	if (c->family >= 6 && !cpu_has(c, cap_ia64)) {
		u32 eax, ebx, ecx, edx;
		wrmsrl(MSR_IA32_UCODE_REV, 0);
		cpuid(1, &eax, &ebx, &ecx, &edx);
		c->microcode_rev = (u32)(native_read_msr(MSR_IA32_UCODE_REV) >> 32);
	}
}

static void bsp_init_intel(x86_cpu_record *c) {}

static void init_intel(x86_cpu_record *c) { early_init_intel(c); }

// Sizes the firmware reports wrongly for a few old models.
static u32 intel_size_cache(x86_cpu_record *c, u32 size)
{
	if (c->family == 6 && c->model == 11 && size == 0)
		return 256;
	if (c->family == 5 && c->model == 9)
		return 16;
	return size;
}

// ---- Last-level TLB sizes from the CPUID 2 descriptors ---------------------

enum : u8 {
	STLB_4K = 0x41,
	STLB_4K_2M = 0x42,
	ITLB_4K = 0x01,
	ITLB_4M = 0x02,
	ITLB_2M_4M = 0x03,
	ITLB_4K_2M_4M = 0x05,
	DTLB_4K = 0x11,
	DTLB_4M = 0x12,
	DTLB_2M_4M = 0x13,
	DTLB_4K_4M = 0x14,
	DTLB_1G = 0x16,
	DTLB_2M_4M_1G = 0x17,
	DTLB_L0_4K = 0x21,
	DTLB_L0_4M = 0x22,
	DTLB_L0_2M_4M = 0x23,
};

struct tlb_descriptor {
	u8 descriptor;
	u8 kind;
	u32 entries;
};

static constexpr tlb_descriptor intel_tlb_descriptors[] = {
	{0x01, ITLB_4K, 32}, {0x02, ITLB_4M, 2}, {0x03, DTLB_4K, 64},
	{0x04, DTLB_4M, 8}, {0x05, DTLB_4M, 32}, {0x0b, ITLB_4M, 4},
	{0x4f, ITLB_4K, 32}, {0x50, ITLB_4K_2M_4M, 64}, {0x51, ITLB_4K_2M_4M, 128},
	{0x52, ITLB_4K_2M_4M, 256}, {0x55, ITLB_2M_4M, 7}, {0x56, DTLB_L0_4M, 16},
	{0x57, DTLB_L0_4K, 16}, {0x59, DTLB_L0_4K, 16}, {0x5a, DTLB_L0_2M_4M, 32},
	{0x5b, DTLB_4K_4M, 64}, {0x5c, DTLB_4K_4M, 128}, {0x5d, DTLB_4K_4M, 256},
	{0x61, ITLB_4K, 48}, {0x63, DTLB_2M_4M_1G, 4}, {0x6b, DTLB_4K, 256},
	{0x6c, DTLB_2M_4M, 128}, {0x6d, DTLB_1G, 16}, {0x76, ITLB_2M_4M, 8},
	{0xb0, ITLB_4K, 128}, {0xb1, ITLB_2M_4M, 4}, {0xb2, ITLB_4K, 64},
	{0xb3, DTLB_4K, 128}, {0xb4, DTLB_4K, 256}, {0xb5, ITLB_4K, 64},
	{0xb6, ITLB_4K, 128}, {0xba, DTLB_4K, 64}, {0xc0, DTLB_4K_4M, 8},
	{0xc1, STLB_4K_2M, 1024}, {0xc2, DTLB_2M_4M, 16}, {0xca, STLB_4K, 512},
	{0x00, 0, 0},
};
static_assert(ARRAY_SIZE(intel_tlb_descriptors) == 37);

static void tlb_raise(u16 *counter, u32 entries)
{
	if (*counter < entries)
		*counter = (u16)entries;
}

static void intel_tlb_lookup(u8 desc)
{
	if (!desc)
		return;
	const tlb_descriptor *d = intel_tlb_descriptors;
	// Unknown descriptors land on the terminating row and count nothing.
	while (d->descriptor && d->descriptor != desc)
		d++;
	u32 n = d->entries;

	switch (d->kind) {
	case STLB_4K:
		tlb_raise(&last_itlb_4k, n);
		tlb_raise(&last_dtlb_4k, n);
		break;
	case STLB_4K_2M:
		tlb_raise(&last_itlb_4k, n);
		tlb_raise(&last_dtlb_4k, n);
		tlb_raise(&last_itlb_2m, n);
		tlb_raise(&last_dtlb_2m, n);
		tlb_raise(&last_itlb_4m, n);
		tlb_raise(&last_dtlb_4m, n);
		break;
	case ITLB_4K:
		tlb_raise(&last_itlb_4k, n);
		break;
	case ITLB_4M:
		tlb_raise(&last_itlb_4m, n);
		break;
	case ITLB_2M_4M:
		tlb_raise(&last_itlb_2m, n);
		tlb_raise(&last_itlb_4m, n);
		break;
	case ITLB_4K_2M_4M:
		tlb_raise(&last_itlb_4k, n);
		tlb_raise(&last_itlb_2m, n);
		tlb_raise(&last_itlb_4m, n);
		break;
	case DTLB_4K:
	case DTLB_L0_4K:
		tlb_raise(&last_dtlb_4k, n);
		break;
	case DTLB_4M:
	case DTLB_L0_4M:
		tlb_raise(&last_dtlb_4m, n);
		break;
	case DTLB_2M_4M:
	case DTLB_L0_2M_4M:
		tlb_raise(&last_dtlb_2m, n);
		tlb_raise(&last_dtlb_4m, n);
		break;
	case DTLB_4K_4M:
		tlb_raise(&last_dtlb_4k, n);
		tlb_raise(&last_dtlb_4m, n);
		break;
	case DTLB_1G:
		tlb_raise(&last_dtlb_1g, n);
		break;
	case DTLB_2M_4M_1G:
		tlb_raise(&last_dtlb_2m, 32);
		tlb_raise(&last_dtlb_4m, 32);
		tlb_raise(&last_dtlb_1g, n);
		break;
	}
}

// CPUID 2 lists one descriptor byte per cache or TLB; the lowest byte of
// EAX says how often to ask, and a register with bit 31 set holds none.
static void intel_detect_tlb(x86_cpu_record *c)
{
	if (c->cpuid_level < 2)
		return;
	unsigned int n = cpuid_eax(2) & 0xff;
	for (unsigned int i = 0; i < n; i++) {
		u32 regs[4];
		cpuid(2, &regs[0], &regs[1], &regs[2], &regs[3]);
		for (u32 &r : regs) {
			if (r & (1u << 31))
				r = 0;
		}
		const u8 *desc = (const u8 *)regs;
		for (unsigned int j = 1; j < 16; j++)
			intel_tlb_lookup(desc[j]);
	}
}

const cpu_vendor_ops intel_vendor_ops = {
	.vendor_name = "Intel",
	.ident = {"GenuineIntel", nullptr},
	.early_init = early_init_intel,
	.bsp_init = bsp_init_intel,
	.init = init_intel,
	.identify = nullptr,
	.detect_tlb = intel_detect_tlb,
	.vendor = X86_VENDOR_INTEL,
	.legacy_cache_size = intel_size_cache,
	.legacy_models = {
		{4, {"486 DX-25/33", "486 DX-50", "486 SX", "486 DX/2", "486 SL", "486 SX/2", nullptr,
		     "486 DX/2-WB", "486 DX/4", "486 DX/4-WB"}},
		{5, {"Pentium 60/66 A-step", "Pentium 60/66", "Pentium 75 - 200", "OverDrive PODP5V83",
		     "Pentium MMX", nullptr, nullptr, "Mobile Pentium 75 - 200", "Mobile Pentium MMX",
		     "Quark SoC X1000"}},
		{6, {"Pentium Pro A-step", "Pentium Pro", nullptr, "Pentium II (Klamath)",
		     "Pentium II (Deschutes)", "Pentium II (Deschutes)", "Mobile Pentium II",
		     "Pentium III (Katmai)", "Pentium III (Coppermine)", nullptr, "Pentium III (Cascades)",
		     "Pentium III (Tualatin)"}},
		{15, {"Pentium 4 (Unknown)", "Pentium 4 (Willamette)", "Pentium 4 (Northwood)", nullptr,
		      "Pentium 4 (Foster)", "Pentium 4 (Foster)"}},
	},
};

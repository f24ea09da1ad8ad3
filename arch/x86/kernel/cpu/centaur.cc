// Centaur (VIA, WinChip) processors: the hooks of their vendor descriptor.
//
// stand-in(arch/x86/kernel/cpu): the WinChip FCR set-up and naming, ACE and RNG
// enabling, cache, topology and feature-control set-up; until they exist these
// processors are identified by CPUID alone.
#include "cpu.h"

static void early_init_centaur(x86_cpu_record *c) {}
static void init_centaur(x86_cpu_record *c) {}

// Sizes some VIA models report in the wrong unit or off by one.
static u32 centaur_size_cache(x86_cpu_record *c, u32 size)
{
	if (c->family == 6 && (c->model == 7 || c->model == 8))
		size >>= 8;
	if (c->family == 6 && c->model == 9 && c->stepping == 1 && size == 65)
		size = 64;
	return size;
}

const cpu_vendor_ops centaur_vendor_ops = {
	.vendor_name = "Centaur",
	.ident = {"CentaurHauls", nullptr},
	.early_init = early_init_centaur,
	.bsp_init = nullptr,
	.init = init_centaur,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor = X86_VENDOR_CENTAUR,
	.legacy_cache_size = centaur_size_cache,
	.legacy_models = {},
};

// Zhaoxin processors: the hooks of their vendor descriptor.
//
// stand-in(arch/x86/kernel/cpu): the TSC capabilities, core-id bits, cache and
// topology set-up, ACE and RNG enabling and feature control; until they exist
// these processors are identified by CPUID alone.
#include "cpu.h"

static void early_init_zhaoxin(x86_cpu_record *c) {}
static void init_zhaoxin(x86_cpu_record *c) {}

static u32 zhaoxin_size_cache(x86_cpu_record *c, u32 size) { return size; }

const cpu_vendor_ops zhaoxin_vendor_ops = {
	.vendor_name = "zhaoxin",
	.ident = {"  Shanghai  ", nullptr},
	.early_init = early_init_zhaoxin,
	.bsp_init = nullptr,
	.init = init_zhaoxin,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor = X86_VENDOR_ZHAOXIN,
	.legacy_cache_size = zhaoxin_size_cache,
	.legacy_models = {},
};

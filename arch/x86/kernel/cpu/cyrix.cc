// Cyrix and NSC processors: the hooks of their vendor descriptors.
//
// stand-in(arch/x86/kernel/cpu): the configuration-register probe, the Cyrix
// detection that switches CPUID on, model naming and the Geode and MediaGX
// set-up; until they exist these processors are identified by CPUID alone.
#include "cpu.h"

static void early_init_cyrix(x86_cpu_record *c) {}
static void init_cyrix(x86_cpu_record *c) {}
static void cyrix_identify(x86_cpu_record *c) {}
static void init_nsc(x86_cpu_record *c) {}

const cpu_vendor_ops cyrix_vendor_ops = {
	.vendor_name = "Cyrix",
	.ident = {"CyrixInstead", nullptr},
	.early_init = early_init_cyrix,
	.bsp_init = nullptr,
	.init = init_cyrix,
	.identify = cyrix_identify,
	.detect_tlb = nullptr,
	.vendor = X86_VENDOR_CYRIX,
	.legacy_cache_size = nullptr,
	.legacy_models = {},
};

const cpu_vendor_ops nsc_vendor_ops = {
	.vendor_name = "NSC",
	.ident = {"Geode by NSC", nullptr},
	.early_init = nullptr,
	.bsp_init = nullptr,
	.init = init_nsc,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor = X86_VENDOR_NSC,
	.legacy_cache_size = nullptr,
	.legacy_models = {},
};

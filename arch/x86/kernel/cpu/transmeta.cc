// Transmeta processors: the hooks of their vendor descriptor.
//
// stand-in(arch/x86/kernel/cpu): the Transmeta capability word, the revision
// lines and the unhiding of features; until they exist these processors are
// identified by CPUID alone.
#include "cpu.h"

static void early_init_transmeta(x86_cpu_record *c) {}
static void init_transmeta(x86_cpu_record *c) {}

const cpu_vendor_ops transmeta_vendor_ops = {
	.vendor_name = "Transmeta",
	.ident = {"GenuineTMx86", "TransmetaCPU"},
	.early_init = early_init_transmeta,
	.bsp_init = nullptr,
	.init = init_transmeta,
	.identify = nullptr,
	.detect_tlb = nullptr,
	.vendor = X86_VENDOR_TRANSMETA,
	.legacy_cache_size = nullptr,
	.legacy_models = {},
};

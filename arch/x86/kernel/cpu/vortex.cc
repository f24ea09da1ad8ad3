// Vortex86 system-on-chip processors: known by their legacy model names only.
#include "cpu.h"

const cpu_vendor_ops vortex_vendor_ops = {
	.vendor_name = "Vortex",
	.ident = {"Vortex86 SoC", nullptr},
	.vendor = X86_VENDOR_VORTEX,
	.legacy_models = {
		{5, {nullptr, nullptr, "Vortex86DX", nullptr, nullptr, nullptr, nullptr, nullptr,
		     "Vortex86MX"}},
		{6, {"Vortex86EX"}},
	},
};

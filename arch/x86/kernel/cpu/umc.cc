// UMC processors: known by their legacy model names only.
#include "cpu.h"

const cpu_vendor_ops umc_vendor_ops = {
	.vendor_name = "UMC",
	.ident = {"UMC UMC UMC", nullptr},
	.vendor = X86_VENDOR_UMC,
	.legacy_models = {
		{4, {nullptr, "U5D", "U5S"}},
	},
};

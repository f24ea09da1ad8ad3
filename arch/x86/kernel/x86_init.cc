// The platform operation tables with their native defaults.
#include <asm/x86_init.h>
#include <asm/tsc.h>

// stand-in(arch/x86/kernel): the platform table's other slots (wall clock,
// legacy features, NMI and reset hooks); only the calibration slots exist.
x86_platform_ops x86_platform = {
	.calibrate_cpu = native_calibrate_cpu_early,
	.calibrate_tsc = native_calibrate_tsc,
};

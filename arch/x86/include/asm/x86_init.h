// Platform operations that paravirtual and special platforms replace.
#pragma once

// The calibration slots of the platform table.
struct x86_platform_ops {
	unsigned long (*calibrate_cpu)(void);
	unsigned long (*calibrate_tsc)(void);
};

extern x86_platform_ops x86_platform;

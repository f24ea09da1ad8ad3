// Platform set-up state shared by the start-up code.
#pragma once

#include <omvek/types.h>

#define X86_SUBARCH_PC 0
#define X86_SUBARCH_LGUEST 1
#define X86_SUBARCH_XEN 2
#define X86_SUBARCH_INTEL_MID 3
#define X86_SUBARCH_CE4100 4

#define X86_LEGACY_I8042_PLATFORM_ABSENT 0
#define X86_LEGACY_I8042_FIRMWARE_ABSENT 1
#define X86_LEGACY_I8042_EXPECTED_PRESENT 2

// What legacy PC devices the platform is expected to have.
struct x86_legacy_devices {
	int pnpbios;
};

struct x86_legacy_features {
	int i8042;
	int rtc;
	int warm_reset;
	int no_vga;
	int reserve_bios_regions;
	x86_legacy_devices devices;
	void (*set_legacy_features)(void);
};

extern x86_legacy_features x86_platform_legacy;
extern unsigned long max_pfn_mapped;
// The kernel's copy of the boot-parameter record (head32.cc).
extern struct boot_params boot_params;
extern unsigned long _brk_end;
extern unsigned long cr4_shadow;

extern "C" {
void sanitize_boot_params(struct boot_params *bp);
void x86_early_init_platform_quirks(void);
void idt_setup_early_handler(void);
__attribute__((noreturn)) void i386_start_kernel(void);
}

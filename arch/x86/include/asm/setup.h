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
// The boot loader's record, copied in by the entry head.
extern struct boot_params boot_params;
// Frames below these are in the direct map (all, and low memory).
extern unsigned long max_pfn_mapped;
extern unsigned long max_low_pfn_mapped;
// Set once the page allocator owns memory: page tables come from it then.
extern int after_bootmem;
extern unsigned long _brk_end;
extern unsigned long cr4_shadow;

// What the entry head found out about the processor before paging was on.
extern int head_cpuid_level;
extern u32 head_x86_family, head_x86_model, head_x86_stepping;
extern char head_x86_vendor_id[16];
extern u32 head_x86_capability0;

// The entry head's early trap stubs, one 9-byte stub per exception vector,
// and its handler of every other vector.
extern const u8 early_idt_handler_array[32][9];

struct early_exception_frame;

extern "C" {
void early_ignore_irq(void);
// Called from the entry head: builds the first page tables (with paging
// off), and handles a trap taken before the real handlers are installed.
void mk_early_pgtbl_32(void);
void do_early_exception(early_exception_frame *regs);
// The entry head's call once paging is on.
__attribute__((noreturn)) void i386_start_kernel(void);
}
// Start-up allocations from the break area, before the start-up allocator
// works; zeroed, never freed.
void *extend_brk(size_t size, size_t align);
void sanitize_boot_params(struct boot_params *bp);
void x86_early_init_platform_quirks(void);
void idt_setup_early_handler(void);

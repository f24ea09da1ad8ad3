// The last steps in real mode: quiet the machine, open A20, load the
// descriptor tables and jump to the 32-bit code.
#include "boot.h"

// Lets a boot loader run its own code just before the switch; otherwise
// interrupts and NMIs are turned off here.
static void realmode_switch_hook()
{
	if (boot_params.hdr.realmode_swtch) {
		asm volatile("lcallw *%0"
			     : : "m"(boot_params.hdr.realmode_swtch)
			     : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory");
	} else {
		asm volatile("cli");
		outb(0x80, 0x70); // NMI off at the CMOS index port
		io_delay();
	}
}

// Clears a pending coprocessor error that would otherwise fire later.
static void reset_coprocessor()
{
	outb(0, 0xf0);
	io_delay();
	outb(0, 0xf1);
	io_delay();
}

// Masks every line of both interrupt controllers except the cascade.
static void mask_all_interrupts()
{
	outb(0xff, 0xa1);
	io_delay();
	outb(0xfb, 0x21);
	io_delay();
}

struct gdt_ptr {
	u16 len;
	u32 ptr;
} __attribute__((packed));

static void setup_idt()
{
	static const gdt_ptr null_idt = { 0, 0 };
	asm volatile("lidtl %0" : : "m"(null_idt));
}

// Flat 4 GiB code and data and a minimal task-state segment. Not const:
// loading the task register marks its descriptor busy.
#define GDT_ENTRY(flags, base, limit)                                                         \
	((((base) & 0xff000000ULL) << (56 - 24)) | (((flags) & 0x0000f0ffULL) << 40) |       \
	 (((limit) & 0x000f0000ULL) << (48 - 16)) | (((base) & 0x00ffffffULL) << 16) |       \
	 (((limit) & 0x0000ffffULL)))

static u64 boot_gdt[] __attribute__((aligned(16))) = {
	0,
	0,
	// 0x10: present, ring 0, code, readable, accessed; 4 KiB granular, 32-bit
	GDT_ENTRY(0xc09b, 0, 0xfffff),
	// 0x18: present, ring 0, data, writable, accessed
	GDT_ENTRY(0xc093, 0, 0xfffff),
	// 0x20: 32-bit available TSS at 4096, byte granular
	GDT_ENTRY(0x0089, 4096, 103),
};
static_assert(GDT_ENTRY(0xc09b, 0, 0xfffff) == 0x00cf9b000000ffffULL);
static_assert(GDT_ENTRY(0xc093, 0, 0xfffff) == 0x00cf93000000ffffULL);
static_assert(GDT_ENTRY(0x0089, 4096, 103) == 0x0000890010000067ULL);
static_assert(sizeof(boot_gdt) - 1 == 0x27);

static void setup_gdt()
{
	static gdt_ptr gdt;

	gdt.len = sizeof(boot_gdt) - 1;
	gdt.ptr = (u32)&boot_gdt + ((u32)ds() << 4);
	asm volatile("lgdtl %0" : : "m"(gdt));
}

void go_to_protected_mode()
{
	realmode_switch_hook();

	if (enable_a20()) {
		boot_puts("A20 gate not responding, unable to boot...\n");
		die();
	}

	reset_coprocessor();
	mask_all_interrupts();

	setup_idt();
	setup_gdt();
	protected_mode_jump(boot_params.hdr.code32_start, (u32)&boot_params + ((u32)ds() << 4));
}

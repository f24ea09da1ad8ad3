// Main sequence of the setup program: gather what only the BIOS can tell
// into the boot-parameter record, check the processor, then leave for the
// 32-bit code.
#include "boot.h"
#include "cpuflags.h"

struct boot_params boot_params __attribute__((aligned(16)));

char *HEAP = _end;
char *heap_end = _end; // no heap until init_heap says otherwise

port_io_ops pio_ops;

static u8 native_inb(u16 port)
{
	u8 v;
	asm volatile("inb %1,%0" : "=a"(v) : "dN"(port));
	return v;
}

static void native_outb(u8 v, u16 port) { asm volatile("outb %0,%1" : : "a"(v), "dN"(port)); }

static void native_outw(u16 v, u16 port) { asm volatile("outw %0,%1" : : "a"(v), "dN"(port)); }

void init_default_io_ops()
{
	pio_ops.f_inb = native_inb;
	pio_ops.f_outb = native_outb;
	pio_ops.f_outw = native_outw;
}

// Command-line words of the old protocol, at offset 0x20 of the setup
// segment.
struct old_cmdline {
	u16 cl_magic;
	u16 cl_offset;
};
#define OLD_CL_MAGIC 0xa33f
#define OLD_CL_ADDRESS 0x20

static void copy_boot_params()
{
	const old_cmdline *oldcmd = (const old_cmdline *)OLD_CL_ADDRESS;

	static_assert(sizeof(boot_params.hdr) == 0x26c - 0x1f1);
	memcpy(&boot_params.hdr, &hdr, sizeof(hdr));

	if (!boot_params.hdr.cmd_line_ptr && oldcmd->cl_magic == OLD_CL_MAGIC) {
		// Old loaders put the command line in this segment, or at 0x9000
		// when it does not fit below the setup move size.
		u16 cmdline_seg;

		if (oldcmd->cl_offset < boot_params.hdr.setup_move_size)
			cmdline_seg = ds();
		else
			cmdline_seg = 0x9000;
		boot_params.hdr.cmd_line_ptr = ((u32)cmdline_seg << 4) + oldcmd->cl_offset;
	}
}

// The heap runs from the end of the program to the loader's heap end, but
// never into the last kilobyte below the stack pointer.
static void init_heap()
{
	if (boot_params.hdr.loadflags & CAN_USE_HEAP) {
		u32 esp;
		asm("movl %%esp,%0" : "=r"(esp));
		u32 stack_end = esp - STACK_SIZE;
		u32 end = (u32)boot_params.hdr.heap_end_ptr + 0x200;
		heap_end = (char *)(end < stack_end ? end : stack_end);
	} else {
		boot_puts("WARNING: Ancient bootloader, some functionality may be limited!\n");
	}
}

// Typematic rate and shift state of the keyboard.
static void keyboard_init()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x02; // shift status
	intcall(0x16, &ireg, &oreg);
	boot_params.kbd_status = oreg.al;

	ireg.ax = 0x0305; // fastest repeat rate, shortest delay (BX = 0)
	intcall(0x16, &ireg, nullptr);
}

// Speed-step (IST) information for the kernel's frequency drivers.
static void query_ist()
{
	biosregs ireg, oreg;

	// Older processors have no speed-step and some of their BIOSes hang
	// on this call.
	if (cpu.level < 6)
		return;

	initregs(&ireg);
	ireg.ax = 0xe980;
	ireg.edx = 0x47534943; // "GSIC"
	intcall(0x15, &ireg, &oreg);

	boot_params.ist_info.signature = oreg.eax;
	boot_params.ist_info.command = oreg.ebx;
	boot_params.ist_info.event = oreg.ecx;
	boot_params.ist_info.perf_level = oreg.edx;
}

extern "C" __noreturn void setup_main()
{
	init_default_io_ops();
	copy_boot_params();

	console_init();
	if (cmdline_has_flag("debug"))
		boot_puts("early console in setup code\n");

	init_heap();

	if (validate_cpu()) {
		boot_puts("Unable to boot - please use a kernel appropriate for your CPU.\n");
		die();
	}

	detect_memory();
	check_memory_for_decompressor();
	keyboard_init();
	query_ist();
	set_video();
	go_to_protected_mode();
}

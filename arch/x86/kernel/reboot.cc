// The machine operations behind restart, halt and power-off.
//
// stand-in(arch/x86/kernel): the machine operations table, the ACPI, EFI, BIOS
// and port 0xcf9 methods, the reboot type from "reboot=" and the board quirks,
// stopping the other processors and switching virtualisation off. The emergency
// restart tries the keyboard controller's reset line and then a triple fault,
// in that order for ever.
#include <omvek/reboot.h>
#include <omvek/delay.h>
#include <omvek/irqflags.h>
#include <omvek/init.h>
#include <asm/io.h>
#include <asm/page_32.h>
#include <asm/reboot.h>
#include <asm/traps.h>

static void kb_wait(void)
{
	for (int i = 0; i < 0x10000; i++) {
		if ((inb(0x64) & 0x02) == 0)
			break;
		udelay(2);
	}
}

// An empty interrupt table: the next exception resets the processor.
static void triple_fault(void)
{
	idt_invalidate();
	__asm__ __volatile__("int3");
}

void machine_emergency_restart(void)
{
	local_irq_disable();

	// The warm-boot flag at physical 0x472: cold unless asked otherwise.
	*(volatile u16 *)__va(0x472) = reboot_mode == REBOOT_WARM ? 0x1234 : 0;

	for (;;) {
		for (int i = 0; i < 10; i++) {
			kb_wait();
			udelay(50);
			outb(0xfe, 0x64);	// pulse the reset line
			udelay(50);
		}
		triple_fault();
	}
}

// stand-in(arch/x86/kernel): nmi_shootdown_cpus and the crash callback it
// installs; until they exist no crash NMI is ever sent, so there is
// nothing to run.
void run_crash_ipi_callback(entry_register_frame *regs)
{
	(void)regs;
}

void machine_restart(const char *cmd)
{
	do_kernel_restart(cmd);
	machine_emergency_restart();
}

void machine_halt(void)
{
	local_irq_disable();
	for (;;)
		__asm__ __volatile__("hlt");
}

void machine_power_off(void)
{
	local_irq_disable();
	do_kernel_power_off();
	machine_halt();
}

// stand-in(drivers/acpi): the sleep-control register and the S5 sleep type
// come from the FADT and the namespace's \_S5 object; this uses the
// power-management block QEMU's firmware sets up at port 0x600 (PM1a
// control at 0x604, S5 with sleep type 0).
static void qemu_acpi_power_off(void)
{
	outw(0x2000, 0x604);	// SLP_EN, sleep type 0
	outw(0x2000, 0xb004);	// older Bochs-style PM block
}

static int __init qemu_power_off_init(void)
{
	return register_platform_power_off(qemu_acpi_power_off);
}
device_initcall(qemu_power_off_init);

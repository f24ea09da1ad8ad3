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
#include <asm/io.h>
#include <asm/page_32.h>
#include <asm/reboot.h>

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
	struct {
		u16 limit;
		u32 base;
	} __packed no_idt = {0, 0};
	__asm__ __volatile__("lidt %0; int3" : : "m"(no_idt));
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

// Non-maskable interrupts.
//
// stand-in(arch/x86/kernel): the per-CPU nesting state machine, the registered
// handler lists (performance counters, backtraces, crash stop), back-to-back
// detection and the SERR and I/O-check paths of the reason port; they arrive
// with NMI handling proper. Until then every NMI is an unknown one, reported
// and survived.
#include <omvek/kernel.h>
#include <omvek/nmi.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <asm/idtentry.h>
#include <asm/io.h>
#include <asm/traps.h>

#define NMI_REASON_PORT 0x61

void exc_nmi(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_state_t state = irqentry_nmi_enter(regs);
	// Start-up code patching may be rewriting the very code a report
	// would run.
	if (READ_ONCE(nmi_ignore_depth)) {
		irqentry_nmi_exit(regs, state);
		return;
	}
	u8 reason = inb(NMI_REASON_PORT);

	pr_emerg("Uhhuh. NMI received for unknown reason %02x on CPU %d.\n", reason,
		 smp_processor_id());
	pr_emerg("Dazed and confused, but trying to continue\n");
	irqentry_nmi_exit(regs, state);
}

int nmi_ignore_depth;

// Start-up code patching brackets its writes with these: no other processor
// runs yet, but an NMI could still execute code while it is rewritten.
void stop_nmi(void)
{
	WRITE_ONCE(nmi_ignore_depth, nmi_ignore_depth + 1);
}

void restart_nmi(void)
{
	WRITE_ONCE(nmi_ignore_depth, nmi_ignore_depth - 1);
}

// The machine-check core.
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <asm/extable.h>
#include <asm/idtentry.h>
#include <asm/ptrace.h>
#include <asm/traps.h>

// stand-in(arch/x86/kernel/cpu/mce): the machine-check core, whose own
// version reports and panics with the machine-check messages.
__noreturn void ex_handler_msr_mce(entry_register_frame *regs, bool wrmsr)
{
	panic("MCA architectural violation!");
}

// stand-in(arch/x86/kernel/cpu/mce): the machine-check core, whose handler
// replaces this one.
void exc_machine_check(entry_register_frame *regs, unsigned long error_code)
{
	irqentry_nmi_enter(regs);
	panic("Fatal machine check on current CPU");
}

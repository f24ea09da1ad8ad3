// Interrupt entry and exit bookkeeping around the architecture's handlers.
//
// stand-in(kernel/rcu): RCU context tracking (an interrupt that hits the idle
// loop must make RCU watch this processor) and the exit-to-user work loop
// (signals, rescheduling, task work); until the idle loop and user tasks exist
// nothing needs either.
#include <omvek/bug.h>
#include <omvek/preempt.h>
#include <asm/idtentry.h>
#include <asm/ptrace.h>

irqentry_state_t irqentry_enter(entry_register_frame *regs)
{
	return irqentry_state_t{.exit_rcu = false};
}

void irqentry_exit(entry_register_frame *regs, irqentry_state_t state)
{
	if (user_mode(regs))
		irqentry_exit_to_user_mode(regs);
}

void irqentry_exit_to_user_mode(entry_register_frame *regs)
{
}

// An NMI can hit anywhere, so it counts as both an NMI and a hard
// interrupt; a fifth nesting level cannot be counted any more.
irqentry_state_t irqentry_nmi_enter(entry_register_frame *regs)
{
	BUG_ON((preempt_count_raw() & NMI_MASK) == NMI_MASK);
	__preempt_count_add(NMI_OFFSET + HARDIRQ_OFFSET);
	return irqentry_state_t{};
}

void irqentry_nmi_exit(entry_register_frame *regs, irqentry_state_t state)
{
	BUG_ON(!in_nmi());
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

// stand-in(kernel/entry): the system-call exit work (tracing, audit, restart);
// a system call leaves like an interrupt from user mode.
void syscall_exit_to_user_mode(entry_register_frame *regs)
{
	irqentry_exit_to_user_mode(regs);
}

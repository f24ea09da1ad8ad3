// Interrupt entry and exit bookkeeping around the architecture's handlers.
//
// stand-in(kernel): the exit-to-user work loop (signals, rescheduling, task
// work); until user tasks exist there is nothing to do on the way out.
#include <omvek/bug.h>
#include <omvek/context_tracking.h>
#include <omvek/preempt.h>
#include <asm/idtentry.h>
#include <asm/ptrace.h>

// stand-in(kernel/sched): the idle flag of the current task; until tasks
// exist, only the idle loop puts a CPU into the idle context, so that
// context stands for it.
static bool current_is_idle_task(void)
{
	return ct_in_idle();
}

irqentry_state_t irqentry_enter(entry_register_frame *regs)
{
	// No user context tracking: from user mode RCU watches already.
	if (user_mode(regs))
		return irqentry_state_t{.exit_rcu = false};
	// An interrupt of the idle loop must make RCU watch for its length.
	if (current_is_idle_task()) {
		ct_irq_enter();
		return irqentry_state_t{.exit_rcu = true};
	}
	return irqentry_state_t{.exit_rcu = false};
}

void irqentry_exit(entry_register_frame *regs, irqentry_state_t state)
{
	if (user_mode(regs)) {
		irqentry_exit_to_user_mode(regs);
		return;
	}
	// The kernel is not preemptible: nothing to reschedule here.
	if (state.exit_rcu)
		ct_irq_exit();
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
	ct_nmi_enter();
	return irqentry_state_t{};
}

void irqentry_nmi_exit(entry_register_frame *regs, irqentry_state_t state)
{
	ct_nmi_exit();
	BUG_ON(!in_nmi());
	__preempt_count_sub(NMI_OFFSET + HARDIRQ_OFFSET);
}

// stand-in(kernel/entry): the system-call exit work (tracing, audit, restart);
// a system call leaves like an interrupt from user mode.
void syscall_exit_to_user_mode(entry_register_frame *regs)
{
	irqentry_exit_to_user_mode(regs);
}

// Interrupt and system-call entry and exit bookkeeping around the
// architecture's handlers, and the work done on every return to user mode.
#include <omvek/bug.h>
#include <omvek/context_tracking.h>
#include <omvek/entry-common.h>
#include <omvek/task_work.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <asm/fpu/api.h>
#include <asm/thread_info.h>
#include <asm/idtentry.h>
#include <asm/ptrace.h>
#include <asm/step.h>
#include <omvek/ptrace.h>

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

void enter_from_user_mode(entry_register_frame *regs)
{
	(void)regs;
}

void exit_to_user_mode(void)
{
	// stand-in(arch/x86/kernel/cpu): the divider-remnant erratum flag; no
	// processor is marked with it, so no dummy division is needed.
}

// Loops with interrupts enabled while work is pending, so that work raised
// by an interrupt after the last check is never missed; returns with
// interrupts disabled and no work left.
static void exit_to_user_mode_loop(entry_register_frame *regs, unsigned long work)
{
	while (work & EXIT_TO_USER_MODE_WORK) {
		local_irq_enable();
		if (work & _TIF_NEED_RESCHED)
			schedule();
		if (work & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL))
			arch_do_signal_or_restart(regs);
		if (work & _TIF_NOTIFY_RESUME) {
			clear_tsk_thread_flag(current, TIF_NOTIFY_RESUME);
			// The flag is clear before the queue is looked at, so work
			// added meanwhile sets it again.
			smp_mb();
			if (unlikely(task_work_pending(current)))
				task_work_run();
			// stand-in(kernel): the memory cgroup's over-high reclaim
			// and block-cgroup throttling.
		}
		local_irq_disable();
		work = READ_ONCE(current->thread_info.flags);
	}
}

void exit_to_user_mode_prepare(entry_register_frame *regs)
{
	unsigned long work = READ_ONCE(current->thread_info.flags);
	if (unlikely(work & EXIT_TO_USER_MODE_WORK))
		exit_to_user_mode_loop(regs, work);
	// stand-in(kernel): user-return notifiers and the I/O bitmap update.
	// The task's own FPU registers go back before user mode sees them; a
	// kernel thread that runs a user program has no user FPU state.
	if (test_tsk_thread_flag(current, tf_need_fpu_load) && !(current->flags & (PF_KTHREAD | PF_USER_WORKER)))
		switch_fpu_return();
}

void irqentry_exit_to_user_mode(entry_register_frame *regs)
{
	exit_to_user_mode_prepare(regs);
	exit_to_user_mode();
}

void syscall_enter_from_user_mode_prepare(entry_register_frame *regs)
{
	enter_from_user_mode(regs);
	local_irq_enable();
}

// System-call work bits (thread_struct::syscall_work) that run before and
// after a call.
static constexpr unsigned long syscall_work_enter = 0x3f;
static constexpr unsigned long syscall_work_exit = 0x76;

// The entry work: a tracer's entry stop (which may skip the call); -1
// cancels the call and keeps the result the tracer left in ax.
// stand-in(kernel/entry): syscall user dispatch, and seccomp's filters.
static long syscall_trace_enter(entry_register_frame *regs, unsigned long work)
{
	if (work & (SYSCALL_WORK_SYSCALL_TRACE | SYSCALL_WORK_SYSCALL_EMU)) {
		if (ptrace_report_syscall_entry(regs) || (work & SYSCALL_WORK_SYSCALL_EMU))
			return -1;
	}
	// The tracer may have changed the number.
	return (long)regs->orig_ax;
}

long syscall_enter_from_user_mode_work(entry_register_frame *regs, long nr)
{
	unsigned long work = READ_ONCE(current->thread.syscall_work);
	if (work & syscall_work_enter)
		nr = syscall_trace_enter(regs, work);
	return nr;
}

// After the call: a single-step trap out of it, or the tracer's exit stop.
static void syscall_exit_work(entry_register_frame *regs, unsigned long work)
{
	bool step = (work & SYSCALL_WORK_SYSCALL_EXIT_TRAP) && !(work & SYSCALL_WORK_SYSCALL_EMU);
	if (step || (work & SYSCALL_WORK_SYSCALL_TRACE))
		ptrace_report_syscall_exit(regs, step);
}

long syscall_enter_from_user_mode(entry_register_frame *regs, long nr)
{
	syscall_enter_from_user_mode_prepare(regs);
	return syscall_enter_from_user_mode_work(regs, nr);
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

// A call made from kernel mode (in-kernel tests use the gate) goes straight
// back: it has no user mode to prepare and no tracer.
void syscall_exit_to_user_mode(entry_register_frame *regs)
{
	if (!user_mode(regs)) {
		local_irq_disable();
		return;
	}
	unsigned long work = READ_ONCE(current->thread.syscall_work);
	if (unlikely(work & syscall_work_exit))
		syscall_exit_work(regs, work);
	local_irq_disable();
	irqentry_exit_to_user_mode(regs);
}

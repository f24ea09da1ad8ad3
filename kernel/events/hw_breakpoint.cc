// Hardware breakpoints of tasks.
//
// stand-in(kernel/events): the performance-event core, its breakpoint PMU
// and the slot accounting with constraint histograms. Until they exist a
// breakpoint belongs to one task, lives in one of the task's four ptrace
// slots (thread_struct's ptrace_bps), and is put into the processor's debug
// registers when the task is switched in and taken out when it leaves.
#include <omvek/hw_breakpoint.h>
#include <omvek/capability.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <asm/processor.h>

// The parse step of registration and modification: the x86 record, and no
// breakpoints in the kernel's half for user-only requests.
static int hw_breakpoint_parse(perf_event *bp, const perf_event_attr *attr, arch_hw_breakpoint *hw)
{
	int err = hw_breakpoint_arch_parse(bp, attr, hw);
	if (err)
		return err;
	if (arch_check_bp_in_kernelspace(hw)) {
		if (attr->exclude_kernel)
			return -EINVAL;
		if (!capable(CAP_SYS_ADMIN))
			return -EPERM;
	}
	return 0;
}

static int task_bp_count(task_struct *tsk)
{
	int n = 0;
	for (perf_event *bp : tsk->thread.ptrace_bps)
		n += bp != nullptr;
	return n;
}

perf_event *register_user_hw_breakpoint(const perf_event_attr *attr, perf_overflow_handler_t triggered,
					task_struct *tsk)
{
	if (attr->bp_type == HW_BREAKPOINT_EMPTY)
		return (perf_event *)ERR_PTR(-EINVAL);
	// Each of the processor's four registers can be promised to the task.
	if (task_bp_count(tsk) >= HBP_NUM)
		return (perf_event *)ERR_PTR(-ENOSPC);
	perf_event *bp = (perf_event *)kzalloc(sizeof(*bp), GFP_KERNEL);
	if (!bp)
		return (perf_event *)ERR_PTR(-ENOMEM);
	bp->attr = *attr;
	bp->overflow_handler = triggered;
	bp->target = tsk;
	bp->installed_cpu = -1;
	int err = hw_breakpoint_parse(bp, attr, &bp->info);
	if (err) {
		kfree(bp);
		return (perf_event *)ERR_PTR(err);
	}
	return bp;
}

// Takes bp out of this processor's registers while it changes; the
// target is stopped or is the current task.
static void bp_off(perf_event *bp, unsigned long *flags)
{
	local_irq_save(*flags);
	if (bp->installed_cpu >= 0) {
		arch_uninstall_hw_breakpoint(bp);
		bp->installed_cpu = -1;
	}
}

static void bp_on(perf_event *bp, unsigned long flags)
{
	if (bp->target == current && !bp->attr.disabled && !arch_install_hw_breakpoint(bp))
		bp->installed_cpu = (int)smp_processor_id();
	local_irq_restore(flags);
}

int modify_user_hw_breakpoint(perf_event *bp, const perf_event_attr *attr)
{
	arch_hw_breakpoint hw;
	int err = hw_breakpoint_parse(bp, attr, &hw);
	if (err)
		return err;
	unsigned long flags;
	bp_off(bp, &flags);
	bp->attr.bp_addr = attr->bp_addr;
	bp->attr.bp_type = attr->bp_type;
	bp->attr.bp_len = attr->bp_len;
	bp->attr.disabled = attr->disabled;
	bp->info = hw;
	bp_on(bp, flags);
	return 0;
}

void unregister_hw_breakpoint(perf_event *bp)
{
	if (!bp)
		return;
	unsigned long flags;
	bp_off(bp, &flags);
	local_irq_restore(flags);
	kfree(bp);
}

void perf_bp_event(perf_event *bp, entry_register_frame *regs)
{
	if (bp->overflow_handler)
		bp->overflow_handler(bp, regs);
}

void hw_breakpoint_switch(task_struct *prev, task_struct *next)
{
	for (perf_event *bp : prev->thread.ptrace_bps) {
		if (bp && bp->installed_cpu >= 0) {
			arch_uninstall_hw_breakpoint(bp);
			bp->installed_cpu = -1;
		}
	}
	for (perf_event *bp : next->thread.ptrace_bps)
		if (bp && !bp->attr.disabled && !arch_install_hw_breakpoint(bp))
			bp->installed_cpu = (int)smp_processor_id();
}

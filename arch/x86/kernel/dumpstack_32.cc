// The stacks of a 32-bit kernel: the task's own stack, and for the current
// task also the entry stack, the hard- and soft-interrupt stacks and the
// double-fault stack of its processor.
//
// stand-in(arch/x86/kernel): the per-CPU entry area with its entry and
// double-fault stacks, and the interrupt stacks; none exists yet, so only the
// task stack is known.
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <asm/page_32.h>
#include <asm/stacktrace.h>

const char *stack_type_name(enum stack_type type)
{
	switch (type) {
	case STACK_TYPE_IRQ:
		return "IRQ";
	case STACK_TYPE_SOFTIRQ:
		return "SOFTIRQ";
	case STACK_TYPE_ENTRY:
		return "ENTRY_TRAMPOLINE";
	case STACK_TYPE_EXCEPTION:
		return "#DF";
	default:
		return nullptr;
	}
}

bool in_task_stack(unsigned long *stack, task_struct *task, stack_info *info)
{
	task_struct *tsk = task ? task : current;
	unsigned long *begin = (unsigned long *)tsk->stack;
	unsigned long *end = (unsigned long *)((char *)tsk->stack + THREAD_SIZE);

	if (stack < begin || stack >= end)
		return false;
	info->type = STACK_TYPE_TASK;
	info->begin = begin;
	info->end = end;
	info->next_sp = nullptr;
	return true;
}

bool in_entry_stack(unsigned long *stack, stack_info *info)
{
	return false;
}

int get_stack_info(unsigned long *stack, task_struct *task, stack_info *info,
		   unsigned long *visit_mask)
{
	if (!stack)
		goto unknown;

	if (in_task_stack(stack, task, info))
		goto recursion_check;
	// The other stacks are only known for the current task.
	if (task)
		goto unknown;
	if (in_entry_stack(stack, info))
		goto recursion_check;
	goto unknown;

recursion_check:
	// A walk that comes back to a stack it already left is corrupt.
	if (visit_mask) {
		if (*visit_mask & (1ul << info->type)) {
			static bool warned;
			if (!warned) {
				warned = true;
				printk_deferred(KERN_WARNING "WARNING: stack recursion on stack type %d\n",
						info->type);
			}
			goto unknown;
		}
		*visit_mask |= 1ul << info->type;
	}
	return 0;

unknown:
	info->type = STACK_TYPE_UNKNOWN;
	return -EINVAL;
}

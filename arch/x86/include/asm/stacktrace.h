// The kernel stacks a stack walker may meet, and how to tell which one an
// address lies on.
#pragma once

#include <omvek/types.h>

struct task_struct;
struct entry_register_frame;

enum stack_type : int {
	STACK_TYPE_UNKNOWN = 0,
	STACK_TYPE_TASK = 1,
	STACK_TYPE_IRQ = 2,
	STACK_TYPE_SOFTIRQ = 3,
	STACK_TYPE_ENTRY = 4,
	STACK_TYPE_EXCEPTION = 5,	// the double-fault stack
};

// One stack: [begin, end) and the stack it was entered from, if known.
struct stack_info {
	enum stack_type type;
	unsigned long *begin, *end, *next_sp;
};

static inline bool on_stack(const stack_info *info, const void *addr, size_t len)
{
	const void *begin = info->begin, *end = info->end;

	return info->type != STACK_TYPE_UNKNOWN && addr >= begin && addr < end &&
	       (const char *)addr + len > (const char *)addr && (const char *)addr + len <= end;
}

// Classifies stack (for the current task, or task); 0, or -EINVAL when it
// lies on no known stack or on one already in *visit_mask.
int get_stack_info(unsigned long *stack, task_struct *task, stack_info *info,
		   unsigned long *visit_mask);
const char *stack_type_name(enum stack_type type);
bool in_task_stack(unsigned long *stack, task_struct *task, stack_info *info);
bool in_entry_stack(unsigned long *stack, stack_info *info);

// Call traces and register dumps; level is a log-level prefix.
void show_trace_log_lvl(task_struct *task, entry_register_frame *regs, unsigned long *stack,
			const char *log_lvl);
void show_stack(task_struct *task, unsigned long *sp, const char *log_lvl);
void show_stack_regs(entry_register_frame *regs);
void show_ip(entry_register_frame *regs, const char *log_lvl);
void show_opcodes(entry_register_frame *regs, const char *log_lvl);
void show_regs(entry_register_frame *regs);

// Register dump modes: the short form inside a call trace, a user-mode
// frame, everything (control and debug registers too).
enum show_regs_mode {
	SHOW_REGS_SHORT = 0,
	SHOW_REGS_USER = 1,
	SHOW_REGS_ALL = 2,
};
void __show_regs(entry_register_frame *regs, enum show_regs_mode mode, const char *log_lvl);

// The bottom of the boot task's kernel stack.
// stand-in(kernel/sched): task records with their own stacks; the boot task is
// the only task.
extern char init_stack[];

// Stack traces: the architecture's walkers hand return addresses one by one
// to a consumer until it says stop.
#pragma once

#include <omvek/types.h>

struct task_struct;
struct entry_register_frame;

// Takes one return address; true to go on, false to stop.
using stack_trace_consume_fn = bool (*)(void *cookie, unsigned long addr);

// A best-effort walk of task's kernel stack (regs: start at that frame,
// its ip first).
void arch_stack_walk(stack_trace_consume_fn consume_entry, void *cookie, task_struct *task,
		     entry_register_frame *regs);
// A walk that refuses any doubt: 0 when the whole kernel stack was walked
// and ends at an entry from user mode, else -EINVAL.
[[nodiscard]] int arch_stack_walk_reliable(stack_trace_consume_fn consume_entry, void *cookie, task_struct *task);
// The user stack of the current task through its frame pointers; page
// faults disabled, a bad frame ends the walk quietly.
void arch_stack_walk_user(stack_trace_consume_fn consume_entry, void *cookie, const entry_register_frame *regs);

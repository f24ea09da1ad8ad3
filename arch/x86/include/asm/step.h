// Single-stepping and branch-stepping of a traced task, kept apart from the
// trap flag that the task may set itself.
#pragma once

#include <omvek/types.h>

struct task_struct;
struct entry_register_frame;

// A step out of a system call traps before the first user instruction.
#define SYSCALL_WORK_SYSCALL_EXIT_TRAP (1ul << 6)

// The ptrace requests: arm a single step, arm a step to the next branch,
// and drop both (detach).
void user_enable_single_step(task_struct *child);
void user_enable_block_step(task_struct *child);
void user_disable_single_step(task_struct *child);
// Sets or clears branch-trap stepping; the MSR is written only for the
// current task, others get it at their next switch.
void set_task_blockstep(task_struct *task, bool on);
unsigned long convert_ip_to_linear(task_struct *child, entry_register_frame *regs);
// Whether the instruction in insn (len bytes, prefixes first) is POPF or
// IRET, which set the trap flag from the stack.
bool insn_sets_trap_flag(const u8 *insn, int len);

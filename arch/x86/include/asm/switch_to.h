// Switching kernel stacks between tasks.
//
// stand-in(arch/x86/kernel): the saved segment, TLS, FPU and I/O-bitmap state
// of the switch; only the stack, callee-saved registers and the current-task
// pointer change hands so far.
#pragma once

struct task_struct;
struct entry_register_frame;

// Switches to next; returns, in next's context, the task that ran before.
extern "C" task_struct *__switch_to_asm(task_struct *prev, task_struct *next);
extern "C" task_struct *__switch_to(task_struct *prev, task_struct *next);
// First code of a new task: its switch frame returns here.
extern "C" void ret_from_fork_asm(void);
extern "C" void ret_from_fork(task_struct *prev, entry_register_frame *regs, int (*fn)(void *), void *fn_arg);

#define switch_to(prev, next, last) ((last) = __switch_to_asm((prev), (next)))

// The frame __switch_to_asm leaves at a sleeping task's saved stack pointer.
struct switch_frame {
	unsigned long flags;
	unsigned long si;
	unsigned long di;	// a new kernel thread's argument
	unsigned long bx;	// a new kernel thread's function
	unsigned long bp;
	unsigned long ret_addr;
};

// Builds a new kernel thread's first switch frame on its stack.
void copy_thread_kernel(task_struct *p, int (*fn)(void *), void *arg);

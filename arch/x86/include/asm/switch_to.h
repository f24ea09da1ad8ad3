// Switching a processor between tasks, and the architecture's part of a
// task's life: fork, first run, exec and exit.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <asm/ptrace.h>
#include <asm/current.h>

struct task_struct;

// What the switch leaves on a sleeping task's stack, lowest address first;
// the task's saved stack pointer points at it. A new task's frame sits
// directly below its register frame.
struct switch_frame {
	unsigned long flags;
	unsigned long si;
	unsigned long di; // a new task's kernel-function argument
	unsigned long bx; // a new task's kernel function
	unsigned long bp;
	unsigned long ret_addr;
};
static_assert(sizeof(switch_frame) == 24);

// Saves the callee-saved registers and flags of prev on its stack, moves to
// next's stack and finishes in __switch_to. Returns, once prev runs again,
// the task that ran just before it. The two take their arguments in eax and
// edx, so that the stack switch leaves them where the second half wants them.
extern "C" __attribute__((regparm(2))) task_struct *__switch_to_asm(task_struct *prev, task_struct *next);
extern "C" __attribute__((regparm(2))) task_struct *__switch_to(task_struct *prev, task_struct *next);

// Switches from prev to next with interrupts off; last becomes the task
// that ran just before prev got the processor back.
#define switch_to(prev, next, last)                     \
	do {                                            \
		(last) = __switch_to_asm((prev), (next)); \
	} while (0)

// The return address of a new task's first switch: ret_from_fork with the
// register frame at the stack pointer.
extern "C" void ret_from_fork_asm(void);
// The first C code of a new task: finishes the switch, runs the kernel
// function if there is one, then returns to user mode with regs.
extern "C" void ret_from_fork(task_struct *prev, entry_register_frame *regs, int (*fn)(void *), void *fn_arg);

// The architecture state of an exiting task, of a task at exec, and of a
// released task record.
void exit_thread(task_struct *tsk);
void flush_thread(void);
void release_thread(task_struct *dead_task);
// Sets up the user registers of a freshly executed program.
void start_thread(entry_register_frame *regs, unsigned long new_ip, unsigned long new_sp);

// The register frame at the top of a task's kernel stack.
entry_register_frame *task_pt_regs(const task_struct *task);

// The register frame of the current task's entry from user mode.
static inline entry_register_frame *current_pt_regs(void) { return task_pt_regs(current); }

// The run-time size of a task record: the FPU area at its end is sized at
// start-up.
extern unsigned int arch_task_struct_size;

// The extra work of a switch when either task has one of the flags in
// _TF_WORK_CTXSW(_PREV); interrupts off.
void __switch_to_xtra(task_struct *prev_p, task_struct *next_p);

// Exec-time reset of the per-task processor modes.
void arch_setup_new_exec(void);

// Per-task time-stamp-counter mode (the process-control call): RDTSC
// allowed, or faulting in user mode.
#define PR_TSC_ENABLE 1
#define PR_TSC_SIGSEGV 2
[[nodiscard]] int get_tsc_mode(unsigned long adr);
[[nodiscard]] int set_tsc_mode(unsigned int val);
void disable_TSC(void);

// CPUID faulting for the current task; set_cpuid_faulting writes this
// processor's MSR from its shadow.
void set_cpuid_faulting(bool on);
void enable_cpuid(void);

// arch_prctl options every mode shares: CPUID faulting and the
// extended-state permission requests.
#define ARCH_GET_CPUID 0x1011
#define ARCH_SET_CPUID 0x1012
#define ARCH_XCOMP_FIRST 0x1021
#define ARCH_XCOMP_LAST 0x1025
[[nodiscard]] long do_arch_prctl_common(int option, unsigned long arg2);

// The FPU core's interface to the rest of the kernel.
#pragma once

// A restore of a task's FPU image faulted: puts the registers into their
// initial state, so nothing of the bad image survives.
void fpu_reset_from_exception_fixup(void);

struct task_struct;

// The FPU's part of fork, exec and the context switch.
[[nodiscard]] int fpu_clone(task_struct *dst, unsigned long clone_flags, bool minimal, unsigned long ssp);
void fpu_flush_thread(void);
void switch_fpu_prepare(task_struct *old, unsigned int cpu);

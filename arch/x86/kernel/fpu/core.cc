// The FPU core.
//
// stand-in(arch/x86/kernel/fpu): the FPU state records, saving and restoring
// them across context switches and signals, and the kernel's own FPU sections.
// Only the recovery from a faulting restore exists, in its least form.
#include <omvek/compiler.h>
#include <asm/fpu.h>
#include <asm/thread_info.h>

// A restore of a task's FPU image faulted: put the registers into their
// initial state, so nothing of the bad image survives.
// stand-in(arch/x86/kernel/fpu): restoring the full initial image (x87, SSE and
// extended state); until it exists only the x87 unit is reinitialised.
void fpu_reset_from_exception_fixup(void)
{
	__asm__ __volatile__("fninit");
}

// stand-in(arch/x86/kernel/fpu): copying the parent's registers into the child's
// image; the child only gets its registers marked as not loaded.
int fpu_clone(task_struct *dst, unsigned long clone_flags, bool minimal, unsigned long ssp)
{
	set_tsk_thread_flag(dst, tf_need_fpu_load);
	return 0;
}

// stand-in(arch/x86/kernel/fpu): resetting the task's image to the initial one.
void fpu_flush_thread(void)
{
	set_thread_flag(tf_need_fpu_load);
}

// stand-in(arch/x86/kernel/fpu): saving the outgoing task's registers.
void switch_fpu_prepare(task_struct *old, unsigned int cpu) {}

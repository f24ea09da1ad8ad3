// The FPU core.
//
// stand-in(arch/x86/kernel/fpu): the FPU state records, saving and restoring
// them across context switches and signals, and the kernel's own FPU sections.
// Only the recovery from a faulting restore exists, in its least form.
#include <omvek/compiler.h>
#include <asm/fpu.h>

// A restore of a task's FPU image faulted: put the registers into their
// initial state, so nothing of the bad image survives.
// stand-in(arch/x86/kernel/fpu): restoring the full initial image (x87, SSE and
// extended state); until it exists only the x87 unit is reinitialised.
void fpu_reset_from_exception_fixup(void)
{
	__asm__ __volatile__("fninit");
}

// SYSENTER entered with the trap flag set: the kernel's entry code steps
// over its first instructions without a report, runs the call and, since
// the flags need a full frame, returns by IRET to the vDSO's landing pad,
// where the first user instruction traps (SIGTRAP, a trace trap).
#include "../lib/u.h"

// Like the vDSO's trampoline, with TF set by the instruction right before
// SYSENTER; the return goes through the vDSO's landing pad, which pops the
// three saved registers and returns here.
extern "C" long stepped_sysenter(long nr);
__asm__(R"(
	.text
	.globl stepped_sysenter
stepped_sysenter:
	movl 4(%esp), %eax
	pushl %ecx
	pushl %edx
	pushl %ebp
	movl %esp, %ebp
	pushfl
	orl $0x100, (%esp)
	popfl
	sysenter
)");

int main(int, char **)
{
	if (!vsyscall_entry)
		return 1;
	stepped_sysenter(NR_getpid);
	return 99;
}

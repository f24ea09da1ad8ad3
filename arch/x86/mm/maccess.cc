// Which addresses the fault-tolerant kernel readers may touch, and the least
// forms of the user-copy routines that the fault and instruction-decoding
// code needs.
#include <omvek/types.h>
#include <omvek/usercopy.h>
#include <omvek/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>
#include <asm/tlbflush.h>

// Only the kernel's part of the address space: a user address read with
// the kernel's privileges would bypass the user-access checks.
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	return (unsigned long)unsafe_src >= TASK_SIZE_MAX;
}

unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n)
{
	unsigned long addr = (unsigned long)from;

	if (n > TASK_SIZE_MAX || addr > TASK_SIZE_MAX - n)
		return n;
	if (!nmi_uaccess_okay())
		return n;
	pagefault_disable();
	unsigned long left = __copy_user_ll(to, from, n);
	pagefault_enable();
	return left;
}

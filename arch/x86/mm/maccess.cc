// Which addresses the fault-tolerant kernel readers may touch, and the least
// forms of the user-copy routines that the fault and instruction-decoding
// code needs.
#include <omvek/types.h>
#include <omvek/usercopy.h>
#include <omvek/uaccess.h>
#include <asm/cpufeature.h>
#include <asm/extable.h>

// Only the kernel's part of the address space: a user address read with
// the kernel's privileges would bypass the user-access checks.
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size)
{
	return (unsigned long)unsafe_src >= TASK_SIZE_MAX;
}

// stand-in(arch/x86/lib): the user-memory access routines of the architecture
// library (the unrolled and aligned copies, the speculation barrier, the
// page-fault-disable count of the NMI form). These least forms copy byte by
// byte and stop at the first fault; the library's versions replace them.
unsigned long __copy_user_ll(void *to, const void *from, unsigned long n)
{
	bool smap = boot_cpu_has(cap_smap);
	unsigned long left = n;

	if (smap)
		__asm__ __volatile__("stac" ::: "memory");
	while (left) {
		int err = 0;
		u8 v;
		__asm__ __volatile__("1:	movb %[src], %[val]\n"
				     "2:\n"
				     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_EFAULT_REG, %[err])
				     : [err] "+r"(err), [val] "=q"(v)
				     : [src] "m"(*(const u8 *)from));
		if (err)
			break;
		__asm__ __volatile__("1:	movb %[val], %[dst]\n"
				     "2:\n"
				     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_EFAULT_REG, %[err])
				     : [err] "+r"(err), [dst] "=m"(*(u8 *)to)
				     : [val] "q"(v));
		if (err)
			break;
		to = (u8 *)to + 1;
		from = (const u8 *)from + 1;
		left--;
	}
	if (smap)
		__asm__ __volatile__("clac" ::: "memory");
	return left;
}

unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n)
{
	unsigned long addr = (unsigned long)from;

	if (n > TASK_SIZE_MAX || addr > TASK_SIZE_MAX - n)
		return n;
	return __copy_user_ll(to, from, n);
}

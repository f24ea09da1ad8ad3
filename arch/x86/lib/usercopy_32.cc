// Bulk moves between kernel and user memory: the string-move copy with its
// fault accounting, the clear routines and the checked entry points.
#include <omvek/errno.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <asm/alternative.h>
#include <asm/extable.h>
#include <asm/uaccess.h>

// Bytes first until the destination is 8-byte aligned, then dwords, then
// the 0-3 bytes left; short copies go byte by byte. A fault leaves ECX at
// the count not copied: the alignment bytes left plus the rest, 4 per
// dword left plus the remainder, or the tail bytes left.
// stand-in(arch/x86/lib): the 64-byte unrolled path for processors whose
// vendor setup asks for it; the preferred-alignment mask is 0 here.
unsigned long __copy_user_ll(void *to, const void *from, unsigned long n)
{
	unsigned long left;
	void *d0, *d1;

	__uaccess_begin();
	alternative("", "lfence", cap_lfence_rdtsc);
	__asm__ __volatile__("	cmpl $7, %%eax\n"
			     "	jbe 3f\n"
			     "	movl %%edi, %%ecx\n"
			     "	negl %%ecx\n"
			     "	andl $7, %%ecx\n"
			     "	subl %%ecx, %%eax\n"
			     "1:	rep movsb\n"
			     "	movl %%eax, %%ecx\n"
			     "	shrl $2, %%ecx\n"
			     "	andl $3, %%eax\n"
			     "2:	rep movsl\n"
			     "3:	movl %%eax, %%ecx\n"
			     "4:	rep movsb\n"
			     "5:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 5b, EX_TYPE_UCOPY_LEN1, %%eax)
			     _ASM_EXTABLE_TYPE_REG(2b, 5b, EX_TYPE_UCOPY_LEN4, %%eax)
			     _ASM_EXTABLE_UA(4b, 5b)
			     : "=c"(left), "=D"(d0), "=S"(d1), "+a"(n)
			     : "1"(to), "2"(from)
			     : "memory");
	__uaccess_end();
	return left;
}

// Zero dwords, then bytes; a fault leaves the count not cleared in ECX.
unsigned long __clear_user(void __user *to, unsigned long n)
{
	unsigned long left;
	void *d0;
	unsigned long rest = n & 3;

	__uaccess_begin();
	__asm__ __volatile__("1:	rep stosl\n"
			     "	movl %[rest], %%ecx\n"
			     "2:	rep stosb\n"
			     "3:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 3b, EX_TYPE_UCOPY_LEN4, %[rest])
			     _ASM_EXTABLE_UA(2b, 3b)
			     : "=c"(left), "=D"(d0)
			     : "0"(n / 4), "1"(to), "a"(0), [rest] "d"(rest)
			     : "memory");
	__uaccess_end();
	return left;
}

unsigned long clear_user(void __user *to, unsigned long n)
{
	if (!access_ok(to, n))
		return n;
	return __clear_user(to, n);
}

// The user range that may be read starting at src, at most count bytes:
// the part below the kernel's half.
static unsigned long user_readable(const void __user *src, unsigned long count)
{
	unsigned long addr = (unsigned long)src;

	if (addr >= TASK_SIZE_MAX)
		return 0;
	unsigned long room = TASK_SIZE_MAX - addr;
	return count < room ? count : room;
}

long strncpy_from_user(char *dst, const char __user *src, long count)
{
	if (count <= 0)
		return 0;
	unsigned long max = user_readable(src, (unsigned long)count);
	if (!max)
		return -EFAULT;
	for (unsigned long i = 0; i < max; i++) {
		char c;
		if (__get_user(c, src + i))
			return -EFAULT;
		dst[i] = c;
		if (!c)
			return (long)i;
	}
	// No terminator within count bytes: count, or a fault at the end of
	// user space when count reached past it.
	return max == (unsigned long)count ? count : -EFAULT;
}

long strnlen_user(const char __user *str, long count)
{
	if (count <= 0)
		return 0;
	unsigned long max = user_readable(str, (unsigned long)count);
	if (!max)
		return 0;
	for (unsigned long i = 0; i < max; i++) {
		char c;
		if (__get_user(c, str + i))
			return 0;
		if (!c)
			return (long)i + 1;
	}
	return max == (unsigned long)count ? count + 1 : 0;
}

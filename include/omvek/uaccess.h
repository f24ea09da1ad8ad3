// Copies between kernel memory and the user part of the address space
// (below 0xc0000000). Every call returns the number of bytes it could not
// copy; 0 means all went through.
#pragma once

#include <omvek/types.h>
#include <asm/uaccess.h>

#ifndef __user
#define __user
#endif

// Out-of-line entry points: they check the user range and fault safely.
// A short copy from user memory zero-fills the rest of the destination.
unsigned long _copy_from_user(void *to, const void __user *from, unsigned long n);
unsigned long _copy_to_user(void __user *to, const void *from, unsigned long n);

// Kernel memory that may not be mapped, read or written without faulting
// from any context: 0, -ERANGE for a source below the kernel's part of the
// address space, or -EFAULT (a partial copy may have been written).
long copy_from_kernel_nofault(void *dst, const void *src, size_t size);
long copy_to_kernel_nofault(void *dst, const void *src, size_t size);
// Whether the architecture allows a no-fault read of [unsafe_src, +size).
bool copy_from_kernel_nofault_allowed(const void *unsafe_src, size_t size);
// The architecture's copy with fault fix-ups; returns the bytes not copied.
unsigned long __copy_user_ll(void *to, const void *from, unsigned long n);
// A copy from user memory that is safe in NMI context (no page faults are
// served); returns the bytes not copied.
unsigned long copy_from_user_nmi(void *to, const void __user *from, unsigned long n);

// While the current task's count is raised, a fault in kernel code is not
// served (it would sleep): it goes straight to the faulting instruction's
// fix-up. The count nests.
void pagefault_disable(void);
void pagefault_enable(void);
bool pagefault_disabled(void);
// Faults are not served in atomic context either.
bool faulthandler_disabled(void);

// The no-fault string and user forms. The string copies return the bytes
// copied with the terminator (which they always write), -ERANGE for a
// source the architecture forbids or -EFAULT; strnlen_user_nofault
// returns the size with the terminator, 0 on a fault, or more than count.
[[nodiscard]] long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count);
[[nodiscard]] long strncpy_from_user_nofault(char *dst, const void __user *unsafe_addr, long count);
[[nodiscard]] long strnlen_user_nofault(const void __user *unsafe_addr, long count);
// 0 or -EFAULT.
[[nodiscard]] long copy_from_user_nofault(void *dst, const void __user *src, size_t size);
[[nodiscard]] long copy_to_user_nofault(void __user *dst, const void *src, size_t size);

// The hardened check of the kernel side of a user copy: [ptr, ptr + n)
// must lie inside one stack frame, slab object, vmalloc area, page
// allocation or kmap window, and not in kernel text; a violation stops
// the kernel. It looks at the address only, never at the bytes.
__attribute__((access(none, 1))) void __check_object_size(const void *ptr, unsigned long n, bool to_user);
static inline void check_object_size(const void *ptr, unsigned long n, bool to_user)
{
#ifdef __KERNEL__
	if (n)
		__check_object_size(ptr, n, to_user);
#endif
}

[[nodiscard]] static inline unsigned long copy_from_user(void *to, const void __user *from,
							  unsigned long n)
{
	check_object_size(to, n, false);
	return _copy_from_user(to, from, n);
}

[[nodiscard]] static inline unsigned long copy_to_user(void __user *to, const void *from,
							unsigned long n)
{
	check_object_size(from, n, true);
	return _copy_to_user(to, from, n);
}

// Zeroes n bytes of user memory; returns the bytes not cleared. clear_user
// checks the range first (a range outside user memory clears nothing).
unsigned long __clear_user(void __user *to, unsigned long n);
unsigned long clear_user(void __user *to, unsigned long n);

// Copies a string of at most count bytes with its terminator: the length
// without the terminator, count when none was found within count bytes
// (dst is then not terminated), or -EFAULT.
[[nodiscard]] long strncpy_from_user(char *dst, const char __user *src, long count);
// The string's size with its terminator, count + 1 when none lies within
// count bytes, 0 on a fault.
[[nodiscard]] long strnlen_user(const char __user *str, long count);

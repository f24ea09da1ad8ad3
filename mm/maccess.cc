// Fault-tolerant access to kernel memory: every load and store is an
// exception-table site whose fix-up turns a fault into -EFAULT, so a caller
// may read memory that may not be mapped from any context.
//
// stand-in(kernel/sched): the per-task page-fault-disable count (no tasks exist
// yet, and a kernel-mode fault never sleeps), and the string and user-memory
// forms, which arrive with the user-copy routines.
#include <omvek/compiler.h>
#include <omvek/uaccess.h>
#include <omvek/errno.h>
#include <asm/extable.h>


// One access of 1, 2 or 4 bytes; false when it faulted.
template <typename T> static __always_inline bool load_nofault(T *dst, const void *src)
{
	int err = 0;
	T val;
	__asm__ __volatile__("1:	mov %[src], %[val]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_EFAULT_REG, %[err])
			     : [err] "+r"(err), [val] "=q"(val)
			     : [src] "m"(*(const T *)src));
	if (err)
		return false;
	__builtin_memcpy(dst, &val, sizeof(T));
	return true;
}

template <typename T> static __always_inline bool store_nofault(void *dst, const void *src)
{
	int err = 0;
	T val;
	__builtin_memcpy(&val, src, sizeof(T));
	__asm__ __volatile__("1:	mov %[val], %[dst]\n"
			     "2:\n"
			     _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_EFAULT_REG, %[err])
			     : [err] "+r"(err), [dst] "=m"(*(T *)dst)
			     : [val] "q"(val)
			     : "memory");
	return !err;
}

// Widest accesses first; on this processor an 8-byte step is two 4-byte
// accesses.
template <bool (*Copy4)(void *, const void *), bool (*Copy2)(void *, const void *),
	  bool (*Copy1)(void *, const void *)>
static long copy_nofault(char *dst, const char *src, size_t size)
{
	for (; size >= 8; size -= 8, dst += 8, src += 8)
		if (!Copy4(dst, src) || !Copy4(dst + 4, src + 4))
			return -EFAULT;
	for (; size >= 4; size -= 4, dst += 4, src += 4)
		if (!Copy4(dst, src))
			return -EFAULT;
	for (; size >= 2; size -= 2, dst += 2, src += 2)
		if (!Copy2(dst, src))
			return -EFAULT;
	for (; size; size--, dst++, src++)
		if (!Copy1(dst, src))
			return -EFAULT;
	return 0;
}

static bool load4(void *d, const void *s) { return load_nofault<u32>((u32 *)d, s); }
static bool load2(void *d, const void *s) { return load_nofault<u16>((u16 *)d, s); }
static bool load1(void *d, const void *s) { return load_nofault<u8>((u8 *)d, s); }
static bool store4(void *d, const void *s) { return store_nofault<u32>(d, s); }
static bool store2(void *d, const void *s) { return store_nofault<u16>(d, s); }
static bool store1(void *d, const void *s) { return store_nofault<u8>(d, s); }

long copy_from_kernel_nofault(void *dst, const void *src, size_t size)
{
	if (!copy_from_kernel_nofault_allowed(src, size))
		return -ERANGE;
	return copy_nofault<load4, load2, load1>((char *)dst, (const char *)src, size);
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
	return copy_nofault<store4, store2, store1>((char *)dst, (const char *)src, size);
}

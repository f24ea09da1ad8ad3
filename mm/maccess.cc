// Fault-tolerant access to kernel memory: every load and store is an
// exception-table site whose fix-up turns a fault into -EFAULT, so a caller
// may read memory that may not be mapped from any context. The task's
// page-fault-disable count keeps the fault handler from serving (and
// sleeping for) a fault on the way.
#include <omvek/compiler.h>
#include <omvek/uaccess.h>
#include <omvek/usercopy.h>
#include <omvek/errno.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <asm/extable.h>
#include <asm/tlbflush.h>

void pagefault_disable(void)
{
	current->pagefault_disabled++;
	// The count is read by the fault handler on this processor only: the
	// compiler must not move the access before it.
	barrier();
}

void pagefault_enable(void)
{
	barrier();
	current->pagefault_disabled--;
}

bool pagefault_disabled(void)
{
	return current->pagefault_disabled != 0;
}

bool faulthandler_disabled(void)
{
	return pagefault_disabled() || preempt_count_raw() != 0;
}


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
	pagefault_disable();
	long ret = copy_nofault<load4, load2, load1>((char *)dst, (const char *)src, size);
	pagefault_enable();
	return ret;
}

long copy_to_kernel_nofault(void *dst, const void *src, size_t size)
{
	pagefault_disable();
	long ret = copy_nofault<store4, store2, store1>((char *)dst, (const char *)src, size);
	pagefault_enable();
	return ret;
}

long strncpy_from_kernel_nofault(char *dst, const void *unsafe_addr, long count)
{
	const char *src = (const char *)unsafe_addr;

	if (unlikely(count <= 0))
		return 0;
	if (!copy_from_kernel_nofault_allowed(unsafe_addr, (size_t)count))
		return -ERANGE;

	pagefault_disable();
	long ret = -EFAULT;
	do {
		if (!load1(dst, src++)) {
			*dst = 0;
			goto out;
		}
	} while (*dst++ && --count > 0);
	dst[-1] = 0;
	ret = src - (const char *)unsafe_addr;
out:
	pagefault_enable();
	return ret;
}

long strncpy_from_user_nofault(char *dst, const void __user *unsafe_addr, long count)
{
	if (unlikely(count <= 0))
		return 0;
	pagefault_disable();
	long ret = strncpy_from_user(dst, (const char __user *)unsafe_addr, count);
	pagefault_enable();
	if (ret >= count) {
		ret = count;
		dst[ret - 1] = 0;
	} else if (ret > 0) {
		ret++;
	}
	return ret;
}

long strnlen_user_nofault(const void __user *unsafe_addr, long count)
{
	pagefault_disable();
	long ret = strnlen_user((const char __user *)unsafe_addr, count);
	pagefault_enable();
	return ret;
}

long copy_from_user_nofault(void *dst, const void __user *src, size_t size)
{
	if (!access_ok(src, size))
		return -EFAULT;
	if (!nmi_uaccess_okay())
		return -EFAULT;
	pagefault_disable();
	unsigned long left = copy_from_user(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

long copy_to_user_nofault(void __user *dst, const void *src, size_t size)
{
	if (!access_ok(dst, size))
		return -EFAULT;
	pagefault_disable();
	unsigned long left = copy_to_user(dst, src, size);
	pagefault_enable();
	return left ? -EFAULT : 0;
}

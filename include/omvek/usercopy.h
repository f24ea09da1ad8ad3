// Checks on user memory beyond plain copies.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/uaccess.h>
#include <asm/page_32_types.h>

// A user range [addr, addr + size) lies wholly below TASK_SIZE_MAX.
static inline bool access_ok(const void __user *addr, unsigned long size)
{
	return size <= TASK_SIZE_MAX && (unsigned long)addr <= TASK_SIZE_MAX - size;
}

// 1 when all size bytes at from are zero, 0 when one is not, -EFAULT when
// the range is not user memory or cannot be read. Size 0 gives 1.
[[nodiscard]] int check_zeroed_user(const void __user *from, size_t size);

// Reports a copy the hardened checks refused and stops the kernel.
__noreturn void usercopy_abort(const char *name, const char *detail, bool to_user,
			       unsigned long offset, unsigned long len);
// Reports a copy larger than its compile-time-sized destination.
void __copy_overflow(int size, unsigned long count);

// Atomic operations on futex words in user memory. They run with page
// faults disabled (the caller holds a bucket lock): a fault goes to the
// fix-up, which makes the result -EFAULT, and the caller faults the page in
// after unlocking.
#pragma once

#include <omvek/types.h>
#include <omvek/errno.h>
#include <asm/extable.h>
#include <asm/uaccess.h>

// The last address at which a whole word still lies below the kernel's part.
#define FUTEX_USER_LAST 0xbffffffcul

static inline bool futex_user_ok(const u32 __user *uaddr)
{
	return (unsigned long)uaddr <= FUTEX_USER_LAST;
}

// *uaddr == oldval ? *uaddr = newval : nothing; *uval gets the old word.
[[nodiscard]] static inline int futex_atomic_cmpxchg_inatomic(u32 *uval, u32 __user *uaddr, u32 oldval,
							      u32 newval)
{
	if (!futex_user_ok(uaddr))
		return -EFAULT;
	int ret = 0;
	__uaccess_begin();
	__asm__ __volatile__("1:	lock cmpxchgl %[newv], %[mem]\n"
			     "2:\n" _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_EFAULT_REG, %[ret])
			     : [ret] "+r"(ret), "+a"(oldval), [mem] "+m"(*uaddr)
			     : [newv] "r"(newval)
			     : "memory");
	__uaccess_end();
	*uval = oldval;
	return ret;
}

// Applies one wake-op operation (FUTEX_OP_SET ... FUTEX_OP_XOR, operand
// already shifted) to *uaddr atomically; *oval gets the old word.
[[nodiscard]] static inline int arch_futex_atomic_op_inuser(int op, u32 oparg, int *oval, u32 __user *uaddr)
{
	if (!futex_user_ok(uaddr))
		return -EFAULT;
	int ret = 0;
	u32 old = 0;
	__uaccess_begin();
	switch (op) {
	case 0: // set
		old = oparg;
		__asm__ __volatile__("1:	xchgl %[old], %[mem]\n"
				     "2:\n" _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_EFAULT_REG, %[ret])
				     : [ret] "+r"(ret), [old] "+r"(old), [mem] "+m"(*uaddr)
				     :
				     : "memory");
		break;
	case 1: // add
		old = oparg;
		__asm__ __volatile__("1:	lock xaddl %[old], %[mem]\n"
				     "2:\n" _ASM_EXTABLE_TYPE_REG(1b, 2b, EX_TYPE_EFAULT_REG, %[ret])
				     : [ret] "+r"(ret), [old] "+r"(old), [mem] "+m"(*uaddr)
				     :
				     : "memory");
		break;
	case 2: // or
	case 3: // and-not
	case 4: { // xor
		__uaccess_end();
		// Read, compute, compare-exchange until no other writer came in
		// between.
		u32 cur;
		if (__get_user(cur, uaddr))
			return -EFAULT;
		for (;;) {
			u32 n = op == 2 ? (cur | oparg) : op == 3 ? (cur & ~oparg) : (cur ^ oparg);
			u32 prev;
			ret = futex_atomic_cmpxchg_inatomic(&prev, uaddr, cur, n);
			if (ret)
				return ret;
			if (prev == cur)
				break;
			cur = prev;
		}
		*oval = (int)cur;
		return 0;
	}
	default:
		ret = -ENOSYS;
	}
	__uaccess_end();
	if (!ret)
		*oval = (int)old;
	return ret;
}

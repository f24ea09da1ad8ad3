/*
 * Single-value loads from user memory. In: EAX = user address. Out: EAX = 0
 * or -EFAULT, EDX = the value (the 8-byte load: EDX low word, ECX high
 * word); the value is 0 after a fault. Only EAX, EDX (and ECX for 8 bytes)
 * change.
 *
 * The checked forms compare once against the last address at which the
 * whole value still lies below the kernel's part, then mask the address
 * with the comparison's borrow so that a mispredicted branch loads from 0.
 */
#include <asm/extable.h>
#include <asm/alternative.h>

#define ASM_STAC ALTERNATIVE "", "stac", .Lcap_smap
#define ASM_CLAC ALTERNATIVE "", "clac", .Lcap_smap
#define ASM_BARRIER_NOSPEC ALTERNATIVE "", "lfence", .Lcap_lfence_rdtsc

	.text

.macro CHECK_RANGE limit
	cmpl $(\limit + 1), %eax
	jae bad_get_user
	sbbl %edx, %edx
	andl %edx, %eax
.endm

.macro GET_USER_FN name, limit, insn
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	CHECK_RANGE \limit
	ASM_STAC
1:	\insn
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_get_user_clac)
	.size \name, . - \name
.endm

.macro GET_USER_NOCHECK_FN name, insn
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	ASM_STAC
	ASM_BARRIER_NOSPEC
1:	\insn
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_get_user_clac)
	.size \name, . - \name
.endm

	GET_USER_FN __get_user_1, 0xbfffffff, "movzbl (%eax), %edx"
	GET_USER_FN __get_user_2, 0xbffffffe, "movzwl (%eax), %edx"
	GET_USER_FN __get_user_4, 0xbffffffc, "movl (%eax), %edx"
	GET_USER_NOCHECK_FN __get_user_nocheck_1, "movzbl (%eax), %edx"
	GET_USER_NOCHECK_FN __get_user_nocheck_2, "movzwl (%eax), %edx"
	GET_USER_NOCHECK_FN __get_user_nocheck_4, "movl (%eax), %edx"

/* Two loads; the second's fault also clears the first word. */
	.globl __get_user_8
	.type __get_user_8, @function
	.p2align 4
__get_user_8:
	CHECK_RANGE 0xbffffff8
	ASM_STAC
1:	movl (%eax), %edx
2:	movl 4(%eax), %ecx
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_get_user_8_clac)
	_ASM_EXTABLE_UA(2b, bad_get_user_8_clac)
	.size __get_user_8, . - __get_user_8

	.globl __get_user_nocheck_8
	.type __get_user_nocheck_8, @function
	.p2align 4
__get_user_nocheck_8:
	ASM_STAC
	ASM_BARRIER_NOSPEC
1:	movl (%eax), %edx
2:	movl 4(%eax), %ecx
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_get_user_8_clac)
	_ASM_EXTABLE_UA(2b, bad_get_user_8_clac)
	.size __get_user_nocheck_8, . - __get_user_nocheck_8

bad_get_user_clac:
	ASM_CLAC
bad_get_user:
	xorl %edx, %edx
	movl $-14, %eax
	ret

bad_get_user_8_clac:
	ASM_CLAC
	xorl %ecx, %ecx
	xorl %edx, %edx
	movl $-14, %eax
	ret

/*
 * Single-value stores to user memory. In: EAX = user address, EDX = value
 * (the 8-byte store: EDX low word, ECX high word). Out: EAX = 0 or -EFAULT.
 * The checked forms clobber nothing else but the flags; the range check
 * borrows ECX only in the 1-, 2- and 4-byte forms, which save it.
 */
.macro PUT_CHECK limit
	pushl %ecx
	cmpl $(\limit + 1), %eax
	jae bad_put_user_pop
	sbbl %ecx, %ecx
	andl %ecx, %eax
	popl %ecx
.endm

.macro PUT_USER_FN name, limit, insn
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	PUT_CHECK \limit
	ASM_STAC
1:	\insn
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_put_user_clac)
	.size \name, . - \name
.endm

.macro PUT_USER_NOCHECK_FN name, insn
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	ASM_STAC
1:	\insn
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_put_user_clac)
	.size \name, . - \name
.endm

	PUT_USER_FN __put_user_1, 0xbfffffff, "movb %dl, (%eax)"
	PUT_USER_FN __put_user_2, 0xbffffffe, "movw %dx, (%eax)"
	PUT_USER_FN __put_user_4, 0xbffffffc, "movl %edx, (%eax)"
	PUT_USER_NOCHECK_FN __put_user_nocheck_1, "movb %dl, (%eax)"
	PUT_USER_NOCHECK_FN __put_user_nocheck_2, "movw %dx, (%eax)"
	PUT_USER_NOCHECK_FN __put_user_nocheck_4, "movl %edx, (%eax)"

	.globl __put_user_8
	.type __put_user_8, @function
	.p2align 4
__put_user_8:
	cmpl $(0xbffffff8 + 1), %eax
	jae bad_put_user
	ASM_STAC
1:	movl %edx, (%eax)
2:	movl %ecx, 4(%eax)
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_put_user_clac)
	_ASM_EXTABLE_UA(2b, bad_put_user_clac)
	.size __put_user_8, . - __put_user_8

	.globl __put_user_nocheck_8
	.type __put_user_nocheck_8, @function
	.p2align 4
__put_user_nocheck_8:
	ASM_STAC
1:	movl %edx, (%eax)
2:	movl %ecx, 4(%eax)
	xorl %eax, %eax
	ASM_CLAC
	ret
	_ASM_EXTABLE_UA(1b, bad_put_user_clac)
	_ASM_EXTABLE_UA(2b, bad_put_user_clac)
	.size __put_user_nocheck_8, . - __put_user_nocheck_8

bad_put_user_pop:
	popl %ecx
	jmp bad_put_user
bad_put_user_clac:
	ASM_CLAC
bad_put_user:
	movl $-14, %eax
	ret

/*
 * RDMSR and WRMSR with every general register loaded from, and stored back
 * into, a block of eight words: EAX, ECX, EDX, EBX, (ESP: untouched), EBP,
 * ESI, EDI. Returns 0, or -EIO when the instruction faulted; the block is
 * rewritten in both cases.
 *
 * int rdmsr_safe_regs(u32 *regs), int wrmsr_safe_regs(u32 *regs); cdecl.
 */
#include <asm/extable.h>

.macro MSR_REGS name, insn
	.text
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	pushl %ebx
	pushl %ebp
	pushl %esi
	pushl %edi
	pushl $0			/* the result, -EIO after a fault */
	movl 24(%esp), %eax		/* the block */
	pushl %eax			/* kept for the store */
	movl 4(%eax), %ecx
	movl 8(%eax), %edx
	movl 12(%eax), %ebx
	movl 20(%eax), %ebp
	movl 24(%eax), %esi
	movl 28(%eax), %edi
	movl (%eax), %eax
1:	\insn
2:	xchgl %eax, (%esp)		/* the block back; EAX onto the stack */
	movl %ecx, 4(%eax)
	movl %edx, 8(%eax)
	movl %ebx, 12(%eax)
	movl %ebp, 20(%eax)
	movl %esi, 24(%eax)
	movl %edi, 28(%eax)
	popl (%eax)
	popl %eax			/* the result */
	popl %edi
	popl %esi
	popl %ebp
	popl %ebx
	ret
3:	movl $-5, 4(%esp)
	jmp 2b
	_ASM_EXTABLE(1b, 3b)
	.size \name, . - \name
.endm

MSR_REGS rdmsr_safe_regs, rdmsr
MSR_REGS wrmsr_safe_regs, wrmsr

	.section .note.GNU-stack, "", @progbits

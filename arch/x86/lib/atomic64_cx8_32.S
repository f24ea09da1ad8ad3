/*
 * 64-bit atomic operations on a 32-bit processor, built on CMPXCHG8B. Each
 * is one locked compare-exchange loop; a failed exchange leaves the current
 * value in EDX:EAX, which the next round starts from.
 *
 * They are reached from inline sequences with fixed registers (listed per
 * routine) and preserve every register they do not return in, except the
 * flags.
 */

.macro ENTRY name
	.text
	.globl \name
	.hidden \name
	.type \name, @function
	.p2align 4
\name:
.endm

.macro END name
	.size \name, . - \name
.endm

/* ECX: pointer. Returns EDX:EAX. Guessing EBX:ECX's own value as the old
 * one means a lucky guess writes back what was there. */
ENTRY atomic64_read_cx8
	movl %ebx, %eax
	movl %ecx, %edx
	lock cmpxchg8b (%ecx)
	ret
END atomic64_read_cx8

/* ESI: pointer, ECX:EBX: new value. An aligned 8-byte store is indivisible,
 * so the loop needs no lock. Clobbers EAX, EDX. */
ENTRY atomic64_set_cx8
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	cmpxchg8b (%esi)
	jne 1b
	ret
END atomic64_set_cx8

/* ESI: pointer, ECX:EBX: new value. Returns the old value in EDX:EAX. */
ENTRY atomic64_xchg_cx8
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	lock cmpxchg8b (%esi)
	jne 1b
	ret
END atomic64_xchg_cx8

/* ECX: pointer, EDX:EAX: operand. Returns the new value in EDX:EAX. */
.macro ADDSUB_RETURN name, ins_lo, ins_hi
ENTRY \name
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	movl %eax, %esi
	movl %edx, %edi
	movl %ecx, %ebp
	movl (%ebp), %eax
	movl 4(%ebp), %edx
1:	movl %eax, %ebx
	movl %edx, %ecx
	\ins_lo %esi, %ebx
	\ins_hi %edi, %ecx
	lock cmpxchg8b (%ebp)
	jne 1b
	movl %ebx, %eax
	movl %ecx, %edx
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	ret
END \name
.endm

ADDSUB_RETURN atomic64_add_return_cx8, addl, adcl
ADDSUB_RETURN atomic64_sub_return_cx8, subl, sbbl

/* ESI: pointer. Returns the new value in EDX:EAX. */
.macro INCDEC_RETURN name, ins_lo, ins_hi
ENTRY \name
	pushl %ebx
	pushl %ecx
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	movl %eax, %ebx
	movl %edx, %ecx
	\ins_lo $1, %ebx
	\ins_hi $0, %ecx
	lock cmpxchg8b (%esi)
	jne 1b
	movl %ebx, %eax
	movl %ecx, %edx
	popl %ecx
	popl %ebx
	ret
END \name
.endm

INCDEC_RETURN atomic64_inc_return_cx8, addl, adcl
INCDEC_RETURN atomic64_dec_return_cx8, subl, sbbl

/* ESI: pointer. Stores value - 1 unless that is negative; returns value - 1
 * in EDX:EAX either way. */
ENTRY atomic64_dec_if_positive_cx8
	pushl %ebx
	pushl %ecx
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	movl %eax, %ebx
	movl %edx, %ecx
	subl $1, %ebx
	sbbl $0, %ecx
	js 2f
	lock cmpxchg8b (%esi)
	jne 1b
2:	movl %ebx, %eax
	movl %ecx, %edx
	popl %ecx
	popl %ebx
	ret
END atomic64_dec_if_positive_cx8

/* ESI: pointer, EDX:EAX: operand, EDI:ECX: the value that forbids the add.
 * Returns 1 in EAX when added, else 0; EDX is clobbered. Both halves take
 * part in the comparison. */
ENTRY atomic64_add_unless_cx8
	pushl %ebp
	pushl %ebx
	pushl %ecx
	pushl %edi
	/* Keep the operand on the stack: every register is in use. */
	pushl %edx
	pushl %eax
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	cmpl %eax, %ecx
	jne 2f
	cmpl %edx, %edi
	je 3f
2:	movl %eax, %ebx
	movl %edx, %ebp
	addl (%esp), %ebx
	adcl 4(%esp), %ebp
	pushl %ecx
	movl %ebp, %ecx
	lock cmpxchg8b (%esi)
	popl %ecx
	jne 1b
	movl $1, %eax
	jmp 4f
3:	xorl %eax, %eax
4:	addl $8, %esp
	popl %edi
	popl %ecx
	popl %ebx
	popl %ebp
	ret
END atomic64_add_unless_cx8

/* ESI: pointer. Returns 1 in EAX when incremented, 0 when the value was 0;
 * EDX is clobbered. */
ENTRY atomic64_inc_not_zero_cx8
	pushl %ebx
	pushl %ecx
	movl (%esi), %eax
	movl 4(%esi), %edx
1:	movl %eax, %ecx
	orl %edx, %ecx
	jz 3f
	movl %eax, %ebx
	movl %edx, %ecx
	addl $1, %ebx
	adcl $0, %ecx
	lock cmpxchg8b (%esi)
	jne 1b
	movl $1, %eax
	jmp 4f
3:	xorl %eax, %eax
4:	popl %ecx
	popl %ebx
	ret
END atomic64_inc_not_zero_cx8

/*
 * Compare-exchange of an 8-byte per-processor variable for processors
 * without CMPXCHG8B: ESI: pointer, EDX:EAX: expected, ECX:EBX: new. With
 * interrupts off, equal words take the new value and return with ZF set;
 * otherwise the current value is loaded into EDX:EAX and ZF is clear.
 */
ENTRY this_cpu_cmpxchg8b_emu
	pushfl
	cli
	cmpl (%esi), %eax
	jne 1f
	cmpl 4(%esi), %edx
	jne 1f
	movl %ebx, (%esi)
	movl %ecx, 4(%esi)
	popfl
	/* popfl restored the caller's flags: set ZF again. */
	cmpl %esi, %esi
	ret
1:	movl (%esi), %eax
	movl 4(%esi), %edx
	popfl
	/* ESI is never 0 here, so this clears ZF. */
	testl %esi, %esi
	ret
END this_cpu_cmpxchg8b_emu

	.section .note.GNU-stack, "", @progbits

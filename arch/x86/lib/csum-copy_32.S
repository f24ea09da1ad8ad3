/*
 * Copy with Internet checksum, tolerating faults on either side: every load
 * and store has an exception-table entry whose fix-up returns 0, which a
 * successful copy can never return because the sum starts at 0xffffffff.
 *
 * __wsum csum_partial_copy_generic(const void *src, void *dst, int len)
 *
 * The bulk moves 64 bytes per iteration with one add-with-carry chain; the
 * loop counter is stepped with dec, which leaves the carry flag alone.
 */

/* One exception-table entry: instruction, fix-up (both relative to the word
 * holding them) and the default handling type. */
.macro EX insn:vararg
9999:	\insn
	.pushsection __ex_table, "a"
	.balign 4
	.long 9999b - .
	.long .Lcsum_fault - .
	.long 1
	.popsection
.endm

/* Load a double word at offset off, add it into the sum, store it. */
.macro CSUM_DWORD off
	EX movl \off(%esi), %ebx
	adcl %ebx, %eax
	EX movl %ebx, \off(%edi)
.endm

	.text
	.globl csum_partial_copy_generic
	.hidden csum_partial_copy_generic
	.type csum_partial_copy_generic, @function
	.p2align 4
csum_partial_copy_generic:
	pushl %ebx
	pushl %esi
	pushl %edi
	movl 16(%esp), %esi		/* src */
	movl 20(%esp), %edi		/* dst */
	movl 24(%esp), %ecx		/* len */
	movl $-1, %eax
	testl %ecx, %ecx
	jle .Lcsum_done

	/* Double words of the part below a multiple of 64 bytes. */
	movl %ecx, %edx
	andl $63, %edx
	shrl $2, %edx
	clc
	jz .Lcsum_blocks
.Lcsum_single:
	CSUM_DWORD 0
	leal 4(%esi), %esi
	leal 4(%edi), %edi
	decl %edx
	jnz .Lcsum_single

.Lcsum_blocks:
	/* Fold the carry before the flags are needed for the block count;
	 * the second add takes the carry the first may produce. */
	adcl $0, %eax
	adcl $0, %eax
	movl %ecx, %edx
	shrl $6, %edx
	clc			/* keeps ZF */
	jz .Lcsum_tail
.Lcsum_block:
	CSUM_DWORD 0
	CSUM_DWORD 4
	CSUM_DWORD 8
	CSUM_DWORD 12
	CSUM_DWORD 16
	CSUM_DWORD 20
	CSUM_DWORD 24
	CSUM_DWORD 28
	CSUM_DWORD 32
	CSUM_DWORD 36
	CSUM_DWORD 40
	CSUM_DWORD 44
	CSUM_DWORD 48
	CSUM_DWORD 52
	CSUM_DWORD 56
	CSUM_DWORD 60
	leal 64(%esi), %esi
	leal 64(%edi), %edi
	decl %edx
	jnz .Lcsum_block

.Lcsum_tail:
	/* The carry of the chain, twice as above. */
	adcl $0, %eax
	adcl $0, %eax
	andl $3, %ecx
	jz .Lcsum_done
	xorl %ebx, %ebx
	cmpl $2, %ecx
	jb .Lcsum_byte
	/* Two or three bytes: the 16-bit word, and for three bytes the word
	 * moved up by 16 with the last byte below it. The moves keep the
	 * flags of the comparison. */
	EX movw (%esi), %bx
	EX movw %bx, (%edi)
	je .Lcsum_add_tail
	shll $16, %ebx
	EX movb 2(%esi), %bl
	EX movb %bl, 2(%edi)
	jmp .Lcsum_add_tail
.Lcsum_byte:
	EX movb (%esi), %bl
	EX movb %bl, (%edi)
.Lcsum_add_tail:
	addl %ebx, %eax
	adcl $0, %eax
	adcl $0, %eax
.Lcsum_done:
	popl %edi
	popl %esi
	popl %ebx
	ret

.Lcsum_fault:
	xorl %eax, %eax
	jmp .Lcsum_done
	.size csum_partial_copy_generic, . - csum_partial_copy_generic

	.section .note.GNU-stack, "", @progbits

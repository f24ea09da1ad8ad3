// intcall(int_no, ireg, oreg): the one way the setup program calls the BIOS.
// Arguments in EAX, EDX, ECX (register calling convention of the C++ code).
// The interrupt number is written into the INT instruction itself, which
// is only rewritten (and the prefetch queue flushed) when it changes.

	.code16
	.section ".inittext", "ax"
	.globl	intcall
	.type	intcall, @function
intcall:
	cmpb	%al, .Lint_no
	je	1f
	movb	%al, .Lint_no
	jmp	1f
1:
	// The caller's registers, restored on the way out.
	pushfl
	pushw	%fs
	pushw	%gs
	pushal

	// Copy the 44-byte input block onto the stack and pop it into the
	// registers (ES = DS = SS here).
	subw	$44, %sp
	movw	%dx, %si
	movw	%sp, %di
	movw	$11, %cx
	rep movsl
	popal
	popw	%fs
	popw	%gs
	popw	%ds
	popw	%es
	popfl

	.byte	0xcd			// int imm8
.Lint_no:
	.byte	0

	// Push the answer in the same layout.
	pushfl
	pushw	%es
	pushw	%ds
	pushw	%gs
	pushw	%fs
	pushal

	// Back to the setup segment for the copy-out.
	cld
	movzwl	%sp, %esp
	movw	%ss, %ax
	movw	%ax, %ds
	movw	%ax, %es

	// oreg is the caller's ECX, in the saved register frame above the
	// answer: 44 bytes of answer, then EDI ESI EBP ESP EBX EDX ECX.
	movw	68(%esp), %di
	andw	%di, %di
	jz	2f
	movw	%sp, %si
	movw	$11, %cx
	rep movsl
2:
	addw	$44, %sp

	popal
	popw	%gs
	popw	%fs
	popfl
	retl
	.size	intcall, .-intcall

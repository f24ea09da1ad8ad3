// protected_mode_jump(entrypoint, bootparams): the switch to 32-bit
// protected mode. Arguments in EAX and EDX. The descriptor tables are
// already loaded.

#define SETUP_BOOT_CS 0x10
#define SETUP_BOOT_DS 0x18
#define SETUP_BOOT_TSS 0x20

	.code16
	.section ".inittext", "ax"
	.globl	protected_mode_jump
	.type	protected_mode_jump, @function
protected_mode_jump:
	movl	%edx, %esi		// linear address of the record

	// The far jump below needs a linear target: add this segment's base.
	xorl	%ebx, %ebx
	movw	%cs, %bx
	shll	$4, %ebx
	addl	%ebx, .Lin_pm32_target
	jmp	1f			// flush the prefetched, unpatched bytes
1:
	movw	$SETUP_BOOT_DS, %cx
	movw	$SETUP_BOOT_TSS, %di

	movl	%cr0, %edx
	orb	$1, %dl			// protection enable
	movl	%edx, %cr0

	// ljmpl $SETUP_BOOT_CS, $in_pm32 (+ base)
	.byte	0x66, 0xea
.Lin_pm32_target:
	.long	in_pm32
	.word	SETUP_BOOT_CS
	.size	protected_mode_jump, .-protected_mode_jump

	.code32
	.section ".text32", "ax"
	.type	in_pm32, @function
in_pm32:
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	// The stack pointer was an offset into the setup segment.
	addl	%ebx, %esp

	ltr	%di

	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi

	lldt	%cx			// no LDT

	jmpl	*%eax			// the 32-bit code start; ESI = record
	.size	in_pm32, .-in_pm32

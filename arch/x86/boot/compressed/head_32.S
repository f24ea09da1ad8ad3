/*
 * Entry of bootcrate's 32-bit part. The loader jumps here in 32-bit
 * protected mode with paging off, flat segments and ESI pointing at the
 * boot-parameter record, but possibly without a usable stack. The code moves
 * itself above the memory kernbody is unpacked into (normally to the top of
 * what the init size reserves above the output address, elsewhere when the
 * initrd lies there), applies its own position fix-ups there and calls
 * extract_kernel.
 *
 * The image is linked at address 0: every address is formed from the
 * running position of startup_32 plus a link-time offset, and no code here
 * depends on a fix-up until they have all been applied.
 */
#include "layout.h"
#include "boot/asm-offsets.h"

	.section .head.text, "ax"
	.code32
	.globl startup_32
	.type startup_32, @function
startup_32:
	cld
	cli
	/* The record's scratch word is a one-word stack for finding ourselves. */
	leal	(BP_scratch + 4)(%esi), %esp
	call	1f
1:	popl	%ebp
	subl	$(1b - startup_32), %ebp

	/* Boot GDT; its pseudo-descriptor in the null entry gets its real base. */
	leal	(gdt - startup_32)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	movl	$__BOOT_DS, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %fs
	movl	%eax, %gs
	movl	%eax, %ss

	/* Output address: our position rounded up to the kernel alignment, at
	 * least the link-time load address. */
	movl	BP_kernel_alignment(%esi), %eax
	decl	%eax
	leal	(%ebp, %eax), %ebx
	notl	%eax
	andl	%eax, %ebx
	cmpl	$LOAD_PHYSICAL_ADDR, %ebx
	jae	1f
	movl	$LOAD_PHYSICAL_ADDR, %ebx
1:
	/* Where the copy goes (its work area lies right below it): chosen by
	 * choose_work_area, which stays clear of the initrd and of memory the
	 * record's map does not call RAM. It runs on a small stack in this
	 * image's initialised data and uses no fix-up. 0: no placement fits;
	 * the image then stays where it is and extract_kernel says why. */
	leal	(boot_place_stack_end - startup_32)(%ebp), %esp
	leal	(_end - startup_32)(%ebp), %ecx
	subl	%ebp, %ecx				/* image size */
	pushl	%ecx
	pushl	%ebx
	pushl	%esi
	call	choose_work_area			/* keeps EBX, ESI and EBP */
	addl	$12, %esp
	movl	%eax, %edi
	testl	%edi, %edi
	jnz	1f
	movl	%ebp, %edi				/* a copy onto itself */
1:
	/* Stack in the copy's zero-initialised area, above both copies. */
	leal	(boot_stack_end - startup_32)(%edi), %esp

	/* Copy code and initialised data backwards: the target lies above
	 * the source and may overlap it. */
	pushl	%esi
	movl	%edi, %edx
	leal	(_bss - startup_32)(%ebp), %ecx
	subl	%ebp, %ecx
	shrl	$2, %ecx
	leal	-4(%ebp, %ecx, 4), %esi
	leal	-4(%edx, %ecx, 4), %edi
	std
	rep	movsl
	cld
	popl	%esi
	movl	%edx, %ebp

	/* Switch to the copy's GDT and jump into the copy. */
	leal	(gdt - startup_32)(%ebp), %eax
	movl	%eax, 2(%eax)
	lgdt	(%eax)
	pushl	$__BOOT_CS
	leal	(relocated - startup_32)(%ebp), %eax
	pushl	%eax
	lretl

relocated:
	/* Clear the zero-initialised area (the stack holds nothing now). */
	leal	(_bss - startup_32)(%ebp), %edi
	leal	(_ebss - startup_32)(%ebp), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep	stosl

	/* Apply the image's own fix-ups for the address it now runs at. */
	leal	(__rel_dyn_start - startup_32)(%ebp), %ecx
	leal	(__rel_dyn_end - startup_32)(%ebp), %edx
1:	cmpl	%edx, %ecx
	jae	2f
	cmpb	$R_386_RELATIVE, 4(%ecx)
	jne	3f
	movl	(%ecx), %eax
	addl	%ebp, (%ebp, %eax)
3:	addl	$8, %ecx
	jmp	1b
2:
	leal	(boot_stack_end - startup_32)(%ebp), %esp
	pushl	$0
	popfl

	pushl	%ebx				/* output */
	pushl	%esi				/* record */
	call	extract_kernel
	addl	$8, %esp

	/* kernbody's entry: ESI = record, EBX = 0. */
	xorl	%ebx, %ebx
	jmp	*%eax

halt:
	hlt
	jmp	halt
	.size startup_32, . - startup_32

	.data
	/* Stack of the placement choice, before the zero-initialised area
	 * exists. */
	.balign 16
boot_place_stack:
	.fill	BOOT_PLACE_STACK_SIZE, 1, 0
boot_place_stack_end:

	.balign 8
	.globl gdt
	.hidden gdt
gdt:
	.word	gdt_end - gdt - 1
	.long	0				/* base, set at run time */
	.word	0
	.quad	0				/* 0x08: unused */
	.quad	0x00cf9a000000ffff		/* __BOOT_CS: flat 4 GiB code */
	.quad	0x00cf92000000ffff		/* __BOOT_DS: flat 4 GiB data */
	.quad	0x00409200000000ff		/* __BOOT_CANARY: 256 bytes, base set at run time */
gdt_end:

	.bss
	.balign 16
	.globl boot_heap_area
	.hidden boot_heap_area
boot_heap_area:
	.fill	BOOT_HEAP_SIZE, 1, 0
boot_stack:
	.fill	BOOT_STACK_SIZE, 1, 0
boot_stack_end:

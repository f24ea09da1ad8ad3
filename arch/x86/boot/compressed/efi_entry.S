/*
 * The two ways firmware enters bootcrate's 32-bit part, both with the
 * standard calling convention (arguments on the stack, EBX, ESI, EDI and
 * EBP preserved):
 *   efi_pe_entry(handle, system table)            the PE/COFF entry point
 *   efi32_stub_entry(handle, system table, record) the 32-bit hand-over entry
 * The image runs where the firmware or the loader put it and nobody applied
 * its position fix-ups (the PE image has no relocation directory), so both
 * first clear the zero-initialised data and apply the fix-ups themselves.
 * The fix-ups are applied relative to the base they were last applied for,
 * so an image entered twice without being reloaded stays consistent.
 */
#include "layout.h"

	.text
	.code32

/* Clears the zero-initialised area and fixes up the image for the address
 * it runs at. Clobbers EAX, ECX, EDX, ESI, EDI. */
	.type prepare_image, @function
prepare_image:
	pushl	%ebx
	call	1f
1:	popl	%ebx

	/* The fix-up record survives in initialised data, so clear first. */
	leal	(_bss - 1b)(%ebx), %edi
	leal	(_ebss - 1b)(%ebx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	cld
	rep	stosl

	leal	(startup_32 - 1b)(%ebx), %edx		/* base: offset 0 of the image */
	movl	%edx, %eax
	subl	(fixup_base - 1b)(%ebx), %eax		/* what to add to every field */
	jz	3f
	leal	(__rel_dyn_start - 1b)(%ebx), %ecx
	leal	(__rel_dyn_end - 1b)(%ebx), %esi
2:	cmpl	%esi, %ecx
	jae	3f
	cmpb	$R_386_RELATIVE, 4(%ecx)
	jne	4f
	movl	(%ecx), %edi
	addl	%eax, (%edx, %edi)
4:	addl	$8, %ecx
	jmp	2b
3:	movl	%edx, (fixup_base - 1b)(%ebx)
	popl	%ebx
	ret
	.size prepare_image, . - prepare_image

	.globl efi_pe_entry
	.hidden efi_pe_entry
	.type efi_pe_entry, @function
efi_pe_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	prepare_image
	movl	8(%ebp), %eax			/* handle */
	movl	12(%ebp), %edx			/* system table */
	andl	$~15, %esp
	subl	$8, %esp
	pushl	%edx
	pushl	%eax
	call	efi_pe_entry_c
	leal	-12(%ebp), %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size efi_pe_entry, . - efi_pe_entry

	.globl efi32_stub_entry
	.hidden efi32_stub_entry
	.type efi32_stub_entry, @function
efi32_stub_entry:
	pushl	%ebp
	movl	%esp, %ebp
	pushl	%ebx
	pushl	%esi
	pushl	%edi
	call	prepare_image
	movl	8(%ebp), %eax			/* handle */
	movl	12(%ebp), %edx			/* system table */
	movl	16(%ebp), %ecx			/* record */
	andl	$~15, %esp
	subl	$4, %esp
	pushl	%ecx
	pushl	%edx
	pushl	%eax
	call	efi_handover_entry_c
	leal	-12(%ebp), %esp
	popl	%edi
	popl	%esi
	popl	%ebx
	popl	%ebp
	ret
	.size efi32_stub_entry, . - efi32_stub_entry

/* efi_enter_kernel(entry, record): kernbody is entered as on the BIOS path,
 * interrupts off, paging off (the firmware's identity mapping is not needed
 * any more), ESI = the record, EBX = 0. */
	.globl efi_enter_kernel
	.hidden efi_enter_kernel
	.type efi_enter_kernel, @function
efi_enter_kernel:
	cli
	cld
	movl	4(%esp), %ecx
	movl	8(%esp), %esi
	movl	%cr0, %eax
	btrl	$31, %eax
	jnc	1f
	movl	%eax, %cr0
1:	xorl	%ebx, %ebx
	jmp	*%ecx
	.size efi_enter_kernel, . - efi_enter_kernel

	.data
	.balign 4
/* The base the fields were last fixed up for; the linked image holds
 * offsets from 0. */
fixup_base:
	.long	0

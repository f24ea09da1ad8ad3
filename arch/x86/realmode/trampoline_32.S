/*
 * The start page of a secondary processor. The image between
 * trampoline_blob_start and trampoline_blob_end is copied to a page below
 * 1 MiB; a STARTUP IPI starts the processor at its first byte in real mode
 * with CS = page >> 4. Everything it reads is in that page (see
 * asm/realmode.h for the layout).
 */
#include <asm/realmode.h>
#include <asm/segment.h>
#include <asm/processor-flags.h>

	.section .rodata, "a"
	.balign 16
	.globl trampoline_blob_start
trampoline_blob_start:
	.code16
	jmp .Lcode16
	.org trampoline_blob_start + TR_CODE16
.Lcode16:
	cli
	cld
	movw %cs, %ax
	movw %ax, %ds
	movzwl %ax, %ebx
	shll $4, %ebx			/* physical base of the page, kept in ebx */
	lgdtl TR_GDT_DESC
	movl %cr0, %eax
	orl $X86_CR0_PE, %eax
	movl %eax, %cr0
	ljmpl *TR_PM_ENTRY

	.code32
	.globl trampoline_code32
trampoline_code32:
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %ss
	movl %eax, %fs
	movl %eax, %gs
	movl TR_CR4(%ebx), %eax
	movl %eax, %cr4
	movl TR_EFER_LO(%ebx), %eax
	testl %eax, %eax
	jz 1f
	movl TR_EFER_HI(%ebx), %edx
	movl $MSR_EFER, %ecx
	wrmsr
1:
	leal TR_PDPT(%ebx), %eax
	movl %eax, %cr3
	movl $(X86_CR0_PG | X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM), %eax
	movl %eax, %cr0
	jmp 2f
2:
	movl TR_HIGH_ENTRY(%ebx), %eax
	jmp *%eax
	.globl trampoline_blob_end
trampoline_blob_end:

/* In kernel text, with paging on: the processor's own table and stack. */
	.text
	.globl trampoline_high_entry
trampoline_high_entry:
	lgdt ap_boot_gdt_descr
	ljmp $(__KERNEL_CS), $1f
1:
	movl $(__KERNEL_DS), %eax
	movl %eax, %ss
	movl $(__USER_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl $(__KERNEL_PERCPU), %eax
	movl %eax, %fs
	xorl %eax, %eax
	movl %eax, %gs
	lldt %ax
	movl ap_entry_stack, %esp
	pushl $0
	popfl
	xorl %ebp, %ebp
	call *ap_entry_code
2:	hlt
	jmp 2b

	.data
	.balign 4
	.word 0
ap_boot_gdt_descr:
	.word GDT_ENTRIES * 8 - 1
	.globl ap_boot_gdt_addr
ap_boot_gdt_addr:
	.long 0
	.globl ap_entry_stack
ap_entry_stack:
	.long 0
	.globl ap_entry_code
ap_entry_code:
	.long 0

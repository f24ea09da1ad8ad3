/*
 * The kernel's first instructions. bootcrate jumps here with paging off, flat
 * segments and ESI pointing at the boot-parameter record; until paging is on
 * every kernel symbol is reached through its physical form pa(sym).
 */
#include <asm/page_32.h>
#include <asm/segment.h>
#include <asm/processor-flags.h>

#define pa(x) ((x) - __PAGE_OFFSET)

	.section .head.text, "ax"
	.code32
	.globl startup_32
startup_32:
	cld
	lgdt pa(boot_gdt_descr)
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl %eax, %ss
	ljmp $(__BOOT_CS), $pa(1f)
1:
	movl $pa(init_stack_top), %esp

	/* Zero the zero-initialised data, one double word at a time. */
	xorl %eax, %eax
	movl $pa(__bss_start), %edi
	movl $pa(__bss_stop), %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	rep stosl

	/* Keep private copies of the record and the command line. */
	movl $pa(boot_params), %edi
	movl $(4096 / 4), %ecx
	rep movsl
	movl pa(boot_params) + 0x228, %esi
	andl %esi, %esi
	jz 2f
	movl $pa(boot_command_line), %edi
	movl $(2048 / 4), %ecx
	rep movsl
2:
	call mk_early_pgtbl_32

	/* The top 2 MiB of the address space belong to the fixed map. */
	movl $pa(pg_fixmap_pte + 0x063), %eax
	movl %eax, pa(initial_pg_pmd + 511 * 8)
	jmp .Ldefault_entry

/*
 * Common path of every processor. Secondary processors enter here with their
 * initial stack prepared by the processor that started them.
 */
	.globl startup_32_smp
startup_32_smp:
	cld
	movl $(__BOOT_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	movl %eax, %fs
	movl %eax, %gs
	movl pa(initial_stack), %ecx
	movl %eax, %ss
	leal -__PAGE_OFFSET(%ecx), %esp

.Ldefault_entry:
	movl $(X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM), %eax
	movl %eax, %cr0
	pushl $0
	popfl

	/* A processor whose ID flag cannot be toggled has no CPUID. */
	movl $-1, pa(head_cpuid_level)
	pushfl
	popl %eax
	movl %eax, %ecx
	xorl $X86_EFLAGS_ID, %eax
	pushl %eax
	popfl
	pushfl
	popl %eax
	xorl %ecx, %eax
	testl $X86_EFLAGS_ID, %eax
	jz .Lenable_paging

	xorl %eax, %eax
	cpuid
	movl %eax, pa(head_cpuid_level)
	movl $1, %eax
	cpuid
	andl $~1, %edx			/* anything beyond the FPU bit? */
	jz .Lenable_paging

	movl pa(mmu_cr4_features), %eax
	movl %eax, %cr4
	testb $X86_CR4_PAE, %al
	jz .Lenable_paging

	movl $0x80000000, %eax
	cpuid
	cmpl $0x80000000, %eax
	jbe .Lno_longer_cpuid
	cmpl $0x8000ffff, %eax
	ja .Lno_longer_cpuid

	call verify_cpu
	testl %eax, %eax
	jnz .Lunsupported_cpu

	movl $0x80000001, %eax
	cpuid
	btl $20, %edx			/* no-execute available? */
	jnc .Lenable_paging
	movl $MSR_EFER, %ecx
	rdmsr
	btsl $EFER_NX_BIT, %eax
	wrmsr
	jmp .Lenable_paging

.Lno_longer_cpuid:
	call verify_cpu
	testl %eax, %eax
	jnz .Lunsupported_cpu

.Lenable_paging:
	movl $pa(initial_page_table), %eax
	movl %eax, %cr3
	movl $(X86_CR0_PG | X86_CR0_PE | X86_CR0_MP | X86_CR0_ET | X86_CR0_NE | X86_CR0_WP | X86_CR0_AM), %eax
	movl %eax, %cr0
	ljmp $(__BOOT_CS), $1f
1:
	addl $__PAGE_OFFSET, %esp

	/* Identify the processor for its start-up record. */
	movl $4, head_x86_family
	movl head_cpuid_level, %eax
	cmpl $-1, %eax
	je .Lidentified
	xorl %eax, %eax
	cpuid
	movl %eax, head_cpuid_level
	movl %ebx, head_x86_vendor_id
	movl %edx, head_x86_vendor_id + 4
	movl %ecx, head_x86_vendor_id + 8
	testl %eax, %eax
	je .Lidentified
	movl $1, %eax
	cpuid
	movl %edx, head_x86_capability0
	movl %eax, %ecx
	shrl $8, %eax
	andl $0xf, %eax
	movl %eax, head_x86_family
	movl %ecx, %eax
	shrl $4, %eax
	andl $0xf, %eax
	movl %eax, head_x86_model
	andl $0xf, %ecx
	movl %ecx, head_x86_stepping
.Lidentified:
	movl %cr0, %eax
	andl $0x80000011, %eax
	orl $0x00050022, %eax
	movl %eax, %cr0

	lgdt early_gdt_descr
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

	call *initial_code
1:	jmp 1b

/* Nothing can be printed this early: stop quietly. */
.Lunsupported_cpu:
	cli
	hlt
	jmp .Lunsupported_cpu

/*
 * Checks the processor's required features (EAX = 0 when all are there).
 * Some Pentium M processors have PAE but do not report it; with "forcepae"
 * the setup program has already accepted such a processor and marked PAE
 * present, so a missing PAE flag alone is accepted then as well.
 * Runs with paging off and may clobber EBX, ECX and EDX.
 */
verify_cpu:
	movl pa(head_cpuid_level), %eax
	cmpl $1, %eax
	jl 1f
	movl $1, %eax
	cpuid
	andl $REQUIRED_EDX_MASK, %edx
	xorl $REQUIRED_EDX_MASK, %edx
	cmpl $(1 << 6), %edx		/* only PAE missing? */
	jne 2f
	call cmdline_has_forcepae
	testl %eax, %eax
	jz 2f
	xorl %edx, %edx
2:	movl %edx, %eax
	ret
1:	movl $1, %eax
	ret

/*
 * Whether the kernel's copy of the command line holds the word "forcepae"
 * (EAX = 1) or not (EAX = 0). Runs with paging off; clobbers ECX.
 */
cmdline_has_forcepae:
	pushl %esi
	movl $pa(boot_command_line), %esi
	/* The comparison reads 9 bytes from the word's start, so the last
	 * start looked at is 8 bytes before the end of the 2048-byte buffer. */
	movl $(pa(boot_command_line) + 2048 - 8), %ecx
1:	cmpl %ecx, %esi
	jae 4f
	movb (%esi), %al
	testb %al, %al
	jz 4f
	cmpb $' ', %al
	ja 2f
	incl %esi			/* separator */
	jmp 1b
2:	cmpl $0x63726f66, (%esi)	/* "forc" */
	jne 3f
	cmpl $0x65617065, 4(%esi)	/* "epae" */
	jne 3f
	cmpb $' ', 8(%esi)		/* the word ends there */
	ja 3f
	movl $1, %eax
	popl %esi
	ret
3:	incl %esi			/* rest of a word */
	cmpl %ecx, %esi
	jae 4f
	cmpb $' ', (%esi)
	ja 3b
	jmp 1b
4:	xorl %eax, %eax
	popl %esi
	ret

/*
 * Early exception stubs: 9 bytes each. Vectors that push no error code get a
 * zero in its place so that the common handler sees one frame layout.
 */
	.section .init.text, "ax"
	.globl early_idt_handler_array
	.balign 16
early_idt_handler_array:
	vector = 0
	.rept 32
	.if ((0x27d00 >> vector) & 1) == 0
	pushl $0
	.endif
	pushl $vector
	.byte 0xe9			/* jmp rel32: keeps every stub 9 bytes */
	.long early_idt_handler_common - (. + 4)
	.if ((0x27d00 >> vector) & 1)
	.byte 0x90, 0x90
	.endif
	.if (. - early_idt_handler_array) != (vector + 1) * 9
	.error "early exception stubs must be 9 bytes"
	.endif
	vector = vector + 1
	.endr

early_idt_handler_common:
	cld
	pushl %gs
	pushl %fs
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	movl $(__USER_DS), %eax
	movl %eax, %ds
	movl %eax, %es
	pushl %esp			/* the saved frame */
	call do_early_exception
	addl $4, %esp
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
	popl %ds
	popl %es
	popl %fs
	popl %gs
	addl $8, %esp			/* vector and error code */
	iret

	.globl early_ignore_irq
early_ignore_irq:
	iret

	.section .rodata
	.balign 4
boot_gdt_descr:
	.word 4 * 8 - 1
	.long pa(boot_gdt)

	.balign 8
boot_gdt:
	.quad 0
	.quad 0
	.quad 0x00cf9a000000ffff	/* __BOOT_CS: flat 4 GiB code */
	.quad 0x00cf92000000ffff	/* __BOOT_DS: flat 4 GiB data */

	.globl early_gdt_descr
	.balign 4
	.word 0
early_gdt_descr:
	.word GDT_ENTRIES * 8 - 1
	.long gdt_page

	.data
	.balign 4
	.globl initial_code
initial_code:
	.long i386_start_kernel
	.globl initial_stack
initial_stack:
	.long init_stack_top
	.globl mmu_cr4_features
mmu_cr4_features:
	.long X86_CR4_PAE

	.bss
	/* With page-table isolation the page after it is its user view. */
	.balign 8192
	.globl initial_page_table
initial_page_table:
	.fill 1024, 4, 0
	.fill 1024, 4, 0
	.globl initial_pg_pmd
initial_pg_pmd:
	.fill 1024, 4, 0
	.globl pg_fixmap_pte
pg_fixmap_pte:
	.fill 1024, 4, 0
	.globl init_stack
init_stack:
	.fill THREAD_SIZE, 1, 0
	.globl init_stack_top
init_stack_top:

	.balign 4
	.globl head_cpuid_level, head_x86_family, head_x86_model, head_x86_stepping
	.globl head_x86_vendor_id, head_x86_capability0
head_cpuid_level:	.long 0
head_x86_family:	.long 0
head_x86_model:		.long 0
head_x86_stepping:	.long 0
head_x86_vendor_id:	.fill 16, 1, 0
head_x86_capability0:	.long 0

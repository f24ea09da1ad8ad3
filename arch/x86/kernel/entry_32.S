/*
 * Exception and interrupt entry: the stubs of the interrupt-descriptor
 * table build one 17-word register frame on the stack, call a C handler with
 * it and return through IRET.
 *
 * A kernel-mode entry gets no SP and SS from the processor; the common path
 * then pushes a complete copy of the frame with the interrupted stack
 * pointer filled in, so that every frame has the same layout, and marks it
 * in the high half of its cs word. The return rebuilds the short frame just
 * below the saved sp, so a handler that changes sp or ip in the frame is
 * obeyed.
 *
 * From user mode the processor lands on this CPU's entry stack (the
 * task-state segment's ESP0, asm/entry_stack.h); the common path moves the
 * frame to the task's own stack, whose top the context switch keeps in the
 * task-state segment's ESP1 slot. The way back to user mode copies the frame
 * to the entry stack again and leaves from there, by IRET or, for a fast
 * system call nothing changed, by SYSEXIT.
 */
/*
 * With page-table isolation user mode runs on the user view of its
 * directory, the page after it, which CR3 bit 12 selects; it maps this code
 * and the entry stacks. Entries switch to the kernel view before they leave
 * the entry stack, exits switch back once they are on it again.
 */
// stand-in(arch/x86/kernel): the buffer-clearing sites and the boot-time
// patching of the AC-clearing site.
#include <asm/segment.h>
#include <asm/ptrace.h>
#include <asm/extable.h>
#include <asm/alternative.h>
#include <asm/irq_vectors.h>
#include <asm/entry_stack.h>
#include <asm/processor-flags.h>

#define X86_EFLAGS_FIXED 0x00000002
#define X86_EFLAGS_TF 0x00000100
#define X86_EFLAGS_IF 0x00000200
#define X86_EFLAGS_AC 0x00040000

/* CR3's pick of the user view (page-table isolation). */
#define PTI_USER_PGTABLE_BIT 0x1000

/*
 * Clears EFLAGS.AC on entry where the processor has SMAP, so that a user
 * access the interrupted code allowed is not allowed in the handler too.
 * Start-up patching makes the site CLAC or a 3-byte NOP.
 */
#define ASM_CLAC_SITE ALTERNATIVE "", "clac", .Lcap_smap

	.section .entry.text, "ax"

/*
 * With isolation, back to the kernel view when the user view was loaded; a
 * kernel-mode entry (an IRET or SYSEXIT tail, an NMI there) notes it in the
 * frame so that its return loads the user view again. ESP is at the frame.
 * Clobbers EDX.
 */
.macro SWITCH_TO_KERNEL_CR3
	/* Without isolation EDX stays 0, which has no user-view bit. */
	ALTERNATIVE "xorl %edx, %edx", "movl %cr3, %edx", .Lcap_pti
	btrl $12, %edx
	jnc .Lkcr3_done_\@
	movl %edx, %cr3
	testl $CS_FROM_KERNEL, PT_CS(%esp)
	jz .Lkcr3_done_\@
	orl $CS_FROM_USER_CR3, PT_CS(%esp)
.Lkcr3_done_\@:
.endm

/* With isolation, the user view; only on the entry stack. */
.macro SWITCH_TO_USER_CR3 scratch
	/* Without isolation the scratch register stays 0; CR3 never is. */
	ALTERNATIVE "xorl \scratch, \scratch", "movl %cr3, \scratch", .Lcap_pti
	testl \scratch, \scratch
	jz .Lucr3_done_\@
	orl $PTI_USER_PGTABLE_BIT, \scratch
	movl \scratch, %cr3
.Lucr3_done_\@:
.endm

/*
 * This CPU's entry stack top (its ESP0), from the processor number. Where
 * the number's descriptor is missing (the boot processor's table) LSL fails
 * and the number is 0.
 */
.macro ENTRY_STACK_TOP_OF_CPU reg
	movl $CPUNUMBER_SELECTOR, \reg
	lsl \reg, \reg
	jz .Lcpu_\@
	xorl \reg, \reg
.Lcpu_\@:
	shll $12, \reg
	addl $(cpu_entry_stack + ENTRY_STACK_TOP), \reg
.endm

/*
 * Leaves ESP at the frame on the current task's stack. Off the entry stack
 * nothing happens. An entry from user mode moves its frame below the task
 * stack's top. A kernel-mode entry on the entry stack (a fault in an IRET or
 * SYSEXIT tail, or an NMI there) moves everything the entry stack holds and
 * marks the frame, so that the return moves it back before it pops.
 * Clobbers ECX, EDX, ESI and EDI, which the frame holds.
 */
.macro SWITCH_TO_KERNEL_STACK
	ENTRY_STACK_TOP_OF_CPU %edx
	movl %edx, %edi
	subl %esp, %edi
	cmpl $ENTRY_STACK_PAGE, %edi
	jae .Lswitched_\@
	movl (%edx), %edi			/* the task-state segment */
	movl TSS_SP1(%edi), %edi		/* the task stack's top */
	movl PT_CS(%esp), %ecx
	andl $3, %ecx
	cmpl $3, %ecx
	jne .Lfrom_kernel_\@
	movl $(PT_FRAME_SIZE / 4), %ecx
	subl $PT_FRAME_SIZE, %edi
	jmp .Lcopy_\@
.Lfrom_kernel_\@:
	orl $CS_FROM_ENTRY_STACK, PT_CS(%esp)
	movl %edx, %ecx
	subl %esp, %ecx
	subl %ecx, %edi
	shrl $2, %ecx
.Lcopy_\@:
	/* Below the new ESP an NMI finds room without touching the copy. */
	movl %esp, %esi
	movl %edi, %esp
	rep movsl
.Lswitched_\@:
.endm


/*
 * Steps shared by every entry, with the orig_ax word and the gs word
 * already pushed: save FS, rebuild a kernel-mode entry's frame, save the
 * general and data-segment registers, load the kernel's segments and,
 * unless switch=0, move to the task's stack.
 */
.macro SAVE_ALL switch=1
	cld
	pushl %fs
	andl $0x0000ffff, (PT_CS - PT_FS)(%esp)
	testl $2, (PT_CS - PT_FS)(%esp)
	jnz 1f
	/* From kernel mode: copy the frame with ss and sp below it. */
	orl $CS_FROM_KERNEL, (PT_CS - PT_FS)(%esp)
	pushl %ss
	/*
	 * With fs at B, the interrupted sp is B + 24, just above the flags
	 * word; pushl %esp stores B - 4. Each copy below lies 28 bytes under
	 * its original.
	 */
	pushl %esp
	addl $28, (%esp)
	.rept 6				/* flags, cs, ip, orig_ax, gs, fs */
	pushl 28(%esp)
	.endr
1:
	pushl %es
	pushl %ds
	pushl %eax
	pushl %ebp
	pushl %edi
	pushl %esi
	pushl %edx
	pushl %ecx
	pushl %ebx
	SWITCH_TO_KERNEL_CR3
	movl $(__USER_DS), %edx
	movl %edx, %ds
	movl %edx, %es
	movl $(__KERNEL_PERCPU), %edx
	movl %edx, %fs
	.if \switch
	SWITCH_TO_KERNEL_STACK
	.endif
	/* A frame pointer with bit 31 clear tells unwinders a frame is here. */
	movl %esp, %ebp
	andl $0x7fffffff, %ebp
.endm

/*
 * Pops the saved registers; a data-segment selector that is no longer valid
 * becomes the null selector instead of faulting again.
 */
.macro RESTORE_REGS
	popl %ebx
	popl %ecx
	popl %edx
	popl %esi
	popl %edi
	popl %ebp
	popl %eax
91:	popl %ds
92:	popl %es
93:	popl %fs
94:
	_ASM_EXTABLE_TYPE(91b, 92b, EX_TYPE_POP_ZERO | EX_DATA_REG(EX_REG_DS))
	_ASM_EXTABLE_TYPE(92b, 93b, EX_TYPE_POP_ZERO | EX_DATA_REG(EX_REG_ES))
	_ASM_EXTABLE_TYPE(93b, 94b, EX_TYPE_POP_ZERO | EX_DATA_REG(EX_REG_FS))
	addl $8, %esp			/* gs and orig_ax */
.endm

/*
 * The common exception path: the stub pushed the error code (orig_ax) and
 * the handler's address (in the gs word).
 */
	.p2align 4
handle_exception:
	SAVE_ALL
	movl PT_GS(%esp), %edi		/* handler */
	movl PT_ORIG_AX(%esp), %edx	/* error code */
	movl $-1, PT_ORIG_AX(%esp)	/* no system call to restart */
	movl %esp, %eax
	pushl %edx
	pushl %eax
	call *%edi
	addl $8, %esp

	.globl handle_exception_return
handle_exception_return:
	movl PT_CS(%esp), %eax
	andl $3, %eax
	cmpl $3, %eax
	je restore_all_switch_stack

	/* Back to kernel mode. */
	testl $CS_FROM_ENTRY_STACK, PT_CS(%esp)
	jz 2f
	/*
	 * Entered on the entry stack: everything up to the task stack's top
	 * goes back to the same distance below the entry stack's top, and ESP
	 * follows only once the copy is complete.
	 */
	andl $~CS_FROM_ENTRY_STACK, PT_CS(%esp)
	ENTRY_STACK_TOP_OF_CPU %edx
	movl (%edx), %edi
	movl TSS_SP1(%edi), %ecx
	subl %esp, %ecx
	movl %edx, %edi
	subl %ecx, %edi
	movl %edi, %ebx
	shrl $2, %ecx
	movl %esp, %esi
	rep movsl
	movl %ebx, %esp
2:
	/* Entered with the user view loaded: load it again. */
	testl $CS_FROM_USER_CR3, PT_CS(%esp)
	jz 3f
	andl $~CS_FROM_USER_CR3, PT_CS(%esp)
	movl %cr3, %eax
	orl $PTI_USER_PGTABLE_BIT, %eax
	movl %eax, %cr3
3:
	RESTORE_REGS
	testl $CS_FROM_KERNEL, 4(%esp)
	jz .Lirq_return
	/*
	 * Rebuild eax, ip, cs and flags right below the saved sp, with stores
	 * only: an NMI may arrive at any instruction and must find the stack
	 * pointer above everything still needed.
	 */
	pushl %eax			/* eax, ip, cs, flags, sp, ss */
	movl 16(%esp), %eax		/* the saved sp */
	pushl 12(%esp)
	popl -4(%eax)			/* flags */
	pushl 8(%esp)
	andl $0x0000ffff, (%esp)
	popl -8(%eax)			/* cs without the markers */
	pushl 4(%esp)
	popl -12(%eax)			/* ip */
	pushl (%esp)
	popl -16(%eax)			/* eax */
	leal -16(%eax), %esp
	popl %eax
	jmp .Lirq_return

/*
 * Back to user mode: the frame moves to the top of the entry stack, so the
 * task's stack holds nothing once the processor is in user mode.
 */
	.globl restore_all_switch_stack
restore_all_switch_stack:
	ENTRY_STACK_TOP_OF_CPU %edi
	subl $PT_FRAME_SIZE, %edi
	movl %edi, %ebx
	movl %esp, %esi
	movl $(PT_FRAME_SIZE / 4), %ecx
	rep movsl
	movl %ebx, %esp
	SWITCH_TO_USER_CR3 %eax
	RESTORE_REGS
.Lirq_return:
	iret
	_ASM_EXTABLE(.Lirq_return, asm_iret_error)

/*
 * A fault on the IRET to user mode lands here with the user's return frame
 * on the stack, as if user mode had trapped.
 */
asm_iret_error:
	pushl $0
	pushl $iret_error
	jmp handle_exception

/* One stub per exception vector. */
.macro EXC_STUB name, handler, error_code
	.globl \name
	.type \name, @function
	.p2align 4
\name:
	ASM_CLAC_SITE
	.if \error_code == 0
	pushl $0
	.endif
	pushl $\handler
	jmp handle_exception
	.size \name, . - \name
.endm

	EXC_STUB asm_exc_divide_error, exc_divide_error, 0
	EXC_STUB asm_exc_debug, exc_debug, 0
	EXC_STUB asm_exc_int3, exc_int3, 0
	EXC_STUB asm_exc_overflow, exc_overflow, 0
	EXC_STUB asm_exc_bounds, exc_bounds, 0
	EXC_STUB asm_exc_invalid_op, exc_invalid_op, 0
	EXC_STUB asm_exc_device_not_available, exc_device_not_available, 0
	// stand-in(arch/x86/kernel): the double-fault task, which needs the
	// task-state segments; until they exist vector 8 is an ordinary gate.
	EXC_STUB asm_exc_double_fault, exc_double_fault_gate, 1
	EXC_STUB asm_exc_coproc_segment_overrun, exc_coproc_segment_overrun, 0
	EXC_STUB asm_exc_invalid_tss, exc_invalid_tss, 1
	EXC_STUB asm_exc_segment_not_present, exc_segment_not_present, 1
	EXC_STUB asm_exc_stack_segment, exc_stack_segment, 1
	EXC_STUB asm_exc_general_protection, exc_general_protection, 1
	EXC_STUB asm_exc_page_fault, exc_page_fault, 1
	EXC_STUB asm_exc_spurious_interrupt_bug, exc_spurious_interrupt_bug, 0
	EXC_STUB asm_exc_coprocessor_error, exc_coprocessor_error, 0
	EXC_STUB asm_exc_alignment_check, exc_alignment_check, 1
	EXC_STUB asm_exc_machine_check, exc_machine_check, 0
	EXC_STUB asm_exc_simd_coprocessor_error, exc_simd_coprocessor_error, 0

/*
 * Vector 2. An NMI can land anywhere, also inside other entries, so it has
 * its own stub: orig_ax keeps EAX (nothing is restarted from an NMI) and
 * the handler is called directly, without the common path's handler word.
 * It stays on whatever stack it interrupted, the entry stack included.
 * stand-in(arch/x86/kernel): the page-table isolation CR3 save.
 */
	.globl asm_exc_nmi
	.type asm_exc_nmi, @function
	.p2align 4
asm_exc_nmi:
	ASM_CLAC_SITE
	pushl %eax			/* orig_ax */
	pushl $0			/* gs */
	SAVE_ALL switch=0
	movl %esp, %eax
	pushl $0			/* error code */
	pushl %eax
	call exc_nmi
	addl $8, %esp
	jmp handle_exception_return
	.size asm_exc_nmi, . - asm_exc_nmi

/*
 * Interrupt vectors 0x20-0xff: 8-byte stubs that push the vector as a
 * sign-extended byte, device vectors first, then the spurious vectors of
 * the system range, so that the stub of vector v is at
 * irq_entries_start + 8 * (v - 0x20).
 */
.macro IRQ_STUB vector, target
	.byte 0x6a, \vector		/* push $vector (sign-extended) */
	.byte 0xe9			/* jmp rel32 */
	.long \target - (. + 4)
	.byte 0xcc
.endm

	.p2align 3
	.globl irq_entries_start
irq_entries_start:
	vector = 0x20
	.rept 0xec - 0x20
	IRQ_STUB vector, asm_common_interrupt
	vector = vector + 1
	.endr
	.globl spurious_entries_start
spurious_entries_start:
	.rept 0x100 - 0xec
	IRQ_STUB vector, asm_spurious_interrupt
	vector = vector + 1
	.endr
	.if (. - irq_entries_start) != 8 * (0x100 - 0x20)
	.error "interrupt stubs must be 8 bytes"
	.endif

/*
 * Device and spurious vectors: the stub pushed the vector into orig_ax;
 * the C entry gets the frame and that word, and orig_ax becomes -1 (no
 * system call to restart).
 */
.macro IRQ_ENTRY name, cfunc
\name:
	ASM_CLAC_SITE
	pushl $0			/* gs */
	SAVE_ALL
	movl PT_ORIG_AX(%esp), %edx	/* the vector */
	movl $-1, PT_ORIG_AX(%esp)
	movl %esp, %eax
	pushl %edx
	pushl %eax
	call \cfunc
	addl $8, %esp
	jmp handle_exception_return
.endm

	.p2align 4
	IRQ_ENTRY asm_common_interrupt, common_interrupt
	.p2align 4
	IRQ_ENTRY asm_spurious_interrupt, spurious_interrupt

/*
 * System vectors: each has its own stub, which takes the exception path
 * with an error code of 0; the C entry ignores the second argument.
 */
#define SYSVEC_STUB(vector, name) EXC_STUB asm_##name, name, 0 ;
SYSVEC_LIST(SYSVEC_STUB)

/*
 * The system-call gate, vector 0x80 (reachable from user mode): EAX holds
 * the call number, EBX, ECX, EDX, ESI, EDI and EBP the six arguments. The
 * saved EAX starts as -ENOSYS, the result of a call that is never made.
 */
	.globl entry_INT80_32
	.type entry_INT80_32, @function
	.p2align 4
entry_INT80_32:
	ASM_CLAC_SITE
	pushl %eax			/* orig_ax: the call number */
	pushl $0			/* gs */
	SAVE_ALL
	movl $-38, PT_AX(%esp)
	movl %esp, %eax
	pushl %eax
	call do_int80_syscall_32
	addl $4, %esp
	jmp handle_exception_return
	.size entry_INT80_32, . - entry_INT80_32

/*
 * SYSENTER: ESP is this CPU's entry stack top, whose trailer names the
 * task-state segment; interrupts are off and nothing is saved. The vDSO's
 * trampoline passes the call number in EAX, arguments 1-5 in EBX, ECX, EDX,
 * ESI and EDI and its stack pointer in EBP; the sixth argument lies there.
 * ip and sp are filled in by the handler.
 */
	.globl entry_SYSENTER_32
	.type entry_SYSENTER_32, @function
	.p2align 4
entry_SYSENTER_32:
	/* SYSENTER comes only from user mode: with isolation, the user view. */
	pushfl
	pushl %eax
	ALTERNATIVE "xorl %eax, %eax", "movl %cr3, %eax", .Lcap_pti
	andl $~PTI_USER_PGTABLE_BIT, %eax
	jz .Lsysenter_kcr3
	movl %eax, %cr3
.Lsysenter_kcr3:
	popl %eax
	popfl
	/*
	 * ESP moves to the task stack's top in one step: until then it stays
	 * on the entry stack, where a debug trap (the user's TF) or an NMI
	 * between these instructions finds room.
	 */
	pushl %eax
	movl 4(%esp), %eax		/* the task-state segment */
	pushl TSS_SP1(%eax)		/* the task stack's top */
	movl 4(%esp), %eax
	popl %esp
	pushl $(__USER_DS)		/* ss */
	pushl $0			/* sp */
	pushfl
	pushl $(__USER_CS)		/* cs */
	pushl $0			/* ip */
	pushl %eax			/* orig_ax: the call number */
	pushl $0			/* gs */
	SAVE_ALL
	movl $-38, PT_AX(%esp)
	/*
	 * The user's NT, AC or TF must not reach the handler: with any set,
	 * all flags are cleared (TF is why this code is a single-step region
	 * the debug trap knows).
	 */
	testl $(X86_EFLAGS_NT | X86_EFLAGS_AC | X86_EFLAGS_TF), PT_FLAGS(%esp)
	jnz .Lsysenter_fix_flags
.Lsysenter_flags_fixed:
	movl %esp, %eax
	pushl %eax
	call do_SYSENTER_32
	addl $4, %esp
	testl %eax, %eax
	jz restore_all_switch_stack

	/*
	 * SYSEXIT: EDX is the return ip, ECX the user stack. flags (without IF)
	 * and EAX go to the two words below the entry stack's top, which the
	 * last steps pop; STI takes effect only after SYSEXIT, so no interrupt
	 * arrives between the two.
	 */
	ENTRY_STACK_TOP_OF_CPU %eax
	subl $8, %eax
	movl PT_FLAGS(%esp), %edi
	andl $~X86_EFLAGS_IF, %edi
	movl %edi, (%eax)
	movl PT_AX(%esp), %edi
	movl %edi, 4(%eax)
	movl PT_IP(%esp), %edx
	movl PT_SP(%esp), %ecx
.Lsysexit_fs:
	movw PT_FS(%esp), %fs
	popl %ebx
	addl $8, %esp			/* cx and dx */
	popl %esi
	popl %edi
	popl %ebp
	movl %eax, %esp
	SWITCH_TO_USER_CR3 %eax
	popfl
	popl %eax
	sti
	sysexit

	/* An FS selector that is no longer valid becomes null. */
.Lsysexit_fs_fault:
	movl $0, PT_FS(%esp)
	jmp .Lsysexit_fs
	_ASM_EXTABLE(.Lsysexit_fs, .Lsysexit_fs_fault)

	/*
	 * The step trap of the POPF that clears TF still arrives, on the
	 * instruction after it: the region ends only past that.
	 */
.Lsysenter_fix_flags:
	pushl $X86_EFLAGS_FIXED
	popfl
	jmp .Lsysenter_flags_fixed
	.globl __end_SYSENTER_singlestep_region
__end_SYSENTER_singlestep_region:
	.size entry_SYSENTER_32, . - entry_SYSENTER_32

/*
 * The context switch: __switch_to_asm(prev in eax, next in edx) leaves a
 * switch frame (flags, si, di, bx, bp, return address) on prev's stack,
 * takes next's saved stack pointer and pops next's frame; __switch_to then
 * returns prev into next's saved return address.
 */
#include <asm/asm-offsets.h>

	.globl __switch_to_asm
	.type __switch_to_asm, @function
	.p2align 4
__switch_to_asm:
	pushl %ebp
	pushl %ebx
	pushl %edi
	pushl %esi
	pushfl
	movl %esp, TASK_threadsp(%eax)
	movl TASK_threadsp(%edx), %esp
	// stand-in(arch/x86/kernel/cpu): the return-stack-buffer refill for
	// processors that need it on a context switch, patched in at boot.
	popfl
	popl %esi
	popl %edi
	popl %ebx
	popl %ebp
	jmp __switch_to
	.size __switch_to_asm, . - __switch_to_asm

/*
 * A new task's first switch returns here, with prev in eax, the kernel
 * function in ebx, its argument in edi and the register frame at the stack
 * pointer.
 */
	.globl ret_from_fork_asm
	.type ret_from_fork_asm, @function
	.p2align 4
ret_from_fork_asm:
	movl %esp, %edx
	pushl %edi
	pushl %ebx
	pushl %edx
	pushl %eax
	call ret_from_fork
	addl $16, %esp
	jmp restore_all_switch_stack
	.size ret_from_fork_asm, . - ret_from_fork_asm

/*
 * The 32-bit vDSO's code: the system-call trampoline and the two signal
 * returns, at the offsets user programs and signal frames rely on (the
 * linker script puts .text at 0x560). Built as a shared object with the
 * user-program toolchain; the kernel carries the file as the image.
 *
 * The time functions (version OMVEK_2.6) sit at their fixed offsets as
 * jumps into their bodies (vclock_gettime.cc), which the linker script
 * places after the image's alternative-table area.
 *
 * stand-in(arch/x86/entry/vdso): the image's own alternative table;
 * start-up patches the one SYSENTER site and the counter read is a plain
 * RDTSC.
 */
	.text
	.globl __kernel_vsyscall
	.type __kernel_vsyscall, @function
__kernel_vsyscall:
	pushl %ecx
	pushl %edx
	pushl %ebp
	/* Start-up makes these "movl %esp, %ebp; sysenter" where SEP exists. */
	.byte 0x90, 0x90, 0x90, 0x90
	int $0x80
	/* The landing pad, 0x569: SYSEXIT and IRET both return here. */
	popl %ebp
	popl %edx
	popl %ecx
	ret
	.size __kernel_vsyscall, . - __kernel_vsyscall

	.org 0x14, 0xcc
	.globl __kernel_sigreturn
	.type __kernel_sigreturn, @function
__kernel_sigreturn:
	popl %eax
	movl $119, %eax
	int $0x80
	nop
	.size __kernel_sigreturn, . - __kernel_sigreturn

	.org 0x20, 0xcc
	.globl __kernel_rt_sigreturn
	.type __kernel_rt_sigreturn, @function
__kernel_rt_sigreturn:
	movl $173, %eax
	int $0x80
	nop
	.size __kernel_rt_sigreturn, . - __kernel_rt_sigreturn

/* The exported time functions at their fixed offsets. */
	.macro vdso_entry name, offset
	.org \offset - 0x560, 0xcc
	.globl __vdso_\name
	.type __vdso_\name, @function
__vdso_\name:
	jmp vdso_\name\()_body
	.size __vdso_\name, . - __vdso_\name
	.hidden vdso_\name\()_body
	.endm

	vdso_entry gettimeofday, 0x69c
	vdso_entry time, 0x8f8
	vdso_entry clock_gettime, 0x928
	vdso_entry clock_gettime64, 0xbcc
	vdso_entry clock_getres, 0xe84
	vdso_entry getcpu, 0xf08

/* The kernel's version code (6.6.159), and the note of one zero byte. */
	.section .note.Omvek, "a", @note
	.balign 4
	.long 6, 4, 0
	.asciz "Omvek"
	.balign 4
	.long 0x0006069f
	.long 6, 1, 0x100
	.asciz "Omvek"
	.balign 4
	.byte 0
	.balign 4

	.section .note.GNU-stack, "", @progbits

/*
 * The 32-bit vDSO's code: the system-call trampoline and the two signal
 * returns at the offsets user programs and signal frames rely on.
 *
 * stand-in(arch/x86/entry/vdso): the ELF shared-object wrapping of the image
 * (headers, dynamic symbols with their versions, notes, the alternative
 * table) and the time functions; until they exist programs are handed the
 * trampoline's address directly.
 */
	.data
	.balign 4096
	.globl vdso32_image
vdso32_image:
	.fill 0x560, 1, 0xcc

	/* __kernel_vsyscall, 0x560 */
	pushl %ecx
	pushl %edx
	pushl %ebp
	.globl vdso32_sysenter_site
vdso32_sysenter_site:
	/* Start-up makes these "movl %esp, %ebp; sysenter" where SEP exists. */
	.byte 0x90, 0x90, 0x90, 0x90
	int $0x80
	/* The landing pad, 0x569: SYSEXIT and IRET both return here. */
	popl %ebp
	popl %edx
	popl %ecx
	ret
	.fill vdso32_image + 0x574 - ., 1, 0xcc

	/* __kernel_sigreturn, 0x574 */
	popl %eax
	movl $119, %eax
	int $0x80
	nop
	.fill vdso32_image + 0x580 - ., 1, 0xcc

	/* __kernel_rt_sigreturn, 0x580 */
	movl $173, %eax
	int $0x80
	nop
	.fill vdso32_image + 8192 - ., 1, 0xcc
	.globl vdso32_image_end
vdso32_image_end:
	.section .note.GNU-stack, "", @progbits

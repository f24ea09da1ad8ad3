/*
 * Program entry: the kernel leaves the stack as argc, the argument pointers,
 * a null, the environment pointers, a null and the auxiliary vector. The
 * C++ side gets a pointer to argc and never returns.
 */
	.text
	.globl _start
	.type _start, @function
_start:
	xorl %ebp, %ebp
	movl %esp, %eax
	andl $-16, %esp
	subl $12, %esp
	pushl %eax
	call start_main
	hlt
	.size _start, . - _start
	.section .note.GNU-stack, "", @progbits

// memcpy and memset of the setup program (register calling convention:
// EAX, EDX, ECX). The compiler also calls them for structure copies.

	.code16
	.text

	.globl	memcpy
	.type	memcpy, @function
memcpy:
	pushw	%si
	pushw	%di
	movw	%ax, %di
	movw	%dx, %si
	pushw	%cx
	shrw	$2, %cx
	rep movsl
	popw	%cx
	andw	$3, %cx
	rep movsb
	popw	%di
	popw	%si
	retl
	.size	memcpy, .-memcpy

	.globl	memset
	.type	memset, @function
memset:
	pushw	%di
	pushl	%eax		// the destination is also the return value
	movw	%ax, %di
	movzbl	%dl, %eax
	imull	$0x01010101, %eax
	pushw	%cx
	shrw	$2, %cx
	rep stosl
	popw	%cx
	andw	$3, %cx
	rep stosb
	popl	%eax
	popw	%di
	retl
	.size	memset, .-memset

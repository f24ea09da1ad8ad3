// The first 0x4000 bytes of bootcrate: a boot sector that is also the
// DOS and PE/COFF header of the EFI application, the setup header a boot
// loader reads and fills, and the start of the 16-bit setup program. The
// header fields that depend on the 32-bit part come from the generated
// ZOFFSET_H.

#include ZOFFSET_H

#ifndef OMVEK_BOOT_VERSION_STRING
#define OMVEK_BOOT_VERSION_STRING "6.6.159 (builder@omvek) #1 SMP"
#endif

#define SETUP_SECTS 0x1f		// 31 sectors after the boot sector
#define BOOT_FLAG 0xaa55
#define PROTOCOL_VERSION 0x020f	// 2.15
#define LOADED_HIGH 0x01
#define CAN_USE_HEAP 0x80
#define XLF_EFI_HANDOVER_32 0x04

#define BOOTSEG 0x07c0		// where a BIOS would load this sector
#define SYSSEG 0x1000		// legacy load segment of the 32-bit part
#define STACK_SIZE 0x400

// The PE image: the file maps 1:1 onto the image (image base 0), the setup
// sectors from 0x1000 and the 32-bit part from 0x4000 as two sections, code
// up to its page boundary _data and data from there to _end.
#define PE_SECTION_ALIGN 0x1000
#define PE_FILE_ALIGN 0x200
#define PE_HEADERS_SIZE 0x200
#define PE_SETUP_START 0x1000
#define PE_CODE32_START 0x4000
#define IMAGE_FILE_MACHINE_I386 0x014c
#define IMAGE_FILE_EXECUTABLE_IMAGE 0x0002
#define IMAGE_FILE_LINE_NUMS_STRIPPED 0x0004
#define IMAGE_FILE_32BIT_MACHINE 0x0100
#define IMAGE_FILE_DEBUG_STRIPPED 0x0200
#define IMAGE_NT_OPTIONAL_HDR32_MAGIC 0x010b
#define IMAGE_SUBSYSTEM_EFI_APPLICATION 10
#define IMAGE_DLLCHARACTERISTICS_NX_COMPAT 0x0100
#define IMAGE_SCN_CNT_CODE 0x00000020
#define IMAGE_SCN_CNT_INITIALIZED_DATA 0x00000040
#define IMAGE_SCN_MEM_EXECUTE 0x20000000
#define IMAGE_SCN_MEM_READ 0x40000000
#define IMAGE_SCN_MEM_WRITE 0x80000000
#define PE_DATA_DIRECTORIES 6		// up to the (empty) base relocations

	.code16
	.section ".bstext", "ax"
	.globl	bootsect_start
bootsect_start:
	// "MZ" (dec %bp; pop %dx when a BIOS runs this sector) starts the DOS
	// header, whose only other field in use is the PE header offset.
	.ascii	"MZ"
	jmp	bootsect_code
	.org	0x3c
	.long	pe_header

	.org	0x40
	.globl	pe_header
pe_header:
	.ascii	"PE"
	.word	0
coff_header:
	.word	IMAGE_FILE_MACHINE_I386
	.word	(section_table_end - section_table) / 40
	.long	0				// time stamp
	.long	0				// symbol table
	.long	0				// symbols
	.word	section_table - optional_header
	.word	IMAGE_FILE_EXECUTABLE_IMAGE | IMAGE_FILE_LINE_NUMS_STRIPPED | \
		IMAGE_FILE_32BIT_MACHINE | IMAGE_FILE_DEBUG_STRIPPED
optional_header:
	.word	IMAGE_NT_OPTIONAL_HDR32_MAGIC
	.byte	0, 0				// linker version
	.long	PE_CODE32_START - PE_SETUP_START + ZO__data	// size of code
	.long	ZO__bss - ZO__data		// size of initialised data
	.long	0				// size of uninitialised data
	.long	PE_CODE32_START + ZO_efi_pe_entry	// entry point
	.long	PE_SETUP_START			// base of code
	.long	PE_CODE32_START + ZO__data	// base of data
	.long	0				// image base
	.long	PE_SECTION_ALIGN
	.long	PE_FILE_ALIGN
	.word	0, 0				// operating-system version
	.word	0, 0				// image version
	.word	0, 0				// subsystem version
	.long	0				// Win32 version
	.long	PE_CODE32_START + ZO__end	// size of image
	.long	PE_HEADERS_SIZE
	.long	0				// checksum
	.word	IMAGE_SUBSYSTEM_EFI_APPLICATION
	.word	IMAGE_DLLCHARACTERISTICS_NX_COMPAT
	.long	0, 0				// stack reserve, commit
	.long	0, 0				// heap reserve, commit
	.long	0				// loader flags
	.long	PE_DATA_DIRECTORIES
	.rept	PE_DATA_DIRECTORIES
	.long	0, 0
	.endr
section_table:
	.ascii	".setup\0\0"
	.long	PE_CODE32_START - PE_SETUP_START	// size in memory
	.long	PE_SETUP_START			// address
	.long	PE_CODE32_START - PE_SETUP_START	// size in the file
	.long	PE_SETUP_START			// file offset
	.long	0, 0				// relocations, line numbers
	.word	0, 0
	.long	IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_EXECUTE

	.ascii	".text\0\0\0"
	.long	ZO__data
	.long	PE_CODE32_START
	.long	ZO__data
	.long	PE_CODE32_START
	.long	0, 0
	.word	0, 0
	.long	IMAGE_SCN_CNT_CODE | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_EXECUTE

	.ascii	".data\0\0\0"
	.long	ZO__end - ZO__data
	.long	PE_CODE32_START + ZO__data
	.long	ZO__bss - ZO__data
	.long	PE_CODE32_START + ZO__data
	.long	0, 0
	.word	0, 0
	.long	IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_MEM_READ | IMAGE_SCN_MEM_WRITE
section_table_end:

bootsect_code:
	// Started as a boot sector: say so and reboot on a key press.
	ljmp	$BOOTSEG, $1f
1:
	movw	%cs, %ax
	movw	%ax, %ds
	movw	%ax, %es
	movw	%ax, %ss
	xorw	%sp, %sp
	sti
	cld
	movw	$bootsect_msg, %si
2:
	lodsb
	andb	%al, %al
	jz	3f
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	int	$0x10
	jmp	2b
3:
	xorw	%ax, %ax		// wait for a key
	int	$0x16
	int	$0x19			// and let the BIOS boot something else
	ljmpw	$0xf000, $0xfff0	// or reset if that returns

	.section ".bsdata", "a"
bootsect_msg:
	.ascii	"This Omvek image needs a boot loader.\r\n"
	.ascii	"Press a key to reboot.\r\n"
	.byte	0

	// Fields of the boot-parameter record that precede the header.
	.section ".header", "ax"
	.globl	sentinel
sentinel:
	.byte	0xff			// a loader that copies more than the header leaves this set
	.byte	0			// reserved

	.globl	hdr
hdr:
setup_sects:		.byte	SETUP_SECTS
root_flags:		.word	1	// mount the root read-only
syssize:		.long	ZO_SYSSIZE
ram_size:		.word	0	// obsolete
vid_mode:		.word	0xffff	// normal 80x25 text
root_dev:		.word	0
boot_flag:		.word	BOOT_FLAG

	// Offset 0x200: loaders jump here with DS = the setup segment.
	.globl	_start
_start:
	.byte	0xeb			// short jump over the rest of the header
	.byte	start_of_setup - 1f
1:
			.ascii	"HdrS"
			.word	PROTOCOL_VERSION
realmode_swtch:		.word	0, 0	// far hook called before the switch
start_sys_seg:		.word	SYSSEG
			.word	kernel_version - 512
type_of_loader:		.byte	0
loadflags:		.byte	LOADED_HIGH
setup_move_size:	.word	0x8000
code32_start:		.long	0x100000
ramdisk_image:		.long	0
ramdisk_size:		.long	0
bootsect_kludge:	.long	0	// obsolete
heap_end_ptr:		.word	_end + STACK_SIZE - 512
ext_loader_ver:		.byte	0
ext_loader_type:	.byte	0
cmd_line_ptr:		.long	0
initrd_addr_max:	.long	0x7fffffff
kernel_alignment:	.long	0x100000
relocatable_kernel:	.byte	1
min_alignment:		.byte	13	// 8 KiB
xloadflags:		.word	XLF_EFI_HANDOVER_32
cmdline_size:		.long	2047
hardware_subarch:	.long	0	// PC
hardware_subarch_data:	.quad	0
payload_offset:		.long	ZO_PAYLOAD_OFFSET
payload_length:		.long	ZO_PAYLOAD_LENGTH
setup_data:		.quad	0
pref_address:		.quad	0x1000000
init_size:		.long	ZO_INIT_SIZE
handover_offset:	.long	ZO_HANDOVER_OFFSET
kernel_info_offset:	.long	ZO_KERNEL_INFO_OFFSET
	.globl	hdr_end
hdr_end:

	// Offset 0x26c: the start code (same section, so that the jump above
	// is a plain difference).
	.globl	start_of_setup
start_of_setup:
	movw	%ds, %ax
	movw	%ax, %es
	cld

	// Stack: keep the loader's if it already shares our segment; else put
	// it STACK_SIZE above the end of the program or of the heap.
	movw	%ss, %dx
	cmpw	%ax, %dx
	movw	%sp, %dx
	je	2f

	movw	$_end, %dx
	testb	$CAN_USE_HEAP, loadflags
	jz	1f
	movw	heap_end_ptr, %dx
1:	addw	$STACK_SIZE, %dx
	jnc	2f
	xorw	%dx, %dx		// beyond 64 KiB: the very top
2:
	andw	$~3, %dx
	jnz	3f
	movw	$0xfffc, %dx
3:
	movw	%ax, %ss
	movzwl	%dx, %esp
	sti

	// CS = DS from here on.
	pushw	%ds
	pushw	$6f
	lretw
6:
	// A loader that loaded too few sectors would run garbage below.
	cmpl	$0x5a5aaa55, setup_sig
	jne	setup_bad

	movw	$__bss_start, %di
	movw	$_end + 3, %cx
	xorl	%eax, %eax
	subw	%di, %cx
	shrw	$2, %cx
	rep stosl

	calll	setup_main
	// setup_main does not return.

setup_bad:
	movw	$setup_corrupt, %si
7:
	lodsb
	andb	%al, %al
	jz	die
	movb	$0x0e, %ah
	movw	$0x0007, %bx
	int	$0x10
	jmp	7b

	.globl	die
	.type	die, @function
die:
	hlt
	jmp	die
	.size	die, .-die

setup_corrupt:
	.byte	7			// bell
	.ascii	"No setup signature found...\r\n"
	.byte	0

	// Where the 32-bit part's image, data, heap and stack end, from its
	// load address: what must be RAM before it can run at all.
	.section ".rodata", "a"
	.balign	4
	.globl	code32_run_size
code32_run_size:
	.long	ZO__end

	// Found by loaders through the header's kernel_version field.
	.section ".version", "a"
	.globl	kernel_version
kernel_version:
	.ascii	OMVEK_BOOT_VERSION_STRING
	.byte	0

/*
 * bootcrate's 32-bit part, linked as a position-independent executable at
 * address 0. The head comes first (startup_32 is the first byte of the flat
 * binary), the compressed payload right after it. Everything up to _bss is
 * copied when the image moves itself, including the table of its own
 * R_386_RELATIVE fix-ups; the zero-initialised area follows and the image
 * ends, page-aligned, at _end.
 *
 * As a PE image the part is two sections: code and read-only data up to
 * the page boundary _data, then everything written at run time (the fields
 * the fix-ups patch, initialised and zero-initialised data). The file holds
 * whole 512-byte blocks of the second section up to _bss.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(startup_32)

SECTIONS
{
	. = 0;
	.head.text : {
		_head = .;
		KEEP(*(.head.text))
	}
	.rodata..compressed : {
		KEEP(*(.rodata..compressed))
	}
	.text : {
		_text = .;
		*(.text .text.*)
		_etext = .;
	}
	.rodata : {
		_rodata = .;
		KEEP(*(.rodata.kernel_info))
		*(.rodata .rodata.*)
		_erodata = .;
	}
	. = ALIGN(4096);
	_data = .;
	.data.rel.ro : { *(.data.rel.ro .data.rel.ro.*) }
	.got : { *(.got) *(.igot) }
	.got.plt : { *(.got.plt) *(.igot.plt) }
	.data : {
		*(.data .data.*)
		_edata = .;
	}
	.rel.dyn : {
		__rel_dyn_start = .;
		*(.rel.*)
		__rel_dyn_end = .;
	}
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.hash : { *(.gnu.hash) }
	.hash : { *(.hash) }
	.dynamic : { *(.dynamic) }
	/* The flat binary ends exactly where the zero-initialised area starts. */
	.pad : {
		LONG(0)
		. = ALIGN(512);
	}
	_bss = .;
	.bss : {
		*(.bss .bss.*)
		*(COMMON)
		. = ALIGN(16);
		_ebss = .;
	}
	. = ALIGN(4096);
	_end = .;

	/DISCARD/ : {
		*(.note.*)
		*(.comment)
		*(.eh_frame*)
		*(.interp)
	}
}

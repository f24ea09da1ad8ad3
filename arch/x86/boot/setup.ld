/*
 * Layout of the setup program: one real-mode segment starting at offset 0
 * (the boot sector), the setup header at 0x1f1, the start code right after
 * it at 0x26c, the kernel version string at 0x3980 and everything loaded
 * ending before 0x4000 (boot sector + 31 setup sectors). The zero-
 * initialised data follows, then the heap and the stack.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
	. = 0;
	.bstext : { *(.bstext) }
	.bsdata : { *(.bsdata) }

	. = 0x1ef;
	.header : { *(.header) }
	.inittext : { *(.inittext) }
	.initdata : { *(.initdata) }
	.text : { *(.text .text.*) }
	.text32 : { *(.text32) }

	. = ALIGN(16);
	.rodata : { *(.rodata .rodata.*) }

	__rodata_end = .;
	. = 0x3980;
	.version : { KEEP(*(.version)) }

	. = ALIGN(16);
	.data : { *(.data .data.*) }

	. = ALIGN(4);
	.signature : {
		setup_sig = .;
		LONG(0x5a5aaa55)
	}
	__loaded_end = .;

	. = ALIGN(16);
	.bss (NOLOAD) : {
		__bss_start = .;
		*(.bss .bss.*)
		*(COMMON)
		__bss_end = .;
	}
	. = ALIGN(16);
	_end = .;

	/DISCARD/ : {
		*(.note*)
		*(.comment)
		*(.eh_frame*)
		*(.got*)
		*(.igot*)
		*(.rel*)
	}

}

ASSERT(__rodata_end <= 0x3980, "setup: code and read-only data run into the version string");
ASSERT(__loaded_end <= 0x4000, "setup: does not fit into 31 setup sectors");
ASSERT(_end <= 0x8000, "setup: program larger than the setup move size");
ASSERT(SIZEOF(.bstext) + SIZEOF(.bsdata) <= 0x1ef, "setup: boot sector too big");
ASSERT(pe_header == 0x40, "setup: PE header at the wrong offset");
ASSERT(hdr == 0x1f1, "setup: header at the wrong offset");
ASSERT(_start == 0x200, "setup: entry at the wrong offset");
ASSERT(start_of_setup == 0x26c, "setup: start code at the wrong offset");
ASSERT(kernel_version == 0x3980, "setup: version string at the wrong offset");

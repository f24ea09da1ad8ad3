/*
 * The vDSO's layout: one read-and-execute segment from offset 0, the
 * dynamic tables first, the code at 0x560.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(__kernel_vsyscall)

PHDRS {
	text PT_LOAD FLAGS(5) FILEHDR PHDRS;
	dynamic PT_DYNAMIC FLAGS(4);
	note PT_NOTE FLAGS(4);
}

SECTIONS {
	. = SIZEOF_HEADERS;
	.hash : { *(.hash) } :text
	.gnu.hash : { *(.gnu.hash) }
	.dynsym : { *(.dynsym) }
	.dynstr : { *(.dynstr) }
	.gnu.version : { *(.gnu.version) }
	.gnu.version_d : { *(.gnu.version_d) }
	.gnu.version_r : { *(.gnu.version_r) }
	.dynamic : { *(.dynamic) } :text :dynamic
	.note : { *(.note.*) } :text :note
	. = 0x560;
	.text : { *(.text) } :text =0xcccccccc
	/DISCARD/ : { *(.comment) *(.eh_frame) *(.note.GNU-stack) *(.data) *(.bss) }
}

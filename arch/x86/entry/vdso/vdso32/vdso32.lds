/*
 * The vDSO's layout: one read-and-execute segment from offset 0, the
 * dynamic tables first, the code at 0x560, the time functions' bodies from
 * 0x1020 (past the alternative-table area at 0xf39). The four data pages
 * lie just below the image: the time data at 0x80 of the first.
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
	vvar_start = . - 4 * 4096;
	vvar_page = vvar_start;
	vvar_time_data = vvar_page + 0x80;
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
	. = 0x1020;
	.text.bodies : { *(.text.*) } :text =0xcccccccc
	/DISCARD/ : { *(.comment) *(.eh_frame) *(.note.GNU-stack) *(.data) *(.bss) *(.got) *(.got.plt) }
}

/*
 * kernbody's layout: linked at virtual __PAGE_OFFSET + LOAD_PHYSICAL_ADDR,
 * loaded at physical LOAD_PHYSICAL_ADDR. bootcrate enters at the physical
 * address of startup_32. The build runs this file through the C
 * preprocessor for those two numbers.
 */
#include <asm/page_32_types.h>

OUTPUT_FORMAT("elf32-i386", "elf32-i386", "elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(phys_startup_32)

LOAD_OFFSET = __PAGE_OFFSET;

PHDRS {
	text PT_LOAD FLAGS(5);
	data PT_LOAD FLAGS(7);
}

SECTIONS
{
	. = __PAGE_OFFSET + LOAD_PHYSICAL_ADDR;
	_text = .;
	.text : AT(ADDR(.text) - LOAD_OFFSET) {
		*(.head.text)
		. = ALIGN(16);
		_stext = .;
		*(.text .text.* .gnu.linkonce.t.*)
		. = ALIGN(4096);
		__entry_text_start = .;
		*(.entry.text)
		. = ALIGN(4096);
		__entry_text_end = .;
		. = ALIGN(16);
		__lock_text_start = .;
		*(.spinlock.text)
		__lock_text_end = .;
		. = ALIGN(16);
		__sched_text_start = .;
		*(.sched.text)
		__sched_text_end = .;
		. = ALIGN(8);
		__static_call_text_start = .;
		*(.static_call.text)
		__static_call_text_end = .;
		*(.fixup)
	} :text
	_etext = .;

	. = ALIGN(4096);
	__start_rodata = .;
	.rodata : AT(ADDR(.rodata) - LOAD_OFFSET) {
		/* The scheduling classes, highest priority first, back to back. */
		. = ALIGN(32);
		__sched_class_highest = .;
		KEEP(*(.sched_class.stop))
		KEEP(*(.sched_class.deadline))
		KEEP(*(.sched_class.realtime))
		KEEP(*(.sched_class.fair))
		KEEP(*(.sched_class.idle))
		__sched_class_lowest = .;
		*(.rodata .rodata.* .gnu.linkonce.r.*)
		. = ALIGN(4);
		__start___ex_table = .;
		KEEP(*(__ex_table))
		__stop___ex_table = .;
		. = ALIGN(4);
		__start___bug_table = .;
		KEEP(*(__bug_table))
		__stop___bug_table = .;
		/* PCI fix-up records, phase after phase. */
		. = ALIGN(4);
		__start_pci_fixups_early = .;
		KEEP(*(.pci_fixup_early))
		__end_pci_fixups_early = .;
		__start_pci_fixups_header = .;
		KEEP(*(.pci_fixup_header))
		__end_pci_fixups_header = .;
		__start_pci_fixups_final = .;
		KEEP(*(.pci_fixup_final))
		__end_pci_fixups_final = .;
		__start_pci_fixups_enable = .;
		KEEP(*(.pci_fixup_enable))
		__end_pci_fixups_enable = .;
		__start_pci_fixups_resume = .;
		KEEP(*(.pci_fixup_resume))
		__end_pci_fixups_resume = .;
		__start_pci_fixups_suspend = .;
		KEEP(*(.pci_fixup_suspend))
		__end_pci_fixups_suspend = .;
		__start_pci_fixups_resume_early = .;
		KEEP(*(.pci_fixup_resume_early))
		__end_pci_fixups_resume_early = .;
		__start_pci_fixups_suspend_late = .;
		KEEP(*(.pci_fixup_suspend_late))
		__end_pci_fixups_suspend_late = .;
		. = ALIGN(4);
		__start_ktest_suites = .;
		KEEP(*(.ktest_suites))
		__stop_ktest_suites = .;
	} :text

	/*
	 * Exported symbols, each table sorted by name (the input sections
	 * are named after the symbols) for searching by bisection.
	 */
	__ksymtab : AT(ADDR(__ksymtab) - LOAD_OFFSET) {
		__start___ksymtab = .;
		KEEP(*(SORT_BY_NAME(___ksymtab+*)))
		__stop___ksymtab = .;
	} :text
	__ksymtab_gpl : AT(ADDR(__ksymtab_gpl) - LOAD_OFFSET) {
		__start___ksymtab_gpl = .;
		KEEP(*(SORT_BY_NAME(___ksymtab_gpl+*)))
		__stop___ksymtab_gpl = .;
	} :text
	__ksymtab_strings : AT(ADDR(__ksymtab_strings) - LOAD_OFFSET) {
		KEEP(*(__ksymtab_strings))
	} :text
	__end_rodata = .;

	. = ALIGN(4096);
	_sdata = .;
	.data : AT(ADDR(.data) - LOAD_OFFSET) {
		/* Whole pages of their own (the isolation user view maps them). */
		*(.data..page_aligned)
		. = ALIGN(4096);
		*(.data .data.* .gnu.linkonce.d.*)
		/* The global offset table of the linked position-independent libraries. */
		*(.got) *(.igot) *(.got.plt) *(.igot.plt)
	} :data
	_edata = .;

	/* Start-up code and data, freed once the first program is about to run. */
	. = ALIGN(4096);
	__init_begin = .;
	.init.text : AT(ADDR(.init.text) - LOAD_OFFSET) {
		_sinittext = .;
		*(.init.text .init.text.*)
		_einittext = .;
		/* Replacement code, copied over its sites at start-up. */
		*(.altinstr_replacement)
	} :data
	.init.data : AT(ADDR(.init.data) - LOAD_OFFSET) {
		*(.init.data .init.data.* .init.rodata .init.rodata.*)
		. = ALIGN(16);
		__setup_start = .;
		KEEP(*(.init.setup))
		__setup_end = .;
		. = ALIGN(4);
		__initcall_start = .;
		KEEP(*(.initcallearly.init))
		__initcall0_start = .;
		KEEP(*(.initcall0.init)) KEEP(*(.initcall0s.init))
		__initcall1_start = .;
		KEEP(*(.initcall1.init)) KEEP(*(.initcall1s.init))
		__initcall2_start = .;
		KEEP(*(.initcall2.init)) KEEP(*(.initcall2s.init))
		__initcall3_start = .;
		KEEP(*(.initcall3.init)) KEEP(*(.initcall3s.init))
		__initcall4_start = .;
		KEEP(*(.initcall4.init)) KEEP(*(.initcall4s.init))
		__initcall5_start = .;
		KEEP(*(.initcall5.init)) KEEP(*(.initcall5s.init))
		KEEP(*(.initcallrootfs.init))
		__initcall6_start = .;
		KEEP(*(.initcall6.init)) KEEP(*(.initcall6s.init))
		__initcall7_start = .;
		KEEP(*(.initcall7.init)) KEEP(*(.initcall7s.init))
		__initcall_end = .;
		__con_initcall_start = .;
		KEEP(*(.initcallcon.init))
		__con_initcall_end = .;
		. = ALIGN(8);
		__alt_instructions = .;
		KEEP(*(.altinstructions))
		__alt_instructions_end = .;
		. = ALIGN(8);
		__parainstructions = .;
		KEEP(*(.parainstructions))
		__parainstructions_end = .;
	} :data
	. = ALIGN(4096);
	__init_end = .;

	/*
	 * The lock-prefix sites have pages of their own, outside the init
	 * memory: they are freed at start-up when they can never be needed
	 * again and kept otherwise.
	 */
	.smp_locks : AT(ADDR(.smp_locks) - LOAD_OFFSET) {
		__smp_locks = .;
		KEEP(*(.smp_locks))
		. = ALIGN(4096);
		__smp_locks_end = .;
	} :data

	/*
	 * The symbol table, made from a first link of the kernel. It comes
	 * after all code so that adding it moves no code address.
	 */
	.kallsyms : AT(ADDR(.kallsyms) - LOAD_OFFSET) {
		KEEP(*(.kallsyms))
	} :data

	/* Zeroed by the entry head before anything runs. */
	. = ALIGN(4096);
	__bss_start = .;
	.bss : AT(ADDR(.bss) - LOAD_OFFSET) {
		*(.bss..page_aligned)
		. = ALIGN(4096);
		*(.bss .bss.* .gnu.linkonce.b.*)
		*(COMMON)
		. = ALIGN(4);
	} :data
	__bss_stop = .;

	/* The break area: early page tables and other start-up allocations. */
	. = ALIGN(4096);
	.brk (NOLOAD) : AT(ADDR(.brk) - LOAD_OFFSET) {
		__brk_base = .;
		. += 1024 * 1024;
		__brk_limit = .;
	} :data
	_end = .;

	/DISCARD/ : {
		*(.eh_frame) *(.eh_frame_hdr) *(.note.GNU-stack) *(.note.gnu.property)
		*(.comment) *(.gnu.build.attributes) *(.discard .discard.*)
	}

	.init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
}

phys_startup_32 = ABSOLUTE(startup_32 - LOAD_OFFSET);

ASSERT(SIZEOF(.init_array) == 0, "kernel objects must not need dynamic initialisation")
ASSERT(_text == __PAGE_OFFSET + LOAD_PHYSICAL_ADDR, "kernbody must start at its link address")

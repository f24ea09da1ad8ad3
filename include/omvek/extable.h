// Exception tables: the instructions of the kernel and of each module that
// are allowed to fault, kept sorted by instruction address so that a trap
// handler finds an entry by bisection.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <asm/extable.h>

// The kernel's table, which the linker script gathers from "__ex_table".
// Weak: a host test program without any fix-up site has none.
extern exception_table_entry __start___ex_table[] __weak, __stop___ex_table[] __weak;

// Sorts [start, finish) by instruction address; the relative offsets are
// adjusted as the entries move, so every entry keeps its targets.
void sort_extable(exception_table_entry *start, exception_table_entry *finish);

// The entry of a sorted table whose instruction is at value, or null.
const exception_table_entry *search_extable(const exception_table_entry *base, size_t num,
					    unsigned long value);

// Drops the entries at both ends of a module's sorted table whose
// instructions lie in its start-up code, before that code is freed; the
// module loader passes its table fields and its start-up test.
void trim_init_extable(const exception_table_entry **extable, unsigned int *num_entries,
		       bool (*within_init)(unsigned long addr, const void *mod), const void *mod);

// The kernel's own table, sorted once at start-up.
void sort_main_extable(void);
const exception_table_entry *search_kernel_exception_table(unsigned long addr);
// The kernel's table, then the module tables, then the BPF tables.
const exception_table_entry *search_exception_tables(unsigned long addr);

// Whether addr lies in the kernel's code: its permanent text, its start-up
// text until that begins to be freed (and for kernel_text_address also
// module text). __kernel_text_address accepts the start-up text even after
// it was freed, so that saved stack traces still name their callers.
int core_kernel_text(unsigned long addr);
int __kernel_text_address(unsigned long addr);
int kernel_text_address(unsigned long addr);
// Whether the function pointer ptr points into kernel (or module) code.
int func_ptr_is_kernel_text(void *ptr);

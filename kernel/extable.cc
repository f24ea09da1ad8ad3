// The kernel's exception table and the questions about kernel text that the
// trap and stack-dump code ask.
//
// stand-in(kernel/modules): the exception tables of loadable modules and of
// JIT-compiled BPF programs, and module text; none can exist before module
// loading and the BPF JIT do.
#include <omvek/extable.h>
#include <omvek/init.h>
#include <omvek/kallsyms.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <asm/sections.h>

// The build sorts the table by instruction address (scripts/sortextable.py),
// so it can be searched from the first trap on. This only checks that once,
// before the trap handlers are installed, and sorts a table that was left
// unsorted, saying so.
void __init sort_main_extable(void)
{
	for (const exception_table_entry *e = __start___ex_table; e + 1 < __stop___ex_table; e++) {
		if (ex_to_insn(e) > ex_to_insn(e + 1)) {
			pr_warn("extable: the kernel's exception table was not sorted by the build\n");
			sort_extable(__start___ex_table, __stop___ex_table);
			return;
		}
	}
}

const exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	return search_extable(__start___ex_table, __stop___ex_table - __start___ex_table, addr);
}

const exception_table_entry *search_exception_tables(unsigned long addr)
{
	return search_kernel_exception_table(addr);
}

int core_kernel_text(unsigned long addr)
{
	if (is_kernel_text(addr))
		return 1;
	// The start-up text counts until it begins to be freed.
	return system_state < SYSTEM_FREEING_INITMEM && is_kernel_inittext(addr);
}

int __kernel_text_address(unsigned long addr)
{
	if (kernel_text_address(addr))
		return 1;
	// Saved stack traces still print after the start-up text is freed.
	return is_kernel_inittext(addr);
}

int kernel_text_address(unsigned long addr)
{
	// stand-in(kernel/modules): module text, and then the text of BPF
	// programs; their lookups enter the NMI-like context-tracking state
	// when RCU is not watching this processor.
	return core_kernel_text(addr);
}

int func_ptr_is_kernel_text(void *ptr)
{
	// A function pointer is the function's address on this architecture.
	// stand-in(kernel/modules): module text.
	return core_kernel_text((unsigned long)ptr);
}

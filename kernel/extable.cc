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
#include <asm/sections.h>

// The linker concatenates the entries in object order; they are sorted
// once here, before the trap handlers are installed.
// stand-in(scripts): sorting at build time, after which this only checks.
static bool main_extable_sorted;

void __init sort_main_extable(void)
{
	sort_extable(__start___ex_table, __stop___ex_table);
	WRITE_ONCE(main_extable_sorted, true);
}

const exception_table_entry *search_kernel_exception_table(unsigned long addr)
{
	// An exception before the sort (in the early start-up code) still
	// finds its entry, the slow way.
	if (!READ_ONCE(main_extable_sorted)) {
		for (const exception_table_entry *e = __start___ex_table; e < __stop___ex_table; e++)
			if (ex_to_insn(e) == addr)
				return e;
		return nullptr;
	}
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

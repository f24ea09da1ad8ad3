// The kernel's exception table and the questions about kernel text that the
// trap and stack-dump code ask; modules and BPF programs answer for their
// own text and tables.
#include <omvek/extable.h>
#include <omvek/bpf.h>
#include <omvek/context_tracking.h>
#include <omvek/init.h>
#include <omvek/kallsyms.h>
#include <omvek/kernel.h>
#include <omvek/module.h>
#include <omvek/percpu.h>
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
	const exception_table_entry *e = search_kernel_exception_table(addr);

	if (!e)
		e = search_module_extables(addr);
	if (!e)
		e = search_bpf_extables(addr);
	return e;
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
	if (core_kernel_text(addr))
		return 1;
	// The module and BPF lookups read RCU-protected state: where RCU is
	// not watching this processor (idle, entry code), they run as if in an
	// NMI, which makes it watch.
	bool no_rcu = !rcu_is_watching_cpu(smp_processor_id());
	if (no_rcu)
		ct_nmi_enter();
	bool ret = is_module_text_address(addr) || is_bpf_text_address(addr);
	if (no_rcu)
		ct_nmi_exit();
	return ret;
}

int func_ptr_is_kernel_text(void *ptr)
{
	// A function pointer is the function's address on this architecture.
	unsigned long addr = (unsigned long)ptr;

	return core_kernel_text(addr) || is_module_text_address(addr);
}

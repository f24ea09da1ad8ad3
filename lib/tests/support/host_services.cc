// Hosted versions of the kernel services the library calls that live
// outside the library: symbol lookup, clocks, firmware nodes, the random
// pool, credentials, the preemption count and the static-key flag. Weak,
// so that a test with versions of its own (to observe the calls) takes
// over.
#include <cstdio>
#include <cstring>

#include <omvek/kallsyms.h>
#include <omvek/clk.h>
#include <omvek/fwnode.h>
#include <omvek/random.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/jump_label.h>

// The calendar conversion is the kernel's own, so the tests of %ptT check it.
#include "../../../kernel/time/timeconv.cc"

__attribute__((weak)) bool static_key_initialized;

__attribute__((weak)) int sprint_symbol(char *buffer, unsigned long address)
{
	return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

__attribute__((weak)) int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

__attribute__((weak)) int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

__attribute__((weak)) int sprint_backtrace(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

__attribute__((weak)) int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return sprint_symbol(buffer, address);
}

__attribute__((weak)) const char *__clk_get_name(const clk *clk)
{
	return nullptr;
}

__attribute__((weak)) const char *fwnode_get_name(const fwnode_handle *fwnode)
{
	return "";
}

__attribute__((weak)) const char *fwnode_get_name_prefix(const fwnode_handle *fwnode)
{
	return "";
}

__attribute__((weak)) unsigned int fwnode_count_parents(const fwnode_handle *fwnode)
{
	return 0;
}

__attribute__((weak)) fwnode_handle *fwnode_get_nth_parent(fwnode_handle *fwnode,
							    unsigned int depth)
{
	return nullptr;
}

__attribute__((weak)) void fwnode_handle_put(fwnode_handle *fwnode) {}

__attribute__((weak)) int execute_with_initialized_rng(notifier_block *nb)
{
	return 0;
}

__attribute__((weak)) unsigned int kptr_restrict_preempt_count(void)
{
	return 0;
}

__attribute__((weak)) bool kptr_restrict_may_show_raw(void)
{
	return false;
}

// Module memory and symbols, as the kernel's own lookups ask for them.
//
// stand-in(kernel/modules): the module address tree and the symbol tables
// of loaded modules; until modules load, no address belongs to one and no
// name is one of theirs.
#include <omvek/errno.h>
#include <omvek/module.h>

module *__module_address(unsigned long addr)
{
	return nullptr;
}

bool is_module_address(unsigned long addr)
{
	return __module_address(addr) != nullptr;
}

module *__module_text_address(unsigned long addr)
{
	return nullptr;
}

bool is_module_text_address(unsigned long addr)
{
	return __module_text_address(addr) != nullptr;
}

const exception_table_entry *search_module_extables(unsigned long addr)
{
	return nullptr;
}

const char *module_address_lookup(unsigned long addr, unsigned long *symbolsize,
				  unsigned long *offset, char **modname,
				  const unsigned char **modbuildid, char *namebuf)
{
	return nullptr;
}

int lookup_module_symbol_name(unsigned long addr, char *symname)
{
	return -ERANGE;
}

unsigned long module_kallsyms_lookup_name(const char *name)
{
	return 0;
}

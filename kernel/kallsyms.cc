// Symbol lookup for code addresses.
#include <omvek/kallsyms.h>
#include <omvek/sprintf.h>

// stand-in(kernel): the symbol table. Every address is one without a symbol,
// written as a hexadecimal number.
static int unknown_symbol(char *buffer, unsigned long address)
{
	return snprintf(buffer, KSYM_SYMBOL_LEN, "0x%lx", address);
}

int sprint_symbol(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

int sprint_symbol_build_id(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

int sprint_symbol_no_offset(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

int sprint_backtrace(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

int sprint_backtrace_build_id(char *buffer, unsigned long address)
{
	return unknown_symbol(buffer, address);
}

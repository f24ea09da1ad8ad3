// Symbol lookup for code addresses.
//
// stand-in(kernel): the symbol table; until it exists the lookups write the
// address as a hexadecimal number, as they do for an address without a
// symbol.
#pragma once

#include <omvek/types.h>

#define KSYM_NAME_LEN 512
// Name, "+offset/size", " [module build-id]" and the NUL.
#define KSYM_SYMBOL_LEN (KSYM_NAME_LEN + 128)

// Each writes the symbol text of address into buffer (KSYM_SYMBOL_LEN
// bytes) and returns its length. The backtrace forms look up address - 1,
// so a return address after a call that does not return names the caller.
int sprint_symbol(char *buffer, unsigned long address);
int sprint_symbol_build_id(char *buffer, unsigned long address);
int sprint_symbol_no_offset(char *buffer, unsigned long address);
int sprint_backtrace(char *buffer, unsigned long address);
int sprint_backtrace_build_id(char *buffer, unsigned long address);

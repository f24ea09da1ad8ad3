// Loadable modules.
//
// stand-in(kernel/modules): the module record, loading, symbol resolution,
// reference counts and the module list; only the report of loaded modules that
// warnings and oopses print exists so far.
#pragma once

#include <omvek/compiler.h>

struct module;

// Logs "Modules linked in:" and the loaded modules.
void print_modules(void);
// References that keep a module loaded; try_module_get fails while it
// unloads. A null module is the kernel itself and always succeeds.
void __module_get(module *mod);
bool try_module_get(module *mod);
void module_put(module *mod);
// Asks user space to load the module named by fmt.
__printf(2, 3) int __request_module(bool wait, const char *fmt, ...);

// The address of the exported symbol called symbol, taking a reference on
// its owner, or null (unknown, or its module is not live). Each success is
// paired with __symbol_put(symbol) or symbol_put_addr(the address).
void *__symbol_get(const char *symbol);
void __symbol_put(const char *symbol);
void symbol_put_addr(void *addr);

// Module memory and symbols, for the kernel's own lookups; callers hold the
// module mutex or run with preemption disabled. An unformed module counts
// as none.
struct exception_table_entry;
// The module whose memory (any region) or text (core or init) contains
// addr, or null.
module *__module_address(unsigned long addr);
bool is_module_address(unsigned long addr);
module *__module_text_address(unsigned long addr);
bool is_module_text_address(unsigned long addr);
// The exception-table entry of the module containing addr, or null.
const exception_table_entry *search_module_extables(unsigned long addr);
// The module symbol containing addr, as kallsyms_lookup: the name copied
// into namebuf, its size, the offset and the module's name; null for none.
const char *module_address_lookup(unsigned long addr, unsigned long *symbolsize,
				  unsigned long *offset, char **modname,
				  const unsigned char **modbuildid, char *namebuf);
// 0 with the name of the module symbol containing addr, or -ERANGE.
[[nodiscard]] int lookup_module_symbol_name(unsigned long addr, char *symname);
// The address of the module symbol name ("module:symbol" limits the search
// to that module), or 0.
unsigned long module_kallsyms_lookup_name(const char *name);

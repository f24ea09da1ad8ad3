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

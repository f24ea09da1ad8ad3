// Loadable modules.
//
// stand-in(kernel/modules): the module record, loading, symbol resolution,
// reference counts and the module list; only the report of loaded modules that
// warnings and oopses print exists so far.
#pragma once

struct module;

extern "C" {
// Logs "Modules linked in:" and the loaded modules.
void print_modules(void);
}

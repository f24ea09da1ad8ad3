// Hosted stand-ins for module references and module loading requests.
#pragma once

#include <string>
#include <vector>

struct module;

namespace host {

// References currently held on mod (by __module_get/try_module_get).
long module_refs(const module *mod);
// Makes try_module_get fail on mod, as while it unloads.
void set_module_unloading(const module *mod, bool unloading);
// The names __request_module was asked for, oldest first, and what it
// runs for a name (a registration, say) before answering `result`.
const std::vector<std::string> &module_requests();
void clear_module_requests();
void on_module_request(int (*handler)(const char *name));

} // namespace host

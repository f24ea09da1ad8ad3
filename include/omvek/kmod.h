// Asking user space to load a module: the module-loading program is
// started with the module's name (__request_module, declared in
// include/omvek/module.h).
#pragma once

#include <omvek/module.h>

#define KMOD_PATH_LEN 256
// Requests running at once; further ones wait up to 5 s.
#define MAX_KMOD_CONCURRENT 50

// The program, "/sbin/modprobe" by default; empty turns requests off.
extern char modprobe_program_path[KMOD_PATH_LEN];

#define request_module(mod...) __request_module(true, mod)
#define request_module_nowait(mod...) __request_module(false, mod)

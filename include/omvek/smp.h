// Cross-processor function calls.
//
// stand-in(kernel): the call queues and the interprocessor interrupt that
// carries them; until a second processor runs, a call for "every online
// processor" runs here only.
#pragma once

#include <omvek/compiler.h>

typedef void (*smp_call_func_t)(void *info);

// Runs func(info) on every online processor, this one included (with
// interrupts disabled locally); with wait, returns only when all are done.
void on_each_cpu(smp_call_func_t func, void *info, int wait);

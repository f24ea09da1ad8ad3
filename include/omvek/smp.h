// Cross-processor function calls.
//
// stand-in(kernel): the call queues and the interprocessor interrupt that
// carries them; until a second processor runs, a call for "every online
// processor" runs here only.
#pragma once

#include <omvek/compiler.h>
#include <omvek/cpumask.h>

typedef void (*smp_call_func_t)(void *info);

// One asynchronous single-processor call: the function and its argument,
// owned by the caller until the function has run.
struct call_single_data {
	smp_call_func_t func;
	void *info;
	unsigned int flags;
};

// Runs func(info) on every online processor, this one included (with
// interrupts disabled locally); with wait, returns only when all are done.
void on_each_cpu(smp_call_func_t func, void *info, int wait);

// Runs func(info) on processor cpu with interrupts disabled there; with
// wait, returns when it has run. -ENXIO when cpu is not online.
[[nodiscard]] int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait);

// Queues csd's function for processor cpu and returns at once; -ENXIO when
// cpu is not online.
[[nodiscard]] int smp_call_function_single_async(int cpu, call_single_data *csd);

// Runs func(info) on every online processor of mask except the caller's.
void smp_call_function_many(const cpumask *mask, smp_call_func_t func, void *info, bool wait);

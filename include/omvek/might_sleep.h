// The test build's checks of what code assumes about its context. The
// kernel is not preemptible and its spinlocks leave the preemption count
// alone, so the test build keeps its own per-processor count of the
// spinlocks held; a function that may sleep asserts, through might_sleep,
// that it is not called with one held, with interrupts off, in interrupt
// context or with bottom halves off. The shipped kernel compiles all of it
// away.
#pragma once

#include <omvek/compiler.h>
#include <omvek/percpu.h>
#include <omvek/test_hooks.h>

// Spinlocks (of every kind) the processor holds; test builds only.
DECLARE_PER_CPU(int, spinlocks_held);
// Reports made so far, for the tests of the check itself.
extern unsigned int might_sleep_reports;

// Reports a call, from ip, of a function that may sleep in a context that
// must not; file and line name the function's check.
void __might_sleep(const char *file, int line, unsigned long ip);

#define might_sleep() \
	do { \
		if constexpr (test_hooks) \
			__might_sleep(__FILE__, __LINE__, (unsigned long)__builtin_return_address(0)); \
	} while (0)

static __always_inline void spinlocks_held_add(int n)
{
	if constexpr (test_hooks)
		this_cpu_ptr_of(spinlocks_held)[0] += n;
}

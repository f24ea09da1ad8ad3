// The scheduler's own code section: the functions a sleeping task's stack
// passes through on its way into the switch, which a wait-channel report
// looks past.
#pragma once

#include <omvek/compiler.h>

struct task_struct;

#define __sched __attribute__((section(".sched.text")))

// Whether addr lies in the scheduler's or the spin locks' code sections.
int in_sched_functions(unsigned long addr);
// The address a blocked task waits at (the first return address on its
// stack outside those sections), or 0 for a running, waking or queued task,
// a null task or the caller itself.
unsigned long get_wchan(task_struct *p);

// Creating and releasing tasks.
//
// stand-in(kernel): process creation proper (copy_process with its undo
// order, pids, clone flags); kernel threads come from a least version.
#pragma once

#include <omvek/sched.h>

// The boot processor's first task; it becomes that processor's idle task.
extern task_struct init_task;

// Starts fn(arg) in a new kernel thread named name; returns its pid (or 0
// until pids exist) or a negative error.
[[nodiscard]] int kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);

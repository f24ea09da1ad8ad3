// Making and releasing tasks.
//
// stand-in(kernel): creation requests, task flags and the initial task; only
// what the architecture's fork code and the first context switch need.
#pragma once

#include <omvek/sched.h>

#define PF_USER_WORKER 0x00004000u
#define PF_KTHREAD 0x00200000u

#define CLONE_SETTLS 0x00080000u

// What an entry point asks of kernel_clone.
struct clone_request {
	u64 flags;
	unsigned long stack;
	unsigned long tls;
	int (*fn)(void *);
	void *fn_arg;
};

extern task_struct init_task;

int copy_thread(task_struct *p, const clone_request *args);
int arch_dup_task_struct(task_struct *dst, task_struct *src);

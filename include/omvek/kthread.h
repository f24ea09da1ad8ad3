// Kernel threads' control records.
//
// stand-in(kernel): kthreadd, creation requests, stopping and parking come
// with the kernel-thread code; a kernel thread's record holds its routine,
// argument and result.
#pragma once

#include <omvek/types.h>

struct task_struct;

struct kthread {
	unsigned long flags;
	int result;
	int (*threadfn)(void *);
	void *data;
	char *full_name;
};

// Attaches a kernel-thread record to p; false when memory is short.
[[nodiscard]] bool set_kthread_struct(task_struct *p);
void free_kthread_struct(task_struct *k);
kthread *to_kthread(task_struct *k);

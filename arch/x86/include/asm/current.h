// The current task, and the other per-processor words that the entry code
// and the context switch touch on every pass.
#pragma once

#include <omvek/compiler.h>
#include <omvek/percpu.h>

struct task_struct;

struct pcpu_hot_words {
	task_struct *current_task;
	unsigned long top_of_stack; // the running task's stack page + its size
};

DECLARE_PER_CPU(pcpu_hot_words, pcpu_hot);

// The task running on this processor. Out of line: library code built once
// also runs in host programs, which supply their own.
task_struct *get_current(void);

#define current get_current()

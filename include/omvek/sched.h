// Tasks, sleeping and waking.
//
// stand-in(kernel/sched): the task record and the scheduler itself; library
// code sleeps and wakes only through these calls.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/sched/entity.h>
#include <asm/processor.h>

// The task record. Each area of the kernel keeps its fields in its own block
// below; the architecture's state stays last because its FPU area is sized
// at start-up.
struct task_struct {
	// Scheduler state.
	unsigned int __state;

	// Fair-class entity.
	sched_entity se;

	// Identity, relationships and lifetime.
	void *stack;
	char comm[16];

	// Architecture state, last.
	thread_struct thread;
};

#define TASK_RUNNING 0x0000u
#define TASK_INTERRUPTIBLE 0x0001u
#define TASK_UNINTERRUPTIBLE 0x0002u
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

task_struct *get_current(void);
// Sets the current task's state; set_current_state also orders the store
// before the caller's next check of its wake-up condition.
void __set_current_state(unsigned int state);
void set_current_state(unsigned int state);
void schedule(void);
int wake_up_process(task_struct *task);
int __cond_resched(void);
// Nanoseconds of this processor's scheduler clock; usable from any context.
u64 local_clock(void);
// The task's command name (at most 15 characters) copied into buf.
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk);

#define current get_current()

static inline int cond_resched(void) { return __cond_resched(); }

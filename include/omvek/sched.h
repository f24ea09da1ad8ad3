// Tasks, sleeping and waking.
//
// stand-in(kernel/sched): the task record and the scheduler itself; library
// code sleeps and wakes only through these calls.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <asm/current.h>
#include <asm/processor.h>

struct mm_struct;

// stand-in(kernel/sched): the header every task record starts with, its
// thread flags read and changed atomically by other processors.
struct thread_info {
	unsigned long flags;
	unsigned int cpu;
};

// The task record. Each area of the kernel keeps its fields in its own block
// below; the architecture's state stays last because its FPU area is sized
// at start-up.
struct task_struct {
	// Scheduler state.
	struct thread_info thread_info; // first: the thread-information header
	unsigned int __state;

	// Fair-class entity.

	// Identity, relationships and lifetime.
	// stand-in(kernel): the task's lifetime, relationships and resources; only
	// what the architecture's fork and switch code reads.
	unsigned int flags; // PF_*
	void *stack;
	unsigned long stack_canary;
	mm_struct *mm;
	char comm[16];

	// Architecture state, last.
	thread_struct thread;
};

#define TASK_RUNNING 0x0000u
#define TASK_INTERRUPTIBLE 0x0001u
#define TASK_UNINTERRUPTIBLE 0x0002u
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

// Sets the current task's state; set_current_state also orders the store
// before the caller's next check of its wake-up condition.
void __set_current_state(unsigned int state);
void set_current_state(unsigned int state);
void schedule(void);
void schedule_tail(task_struct *prev);
int wake_up_process(task_struct *task);
int __cond_resched(void);
// Nanoseconds of this processor's scheduler clock; usable from any context.
u64 local_clock(void);
// The task's command name (at most 15 characters) copied into buf.
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk);

static inline bool test_tsk_thread_flag(const task_struct *p, int bit)
{
	return (READ_ONCE(p->thread_info.flags) >> bit) & 1;
}
static inline void set_tsk_thread_flag(task_struct *p, int bit)
{
	__atomic_fetch_or(&p->thread_info.flags, 1ul << bit, __ATOMIC_SEQ_CST);
}
static inline void clear_tsk_thread_flag(task_struct *p, int bit)
{
	__atomic_fetch_and(&p->thread_info.flags, ~(1ul << bit), __ATOMIC_SEQ_CST);
}

static inline int cond_resched(void) { return __cond_resched(); }

// Task work: callbacks queued on a task that it runs itself in process
// context, on its way back to user mode, at signal delivery or at exit.
#pragma once

#include <omvek/rcupdate.h>
#include <omvek/sched.h>

typedef void (*task_work_func_t)(rcu_head *work);

// How task_work_add tells the task. Bits 8-15 of the argument are flags,
// ignored when the mode is decoded.
enum task_work_notify_mode {
	TWA_NONE = 0,
	TWA_RESUME = 1,		// at the next return to user mode
	TWA_SIGNAL = 2,		// interrupt the task like a signal
	TWA_SIGNAL_NO_IPI = 3,	// the same, without interrupting a running task
	TWA_NMI_CURRENT = 4,	// from NMI context, for the current task
};
#define TWAF_FLAGS 0xff00

static inline void init_task_work(rcu_head *twork, task_work_func_t func) { twork->func = func; }

// Queues work on task; 0, -ESRCH once the task ran its exit-time work, or
// -EINVAL for TWA_NMI_CURRENT on another task.
[[nodiscard]] int task_work_add(task_struct *task, rcu_head *work, int notify);
// Unlinks and returns the first queued item for which match(item, data)
// holds, or null.
rcu_head *task_work_cancel_match(task_struct *task, bool (*match)(rcu_head *, void *), void *data);
// The same for the first item with callback func.
rcu_head *task_work_cancel_func(task_struct *task, task_work_func_t func);
// Unlinks exactly cb; true if it was still queued.
bool task_work_cancel(task_struct *task, rcu_head *cb);
// Runs the current task's items, most recently added first, until none
// are left; an exiting task accepts no more afterwards.
void task_work_run(void);

static inline bool task_work_pending(const task_struct *task) { return READ_ONCE(task->task_works); }

static inline void exit_task_work(task_struct *task)
{
	(void)task;
	task_work_run();
}

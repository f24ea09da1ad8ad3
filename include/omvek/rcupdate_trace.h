// Tasks-trace RCU: readers are marked per task, so a reader may sleep, and
// a grace period waits for every task that was inside a reader when it
// began. The readers are small enough to be expanded where they are used;
// the slow paths live in kernel/rcu/tasks.cc.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/kernel.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>

// Values of the special word's must_report byte.
#define TRC_MUST_REPORT 0x1	// the reader must report at unlock
#define TRC_SEEN_THIS_GP 0x2	// the task has been checked this grace period

void rcu_read_unlock_trace_special(task_struct *t);
void rcu_tasks_trace_qs_blkd(task_struct *t);
// Exchanges must_report from old to new_ (the whole special word at once,
// so that no other byte's update is lost); returns the must_report found.
u8 rcu_trc_cmpxchg_need_qs(task_struct *t, u8 old, u8 new_);

static inline void rcu_trace_read_lock(void)
{
	task_struct *t = current;
	WRITE_ONCE(t->trace_nesting, READ_ONCE(t->trace_nesting) + 1);
	barrier();
}

static inline void rcu_trace_read_unlock(void)
{
	task_struct *t = current;
	const int nesting = READ_ONCE(t->trace_nesting) - 1;
	barrier();
	if (likely(!READ_ONCE(t->trace_special.s)) || nesting) {
		WRITE_ONCE(t->trace_nesting, nesting);
		return;
	}
	// An unlock in progress: the grace-period side must not take the
	// task for one outside a reader until the slow path is done.
	WRITE_ONCE(t->trace_nesting, INT_MIN);
	rcu_read_unlock_trace_special(t);
}

// The tasks-trace quiescent state of t at a context switch: a reader that
// ended reports; a task switched out inside a reader joins its CPU's list
// of blocked readers.
static inline void rcu_tasks_trace_qs(task_struct *t)
{
	const int nesting = READ_ONCE(t->trace_nesting);
	if (READ_ONCE(t->trace_special.b.must_report) == TRC_MUST_REPORT && !nesting)
		(void)rcu_trc_cmpxchg_need_qs(t, TRC_MUST_REPORT, TRC_SEEN_THIS_GP);
	else if (nesting && nesting != INT_MIN && !READ_ONCE(t->trace_special.b.blocked))
		rcu_tasks_trace_qs_blkd(t);
}

void call_rcu_tasks_trace(rcu_head *rhp, rcu_callback_t func);
void synchronize_rcu_tasks_trace(void);
void rcu_barrier_tasks_trace(void);
task_struct *get_rcu_tasks_trace_gp_kthread(void);
void show_rcu_tasks_trace_gp_kthread(void);
void show_rcu_tasks_gp_kthreads(void);
// A new task starts outside every reader and off every list.
void rcu_tasks_trace_init_task(task_struct *t);
// Sets up the queues at start-up, from rcu_init.
void rcu_init_tasks_generic(void);
// From do_exit: the exiting task leaves tasks-trace RCU's view.
void exit_tasks_rcu_finish(void);

// Parameters and counters the tests and the state dump read.
extern int rcu_task_ipi_delay;
extern int rcu_task_stall_timeout;
extern int rcu_task_stall_info;
extern int rcu_task_contend_lim;
extern int rcu_task_collapse_lim;
extern int rcu_task_lazy_lim;
struct rcu_tasks_trace_stats {
	unsigned long gp_seq;
	unsigned long ipis_sent;
	unsigned long ipis_failed;
	int enqueue_queues;
	int dequeue_queues;
	int enqueue_shift;
	unsigned long n_holdouts;
	int gp_phase;
};
void rcu_tasks_trace_get_stats(rcu_tasks_trace_stats *st);
// Number of callbacks queued on cpu's queue.
long rcu_tasks_trace_queued(int cpu);

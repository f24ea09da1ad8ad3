// A process's signal records: the signal-action table (sighand) that
// threads may share, and the process record (group_signal_state) that every
// thread of a process shares.
//
// stand-in(kernel): signal queues, delivery, group stop and the
// interval-timer state come with the signal code; these records carry what
// creation and release of tasks set up.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>
#include <omvek/pid.h>

struct tty_struct;

#define SIG_DFL ((void *)0)
#define SIG_IGN ((void *)1)

struct k_sigaction {
	void *handler;
	unsigned long flags;
	void *restorer;
	u64 mask;
};

struct sighand {
	refcount_t count;
	waitqueue_head signalfd_wqh;
	k_sigaction action[64];
	spinlock_t siglock;
};

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

#define RLIMIT_CPU 0
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_SIGPENDING 11
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0ul)

// The process cannot be killed: the init of a PID namespace.
#define SIGNAL_UNKILLABLE 0x00000040u

// A fork in progress on the caller's process: signals sent to whole process
// groups meanwhile are collected here and reach the child too.
struct multiprocess_signals {
	u64 signal;
	hlist_node node;
};

struct group_signal_state {
	refcount_t sigcnt;
	atomic_t live;
	int nr_threads;
	list_head thread_head;
	task_struct *curr_target;
	u64 shared_pending;
	hlist_head multiprocess;
	unsigned int flags;
	bool has_child_subreaper;
	bool is_child_subreaper;
	pid *pids[PIDTYPE_MAX];
	tty_struct *tty;
	rlimit rlim[RLIM_NLIMITS];
	short oom_score_adj;
	short oom_score_adj_min;
};

static inline pid *task_pid(task_struct *task) { return task->thread_pid; }
static inline pid *task_tgid(task_struct *task) { return task->signal->pids[PIDTYPE_TGID]; }
static inline bool thread_group_leader(task_struct *p) { return p->exit_signal >= 0; }

static inline unsigned long task_rlimit(task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_cur);
}

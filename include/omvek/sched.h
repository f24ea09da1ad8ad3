// Tasks, sleeping and waking.
//
// stand-in(kernel/sched): the task record and the scheduler itself; library
// code sleeps and wakes only through these calls.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/rcupdate.h>
#include <asm/current.h>
#include <asm/processor.h>

struct pid;
struct cred;
struct fs_struct;
struct files_struct;
struct mm_struct;
struct sighand;
struct group_signal_state;
struct completion;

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
	unsigned int flags;		// PF_*
	refcount_t usage;		// ordinary references
	refcount_t rcu_users;		// the release and the final switch
	refcount_t stack_refcount;
	void *stack;			// TASK_STACK_SIZE bytes, magic word lowest
	unsigned long stack_canary;
	int exit_state;
	int exit_code;
	int exit_signal;		// to the parent when the group ends; -1: thread
	int pdeath_signal;
	unsigned int ptrace;
	pid_t pid;
	pid_t tgid;
	// Guarded by tasklist_lock (written); read under RCU.
	task_struct *real_parent;
	task_struct *parent;
	list_head children;
	list_head sibling;
	task_struct *group_leader;
	list_head thread_node;		// in signal->thread_head
	list_head tasks;		// in init_task.tasks
	struct pid *thread_pid;
	hlist_node pid_links[4];	// one per pid type
	struct completion *vfork_done;
	int *set_child_tid;		// user addresses
	int *clear_child_tid;
	u64 utime;
	u64 stime;
	u64 gtime;
	u64 start_time;			// monotonic ns
	u64 start_boottime;		// ns including suspend
	u64 parent_exec_id;
	u64 self_exec_id;
	unsigned long timer_slack_ns;
	unsigned long default_timer_slack_ns;
	int nr_dirtied;
	int nr_dirtied_pause;
	// alloc_lock guards fs, files, mm and comm against readers of
	// another task.
	spinlock_t alloc_lock;
	const struct cred *real_cred;
	const struct cred *cred;
	fs_struct *fs;
	files_struct *files;
	mm_struct *mm;
	mm_struct *active_mm;
	struct sighand *sighand;
	group_signal_state *signal;
	u64 blocked;			// blocked signals, bit n-1 for signal n
	u64 pending;			// private pending signals
	void *worker_private;		// the kernel-thread record
	rcu_head rcu;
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
void schedule_preempt_disabled(void);
int wake_up_process(task_struct *task);
int __cond_resched(void);
// Nanoseconds of this processor's scheduler clock; usable from any context.
u64 local_clock(void);
// The task's command name (at most 15 characters) copied into buf.
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk);

// Called from the tick with interrupts off.
void scheduler_tick(void);

#define current get_current()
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

// Tasks, sleeping and waking.
#pragma once

#include <omvek/compiler.h>
#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/rcupdate.h>
#include <asm/current.h>
#include <omvek/llist.h>
#include <omvek/spinlock.h>
#include <asm/processor.h>
#include <omvek/sched/entity.h>
#include <omvek/restart_block.h>
#include <omvek/posix-timers_types.h>
#include <omvek/rbtree.h>
#include <omvek/mutex.h>

struct sched_class_table;
enum cpuhp_state : int;

// The header every task record starts with: thread flags (TIF_*), read and
// changed atomically by other processors, and the processor the task is on.
struct thread_info {
	unsigned long flags;
	unsigned int cpu;
};

#define TIF_NOTIFY_RESUME 1
#define TIF_SIGPENDING 2
#define TIF_NEED_RESCHED 3
#define TIF_NOTIFY_SIGNAL 17
#define TIF_POLLING_NRFLAG 21
#define TIF_MEMDIE 18		// an OOM victim: may use the reserves to exit
#define _TIF_NOTIFY_RESUME (1ul << TIF_NOTIFY_RESUME)
#define _TIF_SIGPENDING (1ul << TIF_SIGPENDING)
#define _TIF_NEED_RESCHED (1ul << TIF_NEED_RESCHED)
#define _TIF_NOTIFY_SIGNAL (1ul << TIF_NOTIFY_SIGNAL)
#define _TIF_POLLING_NRFLAG (1ul << TIF_POLLING_NRFLAG)
#define _TIF_MEMDIE (1ul << TIF_MEMDIE)

// A task's entry in a processor's wake list; the type word tells the
// cross-processor call code that the entry is a task to enqueue.
#define CSD_TYPE_TTWU 0x30u
struct wake_list_entry {
	llist_link llist;
	unsigned int u_flags;
};

// The real-time entity: the class's queue link, the watchdog of the real-time
// CPU-time limit (ticks run since the last sleep, and the tick last counted)
// and the round-robin slice.
struct sched_rt_entity {
	list_head run_list;
	unsigned long timeout;
	unsigned long watchdog_stamp;
	unsigned int time_slice;
	unsigned short on_rq;
};

// Run-delay statistics: how often and how long the task waited runnable.
struct sched_info {
	unsigned long pcount;
	u64 run_delay;
	u64 last_arrival;
	u64 last_queued;
};

// A wake queue's link; the list ends in WAKE_Q_TAIL, null means "on none".
struct wake_q_node {
	wake_q_node *next;
};

struct pid;
struct cred;
struct fs_struct;
struct files_struct;
struct mm_struct;
struct sighand;
struct group_signal_state;
struct completion;
struct rt_mutex_waiter;

// The task record. Each area of the kernel keeps its fields in its own block
// below; the architecture's state stays last because its FPU area is sized
// at start-up.
// A task name holds this many bytes, the terminating zero included.
#define TASK_COMM_LEN 16

struct task_struct {
	// Scheduler state.
	struct thread_info thread_info;	// first: the thread-information header
	unsigned int run_state;
	unsigned int saved_state;
	unsigned int flags;		// PF_*
	int running_now;		// 1 from the switch in until the switch out ends
	wake_list_entry wake_entry;
	int last_cpu;
	int wake_target;
	int queue_state;		// TASK_ON_RQ_*
	int eff_prio;
	int nice_prio;
	int base_prio;
	unsigned int rt_priority;
	sched_rt_entity rt;
	const sched_class_table *class_ptr;
	hlist_head preempt_notifiers;
	unsigned int policy;
	int allowed_count;
	const unsigned long *effective_cpus;
	unsigned long *requested_cpus;
	unsigned long allowed_cpus;
	unsigned short migration_disabled;
	struct sched_info sched_info;
	unsigned sched_reset_on_fork : 1;
	unsigned sched_contributes_to_load : 1;
	unsigned in_iowait : 1;
	unsigned sched_remote_wakeup : 1;
	unsigned sched_migrated : 1;
	unsigned long nvcsw;
	unsigned long nivcsw;
	spinlock_t prio_lock;		// before any run-queue lock
	wake_q_node wake_q;
	// Priority inheritance, under prio_lock: the top waiter of every
	// rt-mutex the task owns (through the waiters' pi nodes), the task of
	// the highest of them as the priority was last set from it, and the
	// waiter the task is blocked with.
	rbtree_root_cached pi_waiters;
	task_struct *pi_top_task;
	struct rt_mutex_waiter *pi_blocked_on;

	// Fair-class entity.
	sched_entity se;

	// Identity, relationships and lifetime.
	refcount_t usage;		// ordinary references
	refcount_t rcu_users;		// the release and the final switch
	refcount_t stack_refcount;
	void *stack;			// TASK_STACK_SIZE bytes, magic word lowest
	unsigned long stack_canary;
	int pagefault_disabled;		// nesting count: faults go to the fix-ups
	int exit_state;
	int exit_code;
	int exit_signal;		// to the parent when the group ends; -1: thread
	int pdeath_signal;
	unsigned long atomic_flags;	// PFA_* bits, changed atomically
	unsigned int ptrace;		// PT_* bits and the tracer's options << 3
	unsigned int personality;	// the execution-domain word, kept across fork and exec
	bool exit_dumpable;		// released an address space its user could dump
	unsigned long ptrace_message;	// PTRACE_GETEVENTMSG's answer
	struct signal_info_record *last_siginfo;	// of the stop for the tracer, else null
	pid_t pid;
	pid_t tgid;
	// Guarded by tasklist_lock (written); read under RCU.
	task_struct *real_parent;
	task_struct *parent;
	list_head children;
	list_head sibling;
	list_head traced_list;		// the tracees of this task
	list_head trace_link;		// in the tracer's traced_list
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
	restart_record restart_block;	// what restart_syscall resumes
	// Futexes: the registered robust list (a user pointer), the PI
	// states the task owns (under prio_lock), one spare PI state, and
	// the exit state with the mutex that lets waiters sleep until the
	// exit clean-up is over.
	struct robust_list_head __user *robust_list;
	list_head pi_state_list;
	struct futex_pi_state *pi_state_cache;
	struct mutex futex_exit_mutex;
	unsigned int futex_state;
	int nr_dirtied;
	int nr_dirtied_pause;
	// alloc_lock guards fs, files, mm and comm against readers of
	// another task.
	spinlock_t alloc_lock;
	const struct cred *objective_cred;	// what others see and check
	const struct cred *subjective_cred;	// what the task acts with
	const struct cred *tracer_cred;
	fs_struct *fs;
	files_struct *files;
	mm_struct *mm;
	mm_struct *active_mm;
	struct sighand *sighand;
	group_signal_state *signal;
	struct nsproxy *nsproxy;		// changed under alloc_lock
	struct sem_undo_list *sysvsem_undo;	// System V semaphore undo list, or null
	list_head sysvshm_list;		// System V segments it created, under alloc_lock
	u64 blocked;			// blocked signals, bit n-1 for signal n
	u64 pending;			// private pending signals
	u64 real_blocked;		// blocked set while rt_sigtimedwait sleeps
	u64 saved_sigmask;		// put back after a handler or a wait
	bool restore_sigmask;		// saved_sigmask is to be put back
	unsigned int job_state_word;	// job-control bits (JOBCTL_*)
	unsigned long sas_ss_sp;	// alternate signal stack
	size_t sas_ss_size;
	unsigned int sas_ss_flags;
	void *worker_private;		// the kernel-thread record
	rcu_head rcu;
	// Tasks-trace RCU (kernel/rcu/tasks.cc): the read-side nesting
	// (negative while an unlock is in progress), the special word read
	// whole by the unlock fast path, the CPU an inspection call is
	// outstanding to (-1 none), and the holdout and blocked-reader links.
	int trace_nesting;
	union rcu_trace_special_word {
		struct {
			u8 blocked;
			u8 must_report;
			u8 expedite_hint;
			u8 needs_barrier;
		} b;
		u32 s;
	} trace_special;
	int trace_ipi_cpu;
	list_head trace_holdout_link;
	list_head trace_blocked_link;
	int trace_blocked_cpu;
	rcu_head *task_works;		// task_work list, lock-free
	// Thread CPU timers, guarded by the signal lock, and their deferred
	// expiry handling.
	cpu_timer_set posix_cputimers;
	posix_cputimers_work cputimers_work;
	char comm[TASK_COMM_LEN];
	// Block I/O: the active plug (on the task's stack) and, while the task
	// is inside a bio submission, its pair of pending bio lists.
	struct blk_plug *plug;
	struct bio_list *bio_list;
	// Control groups: the css set (RCU-published, changed under cset_lock)
	// and the link in one of its task lists.
	struct css_set *cgroups;
	list_head cg_list;

	// Architecture state, last.
	thread_struct thread;
};

static_assert(__builtin_offsetof(task_struct, thread_info) == 0);

// Task states (run_state bits).
#define TASK_RUNNING 0x0000u
#define TASK_INTERRUPTIBLE 0x0001u
#define TASK_UNINTERRUPTIBLE 0x0002u
#define __TASK_STOPPED 0x0004u
#define __TASK_TRACED 0x0008u
#define EXIT_DEAD 0x0010u
#define EXIT_ZOMBIE 0x0020u
#define TASK_PARKED 0x0040u
#define TASK_DEAD 0x0080u
#define TASK_WAKEKILL 0x0100u
#define TASK_WAKING 0x0200u
#define TASK_NOLOAD 0x0400u
#define TASK_NEW 0x0800u
#define TASK_RTLOCK_WAIT 0x1000u
#define TASK_FREEZABLE 0x2000u
#define TASK_FROZEN 0x8000u
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_REPORT_MAX 0x80u

// queue_state values.
#define TASK_ON_RQ_QUEUED 1
#define TASK_ON_RQ_MIGRATING 2

// Task flags.
#define PF_IDLE 0x00000002u
#define PF_EXITING 0x00000004u
#define PF_IO_WORKER 0x00000010u
#define PF_WQ_WORKER 0x00000020u
#define PF_MEMALLOC 0x00000800u
#define PF_NOFREEZE 0x00008000u
#define PF_KSWAPD 0x00020000u
#define PF_MEMALLOC_NOFS 0x00040000u
#define PF_MEMALLOC_NOIO 0x00080000u
#define PF_LOCAL_THROTTLE 0x00100000u
#define PF_KTHREAD 0x00200000u
#define PF_NO_SETAFFINITY 0x04000000u

// Policies.
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

#define MAX_RT_PRIO 100
#define MAX_PRIO 140
#define DEFAULT_PRIO 120
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

// The end-of-stack word at the lowest address of every kernel stack.
#define STACK_END_MAGIC 0x57ac6e9du

#define MAX_SCHEDULE_TIMEOUT 0x7fffffffl

// Sets the current task's state; set_current_state also orders the store
// before the caller's next check of its wake-up condition.
void __set_current_state(unsigned int state);
void set_current_state(unsigned int state);
void schedule(void);
void schedule_tail(task_struct *prev);
void schedule_preempt_disabled(void);
void schedule_idle(void);
void preempt_schedule_irq(void);
int wake_up_process(task_struct *task);
int wake_up_state(task_struct *task, unsigned int state);
int try_to_wake_up(task_struct *p, unsigned int state, int wake_flags);
void wake_up_new_task(task_struct *p);
struct clone_request;
[[nodiscard]] int sched_fork(unsigned long clone_flags, task_struct *p);
// Puts the child in its task group on this processor and lets its class
// prepare it.
void sched_cgroup_fork(task_struct *p, clone_request *kargs);
void sched_post_fork(task_struct *p);
__noreturn void do_task_dead(void);
int __cond_resched(void);
void yield(void);
void do_sched_yield(void);
int io_schedule_prepare(void);
void io_schedule_finish(int token);
void io_schedule(void);
long io_schedule_timeout(long timeout);
// Sleeps until woken or until timeout ticks passed; returns the ticks left.
// The caller sets its state first, or a wrapper below does.
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
long schedule_timeout_idle(long timeout);
// Drop the lock, give the processor up if a reschedule is due, take the lock
// again; 1 if the lock was dropped.
int __cond_resched_lock(spinlock_t *lock);
int __cond_resched_rwlock_read(rwlock_t *lock);
int __cond_resched_rwlock_write(rwlock_t *lock);
// Waits until the task is off every processor; 0 if it left match_state.
unsigned long wait_task_inactive(task_struct *p, unsigned int match_state);
// Calls func(p, arg) with p held still: its run queue locked if it is
// runnable, else after it left its processor.
typedef int (*task_call_f)(task_struct *p, void *arg);
int task_call_func(task_struct *p, task_call_f func, void *arg);
void wake_up_if_idle(int cpu);
// Whether the function-call interrupt must be sent to cpu (false: its idle
// loop polls and was told to reschedule).
bool call_function_single_prep_ipi(int cpu);
// 1 if the processor was yielded to p, 0 if not, -3 when neither side has
// anything else to run.
int yield_to(task_struct *p, bool preempt);

// Hooks a task gets when it is switched in and out.
struct preempt_notifier;
struct preempt_ops {
	void (*sched_in)(preempt_notifier *notifier, int cpu);
	void (*sched_out)(preempt_notifier *notifier, task_struct *next);
};
struct preempt_notifier {
	hlist_node link;
	preempt_ops *ops;
};
void preempt_notifier_inc(void);
void preempt_notifier_dec(void);
void preempt_notifier_register(preempt_notifier *notifier);
void preempt_notifier_unregister(preempt_notifier *notifier);
void kick_process(task_struct *p);
bool task_curr(const task_struct *p);
task_struct *idle_task(int cpu);
void set_user_nice(task_struct *p, long nice);
// Restricts p to the processors of *mask and moves it off one no longer
// allowed; -EINVAL when none of them can run it.
[[nodiscard]] int set_cpus_allowed_ptr(task_struct *p, const unsigned long *mask);
// Whether p may get niceness nice: its "Max nice priority" limit or CAP_SYS_NICE.
bool can_nice(const task_struct *p, int nice);

// Priority inheritance: the effective priority becomes the stronger of the
// task's own (base_prio) and pi_task's effective priority (none: its own).
// Caller holds p->prio_lock with interrupts off.
void rt_mutex_setprio(task_struct *p, task_struct *pi_task);
// prio, or the priority of the task's top pi waiter where that is stronger.
int rt_effective_prio(task_struct *p, int prio);

// The legacy parameter record of sched_setscheduler: one priority.
struct sched_param_record {
	int sched_priority;
};

// The scheduling-attribute record of sched_setattr (56 bytes; 48 in its
// first version, without the clamp fields).
struct sched_attr_record {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
	u32 sched_util_min;
	u32 sched_util_max;
};
static_assert(sizeof(sched_attr_record) == 56);
static_assert(__builtin_offsetof(sched_attr_record, sched_nice) == 16);
static_assert(__builtin_offsetof(sched_attr_record, sched_runtime) == 24);
static_assert(__builtin_offsetof(sched_attr_record, sched_util_min) == 48);

#define SCHED_RESET_ON_FORK 0x40000000
#define SCHED_FLAG_RESET_ON_FORK 0x01ull
#define SCHED_FLAG_KEEP_POLICY 0x08ull
#define SCHED_FLAG_KEEP_PARAMS 0x10ull
#define SCHED_FLAG_UTIL_CLAMP_MIN 0x20ull
#define SCHED_FLAG_UTIL_CLAMP_MAX 0x40ull
#define SCHED_FLAG_ALL 0x7full
#define SCHED_FLAG_SUGOV 0x10000000ull

// Kernel-internal policy changes, without permission checks: 0, or
// -EINVAL for a request out of range, -EOPNOTSUPP for clamping.
[[nodiscard]] int sched_setattr_nocheck(task_struct *p, const sched_attr_record *attr);
[[nodiscard]] int sched_setscheduler_nocheck(task_struct *p, int policy, const sched_param_record *param);
// FIFO at priority 50, FIFO at priority 1, normal at nice; a failure is a
// warning.
void sched_set_fifo(task_struct *p);
void sched_set_fifo_low(task_struct *p);
void sched_set_normal(task_struct *p, int nice);
// The letter ps shows for a task state (R, S, D, T, t, X, Z, P, I).
char task_state_to_char(const task_struct *tsk);
// Nanoseconds of this processor's scheduler clock; usable from any context.
u64 local_clock(void);
u64 sched_clock_cpu(int cpu);
bool sched_clock_stable(void);
void clear_sched_clock_stable(void);
void sched_clock_tick(void);
void sched_clock_tick_stable(void);
void sched_clock_idle_sleep_event(void);
void sched_clock_idle_wakeup_event(void);
void sched_clock_init(void);
// Called from the tick with interrupts off.
void scheduler_tick(void);
void sched_init(void);
// The idle loop; a processor's idle task ends in it.
__noreturn void cpu_startup_entry(enum cpuhp_state state);

static inline unsigned int task_cpu(const task_struct *p) { return READ_ONCE(p->thread_info.cpu); }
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
static inline bool test_tsk_need_resched(const task_struct *p) { return test_tsk_thread_flag(p, TIF_NEED_RESCHED); }
static inline bool need_resched(void) { return test_tsk_need_resched(get_current()); }
static inline bool signal_pending(const task_struct *p)
{
	return READ_ONCE(p->thread_info.flags) & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL);
}
// SIGKILL is pending for the task itself (a process kill sets it in every
// thread).
static inline bool __fatal_signal_pending(const task_struct *p) { return p->pending & (1ull << 8); }
static inline bool fatal_signal_pending(const task_struct *p) { return signal_pending(p) && __fatal_signal_pending(p); }
static inline bool is_idle_task(const task_struct *p) { return p->flags & PF_IDLE; }
static inline int task_nice(const task_struct *p) { return PRIO_TO_NICE(p->nice_prio); }
// The task's command name (at most 15 characters) copied into buf.
char *__get_task_comm(char *buf, size_t buf_size, task_struct *tsk);

static inline int cond_resched(void) { return __cond_resched(); }

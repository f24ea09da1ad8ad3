// A process's signal records: the signal-action table (sighand) that
// threads may share, and the process record (group_signal_state) that every
// thread of a process shares; signal generation, parent notification and
// the exit and wait interfaces.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/refcount.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>
#include <omvek/mutex.h>
#include <omvek/rwsem.h>
#include <omvek/pid.h>
#include <omvek/hrtimer.h>
#include <omvek/posix-timers_types.h>

#ifndef __user
#define __user
#endif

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
#define RLIMIT_MEMLOCK 8
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_RTTIME 15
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

// Process flags (group_signal_state::flags).
#define SIGNAL_STOP_STOPPED 0x00000001u	// the process is stopped
#define SIGNAL_STOP_CONTINUED 0x00000002u	// continued since its last report
#define SIGNAL_GROUP_EXIT 0x00000004u	// exiting as a group
#define SIGNAL_CLD_STOPPED 0x00000010u	// parent still to be told: stopped
#define SIGNAL_CLD_CONTINUED 0x00000020u	// parent still to be told: continued
#define SIGNAL_CLD_MASK (SIGNAL_CLD_STOPPED | SIGNAL_CLD_CONTINUED)
#define SIGNAL_STOP_MASK (SIGNAL_CLD_MASK | SIGNAL_STOP_STOPPED | SIGNAL_STOP_CONTINUED)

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
	bool leader;			// setsid made the process its sid's leader
	pid *pids[PIDTYPE_MAX];
	tty_struct *tty;		// controlling terminal, under sighand->siglock
	pid *tty_old_pgrp;		// foreground group kept after the terminal went away
	rlimit rlim[RLIM_NLIMITS];
	short oom_score_adj;
	short oom_score_adj_min;
	bool oom_origin;		// choose this process first when memory runs out
	// The address space of a process chosen as OOM victim, set once and
	// held (mmgrab) until the record is freed.
	mm_struct *oom_victim_mm;
	// The rest are guarded by sighand->siglock.
	int group_exit_code;		// wait status of a group exit or stop
	int group_stop_count;
	int notify_count;		// threads an exec waits for; <0: the leader
	task_struct *group_exec_task;
	list_head queue;		// queued sigqueue records, private and shared
	// Times and switches of dead threads, and of reaped children.
	u64 utime, stime, gtime, sum_sched_runtime;
	u64 cutime, cstime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	// Waiters in wait4/waitid; woken by exit, stop and continue of children.
	waitqueue_head wait_chldexit;
	// Held by an exec from its credential preparation to setup_new_exec:
	// keeps tracers and credential changes out meanwhile.
	mutex cred_guard_mutex;
	// Held for writing across an exec's address-space and credential
	// switch; readers of another task's mm and credentials see both old
	// or both new.
	rw_semaphore exec_update_lock;
	// POSIX timers (list under the signal lock) and the next id to try.
	list_head posix_timers;
	unsigned int next_timer_number;
	// ITIMER_REAL and its reload interval; the CPU-time interval timers
	// (PROF, VIRT) under the signal lock.
	hrtimer real_timer;
	ktime_t it_real_incr;
	cpu_itimer it[2];
	// Process CPU timers and the running totals they check against.
	thread_group_cputimer cputimer;
	cpu_timer_set posix_cputimers;
};

static inline pid *task_pid(task_struct *task) { return task->thread_pid; }
static inline pid *task_tgid(task_struct *task) { return task->signal->pids[PIDTYPE_TGID]; }
static inline bool thread_group_leader(task_struct *p) { return p->exit_signal >= 0; }

static inline unsigned long task_rlimit(task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->rlim[limit].rlim_cur);
}

// Signal numbers (signal n is bit n-1 of a 64-bit set).
#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGSTKFLT 16
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGIO 29
#define SIGPWR 30
#define SIGSYS 31
#define SIGRTMIN 32
#define SIGRTMAX 64
#define _NSIG 64

// Masks of the classic signals (bit n-1 for signal n).
#define SIG_KERNEL_ONLY_MASK 0x40100ull
#define SIG_KERNEL_STOP_MASK 0x3c0000ull
#define SIG_KERNEL_IGNORE_MASK 0x8430000ull
#define SIG_KERNEL_COREDUMP_MASK 0x418004fcull
#define SIG_KERNEL_SYNC_MASK 0x400004d8ull

static inline u64 sigmask(int sig) { return 1ull << (sig - 1); }
static inline bool valid_signal(unsigned long sig) { return sig <= _NSIG; }
static inline bool sig_in(int sig, u64 mask) { return sig >= 1 && sig < SIGRTMIN && (sigmask(sig) & mask); }

// Action flags.
#define SA_NOCLDSTOP 0x00000001u
#define SA_NOCLDWAIT 0x00000002u
#define SA_SIGINFO 0x00000004u
#define SA_RESTART 0x10000000u
#define SA_NODEFER 0x40000000u
#define SA_RESETHAND 0x80000000u
#define SA_IMMUTABLE 0x00800000u
#define SA_ONSTACK 0x08000000u
#define SA_RESTORER 0x04000000u
// Flags an action keeps; others are dropped silently.
#define SA_KNOWN_FLAGS 0xdc000807u

// Alternate-stack flags.
#define SS_ONSTACK 1
#define SS_DISABLE 2
#define SS_AUTODISARM (1u << 31)
#define SS_FLAG_BITS SS_AUTODISARM
#define MINSIGSTKSZ 2048

// Job-control bits of task_struct::job_state_word.
#define JOBCTL_STOP_SIGMASK 0xffffu	// the stop signal of a group stop
#define JOBCTL_STOP_DEQUEUED 0x10000u	// a stop signal was dequeued
#define JOBCTL_STOP_PENDING 0x20000u	// this thread must join a group stop
#define JOBCTL_STOP_CONSUME 0x40000u	// its stop counts down the group's
#define JOBCTL_TRAP_STOP 0x80000u
#define JOBCTL_TRAP_NOTIFY 0x100000u
#define JOBCTL_TRAPPING 0x200000u
#define JOBCTL_LISTENING 0x400000u
#define JOBCTL_TRAP_FREEZE 0x800000u
#define JOBCTL_PTRACE_FROZEN 0x1000000u
#define JOBCTL_STOPPED 0x4000000u
#define JOBCTL_TRACED 0x8000000u
#define JOBCTL_TRAP_MASK (JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY)
#define JOBCTL_PENDING_MASK (JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK)

// A stopped task sleeps killable.
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)

// Information codes.
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE (-1)
#define SI_TIMER (-2)
#define SI_ASYNCIO (-4)
#define SI_TKILL (-6)
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define BUS_ADRERR 2
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6

// The kernel's signal information: three ints, then 20 bytes whose layout
// the code selects. The user form adds 96 bytes of zeros.
struct signal_info_record {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		u32 raw[5];
		struct {
			int pid;
			u32 uid;
		} kill;
		struct {
			int tid;
			int overrun;
			int value;
			int sys_private;
		} timer;
		struct {
			int pid;
			u32 uid;
			int value;
		} rt;
		struct {
			int pid;
			u32 uid;
			int status;
			int utime;
			int stime;
		} chld;
		struct {
			u32 addr;
			int trapno;
			u32 lower;
			u32 upper;
		} fault;
	};
};
static_assert(sizeof(signal_info_record) == 32);
static_assert(__builtin_offsetof(signal_info_record, chld.status) == 20);

// Stand-ins for an information pointer: a user's kill without a record, and
// the kernel's own signals.
#define SEND_SIG_NOINFO ((signal_info_record *)0)
#define SEND_SIG_PRIV ((signal_info_record *)1)

#define SIGQUEUE_PREALLOC 0x1

struct ucounts;

// One queued signal, charged to its target's user. owner is the thread of
// a private signal, or null for one pending for the whole process.
struct sigqueue {
	list_head list;
	int flags;
	signal_info_record info;
	struct ucounts *ucounts;	// charged to the target's user; given back at free
	task_struct *owner;
};

// "print-fatal-signals": report fatal signals and dropped ones.
extern int print_fatal_signals;

// Start-up: the "sigqueue" cache.
void signals_init(void);
// A new process record's queues.
void init_signal_queues(group_signal_state *sig);

[[nodiscard]] sigqueue *__sigqueue_alloc(int sig, task_struct *t, gfp_t gfp_flags, int override_rlimit,
					 int sigqueue_flags);
void __sigqueue_free(sigqueue *q);
// A timer's preallocated record: queued to pid's task (process-wide
// unless type is PIDTYPE_PID); 0, 1 when the signal is ignored, -1 when the
// target is gone. Queued already: its overrun count grows instead.
int send_sigqueue(sigqueue *q, pid *pid, enum pid_type type);
// Gives up a preallocated record; a queued one is freed when it is taken.
void sigqueue_free(sigqueue *q);
// Frees the task's private records (owner t), or every record of the
// process with t null; the signal sets are cleared by the caller.
void flush_sigqueue(group_signal_state *sig, task_struct *t);
void flush_signals(task_struct *t);
void ignore_signals(task_struct *t);
void recalc_sigpending(void);
void signal_wake_up_state(task_struct *t, unsigned int state);
static inline void signal_wake_up(task_struct *t, bool fatal)
{
	// A tracee frozen for a tracer's request stays put until it ends.
	unsigned int state = 0;
	if (fatal && !(t->job_state_word & JOBCTL_PTRACE_FROZEN)) {
		t->job_state_word &= ~(JOBCTL_STOPPED | JOBCTL_TRACED);
		state = TASK_WAKEKILL | __TASK_TRACED;
	}
	signal_wake_up_state(t, state);
}
sighand *__lock_task_sighand(task_struct *task, unsigned long *flags);
static inline void unlock_task_sighand(task_struct *task, unsigned long *flags)
{
	spin_unlock_irqrestore(&task->sighand->siglock, *flags);
}

[[nodiscard]] int send_signal_locked(int sig, signal_info_record *info, task_struct *t, enum pid_type type);
[[nodiscard]] int do_send_sig_info(int sig, signal_info_record *info, task_struct *p, enum pid_type type);
[[nodiscard]] int check_kill_permission(int sig, signal_info_record *info, task_struct *t);
int group_send_sig_info(int sig, signal_info_record *info, task_struct *p, enum pid_type type);
int __kill_pgrp_info(int sig, signal_info_record *info, pid *pgrp);
int kill_pgrp(pid *pid, int sig, int priv);
int kill_pid_info(int sig, signal_info_record *info, pid *pid);
int kill_pid(pid *pid, int sig, int priv);
int send_sig_info(int sig, signal_info_record *info, task_struct *p);
int send_sig(int sig, task_struct *p, int priv);
void force_sig(int sig);
int force_sig_info(signal_info_record *info);
int force_sig_fault(int sig, int code, void __user *addr);
int force_sig_fault_to_task(int sig, int code, void __user *addr, task_struct *t);
// True when sig would take its default action in tsk: no handler installed.
bool unhandled_signal(task_struct *tsk, int sig);
// Tells the parent that tsk died (tasklist_lock held); true: reap it now.
bool do_notify_parent(task_struct *tsk, int sig);
int zap_other_threads(task_struct *p);
// Sets the exiting flag and hands on what the caller would have taken:
// process-wide signals and its part of a group stop.
void exit_signals(task_struct *tsk);

// What get_signal hands the architecture: the action to run, the signal's
// information and its number.
struct delivery_record {
	k_sigaction ka;
	signal_info_record info;
	int sig;
};

// The next signal to handle on the way to user mode: true with rec filled
// when a handler is to run; default actions (stop, continue, death) happen
// inside. Called with interrupts enabled.
bool get_signal(delivery_record *rec);
// The architecture built the handler's frame (or failed: SIGSEGV).
void signal_setup_done(int failed, delivery_record *rec, int stepping);
// Takes the next signal not in mask, the caller's own before the process's
// (siglock held); its number or 0. type says which set it came from.
int dequeue_signal(task_struct *tsk, u64 mask, signal_info_record *info, enum pid_type *type);
// The layout of a signal's information, from its number and code.
enum siginfo_layout_kind : int {
	SIL_KILL,
	SIL_TIMER,
	SIL_POLL,
	SIL_FAULT,
	SIL_FAULT_TRAPNO,
	SIL_FAULT_MCEERR,
	SIL_FAULT_BNDERR,
	SIL_FAULT_PKUERR,
	SIL_FAULT_PERF_EVENT,
	SIL_CHLD,
	SIL_RT,
	SIL_SYS,
};
siginfo_layout_kind siginfo_layout(int sig, int code);
bool task_set_jobctl_pending(task_struct *task, unsigned int mask);
void task_clear_jobctl_trapping(task_struct *task);
void task_clear_jobctl_pending(task_struct *task, unsigned int mask);
void task_join_group_stop(task_struct *task);
// This thread's part of a group stop is done (siglock held); true when it
// completed the stop and the parent is to be told.
bool task_participate_group_stop(task_struct *task);
// Tells the parent (or, for_ptracer, the tracer) that tsk stopped,
// continued or trapped; tasklist_lock held for reading.
void do_notify_parent_cldstop(task_struct *tsk, bool for_ptracer, int why);
// Blocked-set changes that keep process-wide signals from getting stuck on
// a thread that now blocks them.
void __set_task_blocked(task_struct *tsk, u64 newset);
void __set_current_blocked(u64 newset);
void set_current_blocked(u64 newset);
// Kills the caller with SIGSEGV (a bad frame or stack); sig is the signal
// whose delivery failed.
void force_sigsegv(int sig);
// Sets a kernel thread's handler (SIG_IGN also drops what is pending).
void kernel_sigaction(int sig, void *handler);
[[nodiscard]] int do_sigaction(int sig, const k_sigaction *act, k_sigaction *oact);
struct timespec64;
// Takes one of which, waiting up to ts (none: for ever; zero: not at all):
// the signal, -EAGAIN when the time ran out, -EINTR when another came.
[[nodiscard]] int do_sigtimedwait(u64 which, signal_info_record *info, const timespec64 *ts);

// The alternate stack in the user record's form.
struct user_stack_record {
	u32 ss_sp;
	int ss_flags;
	u32 ss_size;
};
static_assert(sizeof(user_stack_record) == 12);
[[nodiscard]] int do_sigaltstack(const user_stack_record *ss, user_stack_record *oss, unsigned long sp,
				 size_t min_ss_size);
// At signal return: the record saved in the frame becomes the stack again.
[[nodiscard]] int restore_altstack(const user_stack_record __user *uss);
// Writes the current stack record for a frame; 0 or -EFAULT.
[[nodiscard]] int __save_altstack(user_stack_record __user *uss, unsigned long sp);
bool on_sig_stack(unsigned long sp);
int sas_ss_flags(unsigned long sp);
// The 128-byte user form of the signal information.
#define SIGINFO_USER_SIZE 128
[[nodiscard]] int copy_siginfo_to_user(void __user *to, const signal_info_record *from);
[[nodiscard]] int copy_siginfo_from_user(signal_info_record *to, const void __user *from);

static inline pid *task_pgrp(task_struct *task) { return task->signal->pids[PIDTYPE_PGID]; }
static inline pid *task_session(task_struct *task) { return task->signal->pids[PIDTYPE_SID]; }
static inline bool same_thread_group(task_struct *p1, task_struct *p2) { return p1->signal == p2->signal; }
static inline bool thread_group_empty(task_struct *p) { return list_is_singular(&p->signal->thread_head); }
static inline bool is_global_init(task_struct *tsk) { return tsk->tgid == 1; }
static inline task_struct *next_thread_in(task_struct *t)
{
	list_head *n = t->thread_node.next;
	if (n == &t->signal->thread_head)
		n = n->next;
	return list_entry(n, task_struct, thread_node);
}
#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->thread_head, thread_node)
static inline bool signal_group_exit(const group_signal_state *sig)
{
	return (sig->flags & SIGNAL_GROUP_EXIT) || sig->group_exec_task;
}

// The tasks attached to pid as type: for_each_pid_task(pid, type, p) {...}.
static inline task_struct *pid_link_task(hlist_node *n, enum pid_type type)
{
	return n ? container_of(n - type, task_struct, pid_links[0]) : nullptr;
}
#define for_each_pid_task(pid, type, p)                                                       \
	for (hlist_node *__n = (pid) ? READ_ONCE((pid)->tasks[type].first) : nullptr;           \
	     ((p) = pid_link_task(__n, type)) != nullptr; __n = READ_ONCE(__n->next))
static inline pid_t task_tgid_nr_ns(task_struct *tsk, pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_TGID, ns);
}
static inline pid_t task_pid_nr_ns(task_struct *tsk, pid_namespace *ns)
{
	return __task_pid_nr_ns(tsk, PIDTYPE_PID, ns);
}

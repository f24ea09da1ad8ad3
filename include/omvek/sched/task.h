// Making and releasing tasks: clone flags, creation requests, the task
// record's reference counts and the task list.
//
// Lock order: tasklist_lock (written with interrupts off) nests outside a
// task's sighand->siglock, which nests outside pidmap_lock.
#pragma once

#include <omvek/kernel.h>
#include <omvek/sched.h>
#include <omvek/spinlock.h>
#include <omvek/percpu.h>
#include <omvek/uaccess.h>

// Task flags.
#define PF_FORKNOEXEC 0x00000040u
#define PF_SUPERPRIV 0x00000100u
#define PF_NPROC_EXCEEDED 0x00001000u
#define PF_USER_WORKER 0x00004000u
#define PF_RANDOMIZE 0x00400000u


// Kernel stacks of created tasks: two pages.
#define TASK_STACK_ORDER 1
#define TASK_STACK_SIZE (PAGE_SIZE << TASK_STACK_ORDER)

#define CSIGNAL 0x000000ffu
#define CLONE_NEWTIME 0x00000080u
#define CLONE_VM 0x00000100u
#define CLONE_FS 0x00000200u
#define CLONE_FILES 0x00000400u
#define CLONE_SIGHAND 0x00000800u
#define CLONE_PIDFD 0x00001000u
#define CLONE_PTRACE 0x00002000u
#define CLONE_VFORK 0x00004000u
#define CLONE_PARENT 0x00008000u
#define CLONE_THREAD 0x00010000u
#define CLONE_NEWNS 0x00020000u
#define CLONE_SYSVSEM 0x00040000u
#define CLONE_SETTLS 0x00080000u
#define CLONE_PARENT_SETTID 0x00100000u
#define CLONE_CHILD_CLEARTID 0x00200000u
#define CLONE_DETACHED 0x00400000u
#define CLONE_UNTRACED 0x00800000u
#define CLONE_CHILD_SETTID 0x01000000u
#define CLONE_NEWCGROUP 0x02000000u
#define CLONE_NEWUTS 0x04000000u
#define CLONE_NEWIPC 0x08000000u
#define CLONE_NEWUSER 0x10000000u
#define CLONE_NEWPID 0x20000000u
#define CLONE_NEWNET 0x40000000u
#define CLONE_IO 0x80000000u
#define CLONE_CLEAR_SIGHAND 0x100000000ull
#define CLONE_INTO_CGROUP 0x200000000ull

// Tracer events a creation can report.
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_VFORK_DONE 5

#define SIGCHLD 17
#define _NSIG 64


#define MAX_THREADS 0x3fffffff

struct pid;
struct completion;
struct kmem_cache;

// What an entry point asks of kernel_clone.
struct clone_request {
	u64 flags;
	int __user *pidfd;
	int __user *child_tid;
	int __user *parent_tid;
	const char *name;
	int exit_signal;
	u32 kthread : 1;
	u32 io_thread : 1;
	u32 user_worker : 1;
	u32 no_files : 1;
	unsigned long stack;
	unsigned long stack_size;
	unsigned long tls;
	pid_t *set_tid;
	size_t set_tid_size;
	int cgroup;
	int idle;
	int (*fn)(void *);
	void *fn_arg;
	struct cgroup *cgrp;
	struct css_set *cset;
	u32 kill_seq;		// the joined cgroup's kill generation when the fork began
};

// clone3's argument record, as user space lays it out.
struct clone3_args {
	u64 flags;
	u64 pidfd;
	u64 child_tid;
	u64 parent_tid;
	u64 exit_signal;
	u64 stack;
	u64 stack_size;
	u64 tls;
	u64 set_tid;
	u64 set_tid_size;
	u64 cgroup;
};
static_assert(sizeof(clone3_args) == 88);
static_assert(__builtin_offsetof(clone3_args, exit_signal) == 32);
static_assert(__builtin_offsetof(clone3_args, set_tid) == 64);

#define CLONE_ARGS_SIZE_VER0 64
#define CLONE_ARGS_SIZE_VER1 80
#define CLONE_ARGS_SIZE_VER2 88

extern rwlock_t tasklist_lock;
extern int nr_threads;
extern int max_threads;
extern unsigned long total_forks;
DECLARE_PER_CPU(unsigned long, process_counts);
extern task_struct init_task;
extern kmem_cache *sighand_cachep;
extern kmem_cache *signal_cachep;
extern kmem_cache *files_cachep;
extern kmem_cache *fs_cachep;

void fork_init(void);
void proc_caches_init(void);
int nr_processes(void);

[[nodiscard]] task_struct *copy_process(pid *pid, int trace, int node, clone_request *args);
pid_t kernel_clone(clone_request *args);
pid_t kernel_thread(int (*fn)(void *), void *arg, const char *name, unsigned long flags);
// Ends the current task with code; a kernel thread's function ends in this
// rather than returning, which only a thread that became a user program
// through exec may do.
__noreturn void do_exit(long code);
pid_t user_mode_thread(int (*fn)(void *), void *arg, unsigned long flags);
task_struct *create_io_thread(int (*fn)(void *), void *arg, int node);
task_struct *fork_idle(int cpu);

// clone3: the user record copied and checked into a request (the set-TID
// array into set_tid, which holds MAX_PID_NS_LEVEL ids).
[[nodiscard]] int copy_clone_args_from_user(clone_request *kargs, pid_t *set_tid,
					    const clone3_args __user *uargs, size_t size);
// The checks of a copied record (size is the user record's, at most 88).
[[nodiscard]] int clone3_args_to_request(clone_request *kargs, const clone3_args *args, size_t size);
// Checks the flags and the stack; the stack becomes its top.
[[nodiscard]] bool clone3_args_valid(clone_request *kargs);

long __ia32_sys_fork(void);
long __ia32_sys_vfork(void);
long __ia32_sys_clone(unsigned long clone_flags, unsigned long newsp, int __user *parent_tidptr,
		      unsigned long tls, int __user *child_tidptr);
long __ia32_sys_clone3(const clone3_args __user *uargs, size_t size);
long __ia32_sys_set_tid_address(int __user *tidptr);

// Task flags of the exit path.
#define PF_EXITING 0x00000004u
#define PF_POSTCOREDUMP 0x00000008u
#define PF_SIGNALED 0x00000400u

// Ends every thread of the caller's process with code (a wait status).
__noreturn void do_group_exit(int code);
__noreturn long __ia32_sys_exit(int error_code);
__noreturn long __ia32_sys_exit_group(int error_code);
// Wakes the parent process's waiters in wait4/waitid; p is the key.
void __wake_up_parent(task_struct *p, task_struct *parent);
// The first thread of p's process that is not exiting, or null.
task_struct *find_alive_thread(task_struct *p);
bool thread_group_exited(pid *pid);
int will_become_orphaned_pgrp(pid *pgrp, task_struct *ignored_task);
int is_current_pgrp_orphaned(void);

// Wait options.
#define WNOHANG 0x00000001
#define WUNTRACED 0x00000002
#define WSTOPPED WUNTRACED
#define WEXITED 0x00000004
#define WCONTINUED 0x00000008
#define WNOWAIT 0x01000000
#define __WNOTHREAD 0x20000000
#define __WALL 0x40000000
#define __WCLONE ((int)0x80000000u)

// waitid's which.
#define P_ALL 0
#define P_PID 1
#define P_PGID 2
#define P_PIDFD 3

// The traced-zombie state: a zombie its tracer has collected.
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)

struct signal_info_record;
// The usage record of wait4 and waitid (72 bytes in user memory).
struct rusage {
	u32 words[18];
};
static_assert(sizeof(rusage) == 72);
// What one waitid reports.
struct waitid_info {
	pid_t pid;
	u32 uid;
	int status;
	int cause;
};

// Waits for a child (see wait4): its id, 0 (WNOHANG, nothing ready) or an
// error; the status word goes to user memory.
long kernel_wait4(pid_t upid, int __user *stat_addr, int options, rusage *ru);
long kernel_waitid(int which, pid_t upid, waitid_info *infop, int options, rusage *ru);
// Waits for process pid to exit; the status word goes to *stat.
pid_t kernel_wait(pid_t pid, int *stat);
long __ia32_sys_wait4(pid_t upid, int __user *stat_addr, int options, rusage __user *ru);
long __ia32_sys_waitpid(pid_t pid, int __user *stat_addr, int options);
long __ia32_sys_waitid(int which, pid_t upid, signal_info_record __user *infop, int options,
		       rusage __user *ru);

// Task record lifetime.
void free_task(task_struct *tsk);
void __put_task_struct(task_struct *t);
void __put_task_struct_rcu_cb(rcu_head *rhp);
void put_task_struct_rcu_user(task_struct *task);
void put_task_stack(task_struct *tsk);
void exit_task_stack_account(task_struct *tsk);
void set_task_stack_end_magic(task_struct *tsk);
void __cleanup_sighand(sighand *sigh);
// Unlinks a task that can no longer run from its process, its pids and the
// task list, and drops the task list's RCU-user reference.
void release_task(task_struct *p);

static inline task_struct *get_task_struct(task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}

static inline void put_task_struct(task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}

static inline unsigned long *end_of_stack(const task_struct *task)
{
	return (unsigned long *)task->stack;
}

// The scheduler's and the architecture's parts of creation.
int copy_thread(task_struct *p, const clone_request *args);
int arch_dup_task_struct(task_struct *dst, task_struct *src);
void exit_thread(task_struct *tsk);

// Test builds: copy_process records each step it completed ("+name") and
// undid ("-name"); the allocations are made to fail through
// omvek/fault-inject.h.
struct fork_trace_hook {
	unsigned int ntrace;
	const char *trace[32];
};
extern fork_trace_hook fork_steps;

void fork_trace(const char *step);

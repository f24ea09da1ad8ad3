// Process ids: the pid record behind the numbers a task has in each PID
// namespace, the namespaces' allocators, and the links from tasks to pids.
//
// Locks: pidmap_lock (interrupts off) guards every namespace's allocator and
// allocation count; tasklist_lock (written) guards the task links of a pid;
// lookups run under RCU, and records are freed after a grace period.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/idr.h>
#include <omvek/refcount.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>

struct task_struct;
struct kmem_cache;
struct file;

enum pid_type {
	PIDTYPE_PID,
	PIDTYPE_TGID,
	PIDTYPE_PGID,
	PIDTYPE_SID,
	PIDTYPE_MAX,
};

struct pid_namespace;

// One number of a pid, in the namespace at depth i of the pid's chain.
struct upid {
	int nr;
	pid_namespace *ns;
};

struct pid {
	refcount_t count;
	unsigned int level;
	spinlock_t lock;
	// The tasks that use this record as thread, process, process group and
	// session id; the thread list holds at most one task.
	hlist_head tasks[PIDTYPE_MAX];
	hlist_head inodes;
	waitqueue_head wait_pidfd;
	rcu_head rcu;
	upid numbers[1];	// level + 1 entries
};

// While set in pid_allocated, the namespace accepts new processes; the low
// bits count its live pid numbers.
#define PIDNS_ADDING 0x80000000u

#define MAX_PID_NS_LEVEL 32

struct user_namespace;
struct ucounts;

// A numbering of processes nested in its parent's. The initial namespace is
// static and never counted.
struct pid_namespace {
	struct idr idr;
	rcu_head rcu;
	unsigned int pid_allocated;	// under pidmap_lock
	task_struct *child_reaper;	// its first process
	kmem_cache *pid_cachep;		// records with level + 1 numbers
	unsigned int level;
	pid_namespace *parent;		// referenced
	user_namespace *user_ns;	// owner, referenced
	ucounts *counts;		// charged to the creator
	int reboot;			// exit code after a reboot inside
	unsigned int inum;
	refcount_t ns_count;
	int memfd_noexec_scope;
};

extern pid_namespace init_pid_ns;
extern pid init_struct_pid;
extern spinlock_t pidmap_lock;

// Numbers below RESERVED_PIDS are handed out only before the first wrap.
#define RESERVED_PIDS 300
#define PID_MAX_DEFAULT 0x8000
#define PID_MAX_LIMIT PID_MAX_DEFAULT
#define PIDS_PER_CPU_DEFAULT 1024
#define PIDS_PER_CPU_MIN 8

extern int pid_max;
extern int pid_max_min;
extern int pid_max_max;

void pid_idr_init(void);

// A new pid in ns and each of its ancestors, honouring set_tid (the wanted
// numbers, set_tid[0] for ns itself); the record or an error pointer.
[[nodiscard]] pid *alloc_pid(pid_namespace *ns, const pid_t *set_tid, size_t set_tid_size);
void free_pid(pid *pid);
void put_pid(pid *pid);
void disable_pid_allocation(pid_namespace *ns);

// The initial namespace is never counted.
static inline pid_namespace *get_pid_ns(pid_namespace *ns)
{
	if (ns && ns != &init_pid_ns)
		refcount_inc(&ns->ns_count);
	return ns;
}
// Drops a reference; the last one frees the namespace (and so on up its
// parents) after a grace period.
void put_pid_ns(pid_namespace *ns);
// The namespace for new children: old with a reference, or a new child of
// it for CLONE_NEWPID; ERR_PTR(-EINVAL, -ENOSPC or -ENOMEM).
[[nodiscard]] pid_namespace *copy_pid_ns(unsigned long flags, user_namespace *user_ns, pid_namespace *old);
// Run by a namespace's first process as it exits: kills and reaps every
// other process of the namespace.
void zap_pid_ns_processes(pid_namespace *ns);
// A reboot called inside a PID namespace other than the first: kills the
// namespace's first process, which then reports the command as its exit,
// and ends the caller. 0 for the initial namespace (a real reboot follows),
// -EINVAL for an unknown command.
[[nodiscard]] int reboot_pid_ns(pid_namespace *ns, int cmd);

static inline pid *get_pid(pid *pid)
{
	if (pid)
		refcount_inc(&pid->count);
	return pid;
}

void attach_pid(task_struct *task, enum pid_type type);
void detach_pid(task_struct *task, enum pid_type type);
void change_pid(task_struct *task, enum pid_type type, pid *pid);
void transfer_pid(task_struct *old_task, task_struct *new_task, enum pid_type type);
void exchange_tids(task_struct *left, task_struct *right);

task_struct *pid_task(pid *pid, enum pid_type type);
task_struct *get_pid_task(pid *pid, enum pid_type type);
pid *get_task_pid(task_struct *task, enum pid_type type);
pid_namespace *task_active_pid_ns(task_struct *tsk);

pid *find_pid_ns(int nr, pid_namespace *ns);
pid *find_vpid(int nr);
pid *find_get_pid(int nr);
pid *find_ge_pid(int nr, pid_namespace *ns);

pid_t pid_nr_ns(pid *pid, pid_namespace *ns);
pid_t pid_vnr(pid *pid);
pid_t __task_pid_nr_ns(task_struct *task, enum pid_type type, pid_namespace *ns);

task_struct *find_task_by_pid_ns(pid_t nr, pid_namespace *ns);
task_struct *find_task_by_vpid(pid_t vnr);
task_struct *find_get_task_by_vpid(pid_t nr);

static inline pid_t pid_nr(pid *pid) { return pid ? pid->numbers[0].nr : 0; }

// A process is attached to the pid: its thread-group list is not empty.
static inline bool pid_has_task(pid *pid, enum pid_type type)
{
	return !hlist_empty(&pid->tasks[type]);
}

// pidfds: files that stand for a process.
int pidfd_create(pid *pid, unsigned int flags);
[[nodiscard]] int pidfd_prepare(pid *pid, unsigned int flags, file **ret);
[[nodiscard]] int __pidfd_prepare(pid *pid, unsigned int flags, file **ret);
pid *pidfd_pid(const file *file);
pid *pidfd_get_pid(unsigned int fd, unsigned int *flags);
task_struct *pidfd_get_task(int pidfd, unsigned int *flags);
long __ia32_sys_pidfd_open(pid_t upid, unsigned int flags);

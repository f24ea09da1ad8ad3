// Namespace sets: the bundle of namespaces a task lives in, apart from its
// user namespace (in its credentials) and its own pid namespace (implied by
// its pid). Tasks share a bundle until one enters or creates a namespace.
#pragma once

#include <omvek/types.h>
#include <omvek/refcount.h>

struct task_struct;
struct uts_namespace;
struct ipc_namespace;
struct mount_namespace;
struct pid_namespace;
struct net;
struct time_namespace;
struct cgroup_namespace;
struct user_namespace;
struct fs_struct;
struct cred;
struct entry_register_frame;

struct nsproxy {
	refcount_t count;
	uts_namespace *uts;
	ipc_namespace *ipc;
	mount_namespace *mount;
	pid_namespace *pid_for_children;
	net *net_ns;
	time_namespace *time;		// always null: no time namespaces
	time_namespace *time_for_children;
	cgroup_namespace *cgroup;
};

extern nsproxy init_nsproxy;

// Clone and unshare bits that name namespaces (user namespaces excluded:
// credentials carry them).
#define CLONE_NEWNS_BITS 0x6e020080ul

static inline void get_nsproxy(nsproxy *ns) { refcount_inc(&ns->count); }
void free_nsproxy(nsproxy *ns);
static inline void put_nsproxy(nsproxy *ns)
{
	if (refcount_dec_and_test(&ns->count))
		free_nsproxy(ns);
}

[[nodiscard]] nsproxy *create_new_namespaces(unsigned long flags, task_struct *tsk, user_namespace *user_ns,
					     fs_struct *new_fs);
// Gives a new task its bundle: the parent's, or a new one for namespace
// flags.
[[nodiscard]] int copy_namespaces(unsigned long flags, task_struct *tsk);
[[nodiscard]] int unshare_nsproxy_namespaces(unsigned long flags, nsproxy **new_nsp, cred *new_cred,
					     fs_struct *new_fs);
void switch_task_namespaces(task_struct *p, nsproxy *ns);
void exit_task_namespaces(task_struct *p);
[[nodiscard]] int exec_task_namespaces(void);
void nsproxy_cache_init(void);

[[nodiscard]] long ksys_unshare(unsigned long unshare_flags);
long __ia32_sys_unshare(entry_register_frame *regs);
long __ia32_sys_setns(entry_register_frame *regs);

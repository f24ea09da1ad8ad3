// Credentials: the ids, capability sets and accounting records a task acts
// under. A record is changed only while private: prepare_creds makes a
// copy, the caller edits it and commit_creds publishes it (or abort_creds
// drops it). Published records are shared and never written again; the
// last reference frees them after an RCU grace period.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/rcupdate.h>
#include <omvek/uidgid.h>
#include <omvek/capability.h>
#include <omvek/user_namespace.h>
#include <omvek/sched/user.h>

struct task_struct;
struct inode;
struct key;

// Supplementary groups, sorted ascending.
struct group_list {
	atomic_t usage;
	int count;
	kgid_t gid[];
};

struct cred {
	atomic_t usage;
	kuid_t real_uid;
	kgid_t real_gid;
	kuid_t saved_uid;
	kgid_t saved_gid;
	kuid_t effective_uid;
	kgid_t effective_gid;
	kuid_t fs_uid;
	kgid_t fs_gid;
	u32 secure_flags;
	kernel_cap_t inheritable_caps;
	kernel_cap_t permitted_caps;
	kernel_cap_t effective_caps;
	kernel_cap_t bounding_caps;
	kernel_cap_t ambient_caps;
	u8 request_key_default;
	key *session_keys;
	key *process_keys;
	key *thread_keys;
	key *request_auth_key;
	uid_record *user_record;
	struct user_namespace *user_namespace;
	ucounts *counts;
	group_list *groups;
	union {
		int free_now;	// non-zero: free at once, no grace period
		rcu_head rcu_link;
	};
};

extern cred init_cred;
extern group_list init_groups;

// Start-up: the "cred_jar" cache.
void cred_init(void);

[[nodiscard]] cred *prepare_creds(void);
[[nodiscard]] cred *prepare_exec_creds(void);
[[nodiscard]] cred *prepare_kernel_cred(task_struct *daemon);
[[nodiscard]] cred *cred_alloc_blank(void);
int commit_creds(cred *new_cred);
void abort_creds(cred *new_cred);
const cred *override_creds(const cred *new_cred);
void revert_creds(const cred *old);
[[nodiscard]] const cred *get_task_cred(task_struct *task);
void __put_cred(cred *c);
// The child's credentials at creation: shared by a thread, copied
// otherwise; the user's process count grows by one. 0 or an error.
[[nodiscard]] int copy_creds(task_struct *p, unsigned long clone_flags);
// Drops a task's credentials and its share of its user's process count.
void exit_creds(task_struct *tsk);
[[nodiscard]] int set_cred_ucounts(cred *new_cred);
int cred_fscmp(const cred *a, const cred *b);
[[nodiscard]] int set_create_files_as(cred *new_cred, inode *inode);
int set_security_override(cred *new_cred, u32 secid);
int set_security_override_from_ctx(cred *new_cred, const char *secctx);

[[nodiscard]] group_list *groups_alloc(int gidsetsize);
void groups_free(group_list *gl);
void groups_sort(group_list *gl);
int gid_cmp(const void *a, const void *b);
void set_groups(cred *new_cred, group_list *gl);
[[nodiscard]] int set_current_groups(group_list *gl);
int groups_search(const group_list *gl, kgid_t gid);
int in_group_p(kgid_t gid);
int in_egroup_p(kgid_t gid);
static inline group_list *get_group_info(group_list *gl)
{
	atomic_inc(&gl->usage);
	return gl;
}
static inline void put_group_info(group_list *gl)
{
	if (atomic_dec_and_test(&gl->usage))
		groups_free(gl);
}

// A reference on a record the caller already holds one on; the record
// then waits for a grace period when freed.
static inline const cred *get_cred(const cred *c)
{
	cred *nc = const_cast<cred *>(c);
	nc->free_now = 0;
	atomic_inc(&nc->usage);
	return c;
}

static inline const cred *get_cred_rcu(const cred *c)
{
	cred *nc = const_cast<cred *>(c);
	if (!nc || !atomic_inc_not_zero(&nc->usage))
		return nullptr;
	nc->free_now = 0;
	return c;
}

static inline void put_cred(const cred *c)
{
	if (c && atomic_dec_and_test(&const_cast<cred *>(c)->usage))
		__put_cred(const_cast<cred *>(c));
}

// The current task's credentials: subjective (what it acts with) and
// objective (what others see of it).
#define current_cred() (current->subjective_cred)
#define current_real_cred() (current->objective_cred)
#define current_user_ns() (current_cred()->user_namespace)
#define current_uid() (current_cred()->real_uid)
#define current_euid() (current_cred()->effective_uid)
#define current_fsuid() (current_cred()->fs_uid)
#define current_fsgid() (current_cred()->fs_gid)
#define current_user() (current_cred()->user_record)
#define current_ucounts() (current_cred()->counts)

// The task's credentials as others see them; the caller holds the RCU read
// lock or a reference on the task that keeps them.
#define __task_cred(task) rcu_dereference((task)->objective_cred)
#define task_ucounts(task) (__task_cred(task)->counts)

// The engines of the identity calls (ids as the caller's namespace sees
// them; -1 leaves an id as it is where the call allows).
long __sys_setuid(u32 uid);
long __sys_setreuid(u32 ruid, u32 euid);
long __sys_setresuid(u32 ruid, u32 euid, u32 suid);
long __sys_setfsuid(u32 uid);
long __sys_setgid(u32 gid);
long __sys_setregid(u32 rgid, u32 egid);
long __sys_setresgid(u32 rgid, u32 egid, u32 sgid);
long __sys_setfsgid(u32 gid);

// The process-wide dump mode a task gets when its credentials change.
extern int suid_dumpable;

// Per-task atomic flags (task_struct::atomic_flags). No exec may raise the
// privileges of a task with PFA_NO_NEW_PRIVS; the flag is never cleared.
// Macros, since this header comes before the task record's.
#define PFA_NO_NEW_PRIVS 0
#define task_no_new_privs(p) \
	((__atomic_load_n(&(p)->atomic_flags, __ATOMIC_RELAXED) >> PFA_NO_NEW_PRIVS) & 1)
#define task_set_no_new_privs(p) __atomic_fetch_or(&(p)->atomic_flags, 1ul << PFA_NO_NEW_PRIVS, __ATOMIC_SEQ_CST)

// Task credentials and the per-user process count.
//
// stand-in(kernel): credentials hold only the ids, the capability set and
// the user record that counts processes; namespaces of users and the rest
// of the record come with the credential code.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/refcount.h>

struct task_struct;

typedef u32 kuid_t;
typedef u32 kgid_t;

#define GLOBAL_ROOT_UID 0u

#define CAP_KILL 5
#define CAP_SYS_ADMIN 21
#define CAP_SYS_RESOURCE 24
#define CAP_SYS_TIME 25
#define CAP_CHECKPOINT_RESTORE 40

// One per user: counts the user's processes against RLIMIT_NPROC.
struct user_struct {
	refcount_t __count;
	atomic_t processes;
	atomic_t sigpending;	// queued signal records charged to the user
	kuid_t uid;
};

struct cred {
	refcount_t usage;
	kuid_t uid;
	kgid_t gid;
	kuid_t euid;
	kgid_t egid;
	u64 cap_effective;
	user_struct *user;
};

extern cred init_cred;
extern user_struct root_user;

// The child's credentials at creation: shared by a thread, copied
// otherwise; the user's process count grows by one. 0 or -ENOMEM.
[[nodiscard]] int copy_creds(task_struct *p, unsigned long clone_flags);
// Drops a task's credentials and its share of its user's process count.
void exit_creds(task_struct *tsk);
void __put_cred(cred *c);
// Whether the current task holds the capability.
bool capable(int cap);

static inline const cred *get_cred(const cred *c)
{
	refcount_inc(&const_cast<cred *>(c)->usage);
	return c;
}

static inline void put_cred(const cred *c)
{
	if (c && refcount_dec_and_test(&const_cast<cred *>(c)->usage))
		__put_cred(const_cast<cred *>(c));
}

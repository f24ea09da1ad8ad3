// The capability rules: every security decision of the kernel ends here
// (there is no separate security module).
#pragma once

#include <omvek/types.h>
#include <omvek/capability.h>

struct cred;
struct task_struct;
struct user_namespace;
struct mm_struct;
struct file;

// Whether credentials c hold cap over targ_ns: 0 or -EPERM.
[[nodiscard]] int cap_capable(const cred *c, user_namespace *targ_ns, int cap, unsigned int opts);
[[nodiscard]] int cap_settime(const void *ts, const void *tz);
// mode bit 0x08: check with the file-system ids' view (effective set).
#define PTRACE_MODE_FSCREDS 0x08u
[[nodiscard]] int cap_ptrace_access_check(task_struct *child, unsigned int mode);
[[nodiscard]] int cap_ptrace_traceme(task_struct *parent);
int cap_capget(task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable, kernel_cap_t *permitted);
[[nodiscard]] int cap_capset(cred *new_cred, const cred *old, kernel_cap_t effective, kernel_cap_t inheritable,
			     kernel_cap_t permitted);
[[nodiscard]] int cap_task_fix_setuid(cred *new_cred, const cred *old, int kind);
[[nodiscard]] int cap_task_setscheduler(task_struct *p);
[[nodiscard]] int cap_task_setioprio(task_struct *p, int ioprio);
[[nodiscard]] int cap_task_setnice(task_struct *p, int nice);
// The capability options of prctl; -ENOSYS for any other option.
long cap_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4, unsigned long arg5);
int cap_vm_enough_memory(mm_struct *mm, long pages);
[[nodiscard]] int cap_mmap_addr(unsigned long addr);
int cap_mmap_file(file *file, unsigned long reqprot, unsigned long prot, unsigned long flags);
// The execution's credentials from the caller's (old) and the file's
// capabilities: applies cap_exec_transform to new_cred and logs what the
// rules log. comm names the program. 0 or the error that fails it.
[[nodiscard]] int cap_creds_from_file(cred *new_cred, const cred *old, const cap_exec_input *in,
				      cap_exec_result *out, const char *comm);
// A credential record's ids and sets, and back.
cap_state cred_cap_state(const cred *c);
void cred_set_cap_state(cred *c, const cap_state &s);

// Off with "no_file_caps": executions do not grant file capabilities.
extern bool file_caps_enabled;

struct bprm;
struct dentry;
struct inode;
struct mnt_idmap;
// The new credentials of an execution of f (b->new_cred, prepared with the
// set-id bits already applied): capability sets from the file's
// capabilities and the set-id state; marks the record for secure mode and
// the personality clear. 0, or the error that fails the execution.
[[nodiscard]] int cap_bprm_creds_from_file(bprm *b, const file *f);
// The decoded "security.capability" of d's inode: 0, -ENODATA (none that
// applies to the caller), -EINVAL (malformed) or the read error.
[[nodiscard]] int get_vfs_caps_from_disk(mnt_idmap *idmap, const dentry *d, file_caps_record *caps);
// Attaches size bytes of a raw "security.capability" value to ino (null
// value: detaches it). Detach before the inode goes. 0, -E2BIG, -ENOSPC.
[[nodiscard]] int cap_attach_file_caps(const inode *ino, const void *value, int size);
// Program execution (b is the exec request of include/omvek/binfmts.h).
struct bprm;
// Before the file is opened: 0 or the error that fails the exec.
[[nodiscard]] int security_bprm_creds_for_exec(bprm *b);
// b->new_cred from the file f (its set-id ids already applied): the
// capability rules, AT_SECURE and the personality bits to clear. 0 or the
// error that fails the exec with the old image intact.
[[nodiscard]] int security_bprm_creds_from_file(bprm *b, const file *f);
// Just before and just after the new credentials are committed.
void security_bprm_committing_creds(const bprm *b);
void security_bprm_committed_creds(const bprm *b);

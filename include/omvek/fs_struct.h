// The file-system context of a task: root, working directory and umask.
#pragma once

#include <omvek/types.h>
#include <omvek/spinlock.h>
#include <omvek/fs.h>

struct task_struct;

struct fs_struct {
	int users;
	spinlock_t lock;	// guards every field below
	// Odd while root_path or cwd_path change, so that lockless readers
	// can copy both without the lock.
	u32 fs_seq;
	int umask;
	int in_exec;
	path root_path;		// counted
	path cwd_path;		// counted
};

extern fs_struct init_fs;

fs_struct *copy_fs_struct(fs_struct *old);
void free_fs_struct(fs_struct *fs);
// Drops tsk's context under its alloc lock.
void exit_fs(task_struct *tsk);
// Gives the current task a private copy: 0 or -ENOMEM.
[[nodiscard]] int unshare_fs_struct(void);

void set_fs_root(fs_struct *fs, const path *p);
void set_fs_pwd(fs_struct *fs, const path *p);
// Counted copies taken under the record's lock.
void get_fs_root(fs_struct *fs, path *root);
void get_fs_pwd(fs_struct *fs, path *pwd);
// Lockless copies (no references), for readers inside an RCU section.
void get_fs_root_rcu(fs_struct *fs, path *root);
void get_fs_root_and_pwd_rcu(fs_struct *fs, path *root, path *pwd);
// Every task whose root or working directory is old_root gets new_root.
void chroot_fs_refs(const path *old_root, const path *new_root);
int current_umask(void);

void path_get(const path *p);
void path_put(const path *p);
static inline bool path_equal(const path *a, const path *b)
{
	return a->mnt == b->mnt && a->dentry == b->dentry;
}

// Mode type bits to file-system file types and directory-entry types.
u8 fs_umode_to_ftype(umode_t mode);
u8 fs_ftype_to_dtype(unsigned int ftype);
u8 fs_umode_to_dtype(umode_t mode);

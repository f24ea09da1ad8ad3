// Private declarations shared by the files of the /proc file system.
#pragma once

#include <omvek/proc_fs.h>
#include <omvek/spinlock.h>

struct dir_reader;
struct kstat;
struct mnt_idmap;
struct path;

// Hide modes of a mount.
enum proc_hidepid : int {
	HIDEPID_OFF = 0,
	HIDEPID_NO_ACCESS = 1,
	HIDEPID_INVISIBLE = 2,
	HIDEPID_NOT_PTRACEABLE = 4,
};

// The super block's private data.
struct proc_mount_info {
	struct pid_namespace *pid_ns;
	struct dentry *self;
	struct dentry *thread_self;
	u32 exempt_gid;
	int hide_pid;
	int pids_only;
};

static inline proc_mount_info *proc_sb_info(const superblock *sb)
{
	return static_cast<proc_mount_info *>(sb->s_fs_private);
}

extern proc_dir_entry proc_root;
extern rwlock_t proc_tree_lock;
extern const dentry_ops_table proc_misc_dentry_ops;
extern const dentry_ops_table proc_net_dentry_ops;

// Registry side.
struct dentry *proc_lookup(inode *dir, struct dentry *d, unsigned int flags);
struct dentry *proc_lookup_de(inode *dir, struct dentry *d, proc_dir_entry *de);
int proc_readdir(file *f, dir_reader *ctx);
int proc_readdir_de(file *f, dir_reader *ctx, proc_dir_entry *de);
int proc_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
		 unsigned int query_flags);
int proc_notify_change(mnt_idmap *idmap, struct dentry *d, iattr *attr);
void pde_get(proc_dir_entry *de);
bool pde_is_permanent(const proc_dir_entry *de);
void proc_entry_rundown(proc_dir_entry *de);
[[nodiscard]] bool use_pde(proc_dir_entry *de);
void unuse_pde(proc_dir_entry *de);
void proc_registry_init(void);

// Inodes.
inode *proc_get_inode(superblock *sb, proc_dir_entry *de);
void close_pdeo(proc_dir_entry *de, pde_opener *pdeo);
const char *proc_get_link(struct dentry *d, inode *ino, delayed_call *done);
void proc_invalidate_siblings_dcache(hlist_head *inodes, spinlock_t *lock);
extern const super_ops_table proc_sops;
void proc_init_kmemcache(void);
int proc_seq_open(inode *ino, file *f);
int proc_seq_release(inode *ino, file *f);
int proc_single_open(inode *ino, file *f);

// Root and magic links.
int proc_setup_self(superblock *sb);
int proc_setup_thread_self(superblock *sb);
void proc_self_init(void);
void proc_thread_self_init(void);
bool proc_pids_only(const superblock *sb);

// Per-process directories.
void set_proc_pid_nlink(void);
struct dentry *proc_pid_lookup(struct dentry *d, unsigned int flags);
int proc_pid_readdir(file *f, dir_reader *ctx);
void proc_pid_evict_inode(proc_inode *ei);
bool has_pid_permissions(proc_mount_info *fs_info, task_struct *task, int hide_pid_min);

// /proc/sys.
extern const inode_ops_table proc_sys_inode_operations;
extern const file_ops_table proc_sys_file_operations;
extern const inode_ops_table proc_sys_dir_operations;
extern const file_ops_table proc_sys_dir_file_operations;
extern const dentry_ops_table proc_sys_dentry_operations;
int proc_sys_init(void);
void proc_sys_evict_inode(inode *ino, sysctl_header *head);

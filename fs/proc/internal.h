// Private declarations shared by the files of the /proc file system.
#pragma once

#include <omvek/proc_fs.h>
#include <omvek/spinlock.h>

struct dir_reader;
struct mm_struct;
struct pid_namespace;
struct seq_file;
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
using instantiate_t = struct dentry *(*)(struct dentry *, task_struct *, const void *);
// The show routine of a single-record per-process file.
using proc_pid_show_t = int (*)(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
extern const dentry_ops_table pid_dentry_operations;
extern const inode_ops_table proc_pid_link_inode_operations;
// The /proc/PID/ns directory.
extern const inode_ops_table proc_ns_dir_inode_operations;
extern const file_ops_table proc_ns_dir_operations;
task_struct *get_proc_task(const inode *ino);
static inline pid_namespace *proc_pid_ns(const superblock *sb) { return proc_sb_info(sb)->pid_ns; }
void task_dump_owner(task_struct *task, umode_t mode, u32 *ruid, u32 *rgid);
void pid_update_inode(task_struct *task, inode *ino);
inode *proc_pid_make_inode(superblock *sb, task_struct *task, umode_t mode);
bool proc_fill_cache(file *f, dir_reader *ctx, const char *name, unsigned int len,
		     instantiate_t instantiate, task_struct *task, const void *ptr);
bool proc_emit_dots(file *f, dir_reader *ctx);
int proc_nochmod_setattr(mnt_idmap *idmap, struct dentry *d, iattr *attr);
int pid_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
		unsigned int query_flags);
int pid_delete_dentry(const struct dentry *d);
int proc_pid_readlink(struct dentry *d, char __user *buffer, int buflen);
int call_proc_get_link(struct dentry *d, path *p);
const char *proc_pid_get_link(struct dentry *d, inode *ino, delayed_call *done);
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

// Per-process status files.
int proc_tgid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_tid_stat(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_statm(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
int proc_pid_status(seq_file *m, pid_namespace *ns, struct pid *pid, task_struct *task);
void proc_task_name(seq_file *m, task_struct *task, bool escape);

// Per-process memory views.
extern const file_ops_table proc_pid_maps_operations;
extern const file_ops_table proc_mem_operations;
extern const file_ops_table proc_environ_operations;
extern const file_ops_table proc_auxv_operations;
extern const file_ops_table proc_pid_cmdline_ops;
unsigned long task_statm(mm_struct *mm, unsigned long *shared, unsigned long *text,
			 unsigned long *data, unsigned long *resident);
unsigned long task_vsize(mm_struct *mm);
unsigned long mm_resident_pages(mm_struct *mm);
void task_mem(seq_file *m, mm_struct *mm);
// Boot option "proc_mem.force_override".
enum proc_mem_force : int { PROC_MEM_FORCE_ALWAYS = 0, PROC_MEM_FORCE_PTRACE = 1, PROC_MEM_FORCE_NEVER = 2 };
extern int proc_mem_force_override;

// Descriptor directories.
extern const inode_ops_table proc_fd_inode_operations;
extern const file_ops_table proc_fd_operations;
extern const inode_ops_table proc_fdinfo_inode_operations;
extern const file_ops_table proc_fdinfo_operations;
extern const inode_ops_table proc_map_files_inode_operations;
extern const file_ops_table proc_map_files_operations;

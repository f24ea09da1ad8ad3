// The /proc file system: the registry through which every subsystem shows a
// file, directory or link under /proc, the inode record shared by registered,
// per-process and /proc/sys inodes, and the per-process hooks the process
// code calls.
//
// Lock order: the registry's tree lock and sysctl_lock are never held while
// calling out of this file system (open, release, handlers, inode making).
#pragma once

#include <omvek/atomic.h>
#include <omvek/fs.h>
#include <omvek/list.h>
#include <omvek/rbtree.h>
#include <omvek/refcount.h>
#include <omvek/spinlock.h>
#include <omvek/types.h>

struct completion;
struct dentry_ops_table;
struct pid;
struct pid_namespace;
struct seq_file;
struct seq_ops_table;
struct sysctl_entry;
struct sysctl_header;
struct task_struct;
struct tty_driver;

// Operations of a registered regular file.
struct proc_ops_table {
	unsigned int flags; // PROC_ENTRY_PERMANENT
	int (*open)(inode *, file *);
	ssize_t (*read)(file *, char __user *, size_t, loff_t *);
	ssize_t (*read_iter)(kiocb *, iov_iter *);
	ssize_t (*write)(file *, const char __user *, size_t, loff_t *);
	loff_t (*lseek)(file *, loff_t, int);
	int (*release)(inode *, file *);
	unsigned int (*poll)(file *, poll_wait_table *);
	long (*ioctl)(file *, unsigned int, unsigned long);
	int (*mmap)(file *, vm_area_struct *);
	unsigned long (*get_unmapped_area)(file *, unsigned long, unsigned long, unsigned long,
					   unsigned long);
};
static_assert(sizeof(proc_ops_table) == 11 * sizeof(void *));

// proc_ops_table.flags: the entry is never removed, so its calls skip the
// use count.
constexpr unsigned int PROC_ENTRY_PERMANENT = 0x1;

// proc_dir_entry.flags.
constexpr u8 PROC_ENTRY_FLAG_PERMANENT = 0x1;
constexpr u8 PROC_ENTRY_FLAG_READ_ITER = 0x2;
constexpr u8 PROC_ENTRY_FLAG_LSEEK = 0x8;

// The use count's rundown bias: once added no new caller may enter.
constexpr int PDE_RUNDOWN_BIAS = (int)0x80000000u;

using proc_write_t = int (*)(file *, char *, size_t);
using proc_show_t = int (*)(seq_file *, void *);

constexpr unsigned int PROC_NAME_INLINE = 24;

// One registered file, directory or symbolic link.
struct proc_dir_entry {
	atomic_t use_count;   // callers inside the operations; negative once removal began
	refcount_t ref_count; // the registry's, lookups', readdir's and inodes'
	list_head openers;    // pde_opener, under openers_lock
	spinlock_t openers_lock;
	completion *rundown_done;
	const inode_ops_table *inode_ops;
	union {
		const proc_ops_table *ops;
		const file_ops_table *dir_ops;
	};
	const dentry_ops_table *dentry_ops;
	union {
		const seq_ops_table *iterator_ops;
		proc_show_t show;
	};
	proc_write_t write;
	void *data;
	unsigned int private_size;
	u32 inode_number;
	unsigned int link_count; // under the tree lock
	u32 uid, gid;
	loff_t size;
	proc_dir_entry *parent;	// under the tree lock
	rbtree_root children;	// under the tree lock
	rbtree_node sibling_node;
	char *name;
	umode_t mode;
	u8 flags;
	u8 name_length;
	char name_buffer[PROC_NAME_INLINE];
};

// One file opened on a removable entry whose operations have a release.
struct pde_opener {
	list_head link;
	file *opened;
	bool closing;
	completion *closing_done;
};

// The inode of every /proc file.
struct proc_inode {
	struct pid *pid;
	unsigned int fd;
	void *op; // per-process link resolver or single-record show routine
	proc_dir_entry *entry;
	sysctl_header *sysctl_head; // the /proc/sys table header and entry shown
	const sysctl_entry *sysctl_ent;
	hlist_node sibling_link; // on a pid's or a sysctl header's inode list
	const void *ns_ops;
	inode vfs_inode;
};

static inline proc_inode *PROC_I(const inode *ino)
{
	return container_of(const_cast<inode *>(ino), proc_inode, vfs_inode);
}
static inline proc_dir_entry *PDE(const inode *ino) { return PROC_I(ino)->entry; }
static inline void *pde_data(const inode *ino) { return ino->i_private; }

// ---- Creation and removal ------------------------------------------------------

proc_dir_entry *proc_create_data(const char *name, umode_t mode, proc_dir_entry *parent,
				 const proc_ops_table *ops, void *data);
proc_dir_entry *proc_create(const char *name, umode_t mode, proc_dir_entry *parent,
			    const proc_ops_table *ops);
proc_dir_entry *proc_create_seq_private(const char *name, umode_t mode, proc_dir_entry *parent,
					const seq_ops_table *ops, unsigned int state_size,
					void *data);
static inline proc_dir_entry *proc_create_seq(const char *name, umode_t mode,
					      proc_dir_entry *parent, const seq_ops_table *ops)
{
	return proc_create_seq_private(name, mode, parent, ops, 0, nullptr);
}
proc_dir_entry *proc_create_single_data(const char *name, umode_t mode, proc_dir_entry *parent,
					proc_show_t show, void *data);
static inline proc_dir_entry *proc_create_single(const char *name, umode_t mode,
						 proc_dir_entry *parent, proc_show_t show)
{
	return proc_create_single_data(name, mode, parent, show, nullptr);
}
proc_dir_entry *proc_mkdir(const char *name, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode, proc_dir_entry *parent);
proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode, proc_dir_entry *parent,
				void *data);
proc_dir_entry *_proc_mkdir(const char *name, umode_t mode, proc_dir_entry *parent, void *data,
			    bool force_lookup);
proc_dir_entry *proc_create_mount_point(const char *name);
proc_dir_entry *proc_symlink(const char *name, proc_dir_entry *parent, const char *target);

// Removal waits for callers inside the entry's operations and releases
// every file still open on it; it may sleep.
void remove_proc_entry(const char *name, proc_dir_entry *parent);
[[nodiscard]] int remove_proc_subtree(const char *name, proc_dir_entry *parent);
void proc_remove(proc_dir_entry *de);

void proc_set_size(proc_dir_entry *de, loff_t size);
void proc_set_user(proc_dir_entry *de, u32 uid, u32 gid);
void *proc_get_parent_data(const inode *ino);
void pde_put(proc_dir_entry *de);

// Inode numbers 0xF0000000 and up, shared with namespaces.
[[nodiscard]] int proc_alloc_inum(unsigned int *inum);
void proc_free_inum(unsigned int inum);

// Forwards a write to the entry's write routine with a NUL-terminated
// kernel copy: -EACCES without one, -EINVAL for 0 or 4096+ bytes.
ssize_t proc_simple_write(file *f, const char __user *ubuf, size_t count, loff_t *pos);

// The number a decimal name stands for, or ~0u.
unsigned int name_to_int(const char *name, unsigned int len);

// ---- Per-process side, called by the process code --------------------------------

// Drops the cached dentries of a process's directories once it is gone.
void proc_flush_pid(struct pid *pid);
// The pid of an open /proc/PID directory, or -EBADF.
struct pid *tgid_pidfd_to_pid(const file *f);

// A driver with a label and a proc_show routine gets /proc/tty/driver/<label>;
// called by the terminal layer as drivers come and go.
void proc_tty_register_driver(tty_driver *driver);
void proc_tty_unregister_driver(tty_driver *driver);

// Builds the fixed part of the tree and registers "proc"; once at start-up.
void proc_root_init(void);

extern fs_type proc_fs_type;

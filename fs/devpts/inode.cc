// devpts: one numbered character node per pseudo-terminal pair, made when
// /dev/ptmx is opened and removed when the master closes. Every mount
// shows the one instance the kernel mounts at start-up.
#include <omvek/devpts_fs.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/kdev_t.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/panic.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/statfs.h>
#include <omvek/sysctl.h>
#include <omvek/atomic.h>
#include <omvek/tty.h>

namespace {

constexpr u32 DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;
// Slave nodes are private to their owner until a login program widens them.
constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;

DEFINE_IDA(allocated_ptys);
mount_handle *devpts_mnt;

// The system-wide slave limit: "reserve" of "max" is kept for the
// instances of the initial mount namespace, "nr" counts slaves in use.
int pty_limit = 4096;
int pty_reserve = 1024;
atomic_t pty_count = ATOMIC_INIT(0);

constinit const sysctl_entry pty_table[3] = {
	{"max", &pty_limit, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_INT_MAX},
	{"reserve", &pty_reserve, sizeof(int), 0644, 0, proc_dointvec_minmax, nullptr, SYSCTL_ZERO,
	 SYSCTL_INT_MAX},
	{"nr", &pty_count, sizeof(int), 0444, 0, proc_dointvec, nullptr, nullptr, nullptr},
};

const super_ops_table devpts_sops = {
	.statfs = simple_statfs,
};

int devpts_fill_super(superblock *s, fs_context *)
{
	s->s_block_size = 1024;
	s->s_block_bits = 10;
	s->s_fs_magic = DEVPTS_SUPER_MAGIC;
	s->s_ops = &devpts_sops;
	s->s_time_granularity = 1;
	inode *ino = new_inode(s);
	if (!ino)
		return -ENOMEM;
	ino->ino = 1;
	simple_inode_init_ts(ino);
	ino->i_mode = S_IFDIR | 0755;
	ino->ops = &simple_dir_inode_operations;
	ino->file_ops = &simple_dir_operations;
	set_nlink(ino, 2);
	s->s_root_dentry = d_make_root(ino);
	return s->s_root_dentry ? 0 : -ENOMEM;
}

int devpts_get_tree(fs_context *fc)
{
	return get_tree_single(fc, devpts_fill_super);
}

const fs_context_ops_table devpts_context_ops = {
	.get_tree = devpts_get_tree,
};

int devpts_init_fs_context(fs_context *fc)
{
	fc->ctx_ops = &devpts_context_ops;
	return 0;
}

fs_type devpts_fs_type = {
	.type_name = "devpts",
	.init_context = devpts_init_fs_context,
	.kill_instance = kill_litter_super,
};

int __init init_devpts_fs(void)
{
	int err = register_filesystem(&devpts_fs_type);
	if (err)
		return err;
	register_sysctl_init("kernel/pty", pty_table);
	devpts_mnt = kern_mount(&devpts_fs_type);
	if (IS_ERR(devpts_mnt)) {
		devpts_mnt = nullptr;
		return -ENOMEM;
	}
	return 0;
}
fs_initcall(init_devpts_fs);

} // namespace

superblock *devpts_acquire(file *)
{
	if (!devpts_mnt)
		return (superblock *)ERR_PTR(-ENODEV);
	return devpts_mnt->sb;
}

void devpts_release(superblock *)
{
}

int devpts_new_index(superblock *)
{
	// The one instance belongs to the initial mount namespace and may use
	// the reserve. The count reaching the limit refuses the slave, so at
	// most limit - 1 exist at once.
	if (atomic_inc_return(&pty_count) >= READ_ONCE(pty_limit)) {
		atomic_dec(&pty_count);
		return -ENOSPC;
	}
	int index = ida_alloc_max(&allocated_ptys, NR_UNIX98_PTY_MAX - 1, GFP_KERNEL);
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

void devpts_kill_index(superblock *, int idx)
{
	ida_free(&allocated_ptys, (unsigned int)idx);
	atomic_dec(&pty_count);
}

dentry *devpts_pty_new(superblock *sb, int index, void *priv)
{
	dentry *root = sb->s_root_dentry;
	inode *ino = new_inode(sb);
	if (!ino)
		return (dentry *)ERR_PTR(-ENOMEM);
	ino->ino = (unsigned long)index + 3;
	simple_inode_init_ts(ino);
	init_special_inode(ino, S_IFCHR | DEVPTS_DEFAULT_MODE, MKDEV(136, (u32)index));
	ino->i_private = priv;
	char s[12];
	snprintf(s, sizeof(s), "%d", index);
	inode_lock(d_inode(root));
	dentry *d = d_alloc_name(root, s);
	if (d) {
		d_add(d, ino);
	} else {
		iput(ino);
		d = (dentry *)ERR_PTR(-ENOMEM);
	}
	inode_unlock(d_inode(root));
	return d;
}

void *devpts_get_priv(dentry *d)
{
	if (!d || !d->super || d->super->s_fs_magic != DEVPTS_SUPER_MAGIC)
		return nullptr;
	return d_inode(d) ? d_inode(d)->i_private : nullptr;
}

void devpts_pty_kill(dentry *d)
{
	dentry *root = d->super->s_root_dentry;
	inode_lock(d_inode(root));
	d_inode(d)->i_private = nullptr;
	drop_nlink(d_inode(d));
	d_drop(d);
	dput(d);
	inode_unlock(d_inode(root));
}

mount_handle *devpts_mntget(void)
{
	return devpts_mnt ? mntget(devpts_mnt) : (mount_handle *)ERR_PTR(-ENODEV);
}

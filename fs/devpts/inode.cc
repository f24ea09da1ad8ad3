// devpts: one numbered character node per pseudo-terminal pair, made when
// a ptmx is opened and removed when the master closes. Every mount is an
// instance of its own, with its own numbers, node modes and limit; the
// kernel keeps one more for a ptmx opened where no instance is mounted.
#include <omvek/devpts_fs.h>
#include <omvek/atomic.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_struct.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/kdev_t.h>
#include <omvek/kstrtox.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/nsproxy.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/sysctl.h>
#include <omvek/tty.h>
#include <omvek/user_namespace.h>

namespace {

constexpr u32 DEVPTS_SUPER_MAGIC = 0x1cd1;
constexpr int NR_UNIX98_PTY_MAX = 1 << 20;
// Slave nodes are private to their owner until a login program widens them.
constexpr umode_t DEVPTS_DEFAULT_MODE = 0600;
// A ptmx node nobody may open until the mount says otherwise.
constexpr umode_t DEVPTS_DEFAULT_PTMX_MODE = 0000;
constexpr unsigned long PTMX_INO = 2;
// Device numbers: ptmx is (5, 2); slave n is (136, n).
constexpr u32 TTYAUX_MAJOR = 5;
constexpr u32 UNIX98_PTY_SLAVE_MAJOR = 136;

struct pts_mount_opts {
	bool setuid;	// uid was given
	bool setgid;	// gid was given
	kuid_t uid;
	kgid_t gid;
	umode_t mode;
	umode_t ptmxmode;
	bool reserve;	// may use the reserved part of the system-wide limit
	int max;
};

struct pts_fs_info {
	ida allocated_ptys;
	pts_mount_opts mount_opts;
	superblock *sb;
	dentry *ptmx_dentry;
};

pts_fs_info *DEVPTS_SB(superblock *sb) { return static_cast<pts_fs_info *>(sb->s_fs_private); }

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

void reset_mount_opts(pts_mount_opts *opts)
{
	opts->setuid = false;
	opts->setgid = false;
	opts->uid = 0;
	opts->gid = 0;
	opts->mode = DEVPTS_DEFAULT_MODE;
	opts->ptmxmode = DEVPTS_DEFAULT_PTMX_MODE;
	opts->max = NR_UNIX98_PTY_MAX;
}

// Applies one "key=value" item; -EINVAL for anything unknown or malformed.
int parse_mount_option(pts_mount_opts *opts, char *item)
{
	char *value = strchr(item, '=');
	if (value)
		*value++ = 0;
	unsigned int n;
	int v;
	if (!strcmp(item, "newinstance") && !value)
		return 0;	// every mount is a new instance
	if (!value)
		goto bogus;
	if (!strcmp(item, "uid")) {
		if (kstrtouint(value, 10, &n))
			return -EINVAL;
		kuid_t uid = make_kuid(current_user_ns(), n);
		if (!uid_valid(uid))
			return -EINVAL;
		opts->uid = uid;
		opts->setuid = true;
	} else if (!strcmp(item, "gid")) {
		if (kstrtouint(value, 10, &n))
			return -EINVAL;
		kgid_t gid = make_kgid(current_user_ns(), n);
		if (!gid_valid(gid))
			return -EINVAL;
		opts->gid = gid;
		opts->setgid = true;
	} else if (!strcmp(item, "mode")) {
		if (kstrtouint(value, 8, &n))
			return -EINVAL;
		opts->mode = (umode_t)(n & 07777);
	} else if (!strcmp(item, "ptmxmode")) {
		if (kstrtouint(value, 8, &n))
			return -EINVAL;
		opts->ptmxmode = (umode_t)(n & 07777);
	} else if (!strcmp(item, "max")) {
		if (kstrtoint(value, 10, &v) || v > NR_UNIX98_PTY_MAX)
			return -EINVAL;
		opts->max = v;
	} else {
		goto bogus;
	}
	return 0;
bogus:
	pr_err("devpts: called with bogus options\n");
	return -EINVAL;
}

// Defaults first, then the comma-separated items in order.
int parse_mount_options(char *data, pts_mount_opts *opts)
{
	reset_mount_opts(opts);
	if (!data)
		return 0;
	char *s = data;
	while (s) {
		char *item = s;
		char *comma = strchr(s, ',');
		if (comma) {
			*comma = 0;
			s = comma + 1;
		} else {
			s = nullptr;
		}
		if (!*item)
			continue;
		int err = parse_mount_option(opts, item);
		if (err)
			return err;
	}
	return 0;
}

void update_ptmx_mode(pts_fs_info *fsi)
{
	if (fsi->ptmx_dentry && d_inode(fsi->ptmx_dentry))
		d_inode(fsi->ptmx_dentry)->i_mode = S_IFCHR | fsi->mount_opts.ptmxmode;
}

int devpts_show_options(seq_file *seq, dentry *root)
{
	pts_fs_info *fsi = DEVPTS_SB(root->super);
	pts_mount_opts *opts = &fsi->mount_opts;
	if (opts->setuid)
		seq_printf(seq, ",uid=%u", from_kuid(&init_user_ns, opts->uid));
	if (opts->setgid)
		seq_printf(seq, ",gid=%u", from_kgid(&init_user_ns, opts->gid));
	seq_printf(seq, ",mode=%03o", opts->mode);
	seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
	if (opts->max < NR_UNIX98_PTY_MAX)
		seq_printf(seq, ",max=%d", opts->max);
	return 0;
}

const super_ops_table devpts_sops = {
	.statfs = simple_statfs,
	.show_options = devpts_show_options,
};

int mknod_ptmx(superblock *sb)
{
	pts_fs_info *fsi = DEVPTS_SB(sb);
	dentry *root = sb->s_root_dentry;
	inode_lock(d_inode(root));
	int err = 0;
	if (!fsi->ptmx_dentry) {
		dentry *d = d_alloc_name(root, "ptmx");
		if (!d) {
			pr_err("devpts: Unable to alloc dentry for ptmx node\n");
			err = -ENOMEM;
		} else {
			inode *ino = new_inode(sb);
			if (!ino) {
				pr_err("devpts: Unable to alloc inode for ptmx node\n");
				dput(d);
				err = -ENOMEM;
			} else {
				ino->ino = PTMX_INO;
				simple_inode_init_ts(ino);
				init_special_inode(ino, S_IFCHR | fsi->mount_opts.ptmxmode, MKDEV(TTYAUX_MAJOR, 2));
				ino->owner_uid = current_fsuid();
				ino->owner_gid = current_fsgid();
				d_add(d, ino);
				fsi->ptmx_dentry = d;
			}
		}
	}
	inode_unlock(d_inode(root));
	return err;
}

int devpts_fill_super(superblock *s, fs_context *)
{
	s->s_block_size = 1024;
	s->s_block_bits = 10;
	s->s_fs_magic = DEVPTS_SUPER_MAGIC;
	s->s_ops = &devpts_sops;
	s->s_time_granularity = 1;
	pts_fs_info *fsi = DEVPTS_SB(s);
	fsi->sb = s;
	inode *ino = new_inode(s);
	if (!ino)
		goto fail;
	ino->ino = 1;
	simple_inode_init_ts(ino);
	ino->i_mode = S_IFDIR | 0755;
	ino->ops = &simple_dir_inode_operations;
	ino->file_ops = &simple_dir_operations;
	set_nlink(ino, 2);
	s->s_root_dentry = d_make_root(ino);
	if (!s->s_root_dentry)
		goto fail;
	if (mknod_ptmx(s))
		return -ENOMEM;
	return 0;
fail:
	pr_err("devpts: get root dentry failed\n");
	return -ENOMEM;
}

int devpts_get_tree(fs_context *fc) { return get_tree_nodev(fc, devpts_fill_super); }

int devpts_parse_monolithic(fs_context *fc, void *data)
{
	pts_fs_info *fsi = static_cast<pts_fs_info *>(fc->fs_info);
	// Reconfiguration parses into a copy that replaces the instance's.
	bool reserve = fsi->mount_opts.reserve;
	int err = parse_mount_options(static_cast<char *>(data), &fsi->mount_opts);
	fsi->mount_opts.reserve = reserve;
	return err;
}

int devpts_reconfigure(fs_context *fc)
{
	pts_fs_info *fsi = DEVPTS_SB(fc->root_dentry->super);
	pts_fs_info *parsed = static_cast<pts_fs_info *>(fc->fs_info);
	bool reserve = fsi->mount_opts.reserve;
	fsi->mount_opts = parsed->mount_opts;
	fsi->mount_opts.reserve = reserve;
	update_ptmx_mode(fsi);
	return 0;
}

void devpts_free_fc(fs_context *fc) { kfree(fc->fs_info); }

const fs_context_ops_table devpts_context_ops = {
	.free = devpts_free_fc,
	.parse_monolithic = devpts_parse_monolithic,
	.get_tree = devpts_get_tree,
	.reconfigure = devpts_reconfigure,
};

int devpts_init_fs_context(fs_context *fc)
{
	pts_fs_info *fsi = (pts_fs_info *)kzalloc(sizeof(*fsi), GFP_KERNEL);
	if (!fsi)
		return -ENOMEM;
	ida_init(&fsi->allocated_ptys);
	reset_mount_opts(&fsi->mount_opts);
	// Mounts of the initial mount namespace may use the reserve.
	fsi->mount_opts.reserve = current->nsproxy && current->nsproxy->mount == init_nsproxy.mount;
	fc->fs_info = fsi;
	fc->ctx_ops = &devpts_context_ops;
	return 0;
}

void devpts_kill_sb(superblock *sb)
{
	pts_fs_info *fsi = DEVPTS_SB(sb);
	kill_litter_super(sb);
	if (fsi) {
		ida_destroy(&fsi->allocated_ptys);
		kfree(fsi);
	}
}

fs_type devpts_fs_type = {
	.type_name = "devpts",
	.type_flags = FS_USERNS_MOUNT,
	.init_context = devpts_init_fs_context,
	.kill_instance = devpts_kill_sb,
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

bool is_devpts_root(const path *p)
{
	return p->dentry->super->s_fs_magic == DEVPTS_SUPER_MAGIC && p->dentry == p->mnt->root;
}

// The mount of the devpts instance beside a ptmx that is not on one: the
// "pts" directory next to it, followed to what is mounted there.
int devpts_ptmx_path(const path *ptmx, path *out)
{
	int err = vfs_path_lookup(ptmx->dentry->parent, ptmx->mnt, "pts", WALK_FOLLOW_LAST, out);
	if (err)
		return err;
	if (!is_devpts_root(out)) {
		path_put(out);
		return -ENODEV;
	}
	return 0;
}

} // namespace

superblock *devpts_acquire(file *filp)
{
	superblock *sb;
	path p;
	if (filp->path.dentry->super->s_fs_magic == DEVPTS_SUPER_MAGIC) {
		sb = filp->path.dentry->super;
		atomic_inc(&sb->s_active_refs);
		return sb;
	}
	if (!devpts_ptmx_path(&filp->path, &p)) {
		sb = p.dentry->super;
		atomic_inc(&sb->s_active_refs);
		path_put(&p);
		return sb;
	}
	// A ptmx with no instance mounted beside it uses the kernel's own.
	if (!devpts_mnt)
		return (superblock *)ERR_PTR(-ENODEV);
	sb = devpts_mnt->sb;
	atomic_inc(&sb->s_active_refs);
	return sb;
}

void devpts_release(superblock *sb) { deactivate_super(sb); }

int devpts_new_index(superblock *sb)
{
	pts_fs_info *fsi = DEVPTS_SB(sb);
	// The count reaching the limit refuses the slave, so at most limit - 1
	// exist at once; instances outside the initial mount namespace leave
	// the reserve alone.
	int limit = READ_ONCE(pty_limit);
	if (!fsi->mount_opts.reserve)
		limit -= READ_ONCE(pty_reserve);
	if (atomic_inc_return(&pty_count) >= limit) {
		atomic_dec(&pty_count);
		return -ENOSPC;
	}
	int index = ida_alloc_max(&fsi->allocated_ptys, (unsigned int)fsi->mount_opts.max - 1, GFP_KERNEL);
	if (index < 0)
		atomic_dec(&pty_count);
	return index;
}

void devpts_kill_index(superblock *sb, int idx)
{
	ida_free(&DEVPTS_SB(sb)->allocated_ptys, (unsigned int)idx);
	atomic_dec(&pty_count);
}

dentry *devpts_pty_new(superblock *sb, int index, void *priv)
{
	pts_fs_info *fsi = DEVPTS_SB(sb);
	pts_mount_opts *opts = &fsi->mount_opts;
	dentry *root = sb->s_root_dentry;
	inode *ino = new_inode(sb);
	if (!ino)
		return (dentry *)ERR_PTR(-ENOMEM);
	ino->ino = (unsigned long)index + 3;
	ino->owner_uid = opts->setuid ? opts->uid : current_fsuid();
	ino->owner_gid = opts->setgid ? opts->gid : current_fsgid();
	simple_inode_init_ts(ino);
	init_special_inode(ino, S_IFCHR | opts->mode, MKDEV(UNIX98_PTY_SLAVE_MAJOR, (u32)index));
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

mount_handle *devpts_mntget(file *filp, superblock *sb)
{
	path p = filp->path;
	path_get(&p);
	// A ptmx bound over another file: climb to where it was bound.
	while (p.dentry->super->s_fs_magic != DEVPTS_SUPER_MAGIC && p.dentry == p.mnt->root) {
		if (!follow_up(&p))
			break;
	}
	mount_handle *mnt;
	if (p.dentry->super == sb) {
		mnt = mntget(p.mnt);
	} else {
		path pts;
		if (!devpts_ptmx_path(&p, &pts)) {
			mnt = pts.dentry->super == sb ? mntget(pts.mnt) : (mount_handle *)ERR_PTR(-ENODEV);
			path_put(&pts);
		} else if (devpts_mnt && devpts_mnt->sb == sb) {
			mnt = mntget(devpts_mnt);
		} else {
			mnt = (mount_handle *)ERR_PTR(-ENODEV);
		}
	}
	path_put(&p);
	return mnt;
}

// File-system statistics: statfs, fstatfs, their 64-bit forms and ustat.
#include <omvek/statfs.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>
#include <omvek/uaccess.h>

namespace {

s32 flags_by_mnt(u32 mnt_flags)
{
	s32 flags = 0;
	if (mnt_flags & MOUNT_READONLY)
		flags |= ST_RDONLY;
	if (mnt_flags & MOUNT_NOSUID)
		flags |= ST_NOSUID;
	if (mnt_flags & MOUNT_NODEV)
		flags |= ST_NODEV;
	if (mnt_flags & MOUNT_NOEXEC)
		flags |= ST_NOEXEC;
	if (mnt_flags & MOUNT_NOATIME)
		flags |= ST_NOATIME;
	if (mnt_flags & MOUNT_NODIRATIME)
		flags |= ST_NODIRATIME;
	if (mnt_flags & MOUNT_RELATIME)
		flags |= ST_RELATIME;
	if (mnt_flags & MOUNT_NOSYMFOLLOW)
		flags |= ST_NOSYMFOLLOW;
	return flags;
}

s32 flags_by_sb(unsigned long s_flags)
{
	// The super block flags share the values of the statfs bits.
	return (s32)(s_flags & (SB_RDONLY | SB_SYNCHRONOUS | SB_MANDLOCK));
}

int do_statfs_native(const kstatfs *st, statfs_user __user *p)
{
	statfs_user buf = {};
	if ((st->f_blocks | st->f_bfree | st->f_bavail) >> 32)
		return -EOVERFLOW;
	if (st->f_bsize < 0 || st->f_frsize < 0)
		return -EOVERFLOW;
	if ((st->f_files != ~0ull && (st->f_files >> 32)) ||
	    (st->f_ffree != ~0ull && (st->f_ffree >> 32)))
		return -EOVERFLOW;
	buf.f_type = (u32)st->f_type;
	buf.f_bsize = (u32)st->f_bsize;
	buf.f_blocks = (u32)st->f_blocks;
	buf.f_bfree = (u32)st->f_bfree;
	buf.f_bavail = (u32)st->f_bavail;
	buf.f_files = (u32)st->f_files;
	buf.f_ffree = (u32)st->f_ffree;
	buf.f_fsid[0] = st->f_fsid[0];
	buf.f_fsid[1] = st->f_fsid[1];
	buf.f_namelen = (u32)st->f_namelen;
	buf.f_frsize = (u32)st->f_frsize;
	buf.f_flags = (u32)st->f_flags;
	if (copy_to_user(p, &buf, sizeof(buf)))
		return -EFAULT;
	return 0;
}

int do_statfs64(const kstatfs *st, kstatfs __user *p)
{
	if (copy_to_user(p, st, sizeof(*st)))
		return -EFAULT;
	return 0;
}

} // namespace

int simple_statfs(struct dentry *dentry, kstatfs *buf)
{
	buf->f_type = (s32)dentry->super->s_fs_magic;
	buf->f_bsize = 4096;
	buf->f_namelen = 255;
	return 0;
}

int statfs_by_dentry(struct dentry *dentry, kstatfs *buf)
{
	const super_ops_table *ops = dentry->super->s_ops;
	if (!ops || !ops->statfs)
		return -ENOSYS;
	memset(buf, 0, sizeof(*buf));
	int retval = ops->statfs(dentry, buf);
	if (retval == 0 && buf->f_frsize == 0)
		buf->f_frsize = buf->f_bsize;
	return retval;
}

int vfs_get_fsid(struct dentry *dentry, s32 fsid[2])
{
	kstatfs st;
	int error = statfs_by_dentry(dentry, &st);
	if (error)
		return error;
	fsid[0] = st.f_fsid[0];
	fsid[1] = st.f_fsid[1];
	return 0;
}

int vfs_statfs(const path *p, kstatfs *buf)
{
	int error = statfs_by_dentry(p->dentry, buf);
	if (!error)
		buf->f_flags = ST_VALID | flags_by_mnt(p->mnt->flags) |
			       flags_by_sb(p->dentry->super->s_mount_flags);
	return error;
}

int user_statfs(const char __user *pathname, kstatfs *st)
{
	unsigned int lookup_flags = WALK_FOLLOW_LAST | WALK_FORCE_AUTOMOUNT;
	path p;
	int error;
	for (;;) {
		error = user_path_at(AT_FDCWD, pathname, lookup_flags, &p);
		if (!error) {
			error = vfs_statfs(&p, st);
			path_put(&p);
		}
		if (error != -ESTALE || (lookup_flags & WALK_REVALIDATE_ALL))
			break;
		lookup_flags |= WALK_REVALIDATE_ALL;
	}
	return error;
}

int fd_statfs(int fd, kstatfs *st)
{
	fd_ref f = fdget_raw((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	int error = vfs_statfs(&fd_file(f)->path, st);
	fdput(f);
	return error;
}

long __ia32_sys_statfs(entry_register_frame *regs)
{
	kstatfs st;
	int error = user_statfs((const char __user *)regs->bx, &st);
	if (!error)
		error = do_statfs_native(&st, (statfs_user __user *)regs->cx);
	return error;
}

long __ia32_sys_fstatfs(entry_register_frame *regs)
{
	kstatfs st;
	int error = fd_statfs((int)regs->bx, &st);
	if (!error)
		error = do_statfs_native(&st, (statfs_user __user *)regs->cx);
	return error;
}

long __ia32_sys_statfs64(entry_register_frame *regs)
{
	if (regs->cx != sizeof(kstatfs))
		return -EINVAL;
	kstatfs st;
	int error = user_statfs((const char __user *)regs->bx, &st);
	if (!error)
		error = do_statfs64(&st, (kstatfs __user *)regs->dx);
	return error;
}

long __ia32_sys_fstatfs64(entry_register_frame *regs)
{
	if (regs->cx != sizeof(kstatfs))
		return -EINVAL;
	kstatfs st;
	int error = fd_statfs((int)regs->bx, &st);
	if (!error)
		error = do_statfs64(&st, (kstatfs __user *)regs->dx);
	return error;
}

long __ia32_sys_ustat(entry_register_frame *regs)
{
	u32 udev = (u32)regs->bx;
	// The old 32-bit encoding: major in bits 8-19, minor in bits 0-7 and
	// 20-31.
	u32 major = (udev >> 8) & 0xfff;
	u32 minor = (udev & 0xff) | ((udev >> 12) & 0xfff00);
	// Kernel device numbers keep the minor in the low 20 bits.
	superblock *s = user_get_super((major << 20) | minor, false);
	if (!s)
		return -EINVAL;
	kstatfs sbuf;
	int err = statfs_by_dentry(s->s_root_dentry, &sbuf);
	drop_super(s);
	if (err)
		return err;
	ustat_user tmp = {};
	tmp.f_tfree = (s32)sbuf.f_bfree;
	tmp.f_tinode = (u32)sbuf.f_ffree;
	if (copy_to_user((ustat_user __user *)regs->cx, &tmp, sizeof(tmp)))
		return -EFAULT;
	return 0;
}

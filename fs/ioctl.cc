// The ioctl system call: the generic commands every file understands
// (descriptor and status flags, sizes, freezing, attribute flags) first,
// then the file's own ioctl slot.
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/stat.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/ptrace.h>

namespace {

// Generic commands (i386 values).
constexpr unsigned int FIONCLEX = 0x5450, FIOCLEX = 0x5451, FIONBIO = 0x5421, FIOASYNC = 0x5452,
		       FIOQSIZE = 0x5460, FIONREAD = 0x541b, FIGETBSZ = 2, FIFREEZE = 0xc0045877,
		       FITHAW = 0xc0045878, FS_IOC_GETFLAGS = 0x80046601,
		       FS_IOC_SETFLAGS = 0x40046602, FS_IOC_FSGETXATTR = 0x801c581f,
		       FS_IOC_FSSETXATTR = 0x401c5820;

// Classic flags and their extended twins.
constexpr struct {
	u32 classic, extended;
} common_flags[] = {
	{0x8, 0x20}, {0x10, 0x8}, {0x20, 0x10}, {0x40, 0x80}, {0x80, 0x40}, {0x2000000, 0x8000},
	{0x20000000, 0x200},
};
constexpr u32 FS_COMMON_FL = 0x220000f8, FS_XFLAG_COMMON = 0x82f8;
constexpr u32 FS_IMMUTABLE_FL = 0x10, FS_APPEND_FL = 0x20;
constexpr u32 FS_XFLAG_PROJINHERIT = 0x200, FS_XFLAG_EXTSIZE = 0x800, FS_XFLAG_EXTSZINHERIT = 0x1000, FS_XFLAG_DAX = 0x8000,
	      FS_XFLAG_COWEXTSIZE = 0x10000;

// The 28-byte extended attribute record of user space.
struct fsxattr {
	u32 fsx_xflags;
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	u8 fsx_pad[8];
};
static_assert(sizeof(fsxattr) == 28);

long vfs_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	if (!f->ops || !f->ops->unlocked_ioctl)
		return -ENOTTY;
	long err = f->ops->unlocked_ioctl(f, cmd, arg);
	return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

int ioctl_fionbio(file *f, int __user *argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	spin_lock(&f->state_lock);
	if (on)
		f->status_flags |= O_NONBLOCK;
	else
		f->status_flags &= ~O_NONBLOCK;
	spin_unlock(&f->state_lock);
	return 0;
}

int ioctl_fioasync(unsigned int fd, file *f, int __user *argp)
{
	int on;
	if (get_user(on, argp))
		return -EFAULT;
	unsigned int flag = on ? OPEN_ASYNC_NOTIFY : 0;
	if ((flag ^ f->status_flags) & OPEN_ASYNC_NOTIFY) {
		if (!f->ops || !f->ops->fasync)
			return -ENOTTY;
		int err = f->ops->fasync((int)fd, f, on);
		return err < 0 ? err : 0;
	}
	return 0;
}

int ioctl_fsfreeze(file *f)
{
	superblock *sb = file_inode(f)->sb;
	if (!ns_capable(sb->s_owner_ns ?: &init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (!sb->s_ops->freeze_super && !sb->s_ops->freeze_fs)
		return -EOPNOTSUPP;
	if (sb->s_ops->freeze_super)
		return sb->s_ops->freeze_super(sb, FREEZE_HOLDER_USERSPACE);
	return freeze_super(sb, FREEZE_HOLDER_USERSPACE);
}

int ioctl_fsthaw(file *f)
{
	superblock *sb = file_inode(f)->sb;
	if (!ns_capable(sb->s_owner_ns ?: &init_user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	if (sb->s_ops->thaw_super)
		return sb->s_ops->thaw_super(sb, FREEZE_HOLDER_USERSPACE);
	return thaw_super(sb, FREEZE_HOLDER_USERSPACE);
}

int ioctl_getflags(file *f, u32 __user *argp)
{
	fileattr fa = {};
	fa.flags_valid = true;
	int err = vfs_fileattr_get(f->path.dentry, &fa);
	if (!err && put_user(fa.flags, argp))
		err = -EFAULT;
	return err;
}

int ioctl_setflags(file *f, u32 __user *argp)
{
	u32 flags;
	if (get_user(flags, argp))
		return -EFAULT;
	int err = mnt_want_write_file(f);
	if (err)
		return err;
	fileattr fa;
	fileattr_fill_flags(&fa, flags);
	err = vfs_fileattr_set(f->path.mnt->idmap, f->path.dentry, &fa);
	mnt_drop_write_file(f);
	return err;
}

int ioctl_fsgetxattr(file *f, void __user *argp)
{
	fileattr fa = {};
	fa.fsx_valid = true;
	int err = vfs_fileattr_get(f->path.dentry, &fa);
	if (!err)
		err = copy_fsxattr_to_user(&fa, argp);
	return err;
}

int ioctl_fssetxattr(file *f, void __user *argp)
{
	fsxattr xfa;
	if (copy_from_user(&xfa, argp, sizeof(xfa)))
		return -EFAULT;
	fileattr fa;
	fileattr_fill_xflags(&fa, xfa.fsx_xflags);
	fa.fsx_extsize = xfa.fsx_extsize;
	fa.fsx_nextents = xfa.fsx_nextents;
	fa.fsx_projid = xfa.fsx_projid;
	fa.fsx_cowextsize = xfa.fsx_cowextsize;
	int err = mnt_want_write_file(f);
	if (err)
		return err;
	err = vfs_fileattr_set(f->path.mnt->idmap, f->path.dentry, &fa);
	mnt_drop_write_file(f);
	return err;
}

// The generic commands; -ENOIOCTLCMD for the ones the file answers.
long do_vfs_ioctl(file *f, unsigned int fd, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	inode *ino = file_inode(f);
	switch (cmd) {
	case FIOCLEX:
		set_close_on_exec(fd, true);
		return 0;
	case FIONCLEX:
		set_close_on_exec(fd, false);
		return 0;
	case FIONBIO:
		return ioctl_fionbio(f, (int __user *)argp);
	case FIOASYNC:
		return ioctl_fioasync(fd, f, (int __user *)argp);
	case FIOQSIZE:
		if (S_ISDIR(ino->i_mode) || S_ISREG(ino->i_mode) || S_ISLNK(ino->i_mode)) {
			loff_t res = inode_get_bytes(ino);
			return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
		}
		return -ENOTTY;
	case FIFREEZE:
		return ioctl_fsfreeze(f);
	case FITHAW:
		return ioctl_fsthaw(f);
	case FS_IOC_GETFLAGS:
		return ioctl_getflags(f, (u32 __user *)argp);
	case FS_IOC_SETFLAGS:
		return ioctl_setflags(f, (u32 __user *)argp);
	case FS_IOC_FSGETXATTR:
		return ioctl_fsgetxattr(f, argp);
	case FS_IOC_FSSETXATTR:
		return ioctl_fssetxattr(f, argp);
	case FIGETBSZ: {
		superblock *sb = ino->sb;
		if (!sb->s_block_size)
			return -EINVAL;
		return put_user((int)sb->s_block_size, (int __user *)argp) ? -EFAULT : 0;
	}
	default:
		if (S_ISREG(ino->i_mode) && cmd == FIONREAD) {
			int left = (int)(i_size_read(ino) - f->position);
			return put_user(left, (int __user *)argp) ? -EFAULT : 0;
		}
		// stand-in(fs): the block-map query, extent maps, clone,
		// deduplication and space reservation commands go to the file
		// until their generic forms are built.
		return -ENOIOCTLCMD;
	}
}

} // namespace

int vfs_fileattr_get(struct dentry *dentry, fileattr *fa)
{
	inode *ino = d_inode(dentry);
	if (!ino->ops || !ino->ops->fileattr_get)
		return -ENOIOCTLCMD;
	return ino->ops->fileattr_get(dentry, fa);
}

void fileattr_fill_xflags(fileattr *fa, u32 xflags)
{
	*fa = {};
	fa->fsx_valid = true;
	fa->fsx_xflags = xflags;
	for (auto &c : common_flags)
		if (xflags & c.extended)
			fa->flags |= c.classic;
}

void fileattr_fill_flags(fileattr *fa, u32 flags)
{
	*fa = {};
	fa->flags_valid = true;
	fa->flags = flags;
	for (auto &c : common_flags)
		if (flags & c.classic)
			fa->fsx_xflags |= c.extended;
}

int copy_fsxattr_to_user(const fileattr *fa, void __user *ufa)
{
	fsxattr xfa = {};
	xfa.fsx_xflags = fa->fsx_xflags;
	xfa.fsx_extsize = fa->fsx_extsize;
	xfa.fsx_nextents = fa->fsx_nextents;
	xfa.fsx_projid = fa->fsx_projid;
	xfa.fsx_cowextsize = fa->fsx_cowextsize;
	return copy_to_user(ufa, &xfa, sizeof(xfa)) ? -EFAULT : 0;
}

namespace {

// The checks of a change of attribute flags against the current ones.
int fileattr_set_prepare(inode *ino, const fileattr *old, fileattr *fa)
{
	if ((old->flags ^ fa->flags) & (FS_APPEND_FL | FS_IMMUTABLE_FL) &&
	    !capable(CAP_LINUX_IMMUTABLE))
		return -EPERM;
	if (current_user_ns() != &init_user_ns) {
		if (old->fsx_projid != fa->fsx_projid)
			return -EINVAL;
		if ((old->fsx_xflags ^ fa->fsx_xflags) & FS_XFLAG_PROJINHERIT)
			return -EINVAL;
	}
	if ((fa->fsx_xflags & FS_XFLAG_EXTSIZE) && !S_ISREG(ino->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_EXTSZINHERIT) && !S_ISDIR(ino->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_COWEXTSIZE) && !S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
		return -EINVAL;
	if ((fa->fsx_xflags & FS_XFLAG_DAX) && !S_ISREG(ino->i_mode) && !S_ISDIR(ino->i_mode))
		return -EINVAL;
	if (fa->fsx_extsize == 0)
		fa->fsx_xflags &= ~(FS_XFLAG_EXTSIZE | FS_XFLAG_EXTSZINHERIT);
	if (fa->fsx_cowextsize == 0)
		fa->fsx_xflags &= ~FS_XFLAG_COWEXTSIZE;
	return 0;
}

} // namespace

int vfs_fileattr_set(mnt_idmap *idmap, struct dentry *dentry, fileattr *fa)
{
	inode *ino = d_inode(dentry);
	if (!ino->ops || !ino->ops->fileattr_set)
		return -ENOIOCTLCMD;
	if (!inode_owner_or_capable(idmap, ino))
		return -EPERM;
	inode_lock(ino);
	fileattr old = {};
	int err = vfs_fileattr_get(dentry, &old);
	if (!err) {
		// What the request did not name stays as it is.
		if (fa->flags_valid) {
			fa->fsx_xflags |= old.fsx_xflags & ~FS_XFLAG_COMMON;
			fa->fsx_extsize = old.fsx_extsize;
			fa->fsx_nextents = old.fsx_nextents;
			fa->fsx_projid = old.fsx_projid;
			fa->fsx_cowextsize = old.fsx_cowextsize;
		} else {
			fa->flags |= old.flags & ~FS_COMMON_FL;
		}
		err = fileattr_set_prepare(ino, &old, fa);
		if (!err)
			err = ino->ops->fileattr_set(idmap, dentry, fa);
	}
	inode_unlock(ino);
	return err;
}

long __ia32_sys_ioctl(entry_register_frame *regs)
{
	unsigned int fd = (unsigned int)regs->bx;
	unsigned int cmd = (unsigned int)regs->cx;
	unsigned long arg = (unsigned long)regs->dx;
	fd_ref f = fdget(fd);
	if (fd_empty(f))
		return -EBADF;
	file *filp = fd_file(f);
	long err;
	if (filp->mode_bits & FILE_MODE_PATH) {
		err = -EBADF;
	} else {
		err = do_vfs_ioctl(filp, fd, cmd, arg);
		if (err == -ENOIOCTLCMD)
			err = vfs_ioctl(filp, cmd, arg);
	}
	fdput(f);
	return err;
}

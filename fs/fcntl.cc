// fcntl and fcntl64: duplicating descriptors, descriptor and status flags,
// the lock commands and the per-inode write hint.
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/filelock.h>
#include <omvek/fs.h>
#include "internal.h"
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/sched.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

#define F_DUPFD		0
#define F_GETFD		1
#define F_SETFD		2
#define F_GETFL		3
#define F_SETFL		4
#define F_SETSIG	10
#define F_GETSIG	11
#define F_DUPFD_CLOEXEC	1030
#define F_GET_RW_HINT	1035
#define F_SET_RW_HINT	1036
#define FD_CLOEXEC	1

namespace {

// The status bits F_SETFL may change.
constexpr unsigned int SETFL_MASK = O_APPEND | O_NONBLOCK | OPEN_DIRECT_IO | OPEN_NO_ATIME;
static_assert(SETFL_MASK == 0x44c00u);

int setfl(int fd, file *filp, unsigned int arg)
{
	inode *ino = file_inode(filp);

	if (((arg ^ filp->status_flags) & O_APPEND) && (ino->attr_flags & S_APPEND))
		return -EPERM;
	if ((arg & OPEN_NO_ATIME) && !(filp->status_flags & OPEN_NO_ATIME))
		if (!inode_owner_or_capable(filp->path.mnt ? filp->path.mnt->idmap : nullptr, ino))
			return -EPERM;
	// On a FIFO the bit selects packet mode instead.
	if ((arg & OPEN_DIRECT_IO) && !S_ISFIFO(ino->i_mode) &&
	    !(filp->mode_bits & FILE_MODE_CAN_ODIRECT))
		return -EINVAL;
	if (filp->ops && filp->ops->check_flags) {
		int err = filp->ops->check_flags((int)arg);
		if (err)
			return err;
	}
	if (((arg ^ filp->status_flags) & OPEN_ASYNC_NOTIFY) && filp->ops && filp->ops->fasync) {
		int err = filp->ops->fasync(fd, filp, (arg & OPEN_ASYNC_NOTIFY) != 0);
		if (err < 0)
			return err;
	}
	spin_lock_guard g(&filp->state_lock);
	filp->status_flags = (arg & SETFL_MASK) | (filp->status_flags & ~SETFL_MASK);
	filp->io_defaults = io_defaults_of(filp->status_flags);
	return 0;
}

long copy_lock_cmd(unsigned int fd, unsigned int cmd, unsigned long arg, file *filp)
{
	flock rec;
	if (copy_from_user(&rec, (const void __user *)arg, sizeof(rec)))
		return -EFAULT;
	if (cmd == F_GETLK) {
		int err = fcntl_getlk(filp, cmd, &rec);
		if (!err && copy_to_user((void __user *)arg, &rec, sizeof(rec)))
			return -EFAULT;
		return err;
	}
	return fcntl_setlk(fd, filp, cmd, &rec);
}

long copy_lock64_cmd(unsigned int fd, unsigned int cmd, unsigned long arg, file *filp)
{
	flock64 rec;
	if (copy_from_user(&rec, (const void __user *)arg, sizeof(rec)))
		return -EFAULT;
	if (cmd == F_GETLK64 || cmd == F_OFD_GETLK) {
		int err = fcntl_getlk64(filp, cmd == F_GETLK64 ? F_GETLK : cmd, &rec);
		if (!err && copy_to_user((void __user *)arg, &rec, sizeof(rec)))
			return -EFAULT;
		return err;
	}
	return fcntl_setlk64(fd, filp, cmd, &rec);
}

bool path_only_allows(unsigned int cmd)
{
	return cmd == F_DUPFD || cmd == F_GETFD || cmd == F_SETFD || cmd == F_GETFL ||
	       cmd == F_DUPFD_CLOEXEC;
}

// stand-in(fs): the owner and signal-driven I/O commands (8, 9, 15, 16),
// directory notification (1026), pipe sizes and seals answer -EINVAL until
// their owners exist.
long do_fcntl(int fd, unsigned int cmd, unsigned long arg, file *filp)
{
	switch (cmd) {
	case F_DUPFD:
		return f_dupfd((unsigned int)arg, filp, 0);
	case F_DUPFD_CLOEXEC:
		return f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
	case F_GETFD:
		return get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
	case F_SETFD:
		set_close_on_exec((unsigned int)fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return (long)filp->status_flags;
	case F_SETFL:
		return setfl(fd, filp, (unsigned int)arg);
	case F_GETLK:
	case F_SETLK:
	case F_SETLKW:
		return copy_lock_cmd((unsigned int)fd, cmd, arg, filp);
	case F_SETLEASE:
		return fcntl_setlease((unsigned int)fd, filp, (int)arg);
	case F_GETLEASE:
		return fcntl_getlease(filp);
	case F_SETSIG:
		if (arg > 64)
			return -EINVAL;
		filp->sig_owner.sig_number = (int)arg;
		return 0;
	case F_GETSIG:
		return filp->sig_owner.sig_number;
	case F_GET_RW_HINT: {
		u64 h = file_inode(filp)->write_hint;
		if (copy_to_user((void __user *)arg, &h, sizeof(h)))
			return -EFAULT;
		return 0;
	}
	case F_SET_RW_HINT: {
		u64 h;
		if (copy_from_user(&h, (const void __user *)arg, sizeof(h)))
			return -EFAULT;
		if (h > 5)
			return -EINVAL;
		inode *ino = file_inode(filp);
		inode_lock(ino);
		ino->write_hint = (u8)h;
		inode_unlock(ino);
		return 0;
	}
	default:
		return -EINVAL;
	}
}

long fcntl_common(unsigned int fd, unsigned int cmd, unsigned long arg, bool wide)
{
	fd_ref f = fdget_raw(fd);
	if (fd_empty(f))
		return -EBADF;
	file *filp = fd_file(f);
	long err;
	if ((filp->mode_bits & FILE_MODE_PATH) && !path_only_allows(cmd)) {
		err = -EBADF;
	} else if (wide) {
		switch (cmd) {
		case F_GETLK64:
		case F_OFD_GETLK:
		case F_SETLK64:
		case F_SETLKW64:
		case F_OFD_SETLK:
		case F_OFD_SETLKW:
			err = copy_lock64_cmd(fd, cmd, arg, filp);
			break;
		default:
			err = do_fcntl((int)fd, cmd, arg, filp);
			break;
		}
	} else {
		err = do_fcntl((int)fd, cmd, arg, filp);
	}
	fdput(f);
	return err;
}

} // namespace

long __ia32_sys_fcntl(entry_register_frame *regs)
{
	return fcntl_common((unsigned int)regs->bx, (unsigned int)regs->cx, regs->dx, false);
}

long __ia32_sys_fcntl64(entry_register_frame *regs)
{
	return fcntl_common((unsigned int)regs->bx, (unsigned int)regs->cx, regs->dx, true);
}

// Setting access and modification times: utime, utimes, futimesat and
// utimensat all end in vfs_utimes, which hands one attribute change to
// notify_change.
#include <omvek/time.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/syscalls.h>
#include <asm/ptrace.h>
#include <omvek/fcntl.h>
#include <omvek/uaccess.h>
#include <omvek/utime.h>

namespace {

bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return (unsigned long)nsec <= 999999999ul;
}

// The layouts the calls read.
struct utimbuf_user {
	s32 actime;
	s32 modtime;
};
struct timespec64_user {
	s64 tv_sec;
	s64 tv_nsec; // only the low 32 bits count
};
static_assert(sizeof(utimbuf_user) == 8 && sizeof(old_timespec32) == 8 &&
	      sizeof(old_timeval32) == 8 && sizeof(timespec64_user) == 16);

// Both times kept: the request is checked like any other but changes
// nothing, not even the change time.
bool both_kept(const timespec64 *t)
{
	return t && t[0].tv_nsec == UTIME_OMIT && t[1].tv_nsec == UTIME_OMIT;
}

int utimes_or_check(const path *p, timespec64 *times)
{
	return both_kept(times) ? 0 : vfs_utimes(p, times);
}

long utimensat_common(entry_register_frame *regs, timespec64 *times)
{
	return do_utimes((int)regs->bx, (const char __user *)regs->cx, times, (int)regs->si);
}

} // namespace

int vfs_utimes(const path *p, timespec64 *times)
{
	inode *ino = p->dentry->inode;
	iattr newattrs = {};
	if (times) {
		if (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec))
			return -EINVAL;
		if (times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
			times = nullptr;
	}
	int error = mnt_want_write(p->mnt);
	if (error)
		return error;
	newattrs.change_mask = CHANGE_CTIME | CHANGE_MTIME | CHANGE_ATIME;
	if (times) {
		if (times[0].tv_nsec == UTIME_OMIT) {
			newattrs.change_mask &= ~CHANGE_ATIME;
		} else if (times[0].tv_nsec != UTIME_NOW) {
			newattrs.new_atime = times[0];
			newattrs.change_mask |= CHANGE_ATIME_GIVEN;
		}
		if (times[1].tv_nsec == UTIME_OMIT) {
			newattrs.change_mask &= ~CHANGE_MTIME;
		} else if (times[1].tv_nsec != UTIME_NOW) {
			newattrs.new_mtime = times[1];
			newattrs.change_mask |= CHANGE_MTIME_GIVEN;
		}
		newattrs.change_mask |= CHANGE_TIMES_GIVEN;
	} else {
		newattrs.change_mask |= CHANGE_TOUCH;
	}
	// stand-in(fs): breaking a delegation (lease) that the change runs
	// into; with no leases notify_change never asks for it.
	inode_lock(ino);
	error = notify_change(p->mnt->idmap, p->dentry, &newattrs, nullptr);
	inode_unlock(ino);
	mnt_drop_write(p->mnt);
	return error;
}

int do_utimes(int dfd, const char __user *filename, timespec64 *times, int flags)
{
	if (!filename && dfd != AT_FDCWD) {
		if (flags)
			return -EINVAL;
		fd_ref f = fdget((unsigned int)dfd);
		if (fd_empty(f))
			return -EBADF;
		int error = utimes_or_check(&fd_file(f)->path, times);
		fdput(f);
		return error;
	}
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_OK))
		return -EINVAL;
	unsigned int lookup_flags = 0;
	if (!(flags & AT_SYMLINK_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW_LAST;
	if (flags & AT_EMPTY_OK)
		lookup_flags |= WALK_ALLOW_EMPTY;
	// No name with the working directory is the empty name.
	if (!filename && !(flags & AT_EMPTY_OK))
		return -ENOENT;
	for (;;) {
		path p;
		int error;
		if (filename) {
			error = user_path_at(dfd, filename, lookup_flags, &p);
		} else {
			path_name *empty = getname_kernel("");
			error = filename_lookup(dfd, empty, lookup_flags, &p, nullptr);
			putname(empty);
		}
		if (!error) {
			error = utimes_or_check(&p, times);
			path_put(&p);
		}
		if (error != -ESTALE || (lookup_flags & WALK_REVALIDATE_ALL))
			return error;
		lookup_flags |= WALK_REVALIDATE_ALL;
	}
}

namespace {

long do_compat_futimesat(int dfd, const char __user *filename, const old_timeval32 __user *t)
{
	timespec64 tv[2];
	if (t) {
		old_timeval32 k[2];
		if (copy_from_user(k, t, sizeof(k)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if ((u32)k[i].tv_usec >= 1000000u)
				return -EINVAL;
			tv[i].tv_sec = k[i].tv_sec;
			tv[i].tv_nsec = (long)k[i].tv_usec * 1000;
		}
	}
	return do_utimes(dfd, filename, t ? tv : nullptr, 0);
}

} // namespace

long __ia32_sys_utime32(entry_register_frame *regs)
{
	timespec64 tv[2];
	const utimbuf_user __user *times = (const utimbuf_user __user *)regs->cx;
	if (times) {
		utimbuf_user k;
		if (copy_from_user(&k, times, sizeof(k)))
			return -EFAULT;
		tv[0] = {k.actime, 0};
		tv[1] = {k.modtime, 0};
	}
	return do_utimes(AT_FDCWD, (const char __user *)regs->bx, times ? tv : nullptr, 0);
}

long __ia32_sys_utimes_time32(entry_register_frame *regs)
{
	return do_compat_futimesat(AT_FDCWD, (const char __user *)regs->bx,
				   (const old_timeval32 __user *)regs->cx);
}

long __ia32_sys_futimesat_time32(entry_register_frame *regs)
{
	return do_compat_futimesat((int)regs->bx, (const char __user *)regs->cx,
				   (const old_timeval32 __user *)regs->dx);
}

long __ia32_sys_utimensat_time32(entry_register_frame *regs)
{
	timespec64 tv[2];
	const old_timespec32 __user *t = (const old_timespec32 __user *)regs->dx;
	if (t) {
		old_timespec32 k[2];
		if (copy_from_user(k, t, sizeof(k)))
			return -EFAULT;
		for (int i = 0; i < 2; i++)
			tv[i] = {k[i].tv_sec, k[i].tv_nsec};
	}
	return utimensat_common(regs, t ? tv : nullptr);
}

long __ia32_sys_utimensat(entry_register_frame *regs)
{
	timespec64 tv[2];
	const timespec64_user __user *t = (const timespec64_user __user *)regs->dx;
	if (t) {
		timespec64_user k[2];
		if (copy_from_user(k, t, sizeof(k)))
			return -EFAULT;
		for (int i = 0; i < 2; i++)
			tv[i] = {k[i].tv_sec, (long)(s32)(u32)k[i].tv_nsec};
	}
	return utimensat_common(regs, t ? tv : nullptr);
}

// File-system calls for start-up code (the initial RAM file system's
// unpacker and the root mounting): kernel names, relative to process 1's
// root and working directory, with the checks of the system calls.
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init_syscalls.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include "internal.h"

namespace {

// Runs fn with a kernel copy of name and releases it.
template <typename Fn>
long with_kernel_name(const char *name, Fn fn)
{
	path_name *n = getname_kernel(name);
	if (IS_ERR(n))
		return PTR_ERR(n);
	long ret = fn(n);
	putname(n);
	return ret;
}

// The device number in the system calls' encoding: minor bits 0-7 and
// 20-31, major bits 8-19.
constexpr unsigned int user_dev(u32 major, u32 minor)
{
	return (minor & 0xff) | (major & 0xfff) << 8 | (minor & ~0xffu) << 12;
}
static_assert(user_dev(5, 1) == 0x501 && user_dev(0x123, 0x45678) == 0x45612378);

} // namespace

int init_mkdir(const char *pathname, umode_t mode)
{
	return (int)with_kernel_name(pathname, [&](path_name *n) { return do_mkdirat(AT_FDCWD, n, mode); });
}

int init_mknod(const char *filename, umode_t mode, u32 rdev_major, u32 rdev_minor)
{
	const unsigned int dev = user_dev(rdev_major, rdev_minor);
	return (int)with_kernel_name(filename, [&](path_name *n) { return do_mknodat(AT_FDCWD, n, mode, dev); });
}

int init_symlink(const char *oldname, const char *newname)
{
	return (int)with_kernel_name(oldname, [&](path_name *from) {
		return with_kernel_name(newname, [&](path_name *to) { return do_symlinkat(from, AT_FDCWD, to); });
	});
}

int init_link(const char *oldname, const char *newname)
{
	return (int)with_kernel_name(oldname, [&](path_name *from) {
		return with_kernel_name(newname,
					[&](path_name *to) { return do_linkat(AT_FDCWD, from, AT_FDCWD, to, 0); });
	});
}

int init_unlink(const char *pathname)
{
	return (int)with_kernel_name(pathname, [&](path_name *n) { return do_unlinkat(AT_FDCWD, n); });
}

int init_rmdir(const char *pathname)
{
	return (int)with_kernel_name(pathname, [&](path_name *n) { return do_rmdir(AT_FDCWD, n); });
}

int init_lstat_mode(const char *filename, umode_t *mode)
{
	path p;
	int err = kern_path(filename, 0, &p);
	if (err)
		return err;
	*mode = p.dentry->inode->i_mode;
	path_put(&p);
	return 0;
}

int init_lchown(const char *filename, uid_t user, gid_t group)
{
	path p;
	int err = kern_path(filename, 0, &p);
	if (err)
		return err;
	err = mnt_want_write(p.mnt);
	if (!err) {
		err = chown_common(&p, user, group);
		mnt_drop_write(p.mnt);
	}
	path_put(&p);
	return err;
}

int init_chmod(const char *filename, umode_t mode)
{
	path p;
	int err = kern_path(filename, WALK_FOLLOW_LAST, &p);
	if (err)
		return err;
	err = chmod_common(&p, mode);
	path_put(&p);
	return err;
}

int init_utimes(const char *filename, timespec64 *ts)
{
	path p;
	int err = kern_path(filename, 0, &p);
	if (err)
		return err;
	err = mnt_want_write(p.mnt);
	if (!err) {
		inode *ino = p.dentry->inode;
		iattr change = {};
		change.change_mask = CHANGE_ATIME | CHANGE_MTIME | CHANGE_CTIME | CHANGE_ATIME_GIVEN |
				     CHANGE_MTIME_GIVEN | CHANGE_TIMES_GIVEN;
		change.new_atime = ts[0];
		change.new_mtime = ts[1];
		inode_lock(ino);
		err = notify_change(p.mnt->idmap, p.dentry, &change, nullptr);
		inode_unlock(ino);
		mnt_drop_write(p.mnt);
	}
	path_put(&p);
	return err;
}

file *init_open_write(const char *filename, umode_t mode, bool truncate, int *error)
{
	file *f = filp_open(filename, O_WRONLY | O_CREAT | (truncate ? O_TRUNC : 0), mode);
	if (IS_ERR(f)) {
		*error = (int)PTR_ERR(f);
		return nullptr;
	}
	return f;
}

long init_write(file *f, const void *buf, unsigned long len, u64 pos)
{
	loff_t p = (loff_t)pos;
	return kernel_write(f, buf, len, &p);
}

void init_close(file *f) { fput(f); }

int init_eaccess(const char *filename)
{
	path p;
	int error = kern_path(filename, WALK_FOLLOW_LAST, &p);
	if (error)
		return error;
	error = inode_permission(p.mnt->idmap, p.dentry->inode, PERM_EXEC);
	path_put(&p);
	return error;
}

int init_dup(file *f)
{
	int fd = get_unused_fd_flags(0);
	if (fd < 0)
		return fd;
	fd_install((unsigned int)fd, get_file(f));
	return 0;
}

// Opening and closing files: open requests validated into intents, the
// completion of an open on an inode, close, and the calls beside open that
// work on a name or a descriptor (truncate, access, chdir, chroot, chmod,
// chown).
#include "internal.h"
#include "mount.h"
#include <omvek/cred.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/module.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/filelock.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/fs_struct.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <asm/ptrace.h>

// The request flags every I/O on the file starts from, from its status
// flags (at open, and again when fcntl changes them).
unsigned int io_defaults_of(unsigned int status)
{
	unsigned int r = 0;
	if (status & O_APPEND)
		r |= KIO_APPEND;
	if (status & OPEN_DIRECT_IO)
		r |= KIO_DIRECT;
	if (status & O_DSYNC)
		r |= KIO_DSYNC;
	if (status & OPEN_SYNC_BIT)
		r |= KIO_SYNC;
	return r;
}

namespace {

const file_ops_table empty_fops = {};


bool special_file(umode_t mode)
{
	return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

int do_dentry_open(file *f, inode *ino, int (*open)(inode *, file *))
{
	int err;
	bool counted_read = false;
	path_get(&f->path);
	f->inode = ino;
	f->mapping = ino->mapping;
	if (f->mapping)
		f->wb_err_seen = errseq_sample(&f->mapping->error_seq);
	f->sb_err_seen = errseq_sample(&ino->sb->s_error_seq);

	if (unlikely(f->status_flags & OPEN_PATH_ONLY)) {
		f->mode_bits = FILE_MODE_PATH | FILE_MODE_OPENED;
		f->ops = &empty_fops;
		return 0;
	}
	if ((f->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE)) == FILE_MODE_READ) {
		atomic_inc(&ino->read_count);
		counted_read = true;
	} else if ((f->mode_bits & FILE_MODE_WRITE) && !special_file(ino->i_mode)) {
		err = get_write_access(ino);
		if (unlikely(err))
			goto cleanup_file;
		err = __mnt_want_write(f->path.mnt);
		if (unlikely(err)) {
			put_write_access(ino);
			goto cleanup_file;
		}
		f->mode_bits |= FILE_MODE_WRITER;
	}
	if (S_ISREG(ino->i_mode) || S_ISDIR(ino->i_mode))
		f->mode_bits |= FILE_MODE_ATOMIC_POS;

	// The operations' module stays pinned until the last fput, so the table
	// cannot be unloaded under an open file.
	f->ops = ino->file_ops;
	if (WARN_ON(!f->ops) || (f->ops->owner && !try_module_get(f->ops->owner))) {
		f->ops = nullptr;
		err = -ENODEV;
		goto cleanup_all;
	}
	err = break_lease(ino, f->status_flags);
	if (err)
		goto cleanup_all;
	f->mode_bits |= FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE;
	if (!open)
		open = f->ops->open;
	if (open) {
		err = open(ino, f);
		if (unlikely(err > 0)) {
			WARN_ON(1);
			err = -EINVAL;
		}
		if (err)
			goto cleanup_all;
	}
	f->mode_bits |= FILE_MODE_OPENED;
	if ((f->mode_bits & FILE_MODE_READ) && (f->ops->read || f->ops->read_iter))
		f->mode_bits |= FILE_MODE_CAN_READ;
	if ((f->mode_bits & FILE_MODE_WRITE) && (f->ops->write || f->ops->write_iter))
		f->mode_bits |= FILE_MODE_CAN_WRITE;
	if (!f->ops->llseek)
		f->mode_bits &= ~FILE_MODE_SEEK;
	if (f->mapping && f->mapping->ops && f->mapping->ops->direct_IO)
		f->mode_bits |= FILE_MODE_CAN_ODIRECT;
	f->status_flags &= ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	f->io_defaults = io_defaults_of(f->status_flags);
	// The file stays opened; the caller's fput runs the release.
	if ((f->status_flags & OPEN_DIRECT_IO) && !(f->mode_bits & FILE_MODE_CAN_ODIRECT))
		return -EINVAL;
	fsnotify_file_opened(f);
	return 0;

cleanup_all:
	if (f->ops) {
		module_put(f->ops->owner);
		f->ops = nullptr;
	}
	if (f->mode_bits & FILE_MODE_WRITER) {
		put_write_access(ino);
		__mnt_drop_write(f->path.mnt);
		f->mode_bits &= ~FILE_MODE_WRITER;
	} else if (counted_read) {
		atomic_dec(&ino->read_count);
	}
cleanup_file:
	path_put(&f->path);
	f->path = {};
	f->inode = nullptr;
	return err;
}

} // namespace

int vfs_open(const path *p, file *f)
{
	f->path = *p;
	return do_dentry_open(f, p->dentry->inode, nullptr);
}

int finish_open(file *f, dentry *d, int (*open)(inode *, file *))
{
	BUG_ON(f->mode_bits & FILE_MODE_OPENED);
	f->path.dentry = d;
	return do_dentry_open(f, d->inode, open);
}

int finish_no_open(file *f, dentry *d)
{
	f->path.dentry = d;
	return 0;
}

int generic_file_open(inode *ino, file *f)
{
	if (!(f->status_flags & OPEN_LARGE_FILE) && ino->size > 0x7fffffff)
		return -EOVERFLOW;
	return 0;
}

int nonseekable_open(inode *, file *f)
{
	f->mode_bits &= ~(FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE);
	return 0;
}

int stream_open(inode *, file *f)
{
	f->mode_bits &= ~(FILE_MODE_SEEK | FILE_MODE_PREAD | FILE_MODE_PWRITE | FILE_MODE_ATOMIC_POS);
	f->mode_bits |= FILE_MODE_STREAM;
	return 0;
}

file *dentry_open(const path *p, int flags, const cred *c)
{
	file *f = alloc_empty_file((unsigned int)flags, c);
	if (IS_ERR(f))
		return f;
	int err = vfs_open(p, f);
	if (err) {
		fput(f);
		return (file *)ERR_PTR(err);
	}
	return f;
}

file *kernel_file_open(const path *p, int flags, inode *ino, const cred *c)
{
	file *f = alloc_empty_file_noaccount((unsigned int)flags, c);
	if (IS_ERR(f))
		return f;
	f->path = *p;
	int err = do_dentry_open(f, ino, nullptr);
	if (err) {
		fput(f);
		return (file *)ERR_PTR(err);
	}
	return f;
}

// ---- Open requests -----------------------------------------------------------------

openat2_request build_open_how(unsigned int flags, umode_t mode)
{
	openat2_request how = {};
	if (flags & OPEN_PATH_ONLY) {
		how.flags = flags & OPEN_PATH_FLAGS;
		return how;
	}
	how.flags = flags & VALID_OPEN_FLAGS;
	if (flags & (O_CREAT | OPEN_TMPFILE_BIT))
		how.mode = mode & 07777;
	return how;
}

int build_open_flags(const openat2_request *how, open_intent *op)
{
	u64 flags = how->flags;
	u64 strip = OPEN_NO_NOTIFY | O_CLOEXEC;
	unsigned int walk = 0;

	if (flags & ~(u64)(VALID_OPEN_FLAGS | OPEN_NO_NOTIFY))
		return -EINVAL;
	if (how->resolve & ~RSLV_ALL)
		return -EINVAL;
	if ((how->resolve & (RSLV_BENEATH | RSLV_IN_ROOT)) == (RSLV_BENEATH | RSLV_IN_ROOT))
		return -EINVAL;
	static constexpr int access_of[4] = {PERM_READ, PERM_WRITE, PERM_READ | PERM_WRITE,
					     PERM_READ | PERM_WRITE};
	int acc_mode = access_of[flags & O_ACCMODE];

	if (flags & (O_CREAT | OPEN_TMPFILE_BIT)) {
		if (how->mode & ~(u64)07777)
			return -EINVAL;
		op->intent_mode = (umode_t)(how->mode | S_IFREG);
		if ((flags & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY))
			return -EINVAL;
		if (flags & OPEN_TMPFILE_BIT) {
			if (!(flags & O_DIRECTORY) || !(acc_mode & PERM_WRITE))
				return -EINVAL;
		}
	} else {
		if (how->mode)
			return -EINVAL;
		op->intent_mode = 0;
	}
	flags &= ~strip;

	if (flags & OPEN_PATH_ONLY) {
		if (flags & ~(u64)OPEN_PATH_FLAGS)
			return -EINVAL;
		op->intent_flags = (unsigned int)flags;
		op->intent_access = 0;
		op->intent_bits = 0;
		if (flags & O_DIRECTORY)
			walk |= WALK_WANT_DIR;
		if (!(flags & O_NOFOLLOW))
			walk |= WALK_FOLLOW_LAST;
	} else {
		if (flags & OPEN_SYNC_BIT)
			flags |= O_DSYNC;
		if (flags & O_TRUNC)
			acc_mode |= PERM_WRITE;
		if (flags & O_APPEND)
			acc_mode |= PERM_APPEND;
		op->intent_flags = (unsigned int)flags;
		op->intent_access = acc_mode;
		op->intent_bits = WALK_FOR_OPEN;
		if (flags & O_CREAT) {
			op->intent_bits |= WALK_FOR_CREATE;
			if (flags & O_EXCL) {
				op->intent_bits |= WALK_EXCLUSIVE;
				flags |= O_NOFOLLOW;
			}
		}
		if (flags & O_DIRECTORY)
			walk |= WALK_WANT_DIR;
		if (!(flags & O_NOFOLLOW))
			walk |= WALK_FOLLOW_LAST;
	}
	u64 resolve = how->resolve;
	if (resolve & RSLV_NO_XDEV)
		walk |= WALK_NO_XDEV;
	if (resolve & RSLV_NO_MAGICLINKS)
		walk |= WALK_NO_MAGIC_LINKS;
	if (resolve & RSLV_NO_SYMLINKS)
		walk |= WALK_NO_SYMLINKS;
	if (resolve & RSLV_BENEATH)
		walk |= WALK_BENEATH;
	if (resolve & RSLV_IN_ROOT)
		walk |= WALK_IN_ROOT;
	if (resolve & RSLV_CACHED) {
		if (flags & (O_TRUNC | O_CREAT | OPEN_TMPFILE_BIT))
			return -EAGAIN;
		walk |= WALK_CACHED_ONLY;
	}
	op->intent_walk = walk;
	return 0;
}

long do_sys_openat2(int dfd, const char __user *filename, const openat2_request *how)
{
	open_intent op;
	int err = build_open_flags(how, &op);
	if (err)
		return err;
	path_name *name = getname(filename);
	if (IS_ERR(name))
		return PTR_ERR(name);
	int fd = get_unused_fd_flags((unsigned int)how->flags);
	if (fd >= 0) {
		file *f = do_filp_open(dfd, name, &op);
		if (IS_ERR(f)) {
			put_unused_fd((unsigned int)fd);
			fd = (int)PTR_ERR(f);
		} else {
			fd_install((unsigned int)fd, f);
		}
	}
	putname(name);
	return fd;
}

namespace {

long do_sys_open(int dfd, const char __user *filename, unsigned int flags, umode_t mode)
{
	openat2_request how = build_open_how(flags, mode);
	return do_sys_openat2(dfd, filename, &how);
}

} // namespace

file *file_open_name(path_name *name, int flags, umode_t mode)
{
	open_intent op;
	openat2_request how = build_open_how((unsigned int)flags, mode);
	int err = build_open_flags(&how, &op);
	if (err)
		return (file *)ERR_PTR(err);
	return do_filp_open(AT_FDCWD, name, &op);
}

file *filp_open(const char *name, int flags, umode_t mode)
{
	path_name *n = getname_kernel(name);
	file *f = (file *)n;
	if (!IS_ERR(n)) {
		f = file_open_name(n, flags, mode);
		putname(n);
	}
	return f;
}

file *file_open_root(const path *root, const char *name, int flags, umode_t mode)
{
	open_intent op;
	openat2_request how = build_open_how((unsigned int)flags, mode);
	int err = build_open_flags(&how, &op);
	if (err)
		return (file *)ERR_PTR(err);
	return do_file_open_root(root, name, &op);
}

// ---- Closing ------------------------------------------------------------------------

int filp_flush(file *f, files_struct *id)
{
	if (!file_count(f)) {
		pr_warn("VFS: Close: file count is 0 (f_op=%ps)\n", f->ops);
		return 0;
	}
	int retval = 0;
	if (f->ops && f->ops->flush)
		retval = f->ops->flush(f, id);
	if (!(f->mode_bits & FILE_MODE_PATH)) {
		dnotify_flush(f, id);
		locks_remove_posix(f, id);
	}
	return retval;
}

int filp_close(file *filp, files_struct *id)
{
	int retval = filp_flush(filp, id);
	fput(filp);
	return retval;
}

// ---- Truncation, access, directories, modes and owners ------------------------------

int vfs_truncate(const path *p, loff_t length)
{
	inode *ino = p->dentry->inode;
	if (S_ISDIR(ino->i_mode))
		return -EISDIR;
	if (!S_ISREG(ino->i_mode))
		return -EINVAL;
	int err = mnt_want_write(p->mnt);
	if (err)
		return err;
	mnt_idmap *idmap = p->mnt->idmap;
	err = inode_permission(idmap, ino, PERM_WRITE);
	if (!err && (ino->attr_flags & S_APPEND))
		err = -EPERM;
	if (!err) {
		err = get_write_access(ino);
		if (!err) {
			err = break_lease(ino, O_WRONLY);
			if (!err)
				err = do_truncate(idmap, p->dentry, length, 0, nullptr);
			put_write_access(ino);
		}
	}
	mnt_drop_write(p->mnt);
	return err;
}

namespace {

long do_sys_truncate(const char __user *pathname, loff_t length)
{
	if (length < 0)
		return -EINVAL;
	unsigned int walk = WALK_FOLLOW_LAST;
	for (;;) {
		path p;
		int err = user_path_at(AT_FDCWD, pathname, walk, &p);
		if (!err) {
			err = vfs_truncate(&p, length);
			path_put(&p);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

} // namespace

long do_sys_ftruncate(unsigned int fd, loff_t length, int small)
{
	if (length < 0)
		return -EINVAL;
	fd_ref fr = fdget(fd);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	long err;
	inode *ino = file_inode(f);
	if (f->status_flags & OPEN_LARGE_FILE)
		small = 0;
	if (!S_ISREG(ino->i_mode) || !(f->mode_bits & FILE_MODE_WRITE))
		err = -EINVAL;
	else if (small && length > 0x7fffffff)
		err = -EINVAL;
	else if (ino->attr_flags & S_APPEND)
		err = -EPERM;
	else {
		sb_start_write(ino->sb);
		err = do_truncate(f->path.mnt->idmap, f->path.dentry, length,
				  CHANGE_MTIME | CHANGE_CTIME, f);
		sb_end_write(ino->sb);
	}
	fdput(fr);
	return err;
}

long do_faccessat(int dfd, const char __user *filename, int mode, int flags)
{
	if (mode & ~7)
		return -EINVAL;
	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EACCESS | AT_EMPTY_OK))
		return -EINVAL;
	unsigned int walk = WALK_FOLLOW_LAST;
	if (flags & AT_SYMLINK_NOFOLLOW)
		walk &= ~WALK_FOLLOW_LAST;
	if (flags & AT_EMPTY_OK)
		walk |= WALK_ALLOW_EMPTY;

	// The check is made with the real ids unless the caller asks for the
	// effective ones; a caller that is not root loses its capabilities for
	// it, root keeps its permitted set.
	const cred *old = nullptr;
	cred *override = nullptr;
	if (!(flags & AT_EACCESS)) {
		const cred *c = current_cred();
		override = prepare_creds();
		if (!override)
			return -ENOMEM;
		override->fs_uid = c->real_uid;
		override->fs_gid = c->real_gid;
		override->effective_caps = override->real_uid ? 0 : override->permitted_caps;
		old = override_creds(override);
	}
	long res;
	for (;;) {
		path p;
		res = user_path_at(dfd, filename, walk, &p);
		if (!res) {
			inode *ino = p.dentry->inode;
			if ((mode & 1) && S_ISREG(ino->i_mode) && (p.mnt->flags & MOUNT_NOEXEC))
				res = -EACCES;
			if (!res)
				res = inode_permission(p.mnt->idmap, ino, mode | PERM_ACCESS);
			if (!res && (mode & 2) && !special_file(ino->i_mode) && __mnt_is_readonly(p.mnt))
				res = -EROFS;
			path_put(&p);
		}
		if (res == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		break;
	}
	if (override) {
		revert_creds(old);
		put_cred(override);
	}
	return res;
}

namespace {

long set_dir_by_name(const char __user *filename, bool root)
{
	unsigned int walk = WALK_FOLLOW_LAST | WALK_WANT_DIR;
	for (;;) {
		path p;
		long err = user_path_at(AT_FDCWD, filename, walk, &p);
		if (!err) {
			err = inode_permission(p.mnt->idmap, p.dentry->inode, PERM_EXEC | PERM_CHDIR);
			if (!err && root && !capable(CAP_SYS_CHROOT))
				err = -EPERM;
			if (!err) {
				if (root)
					set_fs_root(current->fs, &p);
				else
					set_fs_pwd(current->fs, &p);
			}
			path_put(&p);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

} // namespace

int chmod_common(const path *p, umode_t mode)
{
	inode *ino = p->dentry->inode;
	int err = mnt_want_write(p->mnt);
	if (err)
		return err;
	iattr change = {};
	inode_lock(ino);
	change.new_mode = (umode_t)((mode & 07777) | (ino->i_mode & ~07777));
	change.change_mask = CHANGE_MODE | CHANGE_CTIME;
	err = notify_change(p->mnt->idmap, p->dentry, &change, nullptr);
	inode_unlock(ino);
	// stand-in(fs): waiting for a delegation break comes with leases.
	mnt_drop_write(p->mnt);
	return err;
}

int chown_common(const path *p, u32 user, u32 group)
{
	mnt_idmap *idmap = p->mnt->idmap;
	inode *ino = p->dentry->inode;
	iattr change = {};
	change.change_mask = CHANGE_CTIME;
	// stand-in(kernel): user namespaces; every id maps to itself, so none
	// is refused here.
	if (user != (u32)-1) {
		change.change_mask |= CHANGE_UID;
		change.new_uid = user;
	}
	if (group != (u32)-1) {
		change.change_mask |= CHANGE_GID;
		change.new_gid = group;
	}
	inode_lock(ino);
	if (!S_ISDIR(ino->i_mode))
		change.change_mask |= CHANGE_KILL_SUID | CHANGE_KILL_PRIV |
				      setattr_should_drop_sgid(idmap, ino);
	int err = notify_change(idmap, p->dentry, &change, nullptr);
	inode_unlock(ino);
	return err;
}

namespace {

long do_fchmodat(int dfd, const char __user *filename, umode_t mode, unsigned int flags)
{
	if (flags & ~(unsigned int)(AT_SYMLINK_NOFOLLOW | AT_EMPTY_OK))
		return -EINVAL;
	unsigned int walk = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW_LAST;
	if (flags & AT_EMPTY_OK)
		walk |= WALK_ALLOW_EMPTY;
	for (;;) {
		path p;
		long err = user_path_at(dfd, filename, walk, &p);
		if (!err) {
			err = chmod_common(&p, mode);
			path_put(&p);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

long do_fchownat(int dfd, const char __user *filename, u32 user, u32 group, int flag)
{
	if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_OK))
		return -EINVAL;
	unsigned int walk = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW_LAST;
	if (flag & AT_EMPTY_OK)
		walk |= WALK_ALLOW_EMPTY;
	for (;;) {
		path p;
		long err = user_path_at(dfd, filename, walk, &p);
		if (!err) {
			err = mnt_want_write(p.mnt);
			if (!err) {
				err = chown_common(&p, user, group);
				mnt_drop_write(p.mnt);
			}
			path_put(&p);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

// A descriptor that is not path-only, counted; null for -EBADF.
file *fget_nopath(unsigned int fd)
{
	file *f = fget_raw(fd);
	if (f && (f->mode_bits & FILE_MODE_PATH)) {
		fput(f);
		return nullptr;
	}
	return f;
}

const char __user *uarg(unsigned long v) { return (const char __user *)v; }

} // namespace

// ---- Space allocation ----------------------------------------------------------------

long vfs_fallocate(file *f, int mode, loff_t offset, loff_t len)
{
	inode *ino = file_inode(f);
	if (offset < 0 || len <= 0)
		return -EINVAL;
	if (mode & ~FALLOC_SUPPORTED)
		return -EOPNOTSUPP;
	if ((mode & (FALLOC_PUNCH_HOLE | FALLOC_ZERO_RANGE)) == (FALLOC_PUNCH_HOLE | FALLOC_ZERO_RANGE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_PUNCH_HOLE) && !(mode & FALLOC_KEEP_SIZE))
		return -EOPNOTSUPP;
	if ((mode & FALLOC_COLLAPSE_RANGE) && (mode & ~FALLOC_COLLAPSE_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_INSERT_RANGE) && (mode & ~FALLOC_INSERT_RANGE))
		return -EINVAL;
	if ((mode & FALLOC_UNSHARE_RANGE) && (mode & ~(FALLOC_UNSHARE_RANGE | FALLOC_KEEP_SIZE)))
		return -EINVAL;
	if (!(f->mode_bits & FILE_MODE_WRITE))
		return -EBADF;
	if ((ino->attr_flags & S_APPEND) && (mode & ~FALLOC_KEEP_SIZE))
		return -EPERM;
	if (ino->attr_flags & S_IMMUTABLE)
		return -EPERM;
	if (ino->attr_flags & S_SWAPFILE)
		return -ETXTBSY;
	if (S_ISFIFO(ino->i_mode))
		return -ESPIPE;
	if (S_ISDIR(ino->i_mode))
		return -EISDIR;
	if (!S_ISREG(ino->i_mode) && !S_ISBLK(ino->i_mode))
		return -ENODEV;
	loff_t end;
	if (__builtin_add_overflow(offset, len, &end) || end > ino->sb->s_maxbytes)
		return -EFBIG;
	if (!f->ops->fallocate)
		return -EOPNOTSUPP;
	bool reg = S_ISREG(ino->i_mode);
	if (reg)
		sb_start_write(ino->sb);
	long ret = f->ops->fallocate(f, mode, offset, len);
	if (ret == 0)
		fsnotify_file_written(f);
	if (reg)
		sb_end_write(ino->sb);
	return ret;
}

// ---- System calls -------------------------------------------------------------------

long __ia32_sys_open(entry_register_frame *regs)
{
	return do_sys_open(AT_FDCWD, uarg(regs->bx), (unsigned int)regs->cx, (umode_t)regs->dx);
}

long __ia32_sys_openat(entry_register_frame *regs)
{
	return do_sys_open((int)regs->bx, uarg(regs->cx), (unsigned int)regs->dx, (umode_t)regs->si);
}

long __ia32_sys_creat(entry_register_frame *regs)
{
	return do_sys_open(AT_FDCWD, uarg(regs->bx), O_CREAT | O_WRONLY | O_TRUNC,
			   (umode_t)(regs->cx & 07777));
}

long __ia32_sys_openat2(entry_register_frame *regs)
{
	const u8 __user *uhow = (const u8 __user *)regs->dx;
	size_t usize = regs->si;
	if (usize < OPENAT2_SIZE_VER0)
		return -EINVAL;
	if (usize > PATH_MAX)
		return -E2BIG;
	openat2_request how;
	// Bytes past the known record must be zero.
	for (size_t off = OPENAT2_SIZE_VER0; off < usize;) {
		u8 chunk[64];
		size_t n = min(usize - off, sizeof(chunk));
		if (copy_from_user(chunk, uhow + off, n))
			return -EFAULT;
		for (size_t i = 0; i < n; i++)
			if (chunk[i])
				return -E2BIG;
		off += n;
	}
	if (copy_from_user(&how, uhow, sizeof(how)))
		return -EFAULT;
	return do_sys_openat2((int)regs->bx, uarg(regs->cx), &how);
}

long __ia32_sys_close(entry_register_frame *regs)
{
	file *f = close_fd_get_file((unsigned int)regs->bx);
	if (!f)
		return -EBADF;
	int retval = filp_flush(f, current->files);
	__fput_sync(f);
	// The descriptor is gone: a restart would close something else.
	if (unlikely(retval == -ERESTARTSYS || retval == -ERESTARTNOINTR ||
		     retval == -ERESTARTNOHAND || retval == -ERESTART_RESTARTBLOCK))
		retval = -EINTR;
	return retval;
}

long __ia32_sys_truncate(entry_register_frame *regs)
{
	return do_sys_truncate(uarg(regs->bx), (loff_t)(long)regs->cx);
}

long __ia32_sys_truncate64(entry_register_frame *regs)
{
	return do_sys_truncate(uarg(regs->bx), (loff_t)((u64)regs->dx << 32 | regs->cx));
}

long __ia32_sys_ftruncate(entry_register_frame *regs)
{
	return do_sys_ftruncate((unsigned int)regs->bx, (loff_t)(long)regs->cx, 1);
}

long __ia32_sys_ftruncate64(entry_register_frame *regs)
{
	return do_sys_ftruncate((unsigned int)regs->bx, (loff_t)((u64)regs->dx << 32 | regs->cx), 1);
}

long __ia32_sys_fallocate(entry_register_frame *regs)
{
	file *f = fget_nopath((unsigned int)regs->bx);
	if (!f)
		return -EBADF;
	long err = vfs_fallocate(f, (int)regs->cx, (loff_t)((u64)regs->si << 32 | regs->dx),
				 (loff_t)((u64)regs->bp << 32 | regs->di));
	fput(f);
	return err;
}

long __ia32_sys_access(entry_register_frame *regs)
{
	return do_faccessat(AT_FDCWD, uarg(regs->bx), (int)regs->cx, 0);
}

long __ia32_sys_faccessat(entry_register_frame *regs)
{
	return do_faccessat((int)regs->bx, uarg(regs->cx), (int)regs->dx, 0);
}

long __ia32_sys_faccessat2(entry_register_frame *regs)
{
	return do_faccessat((int)regs->bx, uarg(regs->cx), (int)regs->dx, (int)regs->si);
}

long __ia32_sys_chdir(entry_register_frame *regs) { return set_dir_by_name(uarg(regs->bx), false); }

long __ia32_sys_chroot(entry_register_frame *regs) { return set_dir_by_name(uarg(regs->bx), true); }

long __ia32_sys_fchdir(entry_register_frame *regs)
{
	fd_ref fr = fdget_raw((unsigned int)regs->bx);
	if (fd_empty(fr))
		return -EBADF;
	file *f = fd_file(fr);
	long err = -ENOTDIR;
	if (d_entry_type(f->path.dentry) == DENTRY_DIRECTORY_TYPE) {
		err = inode_permission(f->path.mnt->idmap, file_inode(f), PERM_EXEC | PERM_CHDIR);
		if (!err)
			set_fs_pwd(current->fs, &f->path);
	}
	fdput(fr);
	return err;
}

long __ia32_sys_chmod(entry_register_frame *regs)
{
	return do_fchmodat(AT_FDCWD, uarg(regs->bx), (umode_t)regs->cx, 0);
}

long __ia32_sys_fchmodat(entry_register_frame *regs)
{
	return do_fchmodat((int)regs->bx, uarg(regs->cx), (umode_t)regs->dx, 0);
}

long __ia32_sys_fchmodat2(entry_register_frame *regs)
{
	return do_fchmodat((int)regs->bx, uarg(regs->cx), (umode_t)regs->dx, (unsigned int)regs->si);
}

long __ia32_sys_fchmod(entry_register_frame *regs)
{
	file *f = fget_nopath((unsigned int)regs->bx);
	if (!f)
		return -EBADF;
	long err = chmod_common(&f->path, (umode_t)regs->cx);
	fput(f);
	return err;
}

// The new mask takes effect for the next creation; exchanged in one step,
// so two threads sharing the context each get back the mask they replaced.
long __ia32_sys_umask(entry_register_frame *regs)
{
	return __atomic_exchange_n(&current->fs->umask, (int)(regs->bx & 0777), __ATOMIC_RELAXED);
}

long __ia32_sys_chown(entry_register_frame *regs)
{
	return do_fchownat(AT_FDCWD, uarg(regs->bx), (u32)regs->cx, (u32)regs->dx, 0);
}

long __ia32_sys_lchown(entry_register_frame *regs)
{
	return do_fchownat(AT_FDCWD, uarg(regs->bx), (u32)regs->cx, (u32)regs->dx,
			   AT_SYMLINK_NOFOLLOW);
}

long __ia32_sys_fchownat(entry_register_frame *regs)
{
	return do_fchownat((int)regs->bx, uarg(regs->cx), (u32)regs->dx, (u32)regs->si,
			   (int)regs->di);
}

long __ia32_sys_fchown(entry_register_frame *regs)
{
	file *f = fget_nopath((unsigned int)regs->bx);
	if (!f)
		return -EBADF;
	long err = mnt_want_write_file(f);
	if (!err) {
		err = chown_common(&f->path, (u32)regs->cx, (u32)regs->dx);
		mnt_drop_write_file(f);
	}
	fput(f);
	return err;
}

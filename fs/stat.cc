// File status: an inode's attributes gathered into one record and copied
// out in the four user layouts, readlink, and the byte-usage counters.
#include "internal.h"
#include "mount.h"
#include <omvek/blkdev.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/fs_struct.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/stat.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include <asm/atomic64_32.h>
#include <asm/ptrace.h>


namespace {

constexpr unsigned int MOUNT_NOATIME_FLAG = 0x8;

u32 dev_major(u32 dev) { return dev >> 20; }
u32 dev_minor(u32 dev) { return dev & 0xfffff; }
u32 new_encode_dev(u32 dev)
{
	u32 major = dev_major(dev), minor = dev_minor(dev);
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12);
}
u16 old_encode_dev(u32 dev) { return (u16)((dev_major(dev) << 8) | dev_minor(dev)); }
u16 high2lowuid(u32 id) { return id > 0xffff ? (u16)overflowuid : (u16)id; }
u16 high2lowgid(u32 id) { return id > 0xffff ? (u16)overflowgid : (u16)id; }

} // namespace

void generic_fillattr(mnt_idmap *, u32 request_mask, inode *ino, kstat *stat)
{
	stat->dev = ino->sb->s_dev_number;
	stat->ino = ino->ino;
	stat->mode = ino->i_mode;
	stat->nlink = ino->nlink;
	stat->uid = ino->owner_uid;
	stat->gid = ino->owner_gid;
	stat->rdev = ino->rdev;
	stat->size = READ_ONCE(ino->size);
	stat->atime = ino->access_time;
	stat->mtime = ino->modify_time;
	stat->ctime = ino->change_time;
	stat->blksize = 1u << ino->block_bits;
	stat->blocks = ino->blocks;
	if ((request_mask & STATX_CHANGE_COOKIE) && (ino->sb->s_mount_flags & SB_I_VERSION)) {
		stat->result_mask |= STATX_CHANGE_COOKIE;
		stat->change_cookie = (u64)atomic64_read(&ino->change_version);
	}
}

void generic_fill_statx_attr(inode *ino, kstat *stat)
{
	if (ino->attr_flags & S_IMMUTABLE)
		stat->attributes |= STATX_ATTR_IMMUTABLE;
	if (ino->attr_flags & S_APPEND)
		stat->attributes |= STATX_ATTR_APPEND;
	stat->attributes_mask |= STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
}

int vfs_getattr_nosec(const path *p, kstat *stat, u32 request_mask, unsigned int query_flags)
{
	inode *ino = p->dentry->inode;
	*stat = {};
	stat->result_mask = STATX_BASIC_STATS;
	if (p->mnt->flags & MOUNT_NOATIME_FLAG)
		stat->result_mask &= ~STATX_ATIME;
	if (ino->attr_flags & S_AUTOMOUNT)
		stat->attributes |= STATX_ATTR_AUTOMOUNT;
	stat->attributes_mask |= STATX_ATTR_AUTOMOUNT | STATX_ATTR_DAX;
	query_flags &= AT_STATX_SYNC_TYPE;
	if (ino->ops && ino->ops->getattr)
		return ino->ops->getattr(p->mnt->idmap, p, stat, request_mask,
					 query_flags | AT_GETATTR_NOSEC);
	generic_fillattr(p->mnt->idmap, request_mask, ino, stat);
	return 0;
}

int vfs_getattr(const path *p, kstat *stat, u32 request_mask, unsigned int query_flags)
{
	if (WARN_ON_ONCE(query_flags & AT_GETATTR_NOSEC))
		return -EPERM;
	return vfs_getattr_nosec(p, stat, request_mask, query_flags);
}

int vfs_fstat(int fd, kstat *stat)
{
	fd_ref f = fdget_raw((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	int err = vfs_getattr_nosec(&fd_file(f)->path, stat, STATX_BASIC_STATS, 0);
	fdput(f);
	return err;
}

int vfs_statx(int dfd, path_name *name, int flags, kstat *stat, u32 request_mask)
{
	if (flags & ~(AT_SYMLINK_NOFOLLOW | (int)AT_NO_AUTOMOUNT | AT_EMPTY_OK |
		      (int)AT_STATX_SYNC_TYPE))
		return -EINVAL;
	unsigned int walk = WALK_FOLLOW_LAST | WALK_FORCE_AUTOMOUNT;
	if (flags & AT_SYMLINK_NOFOLLOW)
		walk &= ~WALK_FOLLOW_LAST;
	if (flags & AT_NO_AUTOMOUNT)
		walk &= ~WALK_FORCE_AUTOMOUNT;
	if (flags & AT_EMPTY_OK)
		walk |= WALK_ALLOW_EMPTY;
	for (;;) {
		path p;
		int err = filename_lookup(dfd, name, walk, &p, nullptr);
		if (!err) {
			err = vfs_getattr(&p, stat, request_mask, (unsigned int)flags & AT_STATX_SYNC_TYPE);
			stat->mnt_id = (u64)real_mount(p.mnt)->mount_id;
			stat->result_mask |= STATX_MNT_ID;
			if (p.mnt->root == p.dentry)
				stat->attributes |= STATX_ATTR_MOUNT_ROOT;
			stat->attributes_mask |= STATX_ATTR_MOUNT_ROOT;
			if ((request_mask & STATX_DIOALIGN) && S_ISBLK(stat->mode))
				bdev_statx_dioalign(d_inode(p.dentry), stat);
			path_put(&p);
		}
		if (err == -ESTALE && !(walk & WALK_REVALIDATE_ALL)) {
			walk |= WALK_REVALIDATE_ALL;
			continue;
		}
		return err;
	}
}

int vfs_fstatat(int dfd, const char __user *filename, kstat *stat, int flags)
{
	if (dfd >= 0 && flags == AT_EMPTY_OK) {
		char c;
		if (get_user(c, filename))
			return -EFAULT;
		if (!c)
			return vfs_fstat(dfd, stat);
	}
	path_name *name = getname_uflags(filename, flags);
	int err = vfs_statx(dfd, name, flags | (int)AT_NO_AUTOMOUNT, stat, STATX_BASIC_STATS);
	putname(name);
	return err;
}

// ---- Copy-out ---------------------------------------------------------------------

namespace {

int warncount = 5;

[[nodiscard]] int cp_old_stat(const kstat *stat, old_stat_layout __user *ubuf)
{
	if (warncount > 0) {
		warncount--;
		pr_warn("VFS: Warning: %s using old stat() call. Recompile your binary.\n",
			current->comm);
	}
	if (stat->ino >= 0x10000 || stat->nlink >= 0x10000 || stat->size > 0x7fffffff)
		return -EOVERFLOW;
	old_stat_layout tmp = {};
	tmp.st_dev = old_encode_dev(stat->dev);
	tmp.st_ino = (u16)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	tmp.st_uid = high2lowuid(stat->uid);
	tmp.st_gid = high2lowgid(stat->gid);
	tmp.st_rdev = old_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

[[nodiscard]] int cp_new_stat(const kstat *stat, stat_layout __user *ubuf)
{
	if (stat->size > 0x7fffffff || stat->ino > 0xffffffffull || stat->nlink >= 0x10000)
		return -EOVERFLOW;
	stat_layout tmp = {};
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino = (u32)stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = (u16)stat->nlink;
	tmp.st_uid = high2lowuid(stat->uid);
	tmp.st_gid = high2lowgid(stat->gid);
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = (u32)stat->size;
	tmp.st_blksize = stat->blksize;
	tmp.st_blocks = (u32)stat->blocks;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

[[nodiscard]] int cp_new_stat64(const kstat *stat, stat64_layout __user *ubuf)
{
	stat64_layout tmp = {};
	tmp.st_dev = new_encode_dev(stat->dev);
	tmp.st_ino32 = (u32)stat->ino;
	tmp.st_ino = stat->ino;
	tmp.st_mode = stat->mode;
	tmp.st_nlink = stat->nlink;
	tmp.st_uid = stat->uid;
	tmp.st_gid = stat->gid;
	tmp.st_rdev = new_encode_dev(stat->rdev);
	tmp.st_size = stat->size;
	tmp.st_blksize = stat->blksize;
	tmp.st_blocks = stat->blocks;
	tmp.st_atime = (u32)stat->atime.tv_sec;
	tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
	tmp.st_mtime = (u32)stat->mtime.tv_sec;
	tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
	tmp.st_ctime = (u32)stat->ctime.tv_sec;
	tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

statx_timestamp_layout ts(const timespec64 &t) { return {t.tv_sec, (u32)t.tv_nsec, 0}; }

[[nodiscard]] int cp_statx(const kstat *stat, statx_layout __user *ubuf)
{
	statx_layout tmp = {};
	tmp.stx_mask = stat->result_mask & ~STATX_CHANGE_COOKIE;
	tmp.stx_blksize = stat->blksize;
	tmp.stx_attributes = stat->attributes & ~(1ull << 63);
	tmp.stx_nlink = stat->nlink;
	tmp.stx_uid = stat->uid;
	tmp.stx_gid = stat->gid;
	tmp.stx_mode = stat->mode;
	tmp.stx_ino = stat->ino;
	tmp.stx_size = (u64)stat->size;
	tmp.stx_blocks = stat->blocks;
	tmp.stx_attributes_mask = stat->attributes_mask;
	tmp.stx_atime = ts(stat->atime);
	tmp.stx_btime = ts(stat->btime);
	tmp.stx_ctime = ts(stat->ctime);
	tmp.stx_mtime = ts(stat->mtime);
	tmp.stx_rdev_major = dev_major(stat->rdev);
	tmp.stx_rdev_minor = dev_minor(stat->rdev);
	tmp.stx_dev_major = dev_major(stat->dev);
	tmp.stx_dev_minor = dev_minor(stat->dev);
	tmp.stx_mnt_id = stat->mnt_id;
	tmp.stx_dio_mem_align = stat->dio_mem_align;
	tmp.stx_dio_offset_align = stat->dio_offset_align;
	return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

long do_statx(int dfd, path_name *name, unsigned int flags, u32 mask, statx_layout __user *buf)
{
	if (mask & STATX_RESERVED)
		return -EINVAL;
	if ((flags & AT_STATX_SYNC_TYPE) == AT_STATX_SYNC_TYPE)
		return -EINVAL;
	mask &= ~STATX_CHANGE_COOKIE;
	kstat stat;
	int err = vfs_statx(dfd, name, (int)flags, &stat, mask);
	if (err)
		return err;
	return cp_statx(&stat, buf);
}

// Which layout a stat call copies out.
enum class layout { old, plain, wide };

long stat_by_name(int dfd, unsigned long name, unsigned long buf, int flags, layout l)
{
	kstat stat;
	int err = vfs_fstatat(dfd, (const char __user *)name, &stat, flags);
	if (err)
		return err;
	switch (l) {
	case layout::old:
		return cp_old_stat(&stat, (old_stat_layout __user *)buf);
	case layout::plain:
		return cp_new_stat(&stat, (stat_layout __user *)buf);
	case layout::wide:
		break;
	}
	return cp_new_stat64(&stat, (stat64_layout __user *)buf);
}

long stat_by_fd(unsigned long fd, unsigned long buf, layout l)
{
	kstat stat;
	int err = vfs_fstat((int)fd, &stat);
	if (err)
		return err;
	switch (l) {
	case layout::old:
		return cp_old_stat(&stat, (old_stat_layout __user *)buf);
	case layout::plain:
		return cp_new_stat(&stat, (stat_layout __user *)buf);
	case layout::wide:
		break;
	}
	return cp_new_stat64(&stat, (stat64_layout __user *)buf);
}

bool d_symlink(const dentry *d) { return d_entry_type(d) == DENTRY_SYMLINK_TYPE; }

long do_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
	if (bufsiz <= 0)
		return -EINVAL;
	unsigned int walk = WALK_ALLOW_EMPTY;
	for (;;) {
		int empty = 0;
		path p;
		long err = user_path_at_empty(dfd, pathname, walk, &p, &empty);
		if (!err) {
			inode *ino = p.dentry->inode;
			if (!d_symlink(p.dentry) && !(ino->ops && ino->ops->readlink)) {
				err = empty ? -ENOENT : -EINVAL;
			} else {
				// stand-in(fs): the access-time update comes with timestamps.
				err = vfs_readlink(p.dentry, buf, bufsiz);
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

int vfs_readlink(dentry *d, char __user *buffer, int buflen)
{
	inode *ino = d->inode;
	if (ino->ops && ino->ops->readlink)
		return ino->ops->readlink(d, (char *)buffer, buflen);
	delayed_call done = {};
	const char *link = vfs_get_link(d, &done);
	if (IS_ERR(link))
		return (int)PTR_ERR(link);
	int len = (int)strlen(link);
	if (len > buflen)
		len = buflen;
	int err = copy_to_user(buffer, link, (size_t)len) ? -EFAULT : len;
	do_delayed_call(&done);
	return err;
}

// ---- Byte usage ---------------------------------------------------------------------

void __inode_add_bytes(inode *ino, loff_t bytes)
{
	ino->blocks += (u64)bytes >> 9;
	ino->tail_bytes = (u16)(ino->tail_bytes + (bytes & 511));
	if (ino->tail_bytes >= 512) {
		ino->blocks++;
		ino->tail_bytes -= 512;
	}
}

void __inode_sub_bytes(inode *ino, loff_t bytes)
{
	ino->blocks -= (u64)bytes >> 9;
	bytes &= 511;
	if (ino->tail_bytes < bytes) {
		ino->blocks--;
		ino->tail_bytes += 512;
	}
	ino->tail_bytes = (u16)(ino->tail_bytes - bytes);
}

void inode_add_bytes(inode *ino, loff_t bytes)
{
	spin_lock_guard g(&ino->state_lock);
	__inode_add_bytes(ino, bytes);
}

void inode_sub_bytes(inode *ino, loff_t bytes)
{
	spin_lock_guard g(&ino->state_lock);
	__inode_sub_bytes(ino, bytes);
}

loff_t inode_get_bytes(inode *ino)
{
	spin_lock_guard g(&ino->state_lock);
	return (loff_t)(ino->blocks << 9) + ino->tail_bytes;
}

void inode_set_bytes(inode *ino, loff_t bytes)
{
	ino->blocks = (u64)bytes >> 9;
	ino->tail_bytes = (u16)(bytes & 511);
}

// ---- System calls -------------------------------------------------------------------

long __ia32_sys_stat(entry_register_frame *regs)
{
	return stat_by_name(AT_FDCWD, regs->bx, regs->cx, 0, layout::old);
}

long __ia32_sys_lstat(entry_register_frame *regs)
{
	return stat_by_name(AT_FDCWD, regs->bx, regs->cx, AT_SYMLINK_NOFOLLOW, layout::old);
}

long __ia32_sys_fstat(entry_register_frame *regs) { return stat_by_fd(regs->bx, regs->cx, layout::old); }

long __ia32_sys_newstat(entry_register_frame *regs)
{
	return stat_by_name(AT_FDCWD, regs->bx, regs->cx, 0, layout::plain);
}

long __ia32_sys_newlstat(entry_register_frame *regs)
{
	return stat_by_name(AT_FDCWD, regs->bx, regs->cx, AT_SYMLINK_NOFOLLOW, layout::plain);
}

long __ia32_sys_newfstat(entry_register_frame *regs)
{
	return stat_by_fd(regs->bx, regs->cx, layout::plain);
}

long __ia32_sys_stat64(entry_register_frame *regs)
{
	return stat_by_name(AT_FDCWD, regs->bx, regs->cx, 0, layout::wide);
}

long __ia32_sys_lstat64(entry_register_frame *regs)
{
	return stat_by_name(AT_FDCWD, regs->bx, regs->cx, AT_SYMLINK_NOFOLLOW, layout::wide);
}

long __ia32_sys_fstat64(entry_register_frame *regs)
{
	return stat_by_fd(regs->bx, regs->cx, layout::wide);
}

long __ia32_sys_fstatat64(entry_register_frame *regs)
{
	return stat_by_name((int)regs->bx, regs->cx, regs->dx, (int)regs->si, layout::wide);
}

long __ia32_sys_statx(entry_register_frame *regs)
{
	path_name *name = getname_uflags((const char __user *)regs->cx, (int)regs->dx);
	long err = do_statx((int)regs->bx, name, (unsigned int)regs->dx, (u32)regs->si,
			    (statx_layout __user *)regs->di);
	putname(name);
	return err;
}

long __ia32_sys_readlink(entry_register_frame *regs)
{
	return do_readlinkat(AT_FDCWD, (const char __user *)regs->bx, (char __user *)regs->cx,
			     (int)regs->dx);
}

long __ia32_sys_readlinkat(entry_register_frame *regs)
{
	return do_readlinkat((int)regs->bx, (const char __user *)regs->cx, (char __user *)regs->dx,
			     (int)regs->si);
}

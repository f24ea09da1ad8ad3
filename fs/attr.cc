// Attribute changes: every change of mode, owner, size or times goes
// through one request and notify_change, with the permission rules file
// systems apply from their setattr slots.
#include "internal.h"
#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/pagemap.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/timekeeping.h>

namespace {

bool in_group_or_capable(mnt_idmap *idmap, const inode *ino, kgid_t gid)
{
	return fs_caller_in_group(gid) || capable_wrt_inode_uidgid(idmap, ino, CAP_FSETID);
}

bool chown_ok(mnt_idmap *idmap, const inode *ino, kuid_t uid)
{
	if (fs_caller_uid() == ino->owner_uid && uid == ino->owner_uid)
		return true;
	return capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN);
}

bool chgrp_ok(mnt_idmap *idmap, const inode *ino, kgid_t gid)
{
	if (fs_caller_uid() == ino->owner_uid && (gid == ino->owner_gid || fs_caller_in_group(gid)))
		return true;
	return capable_wrt_inode_uidgid(idmap, ino, CAP_CHOWN);
}

timespec64 truncate_to_granularity(timespec64 t, const inode *ino)
{
	u32 gran = ino->sb->s_time_granularity;
	if (gran >= 1000000000)
		t.tv_nsec = 0;
	else if (gran > 1)
		t.tv_nsec -= t.tv_nsec % gran;
	return t;
}

// The setattr every inode without its own slot uses. A size change drops
// the cached pages past the new end and zeroes the tail of the last one,
// so that growing the file again reads zeroes, not the old bytes.
int fallback_setattr(mnt_idmap *idmap, dentry *d, iattr *change)
{
	inode *ino = d->inode;
	int err = setattr_prepare(idmap, d, change);
	if (err)
		return err;
	if ((change->change_mask & CHANGE_SIZE) && change->new_size != i_size_read(ino)) {
		if (ino->mapping)
			truncate_setsize(ino, change->new_size);
		else
			i_size_write(ino, change->new_size);
	}
	setattr_copy(idmap, ino, change);
	return 0;
}

} // namespace

unsigned int setattr_should_drop_sgid(mnt_idmap *idmap, const inode *ino)
{
	umode_t mode = ino->i_mode;
	if (!(mode & S_ISGID))
		return 0;
	if (mode & 0010)
		return CHANGE_KILL_SGID;
	if (!in_group_or_capable(idmap, ino, ino->owner_gid))
		return CHANGE_KILL_SGID;
	return 0;
}

unsigned int setattr_should_drop_suidgid(mnt_idmap *idmap, const inode *ino)
{
	unsigned int kill = 0;
	if (ino->i_mode & S_ISUID)
		kill = CHANGE_KILL_SUID;
	kill |= setattr_should_drop_sgid(idmap, ino);
	if (kill && !capable(CAP_FSETID) && S_ISREG(ino->i_mode))
		return kill;
	return 0;
}

int dentry_needs_remove_privs(mnt_idmap *idmap, dentry *d)
{
	const inode *ino = d->inode;
	if (ino->attr_flags & S_NOSEC)
		return 0;
	// stand-in(security): file capabilities are kept in extended attributes,
	// which do not exist yet; no inode carries them.
	return (int)setattr_should_drop_suidgid(idmap, ino);
}

int may_setattr(mnt_idmap *idmap, inode *ino, unsigned int mask)
{
	if (mask & (CHANGE_MODE | CHANGE_UID | CHANGE_GID | CHANGE_TIMES_GIVEN)) {
		if (ino->attr_flags & (S_IMMUTABLE | S_APPEND))
			return -EPERM;
	}
	if (mask & CHANGE_TOUCH) {
		if (ino->attr_flags & S_IMMUTABLE)
			return -EPERM;
		if (!inode_owner_or_capable(idmap, ino))
			return inode_permission(idmap, ino, PERM_WRITE);
	}
	return 0;
}

int inode_newsize_ok(const inode *ino, loff_t size)
{
	if (size < 0)
		return -EINVAL;
	if (ino->size < size) {
		unsigned long limit = task_rlimit(current, RLIMIT_FSIZE);
		if (limit != RLIM_INFINITY && (u64)size > limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (size > ino->sb->s_maxbytes)
			return -EFBIG;
	} else if (ino->attr_flags & S_SWAPFILE) {
		return -ETXTBSY;
	}
	return 0;
}

int setattr_prepare(mnt_idmap *idmap, dentry *d, iattr *change)
{
	inode *ino = d->inode;
	unsigned int mask = change->change_mask;
	if (mask & CHANGE_SIZE) {
		int err = inode_newsize_ok(ino, change->new_size);
		if (err)
			return err;
	}
	if (mask & CHANGE_FORCE)
		return 0;
	if ((mask & CHANGE_UID) && !chown_ok(idmap, ino, change->new_uid))
		return -EPERM;
	if ((mask & CHANGE_GID) && !chgrp_ok(idmap, ino, change->new_gid))
		return -EPERM;
	if (mask & CHANGE_MODE) {
		if (!inode_owner_or_capable(idmap, ino))
			return -EPERM;
		kgid_t gid = (mask & CHANGE_GID) ? change->new_gid : ino->owner_gid;
		if (!in_group_or_capable(idmap, ino, gid))
			change->new_mode &= ~S_ISGID;
	}
	if (mask & (CHANGE_ATIME_GIVEN | CHANGE_MTIME_GIVEN | CHANGE_TIMES_GIVEN)) {
		if (!inode_owner_or_capable(idmap, ino))
			return -EPERM;
	}
	return 0;
}

void setattr_copy(mnt_idmap *idmap, inode *ino, const iattr *change)
{
	unsigned int mask = change->change_mask;
	if (mask & CHANGE_UID)
		ino->owner_uid = change->new_uid;
	if (mask & CHANGE_GID)
		ino->owner_gid = change->new_gid;
	if (mask & CHANGE_ATIME)
		ino->access_time = change->new_atime;
	if (mask & CHANGE_MTIME)
		ino->modify_time = change->new_mtime;
	if (mask & CHANGE_CTIME)
		ino->change_time = change->new_ctime;
	if (mask & CHANGE_MODE) {
		umode_t mode = change->new_mode;
		if (!in_group_or_capable(idmap, ino, ino->owner_gid))
			mode &= ~S_ISGID;
		ino->i_mode = mode;
	}
}

int notify_change(mnt_idmap *idmap, dentry *d, iattr *change, inode **delegated)
{
	inode *ino = d->inode;
	unsigned int mask = change->change_mask;
	(void)delegated;

	WARN_ON_ONCE(!rwsem_is_locked(&ino->i_rwsem));
	int err = may_setattr(idmap, ino, mask);
	if (err)
		return err;
	if (mask & CHANGE_MODE) {
		if (S_ISLNK(ino->i_mode))
			return -EOPNOTSUPP;
		umode_t mode = change->new_mode;
		if ((mode & S_ISUID) || (mode & (S_ISGID | 0010)) == (S_ISGID | 0010))
			ino->attr_flags &= ~S_NOSEC;
	}
	timespec64 now = current_time(ino);
	change->new_ctime = now;
	change->new_atime = (mask & CHANGE_ATIME_GIVEN) ? truncate_to_granularity(change->new_atime, ino)
						       : now;
	change->new_mtime = (mask & CHANGE_MTIME_GIVEN) ? truncate_to_granularity(change->new_mtime, ino)
						       : now;
	if (mask & CHANGE_KILL_PRIV) {
		// stand-in(security): no inode carries file capabilities yet.
		mask &= ~CHANGE_KILL_PRIV;
	}
	BUG_ON((mask & (CHANGE_KILL_SUID | CHANGE_KILL_SGID)) && (mask & CHANGE_MODE));
	if ((mask & CHANGE_KILL_SUID) && (ino->i_mode & S_ISUID)) {
		mask |= CHANGE_MODE;
		change->new_mode = ino->i_mode & ~S_ISUID;
	}
	if ((mask & CHANGE_KILL_SGID) && (ino->i_mode & S_ISGID)) {
		if (!(mask & CHANGE_MODE)) {
			mask |= CHANGE_MODE;
			change->new_mode = ino->i_mode;
		}
		change->new_mode &= ~S_ISGID;
	}
	if (!(mask & ~(CHANGE_KILL_SUID | CHANGE_KILL_SGID)))
		return 0;
	change->change_mask = mask;
	if ((mask & CHANGE_UID) ? change->new_uid == INVALID_ID : ino->owner_uid == INVALID_ID)
		return -EOVERFLOW;
	if ((mask & CHANGE_GID) ? change->new_gid == INVALID_ID : ino->owner_gid == INVALID_ID)
		return -EOVERFLOW;
	// stand-in(fs): write delegations are broken here once leases exist.
	if (ino->ops && ino->ops->setattr)
		err = ino->ops->setattr(idmap, d, change);
	else
		err = fallback_setattr(idmap, d, change);
	if (!err)
		fsnotify_attrs_changed(d, change->change_mask);
	return err;
}

int do_truncate(mnt_idmap *idmap, dentry *d, loff_t length, unsigned int time_attrs, file *filp)
{
	if (length < 0)
		return -EINVAL;
	iattr change = {};
	change.new_size = length;
	change.change_mask = CHANGE_SIZE | time_attrs;
	if (filp) {
		change.change_file = filp;
		change.change_mask |= CHANGE_FILE;
	}
	int ret = dentry_needs_remove_privs(idmap, d);
	if (ret < 0)
		return ret;
	if (ret)
		change.change_mask |= (unsigned int)ret | CHANGE_FORCE;
	inode *ino = d->inode;
	inode_lock(ino);
	ret = notify_change(idmap, d, &change, nullptr);
	inode_unlock(ino);
	return ret;
}

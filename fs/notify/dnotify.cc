// dnotify: a process asks, by fcntl on an open directory, for a signal when
// the directory's entries change. One group serves the whole system; each
// watched directory carries one mark with a chain of (owner, file) entries.
// Nothing is queued: the handler signals the file's owner at once.
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fsnotify.h>
#include <omvek/init.h>
#include <omvek/panic.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/slab.h>
#include <omvek/sysctl.h>

namespace {

struct dnotify_struct {
	dnotify_struct *dn_next;
	u32 dn_mask;
	int dn_fd;
	file *dn_filp;
	files_struct *dn_owner;
};

struct dnotify_mark {
	fsnotify_mark fsn_mark;
	dnotify_struct *dn;	// the chain, under fsn_mark.lock
};

kmem_cache *dnotify_struct_cache;
kmem_cache *dnotify_mark_cache;
fsnotify_group *dnotify_group;

int dir_notify_enable = 1;

dnotify_mark *to_dn_mark(fsnotify_mark *m) { return container_of(m, dnotify_mark, fsn_mark); }

// Mark lock held: the mark wants what its entries want; true when that
// changed and the directory's interest mask must follow.
bool dnotify_recalc_mask(fsnotify_mark *fsn_mark)
{
	u32 new_mask = FSN_EVENT_ON_CHILD;
	for (dnotify_struct *dn = to_dn_mark(fsn_mark)->dn; dn; dn = dn->dn_next)
		new_mask |= dn->dn_mask & ~FSN_DN_MULTISHOT;
	if (fsn_mark->mask == new_mask)
		return false;
	fsn_mark->mask = new_mask;
	return true;
}

int dnotify_handle_event(fsnotify_mark *fsn_mark, u32 mask, inode *, inode *dir, const hashed_name *,
			 u32)
{
	// Only what happens in the directory, or to it, matters.
	if (!dir && !(mask & FSN_ISDIR))
		return 0;
	dnotify_mark *dn_mark = to_dn_mark(fsn_mark);
	bool changed = false;
	spin_lock(&fsn_mark->lock);
	dnotify_struct **prev = &dn_mark->dn;
	dnotify_struct *dn;
	while ((dn = *prev) != nullptr) {
		if (!(dn->dn_mask & mask & ~FSN_EVENT_ON_CHILD)) {
			prev = &dn->dn_next;
			continue;
		}
		send_sigio(&dn->dn_filp->sig_owner, dn->dn_fd, POLL_MSG);
		if (dn->dn_mask & FSN_DN_MULTISHOT) {
			prev = &dn->dn_next;
		} else {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			changed |= dnotify_recalc_mask(fsn_mark);
		}
	}
	spin_unlock(&fsn_mark->lock);
	if (changed)
		fsnotify_recalc_mask(fsn_mark->connector);
	return 0;
}

void dnotify_free_mark(fsnotify_mark *fsn_mark)
{
	dnotify_mark *dn_mark = to_dn_mark(fsn_mark);
	WARN_ON(dn_mark->dn);
	kmem_cache_free(dnotify_mark_cache, dn_mark);
}

const fsnotify_ops_table dnotify_fsnotify_ops = {
	.handle_inode_event = dnotify_handle_event,
	.free_mark = dnotify_free_mark,
};

u32 convert_arg(unsigned int arg)
{
	u32 new_mask = FSN_EVENT_ON_CHILD;
	if (arg & DNW_MULTISHOT)
		new_mask |= FSN_DN_MULTISHOT;
	if (arg & DNW_DELETE)
		new_mask |= FSN_DELETE | FSN_MOVED_FROM;
	if (arg & DNW_MODIFY)
		new_mask |= FSN_MODIFY;
	if (arg & DNW_ACCESS)
		new_mask |= FSN_ACCESS;
	if (arg & DNW_ATTRIB)
		new_mask |= FSN_ATTRIB;
	if (arg & DNW_RENAME)
		new_mask |= FSN_RENAME;
	if (arg & DNW_CREATE)
		new_mask |= FSN_CREATE | FSN_MOVED_TO;
	return new_mask;
}

// Mark lock held: an existing entry of this owner and file takes the new
// descriptor and bits; true then.
bool attach_to_existing(dnotify_mark *dn_mark, u32 mask, int fd, file *f, files_struct *id)
{
	for (dnotify_struct *odn = dn_mark->dn; odn; odn = odn->dn_next) {
		if (odn->dn_owner == id && odn->dn_filp == f) {
			odn->dn_fd = fd;
			odn->dn_mask |= mask;
			return true;
		}
	}
	return false;
}

const sysctl_entry dnotify_sysctls[] = {
	{.name = "dir-notify-enable", .data = &dir_notify_enable, .max_length = sizeof(int), .mode = 0644,
	 .handler = proc_dointvec},
};

int __init dnotify_init(void)
{
	dnotify_struct_cache = kmem_cache_create("dnotify_struct", sizeof(dnotify_struct), 0,
						 SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	dnotify_mark_cache = kmem_cache_create("dnotify_mark", sizeof(dnotify_mark), 0,
					       SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	dnotify_group = fsnotify_alloc_group(&dnotify_fsnotify_ops, FSNOTIFY_GROUP_NOFS);
	if (IS_ERR(dnotify_group))
		panic("unable to allocate fsnotify group for dnotify\n");
	register_sysctl_init("fs", dnotify_sysctls);
	return 0;
}

} // namespace

fs_initcall(dnotify_init);

void dnotify_flush(file *f, files_struct *id)
{
	inode *ino = file_inode(f);
	if (!ino || !S_ISDIR(ino->i_mode) || !READ_ONCE(ino->notify_marks))
		return;
	fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(ino, dnotify_group);
	if (!fsn_mark)
		return;
	dnotify_mark *dn_mark = to_dn_mark(fsn_mark);
	bool free = false;
	fsnotify_group_lock(dnotify_group);
	spin_lock(&fsn_mark->lock);
	bool changed = false;
	for (dnotify_struct **prev = &dn_mark->dn; *prev; prev = &(*prev)->dn_next) {
		dnotify_struct *dn = *prev;
		if (dn->dn_owner == id && dn->dn_filp == f) {
			*prev = dn->dn_next;
			kmem_cache_free(dnotify_struct_cache, dn);
			changed = dnotify_recalc_mask(fsn_mark);
			break;
		}
	}
	spin_unlock(&fsn_mark->lock);
	if (changed)
		fsnotify_recalc_mask(fsn_mark->connector);
	// The mark goes with its last entry.
	if (!dn_mark->dn) {
		fsnotify_detach_mark(fsn_mark);
		free = true;
	}
	fsnotify_group_unlock(dnotify_group);
	if (free)
		fsnotify_free_mark(fsn_mark);
	fsnotify_put_mark(fsn_mark);
}

int fcntl_dirnotify(int fd, file *f, unsigned int arg)
{
	if (!READ_ONCE(dir_notify_enable))
		return -EINVAL;
	files_struct *id = current->files;
	if ((arg & ~DNW_MULTISHOT) == 0) {
		dnotify_flush(f, id);
		return 0;
	}
	inode *ino = file_inode(f);
	if (!S_ISDIR(ino->i_mode))
		return -ENOTDIR;
	u32 mask = convert_arg(arg);

	dnotify_struct *dn = (dnotify_struct *)kmem_cache_alloc(dnotify_struct_cache, GFP_KERNEL);
	if (!dn)
		return -ENOMEM;
	dnotify_mark *new_dn_mark = (dnotify_mark *)kmem_cache_alloc(dnotify_mark_cache, GFP_KERNEL);
	if (!new_dn_mark) {
		kmem_cache_free(dnotify_struct_cache, dn);
		return -ENOMEM;
	}
	fsnotify_init_mark(&new_dn_mark->fsn_mark, dnotify_group);
	new_dn_mark->fsn_mark.mask = mask & ~FSN_DN_MULTISHOT;
	new_dn_mark->dn = nullptr;

	int error = 0;
	bool destroy = false;
	fsnotify_group_lock(dnotify_group);
	fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(ino, dnotify_group);
	if (!fsn_mark) {
		fsn_mark = &new_dn_mark->fsn_mark;
		error = fsnotify_add_inode_mark_locked(fsn_mark, ino);
		if (error) {
			fsnotify_group_unlock(dnotify_group);
			goto out_err;
		}
	}
	{
		dnotify_mark *dn_mark = to_dn_mark(fsn_mark);
		spin_lock(&fsn_mark->lock);
		// A close of fd may have run its flush before the entry existed.
		rcu_read_lock();
		bool same = files_lookup_fd_raw(id, (unsigned int)fd) == f;
		rcu_read_unlock();
		if (!same) {
			if (dn_mark == new_dn_mark)
				destroy = true;
			spin_unlock(&fsn_mark->lock);
			goto out;
		}
		__f_setown(f, task_tgid(current), F_OWNER_PID, false);
		if (attach_to_existing(dn_mark, mask, fd, f, id)) {
			// The new entry is not needed.
		} else {
			dn->dn_mask = mask;
			dn->dn_fd = fd;
			dn->dn_filp = f;
			dn->dn_owner = id;
			dn->dn_next = dn_mark->dn;
			dn_mark->dn = dn;
			dn = nullptr;
		}
		bool changed = dnotify_recalc_mask(fsn_mark);
		spin_unlock(&fsn_mark->lock);
		if (changed)
			fsnotify_recalc_mask(fsn_mark->connector);
	}
out:
	if (destroy)
		fsnotify_detach_mark(fsn_mark);
	fsnotify_group_unlock(dnotify_group);
	if (destroy)
		fsnotify_free_mark(fsn_mark);
	// The lookup's reference, or the new mark's first one: the group's
	// list holds it now.
	fsnotify_put_mark(fsn_mark);
out_err:
	if (fsn_mark != &new_dn_mark->fsn_mark || error)
		fsnotify_put_mark(&new_dn_mark->fsn_mark);
	if (dn)
		kmem_cache_free(dnotify_struct_cache, dn);
	return error;
}

// Event delivery: from one event to every group with a mark on the inode,
// its parent directory, the mount it was reached through or its super
// block, filtered by each mark's interest and ignore masks.
#include <omvek/atomic.h>
#include <omvek/dcache.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/srcu.h>
#include <omvek/wait_bit.h>
#include "../mount.h"

DEFINE_SRCU(fsnotify_mark_srcu);

namespace {

atomic_t fsnotify_sync_cookie = ATOMIC_INIT(0);

inode *fsnotify_data_inode(const void *data, int kind)
{
	switch (kind) {
	case FSNOTIFY_EVENT_INODE:
		return (inode *)data;
	case FSNOTIFY_EVENT_DENTRY:
		return ((const dentry *)data)->inode;
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry->inode;
	case FSNOTIFY_EVENT_ERROR:
		return ((const fs_error_report *)data)->report_inode;
	default:
		return nullptr;
	}
}

const dentry *fsnotify_data_dentry(const void *data, int kind)
{
	switch (kind) {
	case FSNOTIFY_EVENT_DENTRY:
		return (const dentry *)data;
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry;
	default:
		return nullptr;
	}
}

const struct path *fsnotify_data_path(const void *data, int kind)
{
	return kind == FSNOTIFY_EVENT_PATH ? (const struct path *)data : nullptr;
}

superblock *fsnotify_data_sb(const void *data, int kind)
{
	switch (kind) {
	case FSNOTIFY_EVENT_INODE:
		return ((const inode *)data)->sb;
	case FSNOTIFY_EVENT_DENTRY:
		return ((const dentry *)data)->super;
	case FSNOTIFY_EVENT_PATH:
		return ((const struct path *)data)->dentry->super;
	case FSNOTIFY_EVENT_ERROR:
		return ((const fs_error_report *)data)->sb;
	default:
		return nullptr;
	}
}

notify_mark_connector *mount_connector(const mount *m)
{
	return m ? (notify_mark_connector *)READ_ONCE(m->fsnotify_marks) : nullptr;
}

u32 mount_mask(const mount *m)
{
	return m ? READ_ONCE(m->fsnotify_mask) : 0;
}

fsnotify_mark *first_mark(notify_mark_connector *conn)
{
	if (!conn)
		return nullptr;
	list_head *n = rcu_dereference_raw(conn->marks.next);
	return n == &conn->marks ? nullptr : list_entry(n, fsnotify_mark, obj_link);
}

// The connector comes from the cursor: a mark whose last reference went
// meanwhile has already forgotten its own.
fsnotify_mark *next_mark(fsnotify_mark *mark, notify_mark_connector *conn)
{
	list_head *n = rcu_dereference_raw(mark->obj_link.next);
	return n == &conn->marks ? nullptr : list_entry(n, fsnotify_mark, obj_link);
}

// The interest of an object in events on its children.
u32 fsnotify_object_watches_children(u32 mask)
{
	return (mask & FSN_EVENT_ON_CHILD) ? (mask & FSN_POSSIBLE_ON_CHILD) : 0;
}

bool ignore_flags_enabled(const fsnotify_mark *mark)
{
	return mark->flags & FSN_MARK_FLAG_HAS_IGNORE_FLAGS;
}

bool iter_reported(const fsnotify_iter_info *it, int type)
{
	return it->report_mask & (1u << type);
}

int send_to_inode_mark(fsnotify_mark *mark, u32 mask, const void *data, int data_kind, inode *dir,
		       const hashed_name *name, u32 cookie)
{
	const fsnotify_ops_table *ops = mark->group->ops;
	inode *ino = fsnotify_data_inode(data, data_kind);
	if (WARN_ON_ONCE(!ops->handle_inode_event) || WARN_ON_ONCE(!ino && !dir))
		return 0;
	if (mark->flags & FSN_MARK_FLAG_EXCL_UNLINK) {
		const struct path *p = fsnotify_data_path(data, data_kind);
		if (p && hlist_unhashed(&p->dentry->hash_link) && p->dentry->parent != p->dentry)
			return 0;
	}
	if (!(mask & mark->mask & FSN_ALL_EVENTS))
		return 0;
	return ops->handle_inode_event(mark, mask, ino, dir, name, cookie);
}

// Groups that only ever mark inodes see the event per mark.
int fsnotify_handle_event(fsnotify_group *group, u32 mask, const void *data, int data_kind,
			  inode *dir, const hashed_name *name, u32 cookie, fsnotify_iter_info *it)
{
	fsnotify_mark *inode_mark = it->marks[FSNOTIFY_ITER_TYPE_INODE];
	fsnotify_mark *parent_mark = it->marks[FSNOTIFY_ITER_TYPE_PARENT];

	if (WARN_ON_ONCE(iter_reported(it, FSNOTIFY_ITER_TYPE_SB) ||
			 iter_reported(it, FSNOTIFY_ITER_TYPE_VFSMOUNT)))
		return 0;
	// A rename reaches such groups only as a move inside one directory.
	if (mask & FSN_RENAME) {
		const dentry *moved = fsnotify_data_dentry(data, data_kind);
		if (!moved || dir != moved->parent->inode)
			return 0;
	}
	if (iter_reported(it, FSNOTIFY_ITER_TYPE_PARENT)) {
		int ret = send_to_inode_mark(parent_mark, mask, data, data_kind, dir, name, 0);
		if (ret)
			return ret;
	}
	if (!iter_reported(it, FSNOTIFY_ITER_TYPE_INODE))
		return 0;
	mask &= ~FSN_EVENT_ON_CHILD;
	if (!(mask & FSN_DIRENT_EVENTS)) {
		dir = nullptr;
		name = nullptr;
	}
	return send_to_inode_mark(inode_mark, mask, data, data_kind, dir, name, cookie);
}

int send_to_group(u32 mask, const void *data, int data_kind, inode *dir, const hashed_name *name,
		  u32 cookie, fsnotify_iter_info *it)
{
	fsnotify_group *group = it->current_group;
	u32 marks_mask = 0, ignore = 0;
	bool is_dir = mask & FSN_ISDIR;

	if (mask & FSN_MODIFY) {
		for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
			fsnotify_mark *mark = it->marks[type];
			if (iter_reported(it, type) && !(mark->flags & FSN_MARK_FLAG_IGNORED_SURV_MODIFY))
				mark->ignore_mask = 0;
		}
	}
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		if (!iter_reported(it, type))
			continue;
		fsnotify_mark *mark = it->marks[type];
		marks_mask |= mark->mask;
		ignore |= fsnotify_effective_ignore_mask(mark, is_dir, type);
	}
	if (!(mask & FSN_ALL_EVENTS & marks_mask & ~ignore))
		return 0;
	if (group->ops->handle_event)
		return group->ops->handle_event(group, mask, data, data_kind, dir, name, cookie, it);
	return fsnotify_handle_event(group, mask, data, data_kind, dir, name, cookie, it);
}

// The group to serve next: the first by fsnotify_compare_groups among the
// groups of the current marks.
fsnotify_group *iter_select_group(fsnotify_iter_info *it)
{
	fsnotify_group *best = nullptr;
	for (fsnotify_mark *mark : it->marks)
		if (mark && (!best || fsnotify_compare_groups(best, mark->group) > 0))
			best = mark->group;
	it->current_group = best;
	return best;
}

void iter_set_report_mask(fsnotify_iter_info *it)
{
	it->report_mask = 0;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		fsnotify_mark *mark = it->marks[type];
		if (!mark || mark->group != it->current_group)
			continue;
		// A parent reports only when it watches its children.
		if (type == FSNOTIFY_ITER_TYPE_PARENT && !(mark->mask & FSN_EVENT_ON_CHILD) &&
		    !(ignore_flags_enabled(mark) && (mark->ignore_mask & FSN_EVENT_ON_CHILD)))
			continue;
		it->report_mask |= 1u << type;
	}
}

void iter_next(fsnotify_iter_info *it)
{
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++) {
		fsnotify_mark *&mark = it->marks[type];
		if (mark && mark->group == it->current_group)
			mark = next_mark(mark, it->conns[type]);
	}
}

} // namespace

// The ignore mask that applies to this event through this cursor.
u32 fsnotify_effective_ignore_mask(const fsnotify_mark *mark, bool is_dir, int type)
{
	u32 ignore = mark->ignore_mask;
	if (!(mark->flags & FSN_MARK_FLAG_HAS_IGNORE_FLAGS)) {
		// The legacy form ignores on directories too and on children as
		// the mark's own mask does.
		ignore |= FSN_ISDIR;
		ignore &= ~FSN_EVENT_ON_CHILD;
		ignore |= mark->mask & FSN_EVENT_ON_CHILD;
	}
	if (is_dir && !(ignore & FSN_ISDIR))
		return 0;
	if (type == FSNOTIFY_ITER_TYPE_PARENT && !(ignore & FSN_EVENT_ON_CHILD))
		return 0;
	return ignore & FSN_ALL_EVENTS;
}

int fsnotify_compare_groups(const fsnotify_group *a, const fsnotify_group *b)
{
	if (a == b)
		return 0;
	if (!a)
		return 1;
	if (!b)
		return -1;
	if (a->priority != b->priority)
		return a->priority > b->priority ? -1 : 1;
	return a > b ? -1 : 1;
}

u32 fsnotify_get_cookie(void)
{
	return (u32)atomic_inc_return(&fsnotify_sync_cookie);
}

int fsnotify(u32 mask, const void *data, int data_kind, inode *dir, const hashed_name *name,
	     inode *ino, u32 cookie)
{
	const struct path *p = fsnotify_data_path(data, data_kind);
	superblock *sb = fsnotify_data_sb(data, data_kind);
	mount *mnt = p && p->mnt ? real_mount(p->mnt) : nullptr;
	inode *inode2 = nullptr;
	int inode2_type = FSNOTIFY_ITER_TYPE_INODE2;

	if (!ino) {
		// An event on a directory entry: the directory is the subject.
		ino = dir;
		if (mask & FSN_RENAME) {
			const dentry *moved = fsnotify_data_dentry(data, data_kind);
			inode2 = moved ? moved->parent->inode : nullptr;
			inode2_type = FSNOTIFY_ITER_TYPE_INODE2;
		}
	} else if (mask & FSN_EVENT_ON_CHILD) {
		inode2 = dir;
		inode2_type = FSNOTIFY_ITER_TYPE_PARENT;
	}
	if (!sb && ino)
		sb = ino->sb;
	if (!sb)
		return 0;

	notify_mark_connector *sb_conn = READ_ONCE(sb->s_notify_marks);
	notify_mark_connector *mnt_conn = mount_connector(mnt);
	notify_mark_connector *ino_conn = ino ? READ_ONCE(ino->notify_marks) : nullptr;
	notify_mark_connector *ino2_conn = inode2 ? READ_ONCE(inode2->notify_marks) : nullptr;
	if (!sb_conn && !mnt_conn && !ino_conn && !ino2_conn)
		return 0;

	u32 interest = READ_ONCE(sb->s_notify_mask) | mount_mask(mnt);
	if (ino)
		interest |= READ_ONCE(ino->notify_mask);
	if (inode2)
		interest |= READ_ONCE(inode2->notify_mask);
	if (!(mask & FSN_ALL_EVENTS & interest))
		return 0;

	fsnotify_iter_info it = {};
	it.srcu_idx = srcu_read_lock(&fsnotify_mark_srcu);
	it.conns[FSNOTIFY_ITER_TYPE_SB] = sb_conn;
	it.conns[FSNOTIFY_ITER_TYPE_VFSMOUNT] = mnt_conn;
	it.conns[FSNOTIFY_ITER_TYPE_INODE] = ino_conn;
	it.conns[inode2_type] = ino2_conn;
	for (int type = 0; type < FSNOTIFY_ITER_TYPE_COUNT; type++)
		it.marks[type] = first_mark(it.conns[type]);

	int ret = 0;
	while (iter_select_group(&it)) {
		iter_set_report_mask(&it);
		if (it.report_mask) {
			ret = send_to_group(mask, data, data_kind, dir, name, cookie, &it);
			if (ret && (mask & FSN_PERM_EVENTS))
				break;
			ret = 0;
		}
		iter_next(&it);
	}
	srcu_read_unlock(&fsnotify_mark_srcu, it.srcu_idx);
	return ret;
}

int __fsnotify_parent(dentry *entry, u32 mask, const void *data, int data_kind)
{
	const struct path *p = fsnotify_data_path(data, data_kind);
	mount *mnt = p && p->mnt ? real_mount(p->mnt) : nullptr;
	inode *ino = entry->inode;
	superblock *sb = ino->sb;
	bool parent_watched = READ_ONCE(entry->entry_flags) & DENTRY_PARENT_WATCHED;

	if (!READ_ONCE(ino->notify_marks) && !READ_ONCE(sb->s_notify_marks) && !mount_connector(mnt) &&
	    !parent_watched)
		return 0;

	bool parent_needed = false;
	if (!(mask & FSN_ISDIR)) {
		u32 need = fsnotify_object_watches_children(READ_ONCE(ino->notify_mask)) |
			   fsnotify_object_watches_children(READ_ONCE(sb->s_notify_mask)) |
			   fsnotify_object_watches_children(mount_mask(mnt));
		parent_needed = mask & need;
	}
	if (!parent_watched && !parent_needed)
		return fsnotify(mask, data, data_kind, nullptr, nullptr, ino, 0);

	dentry *parent = dget_parent(entry);
	inode *p_inode = parent->inode;
	u32 p_mask = fsnotify_object_watches_children(READ_ONCE(p_inode->notify_mask));
	if (parent_watched && !p_mask) {
		// The hint outlived the parent's interest: clear it for good.
		spin_lock(&entry->entry_lock);
		if (!fsnotify_object_watches_children(READ_ONCE(p_inode->notify_mask)))
			entry->entry_flags &= ~DENTRY_PARENT_WATCHED;
		spin_unlock(&entry->entry_lock);
	}
	bool parent_interested = mask & p_mask & FSN_ALL_EVENTS;
	// Reads and writes of devices, FIFOs and sockets are not news for the
	// directory holding them.
	if (parent_interested && p && (mask & (FSN_ACCESS | FSN_MODIFY))) {
		umode_t mode = ino->i_mode;
		if (S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode))
			parent_interested = false;
	}

	int ret;
	if (parent_needed || parent_interested) {
		name_snapshot snap;
		take_dentry_name_snapshot(&snap, entry);
		WARN_ON_ONCE(fsnotify_data_inode(data, data_kind) != ino);
		if (parent_interested)
			mask |= FSN_EVENT_ON_CHILD;
		ret = fsnotify(mask, data, data_kind, p_inode, &snap.name, ino, 0);
		release_dentry_name_snapshot(&snap);
	} else {
		ret = fsnotify(mask, data, data_kind, p_inode, nullptr, ino, 0);
	}
	dput(parent);
	return ret;
}

void __fsnotify_inode_delete(inode *ino)
{
	fsnotify_destroy_marks(ino, FSNOTIFY_OBJ_TYPE_INODE);
}

void __fsnotify_vfsmount_delete(mount *m)
{
	fsnotify_destroy_marks(m, FSNOTIFY_OBJ_TYPE_VFSMOUNT);
}

void fsnotify_sb_delete(superblock *sb)
{
	inode *iput_inode = nullptr;
	spin_lock(&sb->s_inodes_lock);
	inode *ino;
	list_for_each_entry(ino, &sb->s_all_inodes, sb_link) {
		spin_lock(&ino->state_lock);
		// Inodes nobody uses carry no marks that pin them; new and dying
		// ones are not ours to touch.
		if ((ino->state & (I_FREEING | I_WILL_FREE | I_NEW)) || !atomic_read(&ino->refcount)) {
			spin_unlock(&ino->state_lock);
			continue;
		}
		__iget(ino);
		spin_unlock(&ino->state_lock);
		spin_unlock(&sb->s_inodes_lock);
		if (iput_inode)
			iput(iput_inode);
		(void)fsnotify_inode_event(ino, FSN_UNMOUNT);
		fsnotify_destroy_marks(ino, FSNOTIFY_OBJ_TYPE_INODE);
		iput_inode = ino;
		cond_resched();
		spin_lock(&sb->s_inodes_lock);
	}
	spin_unlock(&sb->s_inodes_lock);
	if (iput_inode)
		iput(iput_inode);
	fsnotify_destroy_marks(sb, FSNOTIFY_OBJ_TYPE_SB);
	// The mark layer wakes the variable when the count drops to 0.
	waitqueue_head *wq = __var_waitqueue(&sb->s_notify_connectors);
	bitwait_entry wbq;
	init_wait_var_entry(&wbq, &sb->s_notify_connectors, 0);
	for (;;) {
		(void)prepare_to_wait_event(wq, &wbq.wq_entry, TASK_UNINTERRUPTIBLE);
		if (!atomic_read(&sb->s_notify_connectors))
			break;
		schedule();
	}
	finish_wait(wq, &wbq.wq_entry);
}

void fsnotify_set_children_dentry_flags(inode *ino)
{
	if (!S_ISDIR(ino->i_mode))
		return;
	spin_lock(&ino->state_lock);
	hlist_node *a;
	hlist_for_each(a, &ino->aliases) {
		dentry *alias = hlist_entry(a, dentry, alias_link);
		spin_lock(&alias->entry_lock);
		dentry *child;
		list_for_each_entry(child, &alias->children, sibling_link) {
			if (!child->inode)
				continue;
			spin_lock(&child->entry_lock);
			child->entry_flags |= DENTRY_PARENT_WATCHED;
			spin_unlock(&child->entry_lock);
		}
		spin_unlock(&alias->entry_lock);
	}
	spin_unlock(&ino->state_lock);
}

void fsnotify_attrs_changed(dentry *entry, unsigned int changed)
{
	u32 mask = 0;
	if (changed & (CHANGE_UID | CHANGE_GID | CHANGE_MODE))
		mask |= FSN_ATTRIB;
	if (changed & CHANGE_SIZE)
		mask |= FSN_MODIFY;
	if ((changed & (CHANGE_ATIME | CHANGE_MTIME)) == (CHANGE_ATIME | CHANGE_MTIME))
		mask |= FSN_ATTRIB;
	else if (changed & CHANGE_ATIME)
		mask |= FSN_ACCESS;
	else if (changed & CHANGE_MTIME)
		mask |= FSN_MODIFY;
	if (mask)
		(void)fsnotify_dentry_event(entry, mask, entry, FSNOTIFY_EVENT_DENTRY);
}

void fsnotify_entry_moved(inode *old_dir, inode *new_dir, const hashed_name *old_name, bool is_dir,
			  inode *target, dentry *moved)
{
	inode *source = moved->inode;
	if (!fsnotify_sb_watched(source->sb))
		return;
	u32 dir_bit = is_dir ? FSN_ISDIR : 0;
	u32 cookie = fsnotify_get_cookie();
	(void)fsnotify_dirent_event(FSN_RENAME | dir_bit, moved, FSNOTIFY_EVENT_DENTRY, old_dir, old_name, 0);
	(void)fsnotify_dirent_event(FSN_MOVED_FROM | dir_bit, source, FSNOTIFY_EVENT_INODE, old_dir,
				    old_name, cookie);
	(void)fsnotify_dirent_event(FSN_MOVED_TO | dir_bit, source, FSNOTIFY_EVENT_INODE, new_dir,
				    &moved->name, cookie);
	if (target)
		fsnotify_link_count_changed(target);
	(void)fsnotify_inode_event(source, FSN_MOVE_SELF);
}

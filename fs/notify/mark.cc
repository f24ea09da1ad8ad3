// Marks and connectors: a group's interest in an inode, a mount or a super
// block. Delivery walks the marks of an object without locks, inside the
// fsnotify_mark_srcu read section, so marks and connectors are freed only
// after a grace period of that domain.
//
// Lock order: a group's mark mutex, a mark's lock, a connector's lock; the
// destroy lock is innermost and taken alone.
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fsnotify.h>
#include <omvek/init.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/slab.h>
#include <omvek/wait_bit.h>
#include <omvek/workqueue.h>
#include "../mount.h"

namespace {

kmem_cache *fsnotify_mark_connector_cachep;

DEFINE_SPINLOCK(destroy_lock);
list_head destroy_list = LIST_HEAD_INIT(destroy_list);
notify_mark_connector *connector_destroy_list;

void fsnotify_mark_destroy_workfn(work_struct *work);
void fsnotify_connector_destroy_workfn(work_struct *work);
delayed_work reaper_work;
work_struct connector_reaper_work;

notify_mark_connector **obj_connp(void *obj, int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &((inode *)obj)->notify_marks;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return (notify_mark_connector **)&((mount *)obj)->fsnotify_marks;
	case FSNOTIFY_OBJ_TYPE_SB:
		return &((superblock *)obj)->s_notify_marks;
	default:
		return nullptr;
	}
}

u32 *obj_mask(void *obj, int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return &((inode *)obj)->notify_mask;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return &((mount *)obj)->fsnotify_mask;
	case FSNOTIFY_OBJ_TYPE_SB:
		return &((superblock *)obj)->s_notify_mask;
	default:
		return nullptr;
	}
}

superblock *obj_sb(void *obj, int type)
{
	switch (type) {
	case FSNOTIFY_OBJ_TYPE_INODE:
		return ((inode *)obj)->sb;
	case FSNOTIFY_OBJ_TYPE_VFSMOUNT:
		return ((mount *)obj)->handle.sb;
	case FSNOTIFY_OBJ_TYPE_SB:
		return (superblock *)obj;
	default:
		return nullptr;
	}
}

void fsnotify_get_sb_watched_objects(superblock *sb)
{
	atomic_inc(&sb->s_notify_connectors);
}

void fsnotify_put_sb_watched_objects(superblock *sb)
{
	// An unmount waits on this count reaching 0.
	if (atomic_dec_and_test(&sb->s_notify_connectors))
		wake_up_var(&sb->s_notify_connectors);
}

// Connector lock held. Recomputes the object's mask; returns the inode
// whose reference the connector gave up (to iput after unlocking).
inode *__fsnotify_recalc_mask(notify_mark_connector *conn, bool *want_iref_out)
{
	u32 new_mask = 0;
	bool want_iref = false;
	fsnotify_mark *mark;
	list_for_each_entry(mark, &conn->marks, obj_link) {
		if (!(mark->flags & FSN_MARK_FLAG_ATTACHED))
			continue;
		u32 contrib = mark->mask;
		if (mark->ignore_mask & FSN_ALL_EVENTS) {
			contrib |= mark->ignore_mask;
			// Modify events must reach the mark to clear its ignore mask.
			if (!(mark->flags & FSN_MARK_FLAG_IGNORED_SURV_MODIFY))
				contrib |= FSN_MODIFY;
		}
		new_mask |= contrib;
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE && !(mark->flags & FSN_MARK_FLAG_NO_IREF))
			want_iref = true;
	}
	WRITE_ONCE(*obj_mask(conn->obj, (int)conn->type), new_mask);
	*want_iref_out = want_iref;
	if (conn->type != FSNOTIFY_OBJ_TYPE_INODE)
		return nullptr;
	inode *ino = (inode *)conn->obj;
	if (want_iref && !(conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF)) {
		ihold(ino);
		fsnotify_get_sb_watched_objects(ino->sb);
		conn->flags |= FSNOTIFY_CONN_FLAG_HAS_IREF;
	} else if (!want_iref && (conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF)) {
		conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
		return ino;
	}
	return nullptr;
}

// A released inode reference is dropped only after every spin lock.
void fsnotify_drop_inode(inode *ino)
{
	if (!ino)
		return;
	superblock *sb = ino->sb;
	iput(ino);
	fsnotify_put_sb_watched_objects(sb);
}

bool watches_children(u32 mask)
{
	return (mask & FSN_EVENT_ON_CHILD) && (mask & FSN_POSSIBLE_ON_CHILD);
}

// Connector lock held: the object forgets the connector.
inode *fsnotify_detach_connector_from_object(notify_mark_connector *conn)
{
	inode *ino = nullptr;
	if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED)
		return nullptr;
	void *obj = conn->obj;
	int type = (int)conn->type;
	WRITE_ONCE(*obj_mask(obj, type), 0u);
	if (type == FSNOTIFY_OBJ_TYPE_INODE && (conn->flags & FSNOTIFY_CONN_FLAG_HAS_IREF)) {
		ino = (inode *)obj;
		conn->flags &= ~FSNOTIFY_CONN_FLAG_HAS_IREF;
	}
	fsnotify_put_sb_watched_objects(obj_sb(obj, type));
	rcu_assign_pointer(*obj_connp(obj, type), (notify_mark_connector *)nullptr);
	conn->obj = nullptr;
	conn->type = FSNOTIFY_OBJ_TYPE_DETACHED;
	return ino;
}

void fsnotify_queue_connector_free(notify_mark_connector *conn)
{
	spin_lock(&destroy_lock);
	conn->destroy_next = connector_destroy_list;
	connector_destroy_list = conn;
	spin_unlock(&destroy_lock);
	queue_work(system_unbound_wq, &connector_reaper_work);
}

void fsnotify_final_mark_destroy(fsnotify_mark *mark)
{
	fsnotify_group *group = mark->group;
	if (WARN_ON_ONCE(!group))
		return;
	group->ops->free_mark(mark);
	fsnotify_put_group(group);
}

void fsnotify_mark_destroy_workfn(work_struct *)
{
	list_head private_destroy_list;
	INIT_LIST_HEAD(&private_destroy_list);
	spin_lock(&destroy_lock);
	list_splice_init(&destroy_list, &private_destroy_list);
	spin_unlock(&destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	while (!list_empty(&private_destroy_list)) {
		fsnotify_mark *mark = list_first_entry(&private_destroy_list, fsnotify_mark, free_link);
		list_del_init(&mark->free_link);
		fsnotify_final_mark_destroy(mark);
	}
}

void fsnotify_connector_destroy_workfn(work_struct *)
{
	spin_lock(&destroy_lock);
	notify_mark_connector *conn = connector_destroy_list;
	connector_destroy_list = nullptr;
	spin_unlock(&destroy_lock);
	synchronize_srcu(&fsnotify_mark_srcu);
	while (conn) {
		notify_mark_connector *free = conn;
		conn = conn->destroy_next;
		kmem_cache_free(fsnotify_mark_connector_cachep, free);
	}
}

// The object's live connector with its lock taken, or null.
notify_mark_connector *fsnotify_grab_connector(notify_mark_connector **connp)
{
	int idx = srcu_read_lock(&fsnotify_mark_srcu);
	notify_mark_connector *conn = srcu_dereference(*connp, &fsnotify_mark_srcu);
	if (conn) {
		spin_lock(&conn->lock);
		if (conn->type == FSNOTIFY_OBJ_TYPE_DETACHED) {
			spin_unlock(&conn->lock);
			conn = nullptr;
		}
	}
	srcu_read_unlock(&fsnotify_mark_srcu, idx);
	return conn;
}

int fsnotify_attach_connector_to_object(void *obj, int type, const u32 *fsid)
{
	notify_mark_connector *conn =
		(notify_mark_connector *)kmem_cache_alloc(fsnotify_mark_connector_cachep, GFP_KERNEL);
	if (!conn)
		return -ENOMEM;
	spin_lock_init(&conn->lock);
	INIT_LIST_HEAD(&conn->marks);
	conn->type = (unsigned int)type;
	conn->obj = obj;
	conn->flags = 0;
	conn->fsid[0] = conn->fsid[1] = 0;
	conn->destroy_next = nullptr;
	if (fsid) {
		conn->fsid[0] = fsid[0];
		conn->fsid[1] = fsid[1];
		conn->flags = FSNOTIFY_CONN_FLAG_FSID_VALID;
	}
	superblock *sb = obj_sb(obj, type);
	fsnotify_get_sb_watched_objects(sb);
	if (cmpxchg(obj_connp(obj, type), (notify_mark_connector *)nullptr, conn)) {
		// Another task attached one first.
		fsnotify_put_sb_watched_objects(sb);
		kmem_cache_free(fsnotify_mark_connector_cachep, conn);
	}
	return 0;
}

int fsnotify_add_mark_list(fsnotify_mark *mark, void *obj, int type, const u32 *fsid)
{
	if (WARN_ON(type < FSNOTIFY_OBJ_TYPE_INODE || type > FSNOTIFY_OBJ_TYPE_SB))
		return -EINVAL;
	if (fsid && WARN_ON_ONCE(!fsid[0] && !fsid[1]))
		return -ENODEV;
	notify_mark_connector **connp = obj_connp(obj, type);
	notify_mark_connector *conn;
	for (;;) {
		spin_lock(&mark->lock);
		conn = fsnotify_grab_connector(connp);
		if (conn)
			break;
		spin_unlock(&mark->lock);
		int err = fsnotify_attach_connector_to_object(obj, type, fsid);
		if (err)
			return err;
	}
	int err = 0;
	if (fsid && !(conn->flags & FSNOTIFY_CONN_FLAG_FSID_VALID)) {
		conn->fsid[0] = fsid[0];
		conn->fsid[1] = fsid[1];
		smp_wmb();
		conn->flags |= FSNOTIFY_CONN_FLAG_FSID_VALID;
	} else if (fsid && (conn->fsid[0] != fsid[0] || conn->fsid[1] != fsid[1])) {
		if (printk_ratelimit())
			pr_warn("%s: fsid mismatch on object of type %u: %x.%x != %x.%x\n",
				"fsnotify_add_mark_list", (unsigned int)type, fsid[0], fsid[1], conn->fsid[0],
				conn->fsid[1]);
		err = -EXDEV;
		goto out;
	}
	if (list_empty(&conn->marks)) {
		list_add_rcu(&mark->obj_link, &conn->marks);
		goto added;
	}
	{
		fsnotify_mark *lmark, *last = nullptr;
		list_for_each_entry(lmark, &conn->marks, obj_link) {
			last = lmark;
			if (lmark->group == mark->group && (lmark->flags & FSN_MARK_FLAG_ATTACHED) &&
			    !(mark->group->flags & FSNOTIFY_GROUP_DUPS)) {
				err = -EEXIST;
				goto out;
			}
			if (fsnotify_compare_groups(lmark->group, mark->group) >= 0) {
				// Before lmark.
				list_add_tail_rcu(&mark->obj_link, &lmark->obj_link);
				goto added;
			}
		}
		list_add_rcu(&mark->obj_link, &last->obj_link);
	}
added:
	WRITE_ONCE(mark->connector, conn);
out:
	spin_unlock(&conn->lock);
	spin_unlock(&mark->lock);
	return err;
}

} // namespace

void fsnotify_recalc_mask(notify_mark_connector *conn)
{
	if (!conn)
		return;
	spin_lock(&conn->lock);
	bool watched_before = conn->type == FSNOTIFY_OBJ_TYPE_INODE &&
			      watches_children(READ_ONCE(((inode *)conn->obj)->notify_mask));
	bool want_iref;
	inode *drop = nullptr;
	bool watched_now = false;
	inode *ino = nullptr;
	if (conn->type != FSNOTIFY_OBJ_TYPE_DETACHED) {
		drop = __fsnotify_recalc_mask(conn, &want_iref);
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
			ino = (inode *)conn->obj;
			watched_now = watches_children(READ_ONCE(ino->notify_mask));
		}
	}
	spin_unlock(&conn->lock);
	fsnotify_drop_inode(drop);
	// Children learn it lazily the other way round.
	if (ino && !watched_before && watched_now)
		fsnotify_set_children_dentry_flags(ino);
}

u32 fsnotify_conn_mask(notify_mark_connector *conn)
{
	if (WARN_ON(conn->type == FSNOTIFY_OBJ_TYPE_DETACHED))
		return 0;
	return READ_ONCE(*obj_mask(conn->obj, (int)conn->type));
}

void fsnotify_init_mark(fsnotify_mark *mark, fsnotify_group *group)
{
	*mark = {};
	spin_lock_init(&mark->lock);
	refcount_set(&mark->refcnt, 1);
	INIT_LIST_HEAD(&mark->obj_link);
	INIT_LIST_HEAD(&mark->g_list);
	INIT_LIST_HEAD(&mark->free_link);
	fsnotify_get_group(group);
	mark->group = group;
}

void fsnotify_get_mark(fsnotify_mark *mark)
{
	WARN_ON_ONCE(!refcount_read(&mark->refcnt));
	refcount_inc(&mark->refcnt);
}

void fsnotify_put_mark(fsnotify_mark *mark)
{
	notify_mark_connector *conn = READ_ONCE(mark->connector);
	if (!conn) {
		// Never reached a connector: nobody can be walking it.
		if (refcount_dec_and_test(&mark->refcnt))
			fsnotify_final_mark_destroy(mark);
		return;
	}
	// The lock comes with the last reference, so a walker holding it can
	// always take a reference on a listed mark.
	if (!refcount_dec_and_lock(&mark->refcnt, &conn->lock))
		return;
	list_del_rcu(&mark->obj_link);
	bool free_conn = false;
	inode *drop;
	if (list_empty(&conn->marks)) {
		drop = fsnotify_detach_connector_from_object(conn);
		free_conn = true;
	} else {
		bool want_iref;
		drop = conn->type == FSNOTIFY_OBJ_TYPE_DETACHED ? nullptr
								: __fsnotify_recalc_mask(conn, &want_iref);
	}
	WRITE_ONCE(mark->connector, (notify_mark_connector *)nullptr);
	spin_unlock(&conn->lock);
	fsnotify_drop_inode(drop);
	if (free_conn)
		fsnotify_queue_connector_free(conn);
	spin_lock(&destroy_lock);
	list_add(&mark->free_link, &destroy_list);
	spin_unlock(&destroy_lock);
	queue_delayed_work(system_unbound_wq, &reaper_work, 1);
}

void fsnotify_detach_mark(fsnotify_mark *mark)
{
	fsnotify_group *group = mark->group;
	WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
	spin_lock(&mark->lock);
	if (!(mark->flags & FSN_MARK_FLAG_ATTACHED)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSN_MARK_FLAG_ATTACHED;
	list_del_init(&mark->g_list);
	spin_unlock(&mark->lock);
	// The group list's reference.
	fsnotify_put_mark(mark);
}

void fsnotify_free_mark(fsnotify_mark *mark)
{
	fsnotify_group *group = mark->group;
	spin_lock(&mark->lock);
	if (!(mark->flags & FSN_MARK_FLAG_ALIVE)) {
		spin_unlock(&mark->lock);
		return;
	}
	mark->flags &= ~FSN_MARK_FLAG_ALIVE;
	spin_unlock(&mark->lock);
	if (group->ops->freeing_mark)
		group->ops->freeing_mark(mark, group);
}

void fsnotify_destroy_mark(fsnotify_mark *mark, fsnotify_group *group)
{
	fsnotify_group_lock(group);
	fsnotify_detach_mark(mark);
	fsnotify_group_unlock(group);
	fsnotify_free_mark(mark);
}

int fsnotify_add_mark_locked(fsnotify_mark *mark, void *obj, int type, const u32 *fsid)
{
	fsnotify_group *group = mark->group;
	WARN_ON_ONCE(!mutex_is_locked(&group->mark_mutex));
	spin_lock(&mark->lock);
	mark->flags |= FSN_MARK_FLAG_ALIVE | FSN_MARK_FLAG_ATTACHED;
	list_add(&mark->g_list, &group->marks_list);
	fsnotify_get_mark(mark);
	spin_unlock(&mark->lock);

	int ret = fsnotify_add_mark_list(mark, obj, type, fsid);
	if (ret) {
		spin_lock(&mark->lock);
		mark->flags &= ~(FSN_MARK_FLAG_ALIVE | FSN_MARK_FLAG_ATTACHED);
		list_del_init(&mark->g_list);
		spin_unlock(&mark->lock);
		fsnotify_put_mark(mark);
		return ret;
	}
	fsnotify_recalc_mask(mark->connector);
	return 0;
}

int fsnotify_add_mark(fsnotify_mark *mark, void *obj, int type, const u32 *fsid)
{
	fsnotify_group *group = mark->group;
	fsnotify_group_lock(group);
	int ret = fsnotify_add_mark_locked(mark, obj, type, fsid);
	fsnotify_group_unlock(group);
	return ret;
}

fsnotify_mark *fsnotify_find_mark(void *obj, int type, fsnotify_group *group)
{
	notify_mark_connector *conn = fsnotify_grab_connector(obj_connp(obj, type));
	if (!conn)
		return nullptr;
	fsnotify_mark *mark, *found = nullptr;
	list_for_each_entry(mark, &conn->marks, obj_link) {
		if (mark->group == group && (mark->flags & FSN_MARK_FLAG_ATTACHED)) {
			fsnotify_get_mark(mark);
			found = mark;
			break;
		}
	}
	spin_unlock(&conn->lock);
	return found;
}

void fsnotify_clear_marks_by_group(fsnotify_group *group, int type)
{
	list_head private_list;
	list_head *head = &group->marks_list;
	INIT_LIST_HEAD(&private_list);
	if (type != FSNOTIFY_OBJ_TYPE_ANY) {
		fsnotify_group_lock(group);
		fsnotify_mark *mark, *n;
		list_for_each_entry_safe(mark, n, &group->marks_list, g_list) {
			if (mark->connector && (int)mark->connector->type == type)
				list_move(&mark->g_list, &private_list);
		}
		fsnotify_group_unlock(group);
		head = &private_list;
	}
	// The mark mutex is dropped between marks, so only the first entry is
	// ever safe to take.
	for (;;) {
		fsnotify_group_lock(group);
		if (list_empty(head)) {
			fsnotify_group_unlock(group);
			break;
		}
		fsnotify_mark *mark = list_first_entry(head, fsnotify_mark, g_list);
		fsnotify_get_mark(mark);
		fsnotify_detach_mark(mark);
		fsnotify_group_unlock(group);
		fsnotify_free_mark(mark);
		fsnotify_put_mark(mark);
	}
}

void fsnotify_destroy_marks(void *obj, int type)
{
	notify_mark_connector *conn = fsnotify_grab_connector(obj_connp(obj, type));
	if (!conn)
		return;
	fsnotify_mark *old_mark = nullptr;
	// Each mark is held across the unlocked destroy so the walk can go on
	// from it.
	fsnotify_mark *mark;
	list_for_each_entry(mark, &conn->marks, obj_link) {
		fsnotify_get_mark(mark);
		spin_unlock(&conn->lock);
		if (old_mark)
			fsnotify_put_mark(old_mark);
		old_mark = mark;
		fsnotify_destroy_mark(mark, mark->group);
		spin_lock(&conn->lock);
	}
	// Marks still being added may keep it; the object forgets it anyway.
	inode *drop = fsnotify_detach_connector_from_object(conn);
	spin_unlock(&conn->lock);
	if (old_mark)
		fsnotify_put_mark(old_mark);
	fsnotify_drop_inode(drop);
}

void fsnotify_wait_marks_destroyed(void)
{
	flush_delayed_work(&reaper_work);
}

namespace {

int __init fsnotify_mark_init(void)
{
	fsnotify_mark_connector_cachep = kmem_cache_create("fsnotify_mark_connector",
							   sizeof(notify_mark_connector), 4, SLAB_PANIC,
							   nullptr);
	INIT_DELAYED_WORK(&reaper_work, fsnotify_mark_destroy_workfn);
	INIT_WORK(&connector_reaper_work, fsnotify_connector_destroy_workfn);
	return 0;
}

} // namespace

core_initcall(fsnotify_mark_init);

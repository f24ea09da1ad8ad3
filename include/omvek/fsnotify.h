// File-system event notification: the event bits, the marks and groups
// that delivery reads, and the hooks the VFS calls. Every hook first tests
// the super block's connector count, so a file system nobody watches pays
// one load per event.
#pragma once

#include <omvek/compiler.h>
#include <omvek/atomic.h>
#include <omvek/dcache.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/idr.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/refcount.h>
#include <omvek/spinlock.h>
#include <omvek/srcu.h>
#include <omvek/types.h>
#include <omvek/wait.h>

// Event bits.
#define FSN_ACCESS		0x1u
#define FSN_MODIFY		0x2u
#define FSN_ATTRIB		0x4u
#define FSN_CLOSE_WRITE		0x8u
#define FSN_CLOSE_NOWRITE	0x10u
#define FSN_OPEN		0x20u
#define FSN_MOVED_FROM		0x40u
#define FSN_MOVED_TO		0x80u
#define FSN_CREATE		0x100u
#define FSN_DELETE		0x200u
#define FSN_DELETE_SELF		0x400u
#define FSN_MOVE_SELF		0x800u
#define FSN_OPEN_EXEC		0x1000u
#define FSN_UNMOUNT		0x2000u
#define FSN_Q_OVERFLOW		0x4000u
#define FSN_ERROR		0x8000u
#define FSN_IN_IGNORED		FSN_ERROR
#define FSN_OPEN_PERM		0x10000u
#define FSN_ACCESS_PERM		0x20000u
#define FSN_OPEN_EXEC_PERM	0x40000u
#define FSN_EVENT_ON_CHILD	0x8000000u
#define FSN_RENAME		0x10000000u
#define FSN_DN_MULTISHOT	0x20000000u
#define FSN_ISDIR		0x40000000u

#define FSN_ALL_EVENTS		0x1007ffffu
#define FSN_PERM_EVENTS		0x70000u
#define FSN_POSSIBLE_ON_CHILD	0x7103fu
#define FSN_DIRENT_EVENTS	0x100003c0u
static_assert(FSN_PERM_EVENTS == (FSN_OPEN_PERM | FSN_ACCESS_PERM | FSN_OPEN_EXEC_PERM));
static_assert(FSN_DIRENT_EVENTS == (FSN_MOVED_FROM | FSN_MOVED_TO | FSN_CREATE | FSN_DELETE | FSN_RENAME));

// What an event's data pointer is.
enum fsnotify_data_kind : int {
	FSNOTIFY_EVENT_NONE = 0,
	FSNOTIFY_EVENT_PATH = 1,
	FSNOTIFY_EVENT_INODE = 2,
	FSNOTIFY_EVENT_DENTRY = 3,
	FSNOTIFY_EVENT_ERROR = 4,
};

// An error report on the reporter's stack.
struct fs_error_report {
	int error;
	inode *report_inode;
	superblock *sb;
};

// Mark flags.
#define FSN_MARK_FLAG_ALIVE			0x1u
#define FSN_MARK_FLAG_ATTACHED			0x2u
#define FSN_MARK_FLAG_EXCL_UNLINK		0x10u
#define FSN_MARK_FLAG_IN_ONESHOT		0x20u
#define FSN_MARK_FLAG_IGNORED_SURV_MODIFY	0x100u
#define FSN_MARK_FLAG_NO_IREF			0x200u
#define FSN_MARK_FLAG_HAS_IGNORE_FLAGS		0x400u

// Iteration cursors, by the kind of object marked.
enum fsnotify_iter_type : int {
	FSNOTIFY_ITER_TYPE_INODE = 0,
	FSNOTIFY_ITER_TYPE_VFSMOUNT = 1,
	FSNOTIFY_ITER_TYPE_SB = 2,
	FSNOTIFY_ITER_TYPE_PARENT = 3,
	FSNOTIFY_ITER_TYPE_INODE2 = 4,
	FSNOTIFY_ITER_TYPE_COUNT = 5,
};

// Kinds of marked objects; a connector whose object died is detached.
enum fsnotify_obj_type : int {
	FSNOTIFY_OBJ_TYPE_INODE = 0,
	FSNOTIFY_OBJ_TYPE_VFSMOUNT = 1,
	FSNOTIFY_OBJ_TYPE_SB = 2,
	FSNOTIFY_OBJ_TYPE_DETACHED = 3,
	FSNOTIFY_OBJ_TYPE_ANY = -1,
};

// Group flags.
#define FSNOTIFY_GROUP_USER	0x1	// charged to its creator
#define FSNOTIFY_GROUP_DUPS	0x2	// several marks of the group on one object
#define FSNOTIFY_GROUP_NOFS	0x4	// mark lock taken from file-system reclaim

struct fsnotify_group;
struct fsnotify_mark;
struct fsnotify_iter_info;

// The head of every queued event; listeners embed it first. A link that
// points to itself means "not queued".
struct fsnotify_event {
	list_head list;
};

// A listener's operations; a group without handle_event works on single
// inode marks through handle_inode_event.
struct fsnotify_ops_table {
	int (*handle_event)(fsnotify_group *group, u32 mask, const void *data, int data_kind, inode *dir,
			    const hashed_name *name, u32 cookie, fsnotify_iter_info *iter_info);
	int (*handle_inode_event)(fsnotify_mark *mark, u32 mask, inode *ino, inode *dir,
				  const hashed_name *name, u32 cookie);
	void (*free_group_priv)(fsnotify_group *group);
	void (*freeing_mark)(fsnotify_mark *mark, fsnotify_group *group);
	void (*free_event)(fsnotify_group *group, fsnotify_event *event);
	void (*free_mark)(fsnotify_mark *mark);
};

struct ucounts;
struct mount;

// inotify's part of a group: the watch-descriptor table.
struct inotify_group_private_data {
	spinlock_t idr_lock;	// guards idr
	struct idr idr;
	struct ucounts *ucounts;
};

struct fanotify_event;

// fanotify's part of a group.
struct fanotify_group_private_data {
	list_head *merge_hash;	// 128 buckets
	unsigned int flags;	// the init flags; bit 31: unprivileged
	unsigned int f_flags;	// open flags of event files
	struct ucounts *ucounts;
	list_head access_list;	// stays empty: no permission events here
	waitqueue_head access_waitq;
	fanotify_event **error_pool;	// free error records, created with the first error mark
	int error_pool_free;
	int error_pool_size;
};

// One listener.
struct fsnotify_group {
	const fsnotify_ops_table *ops;
	int priority;
	void *private_data;
	refcount_t refcnt;
	// notification_lock guards the queue fields and shutdown.
	spinlock_t notification_lock;
	list_head notification_list;
	waitqueue_head notification_waitq;
	u32 q_len;
	u32 max_events;
	bool shutdown;
	int flags;
	unsigned int owner_flags;
	// mark_mutex guards marks_list and the adding and removing of marks.
	mutex mark_mutex;
	atomic_t user_waits;
	list_head marks_list;
	notify_entry *fsn_fa;
	fsnotify_event *overflow_event;
	union {
		inotify_group_private_data inotify_data;
		fanotify_group_private_data fanotify_data;
	};
};

// The marks on one object, ordered by fsnotify_compare_groups.
struct notify_mark_connector {
	spinlock_t lock;	// guards the fields and the mark list
	unsigned int type;	// an fsnotify_obj_type
	void *obj;		// the inode, mount or super block; null once detached
	list_head marks;
	u16 flags;
	u32 fsid[2];
	notify_mark_connector *destroy_next;
};
#define FSNOTIFY_CONN_FLAG_FSID_VALID	0x1
#define FSNOTIFY_CONN_FLAG_HAS_IREF	0x2

// One group's interest in one object.
struct fsnotify_mark {
	u32 mask;
	u32 ignore_mask;
	unsigned int flags;	// guarded by lock
	fsnotify_group *group;
	notify_mark_connector *connector;
	list_head obj_link;
	void *private_data;
	refcount_t refcnt;
	spinlock_t lock;
	list_head g_list;	// in group->marks_list, under the mark mutex
	list_head free_link;	// on the list of marks waiting for a grace period
};

struct fsnotify_iter_info {
	fsnotify_mark *marks[FSNOTIFY_ITER_TYPE_COUNT];
	notify_mark_connector *conns[FSNOTIFY_ITER_TYPE_COUNT];
	fsnotify_group *current_group;
	unsigned int report_mask;
	int srcu_idx;
};

// Higher priority first; at equal priority the higher address first.
// Negative when a sorts before b.
int fsnotify_compare_groups(const fsnotify_group *a, const fsnotify_group *b);

// The ignore mask of mark that applies to an event (on a directory or not)
// seen through cursor iter_type.
u32 fsnotify_effective_ignore_mask(const fsnotify_mark *mark, bool is_dir, int iter_type);

// ---- Delivery ----
// Marks and connectors are freed only after a grace period of this domain.
extern srcu_struct fsnotify_mark_srcu;
int fsnotify(u32 mask, const void *data, int data_kind, inode *dir, const hashed_name *name,
	     inode *ino, u32 cookie);
int __fsnotify_parent(dentry *entry, u32 mask, const void *data, int data_kind);
u32 fsnotify_get_cookie(void);
void __fsnotify_inode_delete(inode *ino);
void __fsnotify_vfsmount_delete(mount *m);
// Unmount: tells every watched inode in use, destroys all marks of the
// super block and its inodes, and waits until its connectors are gone.
void fsnotify_sb_delete(superblock *sb);
void fsnotify_set_children_dentry_flags(inode *ino);

// ---- Groups and queues ----
[[nodiscard]] fsnotify_group *fsnotify_alloc_group(const fsnotify_ops_table *ops, int flags);
void fsnotify_get_group(fsnotify_group *group);
void fsnotify_put_group(fsnotify_group *group);
void fsnotify_group_stop_queueing(fsnotify_group *group);
// Shuts the listener down, destroys its marks and queue and drops the
// creator's reference.
void fsnotify_destroy_group(fsnotify_group *group);
void fsnotify_group_lock(fsnotify_group *group);
void fsnotify_group_unlock(fsnotify_group *group);
static inline void fsnotify_init_event(fsnotify_event *event) { INIT_LIST_HEAD(&event->list); }
// Queues event: 0 when queued, a merge callback's answer when merged, 2
// when not queued (shut down or full; the overflow event goes in then).
// On a non-zero answer the caller still owns event.
int fsnotify_insert_event(fsnotify_group *group, fsnotify_event *event,
			  int (*merge)(fsnotify_group *, fsnotify_event *),
			  void (*insert)(fsnotify_group *, fsnotify_event *));
static inline int fsnotify_add_event(fsnotify_group *group, fsnotify_event *event,
				     int (*merge)(fsnotify_group *, fsnotify_event *))
{
	return fsnotify_insert_event(group, event, merge, nullptr);
}
static inline void fsnotify_queue_overflow(fsnotify_group *group)
{
	(void)fsnotify_insert_event(group, group->overflow_event, nullptr, nullptr);
}
static inline bool fsnotify_notify_queue_is_empty(fsnotify_group *group)
{
	return list_empty(&group->notification_list);
}
// Notification lock held.
fsnotify_event *fsnotify_peek_first_event(fsnotify_group *group);
fsnotify_event *fsnotify_remove_first_event(fsnotify_group *group);
void fsnotify_remove_queued_event(fsnotify_group *group, fsnotify_event *event);
void fsnotify_destroy_event(fsnotify_group *group, fsnotify_event *event);
void fsnotify_flush_notify(fsnotify_group *group);
// fasync of a notification file; 0 or -EIO.
int fsnotify_fasync(int fd, file *f, int on);

// ---- Marks and connectors ----
void fsnotify_init_mark(fsnotify_mark *mark, fsnotify_group *group);
// Attaches mark to obj (an inode, mount or super block of kind type); fsid
// may be null. 0, -EEXIST, -EXDEV, -ENOMEM, -EINVAL or -ENODEV.
[[nodiscard]] int fsnotify_add_mark_locked(fsnotify_mark *mark, void *obj, int type, const u32 *fsid);
[[nodiscard]] int fsnotify_add_mark(fsnotify_mark *mark, void *obj, int type, const u32 *fsid);
static inline int fsnotify_add_inode_mark_locked(fsnotify_mark *mark, inode *ino)
{
	return fsnotify_add_mark_locked(mark, ino, FSNOTIFY_OBJ_TYPE_INODE, nullptr);
}
// The group's attached mark on obj with a reference, or null.
fsnotify_mark *fsnotify_find_mark(void *obj, int type, fsnotify_group *group);
static inline fsnotify_mark *fsnotify_find_inode_mark(inode *ino, fsnotify_group *group)
{
	return fsnotify_find_mark(ino, FSNOTIFY_OBJ_TYPE_INODE, group);
}
void fsnotify_get_mark(fsnotify_mark *mark);
void fsnotify_put_mark(fsnotify_mark *mark);
void fsnotify_detach_mark(fsnotify_mark *mark);
void fsnotify_free_mark(fsnotify_mark *mark);
void fsnotify_destroy_mark(fsnotify_mark *mark, fsnotify_group *group);
void fsnotify_clear_marks_by_group(fsnotify_group *group, int type);
void fsnotify_destroy_marks(void *obj, int type);
void fsnotify_recalc_mask(notify_mark_connector *conn);
u32 fsnotify_conn_mask(notify_mark_connector *conn);
void fsnotify_wait_marks_destroyed(void);
// The one-line mark listing of an inotify or fanotify file's fdinfo.
struct seq_file;
void inotify_show_fdinfo(seq_file *m, file *f);
void fanotify_show_fdinfo(seq_file *m, file *f);

// ---- dnotify ----
#define DNW_ACCESS	0x1u
#define DNW_MODIFY	0x2u
#define DNW_CREATE	0x4u
#define DNW_DELETE	0x8u
#define DNW_RENAME	0x10u
#define DNW_ATTRIB	0x20u
#define DNW_MULTISHOT	0x80000000u
// fcntl command 1026 on fd; 0 or a negative error.
[[nodiscard]] int fcntl_dirnotify(int fd, file *f, unsigned int arg);
// Every close of a descriptor: owner's watch entry for f goes.
void dnotify_flush(file *f, files_struct *owner);

static inline bool fsnotify_sb_watched(const superblock *sb)
{
	return atomic_read(&sb->s_notify_connectors) != 0;
}

// ---- Wrappers ----

static inline int fsnotify_dentry_event(dentry *entry, u32 mask, const void *data, int data_kind)
{
	inode *ino = entry->inode;
	if (!ino || !fsnotify_sb_watched(ino->sb))
		return 0;
	if (S_ISDIR(ino->i_mode)) {
		mask |= FSN_ISDIR;
		// Mounts and super blocks are not told directory names.
		if (!(READ_ONCE(entry->entry_flags) & DENTRY_PARENT_WATCHED))
			return fsnotify(mask, data, data_kind, nullptr, nullptr, ino, 0);
	}
	if (entry->parent == entry)
		return fsnotify(mask, data, data_kind, nullptr, nullptr, ino, 0);
	return __fsnotify_parent(entry, mask, data, data_kind);
}

static inline int fsnotify_dirent_event(u32 mask, const void *data, int data_kind, inode *dir,
					const hashed_name *name, u32 cookie)
{
	if (!fsnotify_sb_watched(dir->sb))
		return 0;
	return fsnotify(mask, data, data_kind, dir, name, nullptr, cookie);
}

static inline int fsnotify_inode_event(inode *ino, u32 mask)
{
	if (!fsnotify_sb_watched(ino->sb))
		return 0;
	if (S_ISDIR(ino->i_mode))
		mask |= FSN_ISDIR;
	return fsnotify(mask, ino, FSNOTIFY_EVENT_INODE, nullptr, nullptr, ino, 0);
}

static inline u32 fsnotify_dir_bit(const inode *ino)
{
	return ino && S_ISDIR(ino->i_mode) ? FSN_ISDIR : 0;
}

// ---- Hooks ----

static inline int fsnotify_file_event(file *f, u32 mask)
{
	if (f->mode_bits & (FILE_MODE_NO_NOTIFY | FILE_MODE_PATH))
		return 0;
	const struct path *p = (f->mode_bits & FILE_MODE_BACKING) ? backing_file_real_path(f) : &f->path;
	if (!p->dentry)
		return 0;
	return fsnotify_dentry_event(p->dentry, mask, p, FSNOTIFY_EVENT_PATH);
}

static inline void fsnotify_file_opened(file *f)
{
	u32 mask = FSN_OPEN;
	if (f->status_flags & OPEN_EXEC_INTENT)
		mask |= FSN_OPEN_EXEC;
	(void)fsnotify_file_event(f, mask);
}

static inline void fsnotify_file_read(file *f) { (void)fsnotify_file_event(f, FSN_ACCESS); }
static inline void fsnotify_file_written(file *f) { (void)fsnotify_file_event(f, FSN_MODIFY); }

static inline void fsnotify_file_closed(file *f)
{
	(void)fsnotify_file_event(f, (f->mode_bits & FILE_MODE_WRITE) ? FSN_CLOSE_WRITE
									: FSN_CLOSE_NOWRITE);
}

// The events of an attribute change; `changed` holds CHANGE_* bits.
void fsnotify_attrs_changed(dentry *entry, unsigned int changed);

static inline void fsnotify_xattr_changed(dentry *entry)
{
	(void)fsnotify_dentry_event(entry, FSN_ATTRIB, entry, FSNOTIFY_EVENT_DENTRY);
}

static inline void fsnotify_entry_created(inode *dir, dentry *entry)
{
	(void)fsnotify_dirent_event(FSN_CREATE, entry, FSNOTIFY_EVENT_DENTRY, dir, &entry->name, 0);
}

static inline void fsnotify_dir_created(inode *dir, dentry *entry)
{
	(void)fsnotify_dirent_event(FSN_CREATE | FSN_ISDIR, entry, FSNOTIFY_EVENT_DENTRY, dir,
				    &entry->name, 0);
}

static inline void fsnotify_link_added(inode *dir, inode *ino, dentry *new_entry)
{
	(void)fsnotify_inode_event(ino, FSN_ATTRIB);
	(void)fsnotify_dirent_event(FSN_CREATE | fsnotify_dir_bit(ino), ino, FSNOTIFY_EVENT_INODE, dir,
				    &new_entry->name, 0);
}

static inline void fsnotify_link_count_changed(inode *ino)
{
	(void)fsnotify_inode_event(ino, FSN_ATTRIB);
}

static inline void fsnotify_entry_removed(inode *dir, inode *ino, dentry *entry)
{
	(void)fsnotify_dirent_event(FSN_DELETE | fsnotify_dir_bit(ino), ino, FSNOTIFY_EVENT_INODE, dir,
				    &entry->name, 0);
}

static inline void fsnotify_inode_removed(inode *ino)
{
	(void)fsnotify_inode_event(ino, FSN_DELETE_SELF);
	__fsnotify_inode_delete(ino);
}

// A rename of moved from old_dir (old_name) to new_dir (its new name);
// target is the inode it replaced, or null.
void fsnotify_entry_moved(inode *old_dir, inode *new_dir, const hashed_name *old_name, bool is_dir,
			  inode *target, dentry *moved);

static inline void fsnotify_fs_error(superblock *sb, inode *ino, int error)
{
	if (!fsnotify_sb_watched(sb))
		return;
	fs_error_report report = {error, ino, sb};
	(void)fsnotify(FSN_ERROR, &report, FSNOTIFY_EVENT_ERROR, nullptr, nullptr, nullptr, 0);
}

// inotify: each instance is a notification group of priority 0 whose
// watches are inode marks named by watch descriptors; events queue as
// fixed records with the entry name, merged with an identical last one.
#include <asm/ptrace.h>
#include <omvek/anon_inodes.h>
#include <omvek/bug.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/fsnotify.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/mm.h>
#include <omvek/namei.h>
#include <omvek/panic.h>
#include <omvek/pipe_fs_i.h>
#include <omvek/poll.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/sysctl.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include "../mount.h"

namespace {

// Watch mask bits seen by users.
constexpr u32 IWATCH_ALL_EVENTS = 0xfff;
constexpr u32 IWATCH_IGNORED = 0x8000;
constexpr u32 IWATCH_ONLYDIR = 0x01000000;
constexpr u32 IWATCH_DONT_FOLLOW = 0x02000000;
constexpr u32 IWATCH_EXCL_UNLINK = 0x04000000;
constexpr u32 IWATCH_MASK_CREATE = 0x10000000;
constexpr u32 IWATCH_MASK_ADD = 0x20000000;
constexpr u32 IWATCH_ONESHOT = 0x80000000;
constexpr u32 ALL_INOTIFY_BITS = 0xf700efff;
constexpr u32 IWATCH_RECORD_MASK = 0x4000efff;
static_assert(FSN_IN_IGNORED == IWATCH_IGNORED);

// The wire record's header; the name field follows.
struct inotify_event_record {
	s32 wd;
	u32 mask;
	u32 cookie;
	u32 len;
};
static_assert(sizeof(inotify_event_record) == 16);

struct inotify_inode_mark {
	fsnotify_mark fsn_mark;
	int wd;
};

struct inotify_event_info {
	fsnotify_event fse;
	u32 mask;
	int wd;
	u32 sync_cookie;
	int name_len;
	char name[];
};

kmem_cache *inotify_inode_mark_cachep;

int inotify_max_queued_events = 16384;
long inotify_max_user_watches_max = 0x7fffffff;

inotify_inode_mark *to_i_mark(fsnotify_mark *m) { return container_of(m, inotify_inode_mark, fsn_mark); }
inotify_event_info *to_i_event(fsnotify_event *e) { return container_of(e, inotify_event_info, fse); }

// The name field: the name and its NUL rounded up to 16 bytes; none
// without a name.
u32 round_event_name_len(const inotify_event_info *event)
{
	if (!event->name_len)
		return 0;
	return ((u32)event->name_len + 1 + 15) & ~15u;
}

u32 event_record_size(const inotify_event_info *event)
{
	return (u32)sizeof(inotify_event_record) + round_event_name_len(event);
}

// ---- Events ----

bool event_compare(fsnotify_event *old_fsn, fsnotify_event *new_fsn)
{
	inotify_event_info *old_e = to_i_event(old_fsn);
	inotify_event_info *new_e = to_i_event(new_fsn);
	if (old_e->mask & FSN_IN_IGNORED)
		return false;
	if (old_e->mask == new_e->mask && old_e->wd == new_e->wd && old_e->name_len == new_e->name_len) {
		if (old_e->name_len)
			return !strcmp(old_e->name, new_e->name);
		return true;
	}
	return false;
}

int inotify_merge(fsnotify_group *group, fsnotify_event *event)
{
	fsnotify_event *last = list_last_entry(&group->notification_list, fsnotify_event, list);
	return event_compare(last, event) ? 1 : 0;
}

int inotify_handle_inode_event(fsnotify_mark *fsn_mark, u32 mask, inode *, inode *,
			       const hashed_name *name, u32 cookie)
{
	inotify_inode_mark *i_mark = to_i_mark(fsn_mark);
	fsnotify_group *group = fsn_mark->group;
	int wd = READ_ONCE(i_mark->wd);
	// Being removed: its ignored record is already on the way.
	if (wd == -1)
		return 0;
	int len = name ? (int)name->len : 0;
	// Charged to the instance's creator, never to the killer's victim.
	inotify_event_info *event = (inotify_event_info *)kmalloc(
		sizeof(*event) + (len ? (size_t)len + 1 : 0), GFP_KERNEL_ACCOUNT | __GFP_NORETRY | __GFP_NOWARN);
	if (!event) {
		fsnotify_queue_overflow(group);
		return -ENOMEM;
	}
	// The watched inode itself is the subject: no directory bit.
	if (mask & (FSN_DELETE_SELF | FSN_MOVE_SELF))
		mask &= ~FSN_ISDIR;
	fsnotify_init_event(&event->fse);
	event->mask = mask;
	event->wd = wd;
	event->sync_cookie = cookie;
	event->name_len = len;
	if (len) {
		memcpy(event->name, name->name, (size_t)len);
		event->name[len] = 0;
	}
	if (fsnotify_add_event(group, &event->fse, inotify_merge))
		fsnotify_destroy_event(group, &event->fse);
	if (fsn_mark->flags & FSN_MARK_FLAG_IN_ONESHOT)
		fsnotify_destroy_mark(fsn_mark, group);
	return 0;
}

void inotify_remove_from_idr(fsnotify_group *group, inotify_inode_mark *i_mark)
{
	spinlock_t *idr_lock = &group->inotify_data.idr_lock;
	spin_lock(idr_lock);
	int wd = i_mark->wd;
	if (wd == -1) {
		WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr",
			  i_mark, i_mark->wd, i_mark->fsn_mark.group);
		goto out;
	}
	{
		inotify_inode_mark *found = (inotify_inode_mark *)idr_find(&group->inotify_data.idr, (unsigned long)wd);
		if (!found) {
			WARN_ONCE(1, "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr",
				  i_mark, i_mark->wd, i_mark->fsn_mark.group);
			goto out;
		}
		if (found != i_mark) {
			WARN_ONCE(1,
				  "%s: i_mark=%p i_mark->wd=%d i_mark->group=%p found_i_mark=%p "
				  "found_i_mark->wd=%d found_i_mark->group=%p\n",
				  "inotify_remove_from_idr", i_mark, i_mark->wd, i_mark->fsn_mark.group, found,
				  found->wd, found->fsn_mark.group);
			goto out;
		}
		// The table's reference and the one the lookup took.
		fsnotify_get_mark(&found->fsn_mark);
		if (refcount_read(&i_mark->fsn_mark.refcnt) < 2) {
			pr_err("%s: i_mark=%p i_mark->wd=%d i_mark->group=%p\n", "inotify_remove_from_idr", i_mark,
			       i_mark->wd, i_mark->fsn_mark.group);
			BUG();
		}
		idr_remove(&group->inotify_data.idr, (unsigned long)wd);
		fsnotify_put_mark(&i_mark->fsn_mark);
		fsnotify_put_mark(&found->fsn_mark);
	}
out:
	i_mark->wd = -1;
	spin_unlock(idr_lock);
}

// A watch stops being alive, whatever the cause: its reader hears it.
void inotify_freeing_mark(fsnotify_mark *fsn_mark, fsnotify_group *group)
{
	(void)inotify_handle_inode_event(fsn_mark, FSN_IN_IGNORED, nullptr, nullptr, nullptr, 0);
	inotify_remove_from_idr(group, to_i_mark(fsn_mark));
	dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
}

int idr_callback(int id, void *p, void *data)
{
	fsnotify_group *group = (fsnotify_group *)data;
	static bool warned;
	if (!warned) {
		warned = true;
		pr_warn("inotify closing but id=%d for fsn_mark=%p in group=%p still in idr.  Probably leaking memory\n",
			id, p, group);
	}
	return 0;
}

void inotify_free_group_priv(fsnotify_group *group)
{
	idr_for_each(&group->inotify_data.idr, idr_callback, group);
	idr_destroy(&group->inotify_data.idr);
	if (group->inotify_data.ucounts)
		dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_INSTANCES);
}

void inotify_free_event(fsnotify_group *, fsnotify_event *fsn_event)
{
	kfree(to_i_event(fsn_event));
}

void inotify_free_mark(fsnotify_mark *fsn_mark)
{
	kmem_cache_free(inotify_inode_mark_cachep, to_i_mark(fsn_mark));
}

const fsnotify_ops_table inotify_fsnotify_ops = {
	.handle_inode_event = inotify_handle_inode_event,
	.free_group_priv = inotify_free_group_priv,
	.freeing_mark = inotify_freeing_mark,
	.free_event = inotify_free_event,
	.free_mark = inotify_free_mark,
};

// ---- The file ----

unsigned int inotify_poll(file *f, poll_wait_table *wait)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	poll_wait(f, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	unsigned int events = fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
	spin_unlock(&group->notification_lock);
	return events;
}

// Notification lock held: the oldest event, dequeued, if it fits in count.
fsnotify_event *get_one_event(fsnotify_group *group, size_t count)
{
	fsnotify_event *event = fsnotify_peek_first_event(group);
	if (!event)
		return nullptr;
	if (event_record_size(to_i_event(event)) > count)
		return (fsnotify_event *)ERR_PTR(-EINVAL);
	fsnotify_remove_first_event(group);
	return event;
}

ssize_t copy_event_to_user(fsnotify_event *fsn_event, char __user *buf)
{
	inotify_event_info *event = to_i_event(fsn_event);
	u32 name_len = round_event_name_len(event);
	inotify_event_record rec = {event->wd, event->mask & IWATCH_RECORD_MASK, event->sync_cookie, name_len};
	if (copy_to_user(buf, &rec, sizeof(rec)))
		return -EFAULT;
	buf += sizeof(rec);
	if (name_len) {
		// The name, its NUL and the zero padding.
		if (copy_to_user(buf, event->name, (size_t)event->name_len))
			return -EFAULT;
		if (clear_user(buf + event->name_len, name_len - (u32)event->name_len))
			return -EFAULT;
	}
	return (ssize_t)(sizeof(rec) + name_len);
}

ssize_t inotify_read(file *f, char __user *buf, size_t count, loff_t *)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	char __user *start = buf;
	ssize_t ret = 0;
	wait_entry wait;
	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_data = current;
	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		spin_lock(&group->notification_lock);
		fsnotify_event *kevent = get_one_event(group, count);
		spin_unlock(&group->notification_lock);
		if (kevent) {
			ret = PTR_ERR(kevent);
			if (IS_ERR(kevent))
				break;
			ret = copy_event_to_user(kevent, buf);
			fsnotify_destroy_event(group, kevent);
			if (ret < 0)
				break;
			buf += ret;
			count -= (size_t)ret;
			continue;
		}
		ret = -EAGAIN;
		if (f->status_flags & O_NONBLOCK)
			break;
		ret = -ERESTARTSYS;
		if (signal_pending(current))
			break;
		if (start != buf)
			break;
		(void)wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
	}
	remove_wait_queue(&group->notification_waitq, &wait);
	// Records already handed over are gone from the queue: a fault on a
	// later one must not lose them too.
	if (start != buf)
		ret = buf - start;
	return ret;
}

int inotify_release(inode *, file *f)
{
	fsnotify_destroy_group((fsnotify_group *)f->private_data);
	return 0;
}

long inotify_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	if (cmd != FIONREAD)
		return -ENOTTY;
	int send_len = 0;
	spin_lock(&group->notification_lock);
	fsnotify_event *fsn_event;
	list_for_each_entry(fsn_event, &group->notification_list, list)
		send_len += (int)event_record_size(to_i_event(fsn_event));
	spin_unlock(&group->notification_lock);
	return put_user(send_len, (int __user *)arg);
}

const file_ops_table inotify_fops = {
	.llseek = noop_llseek,
	.read = inotify_read,
	.poll = inotify_poll,
	.unlocked_ioctl = inotify_ioctl,
	.compat_ioctl = inotify_ioctl,
	.release = inotify_release,
	.fasync = fsnotify_fasync,
	.show_fdinfo = inotify_show_fdinfo,
};

// ---- Watches ----

u32 inotify_arg_to_mask(const inode *ino, u32 arg)
{
	u32 mask = FSN_UNMOUNT | (arg & IWATCH_ALL_EVENTS);
	if (S_ISDIR(ino->i_mode))
		mask |= FSN_EVENT_ON_CHILD;
	return mask;
}

unsigned int inotify_arg_to_flags(u32 arg)
{
	unsigned int flags = 0;
	if (arg & IWATCH_EXCL_UNLINK)
		flags |= FSN_MARK_FLAG_EXCL_UNLINK;
	if (arg & IWATCH_ONESHOT)
		flags |= FSN_MARK_FLAG_IN_ONESHOT;
	return flags;
}

int inotify_update_existing_watch(fsnotify_group *group, inode *ino, u32 arg)
{
	fsnotify_mark *fsn_mark = fsnotify_find_inode_mark(ino, group);
	if (!fsn_mark)
		return -ENOENT;
	if (arg & IWATCH_MASK_CREATE) {
		fsnotify_put_mark(fsn_mark);
		return -EEXIST;
	}
	spin_lock(&fsn_mark->lock);
	u32 old_mask = fsn_mark->mask;
	if (!(arg & IWATCH_MASK_ADD)) {
		fsn_mark->mask = 0;
		fsn_mark->flags &= ~(FSN_MARK_FLAG_EXCL_UNLINK | FSN_MARK_FLAG_IN_ONESHOT);
	}
	fsn_mark->mask |= inotify_arg_to_mask(ino, arg);
	fsn_mark->flags |= inotify_arg_to_flags(arg);
	u32 new_mask = fsn_mark->mask;
	spin_unlock(&fsn_mark->lock);
	if (old_mask != new_mask)
		fsnotify_recalc_mask(fsn_mark->connector);
	int ret = to_i_mark(fsn_mark)->wd;
	fsnotify_put_mark(fsn_mark);
	return ret;
}

int inotify_new_watch(fsnotify_group *group, inode *ino, u32 arg)
{
	inotify_inode_mark *tmp = (inotify_inode_mark *)kmem_cache_alloc(inotify_inode_mark_cachep, GFP_KERNEL);
	if (!tmp)
		return -ENOMEM;
	fsnotify_init_mark(&tmp->fsn_mark, group);
	tmp->fsn_mark.mask = inotify_arg_to_mask(ino, arg);
	tmp->fsn_mark.flags = inotify_arg_to_flags(arg);
	tmp->wd = -1;

	spinlock_t *idr_lock = &group->inotify_data.idr_lock;
	idr_preload(GFP_KERNEL);
	spin_lock(idr_lock);
	int ret = idr_alloc_cyclic(&group->inotify_data.idr, tmp, 1, 0, GFP_NOWAIT);
	if (ret >= 0) {
		tmp->wd = ret;
		// The table's reference.
		fsnotify_get_mark(&tmp->fsn_mark);
	}
	spin_unlock(idr_lock);
	idr_preload_end();
	if (ret < 0)
		goto out_err;

	{
		ucounts *uc = group->inotify_data.ucounts;
		if (!inc_ucount(uc->ns, uc->uid, UCOUNT_INOTIFY_WATCHES)) {
			inotify_remove_from_idr(group, tmp);
			ret = -ENOSPC;
			goto out_err;
		}
	}
	ret = fsnotify_add_inode_mark_locked(&tmp->fsn_mark, ino);
	if (ret) {
		inotify_remove_from_idr(group, tmp);
		dec_ucount(group->inotify_data.ucounts, UCOUNT_INOTIFY_WATCHES);
		goto out_err;
	}
	ret = tmp->wd;
out_err:
	// The initial reference; the table and the group keep theirs.
	fsnotify_put_mark(&tmp->fsn_mark);
	return ret;
}

int inotify_update_watch(fsnotify_group *group, inode *ino, u32 arg)
{
	fsnotify_group_lock(group);
	int ret = inotify_update_existing_watch(group, ino, arg);
	if (ret == -ENOENT)
		ret = inotify_new_watch(group, ino, arg);
	fsnotify_group_unlock(group);
	return ret;
}

int do_inotify_init(int flags)
{
	if ((unsigned int)flags & ~(O_CLOEXEC | O_NONBLOCK))
		return -EINVAL;
	fsnotify_group *group = fsnotify_alloc_group(&inotify_fsnotify_ops, FSNOTIFY_GROUP_USER);
	if (IS_ERR(group))
		return (int)PTR_ERR(group);
	inotify_event_info *oevent = (inotify_event_info *)kmalloc(sizeof(*oevent), GFP_KERNEL_ACCOUNT);
	if (!oevent) {
		fsnotify_destroy_group(group);
		return -ENOMEM;
	}
	fsnotify_init_event(&oevent->fse);
	oevent->mask = FSN_Q_OVERFLOW;
	oevent->wd = -1;
	oevent->sync_cookie = 0;
	oevent->name_len = 0;
	group->overflow_event = &oevent->fse;
	group->max_events = (u32)inotify_max_queued_events;
	spin_lock_init(&group->inotify_data.idr_lock);
	idr_init(&group->inotify_data.idr);
	group->inotify_data.ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_INOTIFY_INSTANCES);
	if (!group->inotify_data.ucounts) {
		fsnotify_destroy_group(group);
		return -EMFILE;
	}
	int ret = anon_inode_getfd("inotify", &inotify_fops, group,
				   (int)(O_RDONLY | ((unsigned int)flags & (O_CLOEXEC | O_NONBLOCK))));
	if (ret < 0)
		fsnotify_destroy_group(group);
	return ret;
}

long do_inotify_add_watch(int fd, const char __user *pathname, u32 mask)
{
	if (mask & ~ALL_INOTIFY_BITS || !(mask & ALL_INOTIFY_BITS))
		return -EINVAL;
	fd_ref f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	long ret = -EINVAL;
	if ((mask & IWATCH_MASK_CREATE) && (mask & IWATCH_MASK_ADD))
		goto fput_and_out;
	if (fd_file(f)->ops != &inotify_fops)
		goto fput_and_out;
	{
		unsigned int flags = 0;
		if (!(mask & IWATCH_DONT_FOLLOW))
			flags |= WALK_FOLLOW_LAST;
		if (mask & IWATCH_ONLYDIR)
			flags |= WALK_WANT_DIR;
		struct path p;
		ret = user_path_at(AT_FDCWD, pathname, flags, &p);
		if (ret)
			goto fput_and_out;
		inode *ino = p.dentry->inode;
		ret = inode_permission(p.mnt->idmap, ino, PERM_READ);
		if (!ret)
			ret = inotify_update_watch((fsnotify_group *)fd_file(f)->private_data, ino, mask);
		path_put(&p);
	}
fput_and_out:
	fdput(f);
	return ret;
}

long do_inotify_rm_watch(int fd, int wd)
{
	fd_ref f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	long ret = -EINVAL;
	if (fd_file(f)->ops == &inotify_fops) {
		fsnotify_group *group = (fsnotify_group *)fd_file(f)->private_data;
		spin_lock(&group->inotify_data.idr_lock);
		inotify_inode_mark *i_mark = (inotify_inode_mark *)idr_find(&group->inotify_data.idr, (unsigned long)wd);
		if (i_mark)
			fsnotify_get_mark(&i_mark->fsn_mark);
		spin_unlock(&group->inotify_data.idr_lock);
		if (i_mark) {
			fsnotify_destroy_mark(&i_mark->fsn_mark, group);
			fsnotify_put_mark(&i_mark->fsn_mark);
			ret = 0;
		}
	}
	fdput(f);
	return ret;
}

long inotify_max_user_instances_default = 128;

const sysctl_entry inotify_table[] = {
	{.name = "max_user_instances", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES],
	 .max_length = sizeof(long), .mode = 0644, .handler = proc_doulongvec_minmax,
	 .extra1 = SYSCTL_LONG_ZERO, .extra2 = &inotify_max_user_watches_max},
	{.name = "max_user_watches", .data = &init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES],
	 .max_length = sizeof(long), .mode = 0644, .handler = proc_doulongvec_minmax,
	 .extra1 = SYSCTL_LONG_ZERO, .extra2 = &inotify_max_user_watches_max},
	{.name = "max_queued_events", .data = &inotify_max_queued_events, .max_length = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
};

int __init inotify_user_setup(void)
{
	unsigned long low_pages = totalram_pages() - totalhigh_pages();
	// A watch costs its record and two inodes; 1% of low memory may go to
	// them.
	long watches_max = (long)(((low_pages / 100) * 4096) / 832);
	if (watches_max < 8192)
		watches_max = 8192;
	if (watches_max > 1048576)
		watches_max = 1048576;
	inotify_inode_mark_cachep = kmem_cache_create("inotify_inode_mark", sizeof(inotify_inode_mark), 0,
						      SLAB_PANIC | SLAB_ACCOUNT, nullptr);
	init_user_ns.ucount_max[UCOUNT_INOTIFY_INSTANCES] = inotify_max_user_instances_default;
	init_user_ns.ucount_max[UCOUNT_INOTIFY_WATCHES] = watches_max;
	register_sysctl_init("fs/inotify", inotify_table);
	return 0;
}

} // namespace

fs_initcall(inotify_user_setup);

void inotify_show_fdinfo(seq_file *m, file *f)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	fsnotify_group_lock(group);
	fsnotify_mark *mark;
	list_for_each_entry(mark, &group->marks_list, g_list) {
		notify_mark_connector *conn = mark->connector;
		if (!conn || conn->type != FSNOTIFY_OBJ_TYPE_INODE)
			continue;
		inode *ino = (inode *)conn->obj;
		inotify_inode_mark *i_mark = to_i_mark(mark);
		u32 mask = mark->mask & IWATCH_ALL_EVENTS;
		if (mark->flags & FSN_MARK_FLAG_EXCL_UNLINK)
			mask |= IWATCH_EXCL_UNLINK;
		if (mark->flags & FSN_MARK_FLAG_IN_ONESHOT)
			mask |= IWATCH_ONESHOT;
		seq_printf(m, "inotify wd:%x ino:%lx sdev:%x mask:%x ignored_mask:0 \n", i_mark->wd,
			   (unsigned long)ino->ino, ino->sb->s_dev_number, mask);
	}
	fsnotify_group_unlock(group);
}

long __ia32_sys_inotify_init1(entry_register_frame *regs)
{
	return do_inotify_init((int)regs->bx);
}

long __ia32_sys_inotify_init(entry_register_frame *)
{
	return do_inotify_init(0);
}

long __ia32_sys_inotify_add_watch(entry_register_frame *regs)
{
	return do_inotify_add_watch((int)regs->bx, (const char __user *)regs->cx, (u32)regs->dx);
}

long __ia32_sys_inotify_rm_watch(entry_register_frame *regs)
{
	return do_inotify_rm_watch((int)regs->bx, (int)regs->cx);
}

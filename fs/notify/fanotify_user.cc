// fanotify system calls: groups, marks on inodes, mounts and super blocks,
// and reading event records. This system has no permission events: marks
// cannot ask for them and writing a response always fails.
#include <asm/ptrace.h>
#include <omvek/anon_inodes.h>
#include <omvek/capability.h>
#include <omvek/cred.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/exportfs.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/init.h>
#include <omvek/mm.h>
#include <omvek/namei.h>
#include <omvek/pipe_fs_i.h>
#include <omvek/poll.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/syscalls.h>
#include <omvek/sysctl.h>
#include <omvek/uaccess.h>
#include <omvek/user_namespace.h>
#include "../mount.h"
#include "fanotify.h"

namespace {

// Mark flags.
constexpr unsigned int FNM_ADD = 0x1;
constexpr unsigned int FNM_REMOVE = 0x2;
constexpr unsigned int FNM_DONT_FOLLOW = 0x4;
constexpr unsigned int FNM_ONLYDIR = 0x8;
constexpr unsigned int FNM_MOUNT = 0x10;
constexpr unsigned int FNM_IGNORED_MASK = 0x20;
constexpr unsigned int FNM_IGNORED_SURV_MODIFY = 0x40;
constexpr unsigned int FNM_FLUSH = 0x80;
constexpr unsigned int FNM_FILESYSTEM = 0x100;
constexpr unsigned int FNM_EVICTABLE = 0x200;
constexpr unsigned int FNM_IGNORE = 0x400;
constexpr unsigned int FNM_ALL_FLAGS = 0x7ff;
constexpr unsigned int FNM_COMMANDS = FNM_ADD | FNM_REMOVE | FNM_FLUSH;
constexpr unsigned int FNM_KIND_BITS = FNM_MOUNT | FNM_FILESYSTEM;

constexpr u32 FANOTIFY_MARK_MASK_ALL = 0x58009fff;
constexpr u32 FANOTIFY_FD_CAPABLE_EVENTS = 0x103b;
constexpr u32 FANOTIFY_EVENT_FLAGS = 0x48000000;
constexpr u32 FANOTIFY_RECORD_MASK = 0x5007dfff;
constexpr unsigned int FANOTIFY_PRIV_INIT_FLAGS = 0x21bc;
constexpr unsigned int FANOTIFY_EVENT_F_FLAGS = 0x1c9c03;
constexpr int OPEN_STALE = 518;

// The record header a read returns first.
struct fanotify_event_metadata {
	u32 event_len;
	u8 vers;
	u8 reserved;
	u16 metadata_len;
	u64 mask;
	s32 fd;
	s32 pid;
} __attribute__((packed));
static_assert(sizeof(fanotify_event_metadata) == 24);
static_assert(__builtin_offsetof(fanotify_event_metadata, mask) == 8);

struct fanotify_info_header {
	u8 info_type;
	u8 pad;
	u16 len;
};

struct fanotify_fid_info {
	fanotify_info_header hdr;
	u32 fsid[2];
	u32 handle_bytes;
	s32 handle_type;
};
static_assert(sizeof(fanotify_fid_info) == 20);

struct fanotify_pidfd_info {
	fanotify_info_header hdr;
	s32 pidfd;
};
static_assert(sizeof(fanotify_pidfd_info) == 8);

struct fanotify_error_info {
	fanotify_info_header hdr;
	s32 error;
	u32 error_count;
};
static_assert(sizeof(fanotify_error_info) == 12);

int fanotify_max_queued_events = 16384;
long fanotify_ulong_max = 0x7fffffff;

u32 round4(u32 n) { return (n + 3) & ~3u; }

u32 fid_info_len(const fanotify_fh *fh, u32 name_len)
{
	return round4((u32)sizeof(fanotify_fid_info) + fh->len + (name_len ? name_len + 1 : 0));
}

// The object's identifier, if the event carries one.
fanotify_fh *event_object_fh(fanotify_event *event)
{
	if (fanotify_is_fid_event(event))
		return fanotify_event_object_fh(FANOTIFY_FE(event));
	if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR) {
		fanotify_error_event *fee = FANOTIFY_EE(event);
		return fee->fh_totlen ? (fanotify_fh *)fee->fh : nullptr;
	}
	return nullptr;
}

// The object record's type and whether it carries the name ".".
int object_info_type(unsigned int fid_mode, fanotify_event *event, bool after_dir, bool *dot)
{
	*dot = false;
	if (fid_mode == FNI_REPORT_FID || after_dir)
		return FNR_FID;
	if ((fid_mode & FNI_REPORT_NAME) && (event->mask & FSN_ISDIR)) {
		*dot = true;
		return FNR_DFID_NAME;
	}
	if ((event->mask & FSN_DIRENT_EVENTS) || (event->mask & FSN_ISDIR))
		return FNR_DFID;
	return FNR_FID;
}

size_t fanotify_event_len(unsigned int info_mode, fanotify_event *event)
{
	size_t len = sizeof(fanotify_event_metadata);
	if (!info_mode)
		return len;
	unsigned int fid_mode = info_mode & FNI_FID_MODE_BITS;
	if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR)
		len += sizeof(fanotify_error_info);
	bool after_dir = false;
	if (event->type == FANOTIFY_EVENT_TYPE_FID_NAME) {
		fanotify_fid_event *fe = FANOTIFY_FE(event);
		if (fanotify_fh *fh = fanotify_event_dir_fh(fe)) {
			len += fid_info_len(fh, fe->name_len);
			after_dir = true;
		}
		if (fanotify_fh *fh = fanotify_event_dir2_fh(fe)) {
			len += fid_info_len(fh, fe->name2_len);
			after_dir = true;
		}
	}
	if (info_mode & FNI_REPORT_PIDFD)
		len += sizeof(fanotify_pidfd_info);
	if (fanotify_fh *fh = event_object_fh(event)) {
		bool dot;
		(void)object_info_type(fid_mode, event, after_dir, &dot);
		len += fid_info_len(fh, dot ? 1 : 0);
	}
	return len;
}

// Writes one identifier record at out; its length.
u32 put_fid_info(u8 *out, int info_type, const u32 *fsid, const fanotify_fh *fh, const char *name,
		 u32 name_len)
{
	u32 len = fid_info_len(fh, name_len);
	fanotify_fid_info info = {};
	info.hdr.info_type = (u8)info_type;
	info.hdr.len = (u16)len;
	info.fsid[0] = fsid[0];
	info.fsid[1] = fsid[1];
	info.handle_bytes = fh->len;
	info.handle_type = fh->type;
	memset(out, 0, len);
	memcpy(out, &info, sizeof(info));
	memcpy(out + sizeof(info), fh->buf, fh->len);
	if (name_len)
		memcpy(out + sizeof(info) + fh->len, name, name_len);
	return len;
}

// Copies one event; its length, 0 when it was dropped, or an error.
ssize_t copy_event_to_user(fsnotify_group *group, fanotify_event *event, char __user *buf, size_t count)
{
	unsigned int flags = group->fanotify_data.flags;
	unsigned int info_mode = flags & FNI_INFO_MODE_BITS;
	unsigned int fid_mode = flags & FNI_FID_MODE_BITS;
	bool fd_errors = flags & FNI_REPORT_FD_ERROR;
	size_t event_len = fanotify_event_len(info_mode, event);
	if (WARN_ON_ONCE(event_len > count))
		return -EINVAL;

	fanotify_event_metadata metadata = {};
	metadata.event_len = (u32)event_len;
	metadata.vers = FANOTIFY_METADATA_VERSION;
	metadata.metadata_len = sizeof(metadata);
	metadata.mask = event->mask & FANOTIFY_RECORD_MASK;
	if ((flags & FNI_UNPRIV) && event->pid != task_tgid(current))
		metadata.pid = 0;
	else
		metadata.pid = event->pid ? pid_vnr(event->pid) : 0;

	int fd = -1;
	file *f = nullptr;
	if (event->type == FANOTIFY_EVENT_TYPE_PATH && !(flags & FNI_UNPRIV)) {
		unsigned int f_flags = group->fanotify_data.f_flags;
		fd = get_unused_fd_flags(f_flags);
		if (fd >= 0) {
			f = dentry_open(&FANOTIFY_PE(event)->path, (int)(f_flags | OPEN_NO_NOTIFY), current_cred());
			if (IS_ERR(f)) {
				put_unused_fd((unsigned int)fd);
				fd = (int)PTR_ERR(f);
				f = nullptr;
				// The file went stale meanwhile: the event goes quietly.
				if (fd == -OPEN_STALE)
					return 0;
			}
		}
		if (fd < 0 && !fd_errors)
			return fd;
	} else if (fd_errors) {
		fd = -EBADF;
	}
	metadata.fd = fd;

	int pidfd = -1;
	file *pidfd_file = nullptr;
	if (flags & FNI_REPORT_PIDFD) {
		if (!event->pid || !pid_has_task(event->pid, PIDTYPE_TGID)) {
			pidfd = fd_errors ? -ESRCH : -1;
		} else {
			pidfd = __pidfd_prepare(event->pid, 0, &pidfd_file);
			if (pidfd < 0) {
				pidfd_file = nullptr;
				if (!fd_errors)
					pidfd = -2;
			}
		}
	}

	u8 *out = (u8 *)kzalloc(event_len, GFP_KERNEL);
	ssize_t ret = -ENOMEM;
	if (!out)
		goto out_close;
	{
		memcpy(out, &metadata, sizeof(metadata));
		u32 off = sizeof(metadata);
		if (info_mode) {
			bool after_dir = false;
			if (event->type == FANOTIFY_EVENT_TYPE_FID_NAME) {
				fanotify_fid_event *fe = FANOTIFY_FE(event);
				bool rename = fe->dir2_fh_totlen || (event->mask & FSN_RENAME);
				if (fanotify_fh *fh = fanotify_event_dir_fh(fe)) {
					int type = rename ? FNR_OLD_DFID_NAME : fe->name_len ? FNR_DFID_NAME : FNR_DFID;
					off += put_fid_info(out + off, type, fe->fsid, fh, fanotify_event_name(fe), fe->name_len);
					after_dir = true;
				}
				if (fanotify_fh *fh = fanotify_event_dir2_fh(fe)) {
					off += put_fid_info(out + off, FNR_NEW_DFID_NAME, fe->fsid, fh, fanotify_event_name2(fe),
							    fe->name2_len);
					after_dir = true;
				}
			}
			if (fanotify_fh *fh = event_object_fh(event)) {
				bool dot;
				int type = object_info_type(fid_mode, event, after_dir, &dot);
				const u32 *fsid = event->type == FANOTIFY_EVENT_TYPE_FS_ERROR ? FANOTIFY_EE(event)->fsid
											: FANOTIFY_FE(event)->fsid;
				off += put_fid_info(out + off, type, fsid, fh, ".", dot ? 1 : 0);
			}
			if (flags & FNI_REPORT_PIDFD) {
				fanotify_pidfd_info info = {{FNR_PIDFD, 0, sizeof(info)}, pidfd};
				memcpy(out + off, &info, sizeof(info));
				off += sizeof(info);
			}
			if (event->type == FANOTIFY_EVENT_TYPE_FS_ERROR) {
				fanotify_error_event *fee = FANOTIFY_EE(event);
				fanotify_error_info info = {{FNR_ERROR, 0, sizeof(info)}, fee->error, fee->err_count};
				memcpy(out + off, &info, sizeof(info));
				off += sizeof(info);
			}
		}
		WARN_ON_ONCE(off != event_len);
		ret = copy_to_user(buf, out, event_len) ? -EFAULT : (ssize_t)event_len;
		kfree(out);
	}
	if (ret > 0) {
		// Installed only once everything reached the reader.
		if (f)
			fd_install((unsigned int)fd, f);
		if (pidfd_file)
			fd_install((unsigned int)pidfd, pidfd_file);
		return ret;
	}
out_close:
	if (f) {
		put_unused_fd((unsigned int)fd);
		fput(f);
	}
	if (pidfd_file) {
		put_unused_fd((unsigned int)pidfd);
		fput(pidfd_file);
	}
	return ret;
}

ssize_t fanotify_read(file *fl, char __user *buf, size_t count, loff_t *)
{
	fsnotify_group *group = (fsnotify_group *)fl->private_data;
	unsigned int info_mode = group->fanotify_data.flags & FNI_INFO_MODE_BITS;
	char __user *start = buf;
	ssize_t ret = 0;
	wait_entry wait;
	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_data = current;
	add_wait_queue(&group->notification_waitq, &wait);
	for (;;) {
		fanotify_event *event = nullptr;
		spin_lock(&group->notification_lock);
		fsnotify_event *fse = fsnotify_peek_first_event(group);
		if (fse) {
			event = FANOTIFY_E(fse);
			if (fanotify_event_len(info_mode, event) > count) {
				spin_unlock(&group->notification_lock);
				ret = -EINVAL;
				break;
			}
			fsnotify_remove_first_event(group);
			fanotify_unhash_event(group, event);
		}
		spin_unlock(&group->notification_lock);
		if (!event) {
			ret = -EAGAIN;
			if (fl->status_flags & O_NONBLOCK)
				break;
			ret = -ERESTARTSYS;
			if (signal_pending(current))
				break;
			if (start != buf)
				break;
			(void)wait_woken(&wait, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT);
			continue;
		}
		ret = copy_event_to_user(group, event, buf, count);
		fsnotify_destroy_event(group, &event->fse);
		if (ret < 0)
			break;
		buf += ret;
		count -= (size_t)ret;
		cond_resched();
	}
	remove_wait_queue(&group->notification_waitq, &wait);
	// Records already taken from the queue are the reader's, whatever
	// happened to a later one.
	if (start != buf)
		ret = buf - start;
	return ret;
}

ssize_t fanotify_write(file *, const char __user *, size_t, loff_t *)
{
	// No permission events, so no responses to take.
	return -EINVAL;
}

unsigned int fanotify_poll(file *f, poll_wait_table *wait)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	poll_wait(f, &group->notification_waitq, wait);
	spin_lock(&group->notification_lock);
	unsigned int events = fsnotify_notify_queue_is_empty(group) ? 0 : POLLIN | POLLRDNORM;
	spin_unlock(&group->notification_lock);
	return events;
}

long fanotify_ioctl(file *f, unsigned int cmd, unsigned long arg)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	if (cmd != FIONREAD)
		return -ENOTTY;
	unsigned int info_mode = group->fanotify_data.flags & FNI_INFO_MODE_BITS;
	int send_len = 0;
	spin_lock(&group->notification_lock);
	fsnotify_event *fse;
	list_for_each_entry(fse, &group->notification_list, list)
		send_len += (int)fanotify_event_len(info_mode, FANOTIFY_E(fse));
	spin_unlock(&group->notification_lock);
	return put_user(send_len, (int __user *)arg);
}

int fanotify_release(inode *, file *f)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	fsnotify_group_stop_queueing(group);
	// Nothing ever waits for a response here; wake anyone anyway.
	wake_up(&group->fanotify_data.access_waitq);
	fsnotify_destroy_group(group);
	return 0;
}

const file_ops_table fanotify_fops = {
	.llseek = noop_llseek,
	.read = fanotify_read,
	.write = fanotify_write,
	.poll = fanotify_poll,
	.unlocked_ioctl = fanotify_ioctl,
	.compat_ioctl = fanotify_ioctl,
	.release = fanotify_release,
	.show_fdinfo = fanotify_show_fdinfo,
};

// ---- Marks ----

int fanotify_add_mark(fsnotify_group *group, void *obj, int type, u32 mask, unsigned int fan_flags,
		      const u32 *fsid)
{
	bool ignore = fan_flags & (FNM_IGNORED_MASK | FNM_IGNORE);
	fsnotify_group_lock(group);
	fsnotify_mark *mark = fsnotify_find_mark(obj, type, group);
	int ret = 0;
	if (!mark) {
		ucounts *uc = group->fanotify_data.ucounts;
		bool counted = !(group->fanotify_data.flags & FNI_UNLIMITED_MARKS);
		if (counted && !inc_ucount(uc->ns, uc->uid, UCOUNT_FANOTIFY_MARKS)) {
			fsnotify_group_unlock(group);
			return -ENOSPC;
		}
		mark = (fsnotify_mark *)kmalloc(sizeof(*mark), GFP_KERNEL_ACCOUNT);
		if (!mark) {
			if (counted)
				dec_ucount(uc, UCOUNT_FANOTIFY_MARKS);
			fsnotify_group_unlock(group);
			return -ENOMEM;
		}
		fsnotify_init_mark(mark, group);
		if (fan_flags & FNM_EVICTABLE)
			mark->flags |= FSN_MARK_FLAG_NO_IREF;
		ret = fsnotify_add_mark_locked(mark, obj, type, fsid);
		if (ret) {
			if (counted)
				dec_ucount(uc, UCOUNT_FANOTIFY_MARKS);
			fsnotify_group_unlock(group);
			fsnotify_put_mark(mark);
			return ret;
		}
	}
	if (((fan_flags & FNM_EVICTABLE) && !(mark->flags & FSN_MARK_FLAG_NO_IREF)) ||
	    ((fan_flags & FNM_IGNORED_MASK) && (mark->flags & FSN_MARK_FLAG_HAS_IGNORE_FLAGS)) ||
	    ((fan_flags & FNM_IGNORE) && !(fan_flags & FNM_IGNORED_SURV_MODIFY) &&
	     (mark->flags & FSN_MARK_FLAG_IGNORED_SURV_MODIFY))) {
		ret = -EEXIST;
		goto out;
	}
	if (!ignore && (mask & FSN_ERROR)) {
		ret = fanotify_create_error_pool(group);
		if (ret)
			goto out;
	}
	{
		bool recalc;
		spin_lock(&mark->lock);
		if (!ignore) {
			u32 old = mark->mask;
			mark->mask |= mask;
			recalc = mark->mask != old;
		} else {
			mark->ignore_mask |= mask;
			if (fan_flags & FNM_IGNORE)
				mark->flags |= FSN_MARK_FLAG_HAS_IGNORE_FLAGS;
			if (fan_flags & FNM_IGNORED_SURV_MODIFY)
				mark->flags |= FSN_MARK_FLAG_IGNORED_SURV_MODIFY;
			recalc = true;
		}
		// A mark can only become pinning.
		if (type == FSNOTIFY_OBJ_TYPE_INODE && (mark->flags & FSN_MARK_FLAG_NO_IREF) &&
		    !(fan_flags & FNM_EVICTABLE)) {
			mark->flags &= ~FSN_MARK_FLAG_NO_IREF;
			recalc = true;
		}
		spin_unlock(&mark->lock);
		if (recalc)
			fsnotify_recalc_mask(mark->connector);
	}
out:
	fsnotify_group_unlock(group);
	fsnotify_put_mark(mark);
	return ret;
}

int fanotify_remove_mark(fsnotify_group *group, void *obj, int type, u32 mask, unsigned int fan_flags,
			 u32 umask)
{
	bool ignore = fan_flags & (FNM_IGNORED_MASK | FNM_IGNORE);
	fsnotify_group_lock(group);
	fsnotify_mark *mark = fsnotify_find_mark(obj, type, group);
	if (!mark) {
		fsnotify_group_unlock(group);
		return -ENOENT;
	}
	spin_lock(&mark->lock);
	u32 before = mark->mask | mark->ignore_mask;
	if (!ignore)
		mark->mask &= ~(mask & ~umask);
	else
		mark->ignore_mask &= ~(mask & ~umask);
	bool destroy = !(mark->mask & ~umask) && !(mark->ignore_mask & ~umask);
	bool changed = (mark->mask | mark->ignore_mask) != before;
	spin_unlock(&mark->lock);
	if (destroy)
		fsnotify_detach_mark(mark);
	else if (changed)
		fsnotify_recalc_mask(mark->connector);
	fsnotify_group_unlock(group);
	if (destroy)
		fsnotify_free_mark(mark);
	fsnotify_put_mark(mark);
	return 0;
}

int do_fanotify_init(unsigned int flags, unsigned int event_f_flags)
{
	unsigned int internal = 0;
	if (!capable(CAP_SYS_ADMIN)) {
		// Without the privilege: identifiers only, nothing that blocks or
		// grows without bound.
		if ((flags & FANOTIFY_PRIV_INIT_FLAGS) || !(flags & FNI_FID_MODE_BITS))
			return -EPERM;
		internal |= FNI_UNPRIV;
	}
	if (flags & ~FNI_ALL_INIT_FLAGS)
		return -EINVAL;
	if ((flags & FNI_REPORT_PIDFD) && (flags & FNI_REPORT_TID))
		return -EINVAL;
	if ((event_f_flags & ~FANOTIFY_EVENT_F_FLAGS) || (event_f_flags & O_ACCMODE) == 3)
		return -EINVAL;
	unsigned int fid_mode = flags & FNI_FID_MODE_BITS;
	unsigned int klass = flags & FNI_CLASS_BITS;
	if (fid_mode && klass != FNI_CLASS_NOTIF)
		return -EINVAL;
	if ((fid_mode & FNI_REPORT_NAME) && !(fid_mode & FNI_REPORT_DIR_FID))
		return -EINVAL;
	if ((fid_mode & FNI_REPORT_TARGET_FID) &&
	    (!(fid_mode & FNI_REPORT_NAME) || !(fid_mode & FNI_REPORT_FID)))
		return -EINVAL;

	unsigned int f_flags = O_RDWR | OPEN_NO_NOTIFY;
	if (flags & FNI_CLOEXEC)
		f_flags |= O_CLOEXEC;
	if (flags & FNI_NONBLOCK)
		f_flags |= O_NONBLOCK;

	fsnotify_group *group = fsnotify_alloc_group(&fanotify_fsnotify_ops,
						     FSNOTIFY_GROUP_USER | FSNOTIFY_GROUP_NOFS);
	if (IS_ERR(group))
		return (int)PTR_ERR(group);
	int fd;
	group->fanotify_data.ucounts = inc_ucount(current_user_ns(), current_euid(), UCOUNT_FANOTIFY_GROUPS);
	if (!group->fanotify_data.ucounts) {
		fd = -EMFILE;
		goto out_destroy;
	}
	group->fanotify_data.flags = flags | internal;
	group->fanotify_data.merge_hash =
		(list_head *)kmalloc(FANOTIFY_MERGE_HASH_SIZE * sizeof(list_head), GFP_KERNEL_ACCOUNT);
	if (!group->fanotify_data.merge_hash) {
		fd = -ENOMEM;
		goto out_destroy;
	}
	for (int i = 0; i < FANOTIFY_MERGE_HASH_SIZE; i++)
		INIT_LIST_HEAD(&group->fanotify_data.merge_hash[i]);
	{
		fanotify_event *oevent = (fanotify_event *)kzalloc(sizeof(*oevent), GFP_KERNEL_ACCOUNT);
		if (!oevent) {
			fd = -ENOMEM;
			goto out_destroy;
		}
		fsnotify_init_event(&oevent->fse);
		INIT_LIST_HEAD(&oevent->merge_list);
		oevent->type = FANOTIFY_EVENT_TYPE_OVERFLOW;
		oevent->mask = FSN_Q_OVERFLOW;
		group->overflow_event = &oevent->fse;
	}
	group->fanotify_data.f_flags = event_f_flags;
	INIT_LIST_HEAD(&group->fanotify_data.access_list);
	init_waitqueue_head(&group->fanotify_data.access_waitq);
	switch (klass) {
	case FNI_CLASS_NOTIF:
		group->priority = 0;
		break;
	case FNI_CLASS_CONTENT:
		group->priority = 1;
		break;
	case FNI_CLASS_PRE_CONTENT:
		group->priority = 2;
		break;
	default:
		fd = -EINVAL;
		goto out_destroy;
	}
	if (flags & FNI_UNLIMITED_QUEUE) {
		fd = -EPERM;
		if (!capable(CAP_SYS_ADMIN))
			goto out_destroy;
		group->max_events = 0xffffffffu;
	} else {
		group->max_events = (u32)fanotify_max_queued_events;
	}
	if ((flags & FNI_UNLIMITED_MARKS) && !capable(CAP_SYS_ADMIN)) {
		fd = -EPERM;
		goto out_destroy;
	}
	fd = anon_inode_getfd("[fanotify]", &fanotify_fops, group, (int)f_flags);
	if (fd < 0)
		goto out_destroy;
	return fd;
out_destroy:
	fsnotify_destroy_group(group);
	return fd;
}

// The identifier of the path's file system; 0, -ENODEV, -EXDEV or the
// statistics call's error.
int fanotify_test_fsid(dentry *d, u32 *fsid)
{
	s32 id[2], root_id[2];
	int err = vfs_get_fsid(d, id);
	if (err)
		return err;
	if (!id[0] && !id[1])
		return -ENODEV;
	// Subvolumes with their own identifiers cannot be told apart later.
	if (d->super->s_root_dentry != d) {
		err = vfs_get_fsid(d->super->s_root_dentry, root_id);
		if (err)
			return err;
		if (root_id[0] != id[0] || root_id[1] != id[1])
			return -EXDEV;
	}
	fsid[0] = (u32)id[0];
	fsid[1] = (u32)id[1];
	return 0;
}

int fanotify_find_path(int dfd, const char __user *filename, struct path *p, unsigned int flags)
{
	if (!filename) {
		fd_ref f = fdget((unsigned int)dfd);
		if (fd_empty(f))
			return -EBADF;
		int ret = 0;
		if ((flags & FNM_ONLYDIR) && !S_ISDIR(file_inode(fd_file(f))->i_mode))
			ret = -ENOTDIR;
		else {
			*p = fd_file(f)->path;
			path_get(p);
		}
		fdput(f);
		return ret;
	}
	unsigned int lookup_flags = 0;
	if (!(flags & FNM_DONT_FOLLOW))
		lookup_flags |= WALK_FOLLOW_LAST;
	if (flags & FNM_ONLYDIR)
		lookup_flags |= WALK_WANT_DIR;
	return user_path_at(dfd, filename, lookup_flags, p);
}

long do_fanotify_mark(int fanotify_fd, unsigned int flags, u64 mask, int dfd, const char __user *pathname)
{
	unsigned int mark_kind = flags & FNM_KIND_BITS;
	unsigned int cmd = flags & FNM_COMMANDS;
	bool ignore = flags & (FNM_IGNORED_MASK | FNM_IGNORE);
	if ((mask >> 32) || (flags & ~FNM_ALL_FLAGS) || mark_kind == FNM_KIND_BITS)
		return -EINVAL;
	if (cmd != FNM_ADD && cmd != FNM_REMOVE && cmd != FNM_FLUSH)
		return -EINVAL;
	if (cmd != FNM_FLUSH && !mask)
		return -EINVAL;
	if (cmd == FNM_FLUSH && (flags & ~(FNM_FLUSH | FNM_KIND_BITS)))
		return -EINVAL;
	u32 mask32 = (u32)mask;
	if (mask32 & ~FANOTIFY_MARK_MASK_ALL)
		return -EINVAL;
	u32 umask = 0;
	if ((flags & FNM_IGNORE) && (flags & FNM_IGNORED_MASK))
		return -EINVAL;
	if ((flags & FNM_IGNORED_MASK) && !(flags & FNM_IGNORE)) {
		// The legacy ignore mask has no event flags of its own.
		mask32 &= ~FANOTIFY_EVENT_FLAGS;
		umask = FANOTIFY_EVENT_FLAGS;
	}

	fd_ref f = fdget((unsigned int)fanotify_fd);
	if (fd_empty(f))
		return -EBADF;
	long ret = -EINVAL;
	struct path p = {};
	bool have_path = false;
	fsnotify_group *group;
	unsigned int fid_mode;
	u32 fsid[2];
	int obj_type = mark_kind == FNM_MOUNT ? FSNOTIFY_OBJ_TYPE_VFSMOUNT
		       : mark_kind == FNM_FILESYSTEM ? FSNOTIFY_OBJ_TYPE_SB
						     : FSNOTIFY_OBJ_TYPE_INODE;
	if (fd_file(f)->ops != &fanotify_fops)
		goto fput_and_out;
	group = (fsnotify_group *)fd_file(f)->private_data;
	fid_mode = fanotify_group_fid_mode(group);

	ret = -EPERM;
	if (mark_kind && (!capable(CAP_SYS_ADMIN) || (group->fanotify_data.flags & FNI_UNPRIV)))
		goto fput_and_out;
	ret = -EINVAL;
	if ((mask32 & FSN_ERROR) && mark_kind != FNM_FILESYSTEM)
		goto fput_and_out;
	if ((flags & FNM_EVICTABLE) && mark_kind)
		goto fput_and_out;
	if (mask32 & ~(FANOTIFY_FD_CAPABLE_EVENTS | FANOTIFY_EVENT_FLAGS)) {
		if (!fid_mode || mark_kind == FNM_MOUNT)
			goto fput_and_out;
	}
	if ((mask32 & FSN_RENAME) && !(fid_mode & FNI_REPORT_NAME))
		goto fput_and_out;

	if (cmd == FNM_FLUSH) {
		fsnotify_clear_marks_by_group(group, obj_type);
		ret = 0;
		goto fput_and_out;
	}

	ret = fanotify_find_path(dfd, pathname, &p, flags);
	if (ret)
		goto fput_and_out;
	have_path = true;
	{
		inode *ino = p.dentry->inode;
		ret = inode_permission(p.mnt->idmap, ino, PERM_READ);
		if (ret)
			goto path_put_and_out;
		if (cmd == FNM_ADD) {
			ret = -EINVAL;
			if (mark_kind && (p.mnt->sb->s_mount_flags & SB_KERNMOUNT))
				goto path_put_and_out;
			bool strict = (fid_mode & FNI_REPORT_TARGET_FID) || (mask32 & FSN_RENAME) || (flags & FNM_IGNORE);
			ret = -ENOTDIR;
			if (strict && !mark_kind && !S_ISDIR(ino->i_mode) &&
			    (mask32 & (FSN_DIRENT_EVENTS | FSN_EVENT_ON_CHILD | FSN_ISDIR)))
				goto path_put_and_out;
		}
		if (fid_mode) {
			ret = fanotify_test_fsid(p.dentry, fsid);
			if (ret)
				goto path_put_and_out;
			// The default encoding names every inode; decoding needs the
			// file system's own operations.
			ret = -EOPNOTSUPP;
			if (mark_kind && !(p.mnt->sb->s_export_ops && p.mnt->sb->s_export_ops->fh_to_dentry))
				goto path_put_and_out;
		}
		if (cmd == FNM_ADD && ignore && !(flags & FNM_IGNORED_SURV_MODIFY)) {
			ret = -EINVAL;
			if ((flags & FNM_IGNORE) && mark_kind)
				goto path_put_and_out;
			ret = -EISDIR;
			if ((flags & FNM_IGNORE) && S_ISDIR(ino->i_mode))
				goto path_put_and_out;
			// An ignore mask on a file being written would vanish with
			// the next write anyway.
			ret = 0;
			if (atomic_read(&ino->write_count) > 0)
				goto path_put_and_out;
		}
		if (mark_kind || !S_ISDIR(ino->i_mode)) {
			mask32 &= ~FSN_EVENT_ON_CHILD;
			umask |= FSN_EVENT_ON_CHILD;
			// Parent information must reach such marks.
			if ((fid_mode & FNI_REPORT_DIR_FID) && cmd == FNM_ADD && !ignore)
				mask32 |= FSN_EVENT_ON_CHILD;
		}
		void *obj = obj_type == FSNOTIFY_OBJ_TYPE_VFSMOUNT ? (void *)real_mount(p.mnt)
			    : obj_type == FSNOTIFY_OBJ_TYPE_SB	  ? (void *)p.mnt->sb
								  : (void *)ino;
		if (cmd == FNM_ADD)
			ret = fanotify_add_mark(group, obj, obj_type, mask32, flags, fid_mode ? fsid : nullptr);
		else
			ret = fanotify_remove_mark(group, obj, obj_type, mask32, flags, umask);
	}
path_put_and_out:
	if (have_path)
		path_put(&p);
fput_and_out:
	fdput(f);
	return ret;
}

const sysctl_entry fanotify_table[] = {
	{.name = "max_user_groups", .data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS],
	 .max_length = sizeof(long), .mode = 0644, .handler = proc_doulongvec_minmax,
	 .extra1 = SYSCTL_LONG_ZERO, .extra2 = &fanotify_ulong_max},
	{.name = "max_user_marks", .data = &init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS],
	 .max_length = sizeof(long), .mode = 0644, .handler = proc_doulongvec_minmax,
	 .extra1 = SYSCTL_LONG_ZERO, .extra2 = &fanotify_ulong_max},
	{.name = "max_queued_events", .data = &fanotify_max_queued_events, .max_length = sizeof(int),
	 .mode = 0644, .handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO},
};

int __init fanotify_user_setup(void)
{
	unsigned long low_pages = totalram_pages() - totalhigh_pages();
	long max_marks = (long)(((low_pages / 100) * 4096) / 784);
	if (max_marks < 8192)
		max_marks = 8192;
	if (max_marks > 1048576)
		max_marks = 1048576;
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_GROUPS] = 128;
	init_user_ns.ucount_max[UCOUNT_FANOTIFY_MARKS] = max_marks;
	register_sysctl_init("fs/fanotify", fanotify_table);
	return 0;
}

} // namespace

fs_initcall(fanotify_user_setup);

void fanotify_show_fdinfo(seq_file *m, file *f)
{
	fsnotify_group *group = (fsnotify_group *)f->private_data;
	seq_printf(m, "fanotify flags:%x event-flags:%x\n", group->fanotify_data.flags & FNI_ALL_INIT_FLAGS,
		   group->fanotify_data.f_flags);
	fsnotify_group_lock(group);
	fsnotify_mark *mark;
	list_for_each_entry(mark, &group->marks_list, g_list) {
		notify_mark_connector *conn = mark->connector;
		if (!conn)
			continue;
		unsigned int mflags = 0;
		if (mark->flags & FSN_MARK_FLAG_IGNORED_SURV_MODIFY)
			mflags |= FNM_IGNORED_SURV_MODIFY;
		if (mark->flags & FSN_MARK_FLAG_NO_IREF)
			mflags |= FNM_EVICTABLE;
		if (mark->flags & FSN_MARK_FLAG_HAS_IGNORE_FLAGS)
			mflags |= FNM_IGNORE;
		if (conn->type == FSNOTIFY_OBJ_TYPE_INODE) {
			inode *ino = (inode *)conn->obj;
			seq_printf(m, "fanotify ino:%lx sdev:%x mflags:%x mask:%x ignored_mask:%x \n",
				   (unsigned long)ino->ino, ino->sb->s_dev_number, mflags, mark->mask, mark->ignore_mask);
		} else if (conn->type == FSNOTIFY_OBJ_TYPE_VFSMOUNT) {
			seq_printf(m, "fanotify mnt_id:%x mflags:%x mask:%x ignored_mask:%x\n",
				   ((mount *)conn->obj)->mount_id, mflags, mark->mask, mark->ignore_mask);
		} else if (conn->type == FSNOTIFY_OBJ_TYPE_SB) {
			seq_printf(m, "fanotify sdev:%x mflags:%x mask:%x ignored_mask:%x\n",
				   ((superblock *)conn->obj)->s_dev_number, mflags, mark->mask, mark->ignore_mask);
		}
	}
	fsnotify_group_unlock(group);
}

long __ia32_sys_fanotify_init(entry_register_frame *regs)
{
	return do_fanotify_init((unsigned int)regs->bx, (unsigned int)regs->cx);
}

long __ia32_sys_fanotify_mark(entry_register_frame *regs)
{
	u64 mask = (u64)regs->dx | ((u64)regs->si << 32);
	return do_fanotify_mark((int)regs->bx, (unsigned int)regs->cx, mask, (int)regs->di,
				(const char __user *)regs->bp);
}

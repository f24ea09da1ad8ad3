// The mount listings of /proc: "mounts", "mountinfo" and "mountstats" of a
// process's mount namespace, read through a cursor in the namespace's list
// so that a listing stays consistent across reads while mounts come and go.
#include "mount.h"
#include "pnode.h"

#include <omvek/dcache.h>
#include <omvek/file.h>
#include <omvek/fs_struct.h>
#include <omvek/kdev_t.h>
#include <omvek/namei.h>
#include <omvek/nsproxy.h>
#include <omvek/pid.h>
#include <omvek/poll.h>
#include <omvek/proc_fs.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/string_helpers.h>

namespace {

// One open listing.
struct proc_mounts {
	mount_namespace *ns; // counted
	path root;	     // the opener's root; mount points are shown below it
	int (*show)(seq_file *m, mount_handle *mnt);
	mount cursor; // MOUNT_CURSOR; linked before the next mount to show
};

// Names (set B) and mount points (set A) escape these as \ooo.
constexpr char name_escapes[] = " \t\n\\#";
constexpr char path_escapes[] = " \t\n\\";

void mangle(seq_file *m, const char *s)
{
	seq_escape_mem(m, s, strlen(s), escape_octal, name_escapes);
}

// The mount point of path relative to root: 0, SEQ_SKIP when root cannot
// reach it, or another error.
int seq_path_root(seq_file *m, const path *p, const path *root, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -ENAMETOOLONG;
	if (size) {
		char *s = __d_path(p, root, buf, (int)size);
		if (!s)
			return SEQ_SKIP;
		res = (int)PTR_ERR(s);
		if (!IS_ERR(s)) {
			char *end = mangle_path(buf, s, esc);
			res = end ? (int)(end - buf) : -ENAMETOOLONG;
		}
	}
	seq_commit(m, res);
	return res < 0 && res != -ENAMETOOLONG ? res : 0;
}

// The path of dentry inside its file system.
void seq_dentry(seq_file *m, struct dentry *dentry, const char *esc)
{
	char *buf;
	size_t size = seq_get_buf(m, &buf);
	int res = -1;
	if (size) {
		char *s = dentry_path(dentry, buf, (int)size);
		if (!IS_ERR(s)) {
			char *end = mangle_path(buf, s, esc);
			if (end)
				res = (int)(end - buf);
		}
	}
	seq_commit(m, res);
}

void show_type(seq_file *m, superblock *sb)
{
	mangle(m, sb->s_fs_type->type_name);
	if (sb->s_sub_type && sb->s_sub_type[0]) {
		seq_putc(m, '.');
		mangle(m, sb->s_sub_type);
	}
}

void show_sb_opts(seq_file *m, superblock *sb)
{
	static const struct {
		unsigned long flag;
		const char *text;
	} opts[] = {
		{SB_SYNCHRONOUS, ",sync"},
		{SB_DIRSYNC, ",dirsync"},
		{SB_MANDLOCK, ",mand"},
		{SB_LAZYTIME, ",lazytime"},
	};
	for (auto &o : opts)
		if (sb->s_mount_flags & o.flag)
			seq_puts(m, o.text);
}

void show_mnt_opts(seq_file *m, mount_handle *mnt)
{
	static const struct {
		u32 flag;
		const char *text;
	} opts[] = {
		{MOUNT_NOSUID, ",nosuid"},	   {MOUNT_NODEV, ",nodev"},
		{MOUNT_NOEXEC, ",noexec"},	   {MOUNT_NOATIME, ",noatime"},
		{MOUNT_NODIRATIME, ",nodiratime"}, {MOUNT_RELATIME, ",relatime"},
		{MOUNT_NOSYMFOLLOW, ",nosymfollow"},
	};
	for (auto &o : opts)
		if (mnt->flags & o.flag)
			seq_puts(m, o.text);
	if (mnt->idmap)
		seq_puts(m, ",idmapped");
}

int show_source(seq_file *m, mount_handle *mnt)
{
	superblock *sb = mnt->sb;
	if (sb->s_ops->show_devname)
		return sb->s_ops->show_devname(m, mnt->root);
	const char *name = real_mount(mnt)->dev_name;
	mangle(m, name ? name : "none");
	return 0;
}

int show_vfsmnt(seq_file *m, mount_handle *mnt)
{
	proc_mounts *p = (proc_mounts *)m->private_data;
	superblock *sb = mnt->sb;
	path mnt_path = {mnt, mnt->root};
	int err = show_source(m, mnt);
	if (err)
		return err;
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, path_escapes);
	if (err)
		return err;
	seq_putc(m, ' ');
	show_type(m, sb);
	seq_puts(m, __mnt_is_readonly(mnt) ? " ro" : " rw");
	show_sb_opts(m, sb);
	show_mnt_opts(m, mnt);
	if (sb->s_ops->show_options) {
		err = sb->s_ops->show_options(m, mnt->root);
		if (err)
			return err;
	}
	seq_puts(m, " 0 0\n");
	return 0;
}

int show_mountinfo(seq_file *m, mount_handle *mnt)
{
	proc_mounts *p = (proc_mounts *)m->private_data;
	mount *r = real_mount(mnt);
	superblock *sb = mnt->sb;
	path mnt_path = {mnt, mnt->root};
	seq_printf(m, "%d %d %u:%u ", r->mount_id, r->parent->mount_id, MAJOR(sb->s_dev_number),
		   MINOR(sb->s_dev_number));
	int err;
	if (sb->s_ops->show_path) {
		err = sb->s_ops->show_path(m, mnt->root);
		if (err)
			return err;
	} else {
		seq_dentry(m, mnt->root, path_escapes);
	}
	seq_putc(m, ' ');
	err = seq_path_root(m, &mnt_path, &p->root, path_escapes);
	if (err)
		return err;
	seq_puts(m, mnt->flags & MOUNT_READONLY ? " ro" : " rw");
	show_mnt_opts(m, mnt);
	if (IS_MNT_SHARED(r))
		seq_printf(m, " shared:%d", r->group_id);
	if (r->master) {
		int master = r->master->group_id;
		int dom = get_dominating_id(r, &p->root);
		seq_printf(m, " master:%d", master);
		if (dom && dom != master)
			seq_printf(m, " propagate_from:%d", dom);
	}
	if (IS_MNT_UNBINDABLE(r))
		seq_puts(m, " unbindable");
	seq_puts(m, " - ");
	show_type(m, sb);
	seq_putc(m, ' ');
	err = show_source(m, mnt);
	if (err)
		return err;
	seq_puts(m, sb_rdonly(sb) ? " ro" : " rw");
	show_sb_opts(m, sb);
	if (sb->s_ops->show_options) {
		err = sb->s_ops->show_options(m, mnt->root);
		if (err)
			return err;
	}
	seq_putc(m, '\n');
	return 0;
}

int show_vfsstat(seq_file *m, mount_handle *mnt)
{
	proc_mounts *p = (proc_mounts *)m->private_data;
	mount *r = real_mount(mnt);
	superblock *sb = mnt->sb;
	path mnt_path = {mnt, mnt->root};
	int err;
	if (sb->s_ops->show_devname) {
		seq_puts(m, "device ");
		err = sb->s_ops->show_devname(m, mnt->root);
		if (err)
			return err;
	} else if (r->dev_name) {
		seq_puts(m, "device ");
		mangle(m, r->dev_name);
	} else {
		seq_puts(m, "no device");
	}
	seq_puts(m, " mounted on ");
	err = seq_path_root(m, &mnt_path, &p->root, path_escapes);
	if (err)
		return err;
	seq_putc(m, ' ');
	seq_puts(m, "with fstype ");
	show_type(m, sb);
	if (sb->s_ops->show_stats) {
		seq_putc(m, ' ');
		err = sb->s_ops->show_stats(m, mnt->root);
		if (err)
			return err;
	}
	seq_putc(m, '\n');
	return 0;
}

// ---- Iteration ----------------------------------------------------------------------------

// The first mount after the list position p, stepping over other readers'
// cursors; null at the end.
mount *mnt_list_next(mount_namespace *ns, list_head *p)
{
	mount *ret = nullptr;
	spin_lock(&ns->list_lock);
	for (p = p->next; p != &ns->mounts_list; p = p->next) {
		mount *m = list_entry(p, mount, ns_link);
		if (!(m->handle.flags & MOUNT_CURSOR)) {
			ret = m;
			break;
		}
	}
	spin_unlock(&ns->list_lock);
	return ret;
}

void *m_start(seq_file *m, loff_t *pos)
{
	proc_mounts *p = (proc_mounts *)m->private_data;
	namespace_read_lock();
	list_head *prev;
	if (!*pos) {
		prev = &p->ns->mounts_list;
	} else {
		prev = &p->cursor.ns_link;
		if (list_empty(prev))
			return nullptr;
	}
	return mnt_list_next(p->ns, prev);
}

void *m_next(seq_file *m, void *v, loff_t *pos)
{
	proc_mounts *p = (proc_mounts *)m->private_data;
	++*pos;
	return mnt_list_next(p->ns, &((mount *)v)->ns_link);
}

void m_stop(seq_file *m, void *v)
{
	proc_mounts *p = (proc_mounts *)m->private_data;
	mount_namespace *ns = p->ns;
	spin_lock(&ns->list_lock);
	if (v && !IS_ERR(v))
		list_move_tail(&p->cursor.ns_link, &((mount *)v)->ns_link);
	else
		list_del_init(&p->cursor.ns_link);
	spin_unlock(&ns->list_lock);
	namespace_read_unlock();
}

int m_show(seq_file *m, void *v)
{
	proc_mounts *p = (proc_mounts *)m->private_data;
	return p->show(m, &((mount *)v)->handle);
}

const seq_ops_table mounts_op = {
	.start = m_start,
	.stop = m_stop,
	.next = m_next,
	.show = m_show,
};

// ---- Files ----------------------------------------------------------------------------------

int mounts_open_common(inode *ino, file *f, int (*show)(seq_file *, mount_handle *))
{
	task_struct *task = get_pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
	if (!task)
		return -EINVAL;
	mount_namespace *ns;
	path root;
	spin_lock(&task->alloc_lock);
	nsproxy *nsp = task->nsproxy;
	if (!nsp || !nsp->mount) {
		spin_unlock(&task->alloc_lock);
		put_task_struct(task);
		return -EINVAL;
	}
	ns = nsp->mount;
	get_mnt_ns(ns);
	if (!task->fs) {
		spin_unlock(&task->alloc_lock);
		put_task_struct(task);
		put_mnt_ns(ns);
		return -ENOENT;
	}
	get_fs_root(task->fs, &root);
	spin_unlock(&task->alloc_lock);
	put_task_struct(task);

	proc_mounts *p = (proc_mounts *)__seq_open_private(f, &mounts_op, sizeof(*p));
	if (!p) {
		path_put(&root);
		put_mnt_ns(ns);
		return -ENOMEM;
	}
	seq_file *m = (seq_file *)f->private_data;
	m->poll_event = (int)(u32)ns->event;
	p->ns = ns;
	p->root = root;
	p->show = show;
	INIT_LIST_HEAD(&p->cursor.ns_link);
	p->cursor.handle.flags = MOUNT_CURSOR;
	return 0;
}

int mounts_open(inode *ino, file *f) { return mounts_open_common(ino, f, show_vfsmnt); }
int mountinfo_open(inode *ino, file *f) { return mounts_open_common(ino, f, show_mountinfo); }
int mountstats_open(inode *ino, file *f) { return mounts_open_common(ino, f, show_vfsstat); }

int mounts_release(inode *ino, file *f)
{
	seq_file *m = (seq_file *)f->private_data;
	proc_mounts *p = (proc_mounts *)m->private_data;
	path_put(&p->root);
	namespace_read_lock();
	spin_lock(&p->ns->list_lock);
	list_del(&p->cursor.ns_link);
	spin_unlock(&p->ns->list_lock);
	namespace_read_unlock();
	put_mnt_ns(p->ns);
	return seq_release_private(ino, f);
}

// Readable always; error and priority once after each change of the
// namespace, so that a waiter rereads the listing.
unsigned int mounts_poll(file *f, poll_wait_table *wait)
{
	seq_file *m = (seq_file *)f->private_data;
	proc_mounts *p = (proc_mounts *)m->private_data;
	mount_namespace *ns = p->ns;
	unsigned int res = POLLIN | POLLRDNORM;
	poll_wait(f, &ns->poll_wait, wait);
	int event = (int)(u32)READ_ONCE(ns->event);
	if (m->poll_event != event) {
		m->poll_event = event;
		res |= POLLERR | POLLPRI;
	}
	return res;
}

} // namespace

const file_ops_table proc_mounts_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mounts_open,
	.release = mounts_release,
};

const file_ops_table proc_mountinfo_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mountinfo_open,
	.release = mounts_release,
};

const file_ops_table proc_mountstats_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.poll = mounts_poll,
	.open = mountstats_open,
	.release = mounts_release,
};

// The descriptor directories of a process: "fd" with one link per open
// descriptor to the open file itself, and "fdinfo" with its position,
// flags, mount and inode.
#include "internal.h"
#include "../mount.h"

#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs_struct.h>
#include <omvek/libfs.h>
#include <omvek/namei.h>
#include <omvek/ptrace.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/security.h>
#include <omvek/seq_file.h>
#include <omvek/sprintf.h>
#include <omvek/stat.h>

namespace {

struct fd_details {
	unsigned int mode;	// FILE_MODE_READ | FILE_MODE_WRITE of the open file
	unsigned int fd;
};

// The file at fd in task's table with a reference, or null; its close-on-exec
// flag in *cloexec when asked.
file *task_fd_file(task_struct *task, unsigned int fd, bool *cloexec)
{
	file *f = nullptr;
	spin_lock_guard tl(&task->alloc_lock);
	files_struct *files = task->files;
	if (!files)
		return nullptr;
	spin_lock_guard g(&files->table_lock);
	fdtable *fdt = files->table;
	f = files_lookup_fd_raw(files, fd);
	if (f) {
		get_file(f);
		if (cloexec)
			*cloexec = test_bit(fd, fdt->cloexec_bits);
	}
	return f;
}

// Whether fd is open in task's table, and its file's access mode.
bool task_fd_mode(task_struct *task, unsigned int fd, unsigned int *mode)
{
	file *f = task_fd_file(task, fd, nullptr);
	if (!f)
		return false;
	*mode = f->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE);
	fput(f);
	return true;
}

void tid_fd_update_inode(task_struct *task, inode *ino, unsigned int f_mode)
{
	task_dump_owner(task, 0, &ino->owner_uid, &ino->owner_gid);
	if (S_ISLNK(ino->i_mode)) {
		umode_t i_mode = S_IFLNK;
		if (f_mode & FILE_MODE_READ)
			i_mode |= 0500;
		if (f_mode & FILE_MODE_WRITE)
			i_mode |= 0300;
		ino->i_mode = i_mode;
	}
}

int tid_fd_revalidate(struct dentry *d, unsigned int flags)
{
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	inode *ino = d->inode;
	if (!ino)
		return 0;
	task_struct *task = get_proc_task(ino);
	if (!task)
		return 0;
	unsigned int f_mode;
	bool open = task_fd_mode(task, PROC_I(ino)->fd, &f_mode);
	if (open)
		tid_fd_update_inode(task, ino, f_mode);
	put_task_struct(task);
	return open ? 1 : 0;
}

const dentry_ops_table tid_fd_dentry_operations = {
	.revalidate = tid_fd_revalidate,
	.delete_entry = pid_delete_dentry,
};

int proc_fd_link(struct dentry *d, path *p, task_struct *task)
{
	file *f = task_fd_file(task, PROC_I(d->inode)->fd, nullptr);
	if (!f)
		return -ENOENT;
	*p = f->path;
	path_get(p);
	fput(f);
	return 0;
}

struct dentry *proc_fd_instantiate(struct dentry *d, task_struct *task, const void *ptr)
{
	const fd_details *data = (const fd_details *)ptr;
	inode *ino = proc_pid_make_inode(d->super, task, S_IFLNK);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	proc_inode *ei = PROC_I(ino);
	ei->fd = data->fd;
	ino->ops = &proc_pid_link_inode_operations;
	ino->size = 64;
	ei->op = reinterpret_cast<void *>(proc_fd_link);
	tid_fd_update_inode(task, ino, data->mode);
	d_set_d_op(d, &tid_fd_dentry_operations);
	return d_splice_alias(ino, d);
}

struct dentry *proc_lookupfd_common(inode *dir, struct dentry *d, instantiate_t instantiate)
{
	task_struct *task = get_proc_task(dir);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return result;
	fd_details data;
	data.fd = name_to_int(d->name.name == nullptr ? "" : (const char *)d->name.name, d->name.len);
	if (data.fd != ~0u && task_fd_mode(task, data.fd, &data.mode))
		result = instantiate(d, task, &data);
	put_task_struct(task);
	return result;
}

// The first open descriptor at or after fd, with its access mode; false
// when none is left.
bool next_open_fd(task_struct *task, unsigned int *fd, unsigned int *mode)
{
	spin_lock_guard tl(&task->alloc_lock);
	files_struct *files = task->files;
	if (!files)
		return false;
	spin_lock_guard g(&files->table_lock);
	fdtable *fdt = files->table;
	for (unsigned int n = *fd; n < fdt->capacity; n++) {
		file *f = fdt->slots[n];
		if (f) {
			*fd = n;
			*mode = f->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE);
			return true;
		}
	}
	return false;
}

int proc_readfd_common(file *f, dir_reader *ctx, instantiate_t instantiate)
{
	task_struct *p = get_proc_task(f->inode);
	if (!p)
		return -ENOENT;
	if (!proc_emit_dots(f, ctx))
		goto out;
	for (unsigned int fd = (unsigned int)(ctx->pos - 2);; fd++) {
		fd_details data;
		data.fd = fd;
		if (!next_open_fd(p, &data.fd, &data.mode))
			break;
		fd = data.fd;
		ctx->pos = (loff_t)fd + 2;
		char name[12];
		unsigned int len = (unsigned int)snprintf(name, sizeof(name), "%u", fd);
		if (!proc_fill_cache(f, ctx, name, len, instantiate, p, &data))
			break;
		cond_resched();
	}
out:
	put_task_struct(p);
	return 0;
}

struct dentry *proc_lookupfd(inode *dir, struct dentry *d, unsigned int)
{
	return proc_lookupfd_common(dir, d, proc_fd_instantiate);
}

int proc_readfd(file *f, dir_reader *ctx) { return proc_readfd_common(f, ctx, proc_fd_instantiate); }

// A thread may always list its own process's descriptors.
int proc_fd_permission(mnt_idmap *idmap, inode *ino, int mask)
{
	int rv = generic_permission(idmap, ino, mask);
	if (rv == 0)
		return 0;
	rcu_read_lock();
	task_struct *p = pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
	if (p && same_thread_group(p, current))
		rv = 0;
	rcu_read_unlock();
	return rv;
}

int proc_fd_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
		    unsigned int query_flags)
{
	int rv = pid_getattr(idmap, p, stat, request_mask, query_flags);
	if (rv)
		return rv;
	task_struct *task = get_proc_task(p->dentry->inode);
	if (!task)
		return -ENOENT;
	// The directory's size is the number of open descriptors.
	unsigned long long count = 0;
	{
		spin_lock_guard tl(&task->alloc_lock);
		files_struct *files = task->files;
		if (files) {
			spin_lock_guard g(&files->table_lock);
			fdtable *fdt = files->table;
			for (unsigned int n = 0; n < fdt->capacity; n++)
				if (test_bit(n, fdt->open_bits))
					count++;
		}
	}
	put_task_struct(task);
	stat->size = count;
	return 0;
}

// ---- fdinfo -------------------------------------------------------------------------------------

int seq_show(seq_file *m, void *)
{
	inode *ino = (inode *)m->private_data;
	task_struct *task = get_proc_task(ino);
	if (!task)
		return -ENOENT;
	bool cloexec = false;
	file *f = task_fd_file(task, PROC_I(ino)->fd, &cloexec);
	put_task_struct(task);
	if (!f)
		return -ENOENT;
	unsigned int f_flags = f->status_flags;
	if (cloexec)
		f_flags |= O_CLOEXEC;
	seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\nino:\t%lu\n", (long long)f->position,
		   f_flags, real_mount(f->path.mnt)->mount_id, f->inode->ino);
	if (!seq_has_overflowed(m) && f->ops && f->ops->show_fdinfo)
		f->ops->show_fdinfo(m, f);
	fput(f);
	return 0;
}

int proc_fdinfo_access_allowed(inode *ino)
{
	task_struct *task = get_proc_task(ino);
	if (!task)
		return -ESRCH;
	bool allowed = ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
	put_task_struct(task);
	return allowed ? 0 : -EACCES;
}

int proc_fdinfo_permission(mnt_idmap *idmap, inode *ino, int mask)
{
	int rv = proc_fdinfo_access_allowed(ino);
	if (rv)
		return rv;
	return generic_permission(idmap, ino, mask);
}

int seq_fdinfo_open(inode *ino, file *f) { return single_open(f, seq_show, ino); }

const inode_ops_table proc_fdinfo_file_inode_operations = {
	.permission = proc_fdinfo_permission,
	.setattr = proc_nochmod_setattr,
};

const file_ops_table proc_fdinfo_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = seq_fdinfo_open,
	.release = single_release,
};

struct dentry *proc_fdinfo_instantiate(struct dentry *d, task_struct *task, const void *ptr)
{
	const fd_details *data = (const fd_details *)ptr;
	inode *ino = proc_pid_make_inode(d->super, task, S_IFREG | 0444);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	PROC_I(ino)->fd = data->fd;
	ino->ops = &proc_fdinfo_file_inode_operations;
	ino->file_ops = &proc_fdinfo_file_operations;
	tid_fd_update_inode(task, ino, 0);
	d_set_d_op(d, &tid_fd_dentry_operations);
	return d_splice_alias(ino, d);
}

struct dentry *proc_lookupfdinfo(inode *dir, struct dentry *d, unsigned int)
{
	return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}

int proc_readfdinfo(file *f, dir_reader *ctx)
{
	return proc_readfd_common(f, ctx, proc_fdinfo_instantiate);
}

} // namespace

const inode_ops_table proc_fd_inode_operations = {
	.lookup = proc_lookupfd,
	.permission = proc_fd_permission,
	.setattr = proc_nochmod_setattr,
	.getattr = proc_fd_getattr,
};

const file_ops_table proc_fd_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfd,
};

const inode_ops_table proc_fdinfo_inode_operations = {
	.lookup = proc_lookupfdinfo,
	.permission = proc_fdinfo_permission,
	.setattr = proc_nochmod_setattr,
};

const file_ops_table proc_fdinfo_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_readfdinfo,
};

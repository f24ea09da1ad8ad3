// The descriptor directories of a process: "fd" with one link per open
// descriptor to the open file itself, "fdinfo" with its position, flags,
// mount and inode, and "map_files" with one link per file-backed region.
#include "internal.h"
#include "../mount.h"

#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/fdtable.h>
#include <omvek/file.h>
#include <omvek/fs_struct.h>
#include <omvek/capability.h>
#include <omvek/libfs.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/rwsem.h>
#include <omvek/slab.h>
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
#include <omvek/string.h>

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

// ---- map_files ----------------------------------------------------------------------------------

// One hex number of a region name: no prefix, no leading zero unless it is
// the single digit 0; an empty number reads as zero.
const char *parse_region_number(const char *s, unsigned long *out)
{
	if (s[0] == '0' && ((s[1] >= '0' && s[1] <= '9') || (s[1] >= 'a' && s[1] <= 'f') ||
			    (s[1] >= 'A' && s[1] <= 'F')))
		return nullptr;
	unsigned long v = 0;
	for (;; s++) {
		unsigned int d;
		if (*s >= '0' && *s <= '9')
			d = (unsigned int)(*s - '0');
		else if (*s >= 'a' && *s <= 'f')
			d = (unsigned int)(*s - 'a' + 10);
		else if (*s >= 'A' && *s <= 'F')
			d = (unsigned int)(*s - 'A' + 10);
		else
			break;
		if (v > (~0ul >> 4))
			return nullptr;
		v = v << 4 | d;
	}
	*out = v;
	return s;
}

int dname_to_vma_addr(const struct dentry *d, unsigned long *start, unsigned long *end)
{
	char name[32];
	unsigned int len = d->name.len;
	if (len >= sizeof(name))
		return -EINVAL;
	memcpy(name, d->name.name, len);
	name[len] = 0;
	const char *p = parse_region_number(name, start);
	if (!p || *p != '-')
		return -EINVAL;
	p = parse_region_number(p + 1, end);
	if (!p || *p)
		return -EINVAL;
	return 0;
}

// The file-backed region of task with exactly [start, end), its file
// counted, or null; an error pointer when the lock wait was interrupted.
file *region_file(mm_struct *mm, unsigned long start, unsigned long end)
{
	if (down_read_killable(&mm->mmap_lock))
		return (file *)ERR_PTR(-EINTR);
	file *f = nullptr;
	vm_area_struct *vma = find_vma(mm, start);
	if (vma && vma->region_start == start && vma->region_end == end && vma->file)
		f = get_file(vma->file);
	up_read(&mm->mmap_lock);
	return f;
}

int map_files_d_revalidate(struct dentry *d, unsigned int flags)
{
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	inode *ino = d->inode;
	task_struct *task = get_proc_task(ino);
	if (!task)
		return 0;
	int status = 0;
	mm_struct *mm = mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
	unsigned long start, end;
	if (!IS_ERR(mm)) {
		if (!dname_to_vma_addr(d, &start, &end)) {
			file *f = region_file(mm, start, end);
			if (IS_ERR(f)) {
				status = (int)PTR_ERR(f);
			} else if (f) {
				status = 1;
				fput(f);
			}
		}
		mmput(mm);
	}
	if (status == 1)
		task_dump_owner(task, 0, &ino->owner_uid, &ino->owner_gid);
	put_task_struct(task);
	return status;
}

const dentry_ops_table tid_map_files_dentry_operations = {
	.revalidate = map_files_d_revalidate,
	.delete_entry = pid_delete_dentry,
};

int map_files_get_link(struct dentry *d, path *p, task_struct *task)
{
	mm_struct *mm = get_task_mm(task);
	if (!mm)
		return -ENOENT;
	unsigned long start, end;
	int rc = dname_to_vma_addr(d, &start, &end);
	if (!rc) {
		file *f = region_file(mm, start, end);
		if (IS_ERR(f)) {
			rc = (int)PTR_ERR(f);
		} else if (!f) {
			rc = -ENOENT;
		} else {
			*p = f->path;
			path_get(p);
			fput(f);
		}
	}
	mmput(mm);
	return rc;
}

// Following a region's link opens the mapped file itself, a power the
// checkpoint-restore tools are given and nobody else; reading where it
// leads is kept to them too.
bool may_follow_map_files(void) { return capable(CAP_CHECKPOINT_RESTORE) || capable(CAP_SYS_ADMIN); }

const char *proc_map_files_get_link(struct dentry *d, inode *ino, delayed_call *done)
{
	if (!may_follow_map_files())
		return (const char *)ERR_PTR(-EPERM);
	return proc_pid_get_link(d, ino, done);
}

int proc_map_files_readlink(struct dentry *d, char __user *buffer, int buflen)
{
	if (!may_follow_map_files())
		return -EPERM;
	return proc_pid_readlink(d, buffer, buflen);
}

const inode_ops_table proc_map_files_link_inode_operations = {
	.get_link = proc_map_files_get_link,
	.readlink = proc_map_files_readlink,
	.setattr = proc_nochmod_setattr,
};

struct map_files_entry {
	unsigned long start, end;
	unsigned int mode;	// FILE_MODE_READ | FILE_MODE_WRITE of the mapped file
};

struct dentry *proc_map_files_instantiate(struct dentry *d, task_struct *task, const void *ptr)
{
	unsigned int mode = *(const unsigned int *)ptr;
	umode_t i_mode = S_IFLNK;
	if (mode & FILE_MODE_READ)
		i_mode |= 0400;
	if (mode & FILE_MODE_WRITE)
		i_mode |= 0200;
	inode *ino = proc_pid_make_inode(d->super, task, i_mode);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	PROC_I(ino)->op = reinterpret_cast<void *>(map_files_get_link);
	ino->ops = &proc_map_files_link_inode_operations;
	ino->size = 64;
	d_set_d_op(d, &tid_map_files_dentry_operations);
	return d_splice_alias(ino, d);
}

struct dentry *proc_map_files_lookup(inode *dir, struct dentry *d, unsigned int)
{
	task_struct *task = get_proc_task(dir);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return result;
	unsigned long start, end;
	if (dname_to_vma_addr(d, &start, &end))
		goto out_put_task;
	{
		mm_struct *mm = mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
		if (IS_ERR(mm)) {
			result = (struct dentry *)mm;
			goto out_put_task;
		}
		file *f = region_file(mm, start, end);
		mmput(mm);
		if (IS_ERR(f)) {
			result = (struct dentry *)f;
		} else if (f) {
			unsigned int mode = f->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE);
			fput(f);
			result = proc_map_files_instantiate(d, task, &mode);
		}
	}
out_put_task:
	put_task_struct(task);
	return result;
}

int proc_map_files_readdir(file *f, dir_reader *ctx)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ENOENT;
	int ret = 0;
	map_files_entry *entries = nullptr;
	unsigned int count = 0, capacity = 0;
	mm_struct *mm;
	if (!proc_emit_dots(f, ctx))
		goto out_put_task;
	mm = mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
	if (IS_ERR(mm)) {
		ret = PTR_ERR(mm) == -ESRCH ? 0 : (int)PTR_ERR(mm);
		goto out_put_task;
	}
	ret = down_read_killable(&mm->mmap_lock);
	if (ret) {
		mmput(mm);
		goto out_put_task;
	}
	{
		// Names are gathered under the lock and emitted after it, since
		// filling the cache may call back into the file system.
		loff_t pos = 2;
		for (vm_area_struct *vma = find_vma(mm, 0); vma; vma = vma_next_of(mm, vma)) {
			if (!vma->file)
				continue;
			if (++pos <= ctx->pos)
				continue;
			if (count == capacity) {
				unsigned int ncap = capacity ? capacity * 2 : 16;
				map_files_entry *n = (map_files_entry *)kmalloc(ncap * sizeof(*n), GFP_KERNEL);
				if (!n) {
					ret = -ENOMEM;
					break;
				}
				if (entries)
					memcpy(n, entries, count * sizeof(*n));
				kfree(entries);
				entries = n;
				capacity = ncap;
			}
			entries[count].start = vma->region_start;
			entries[count].end = vma->region_end;
			entries[count].mode = vma->file->mode_bits & (FILE_MODE_READ | FILE_MODE_WRITE);
			count++;
		}
	}
	up_read(&mm->mmap_lock);
	mmput(mm);
	for (unsigned int i = 0; !ret && i < count; i++) {
		char buf[20];
		unsigned int len = (unsigned int)snprintf(buf, sizeof(buf), "%lx-%lx", entries[i].start,
							 entries[i].end);
		if (!proc_fill_cache(f, ctx, buf, len, proc_map_files_instantiate, task, &entries[i].mode))
			break;
		ctx->pos++;
	}
	kfree(entries);
out_put_task:
	put_task_struct(task);
	return ret;
}

} // namespace

const inode_ops_table proc_map_files_inode_operations = {
	.lookup = proc_map_files_lookup,
	.permission = proc_fd_permission,
	.setattr = proc_nochmod_setattr,
};

const file_ops_table proc_map_files_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_map_files_readdir,
};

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

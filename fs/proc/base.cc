// Per-process directories: /proc/PID and /proc/PID/task/TID, synthesised
// on lookup from two tables and the process-id records, with the owner and
// hiding rules that keep one process's details from another.
#include <omvek/kallsyms.h>
#include <omvek/sched/debug.h>
#include "internal.h"

#include <omvek/bitops.h>
#include <omvek/capability.h>
#include <omvek/cgroup.h>
#include <omvek/cred.h>
#include <omvek/gfp.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/mutex.h>
#include <omvek/oom.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/string_helpers.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs_struct.h>
#include <omvek/libfs.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/mount.h>
#include <omvek/namei.h>
#include <omvek/pid.h>
#include <omvek/ptrace.h>
#include <asm/fpu/xstate.h>
#include <omvek/rcupdate.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/security.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/stat.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>
#include <omvek/wait.h>
#include <omvek/user_namespace.h>

using proc_get_link_t = int (*)(struct dentry *, path *, task_struct *);

// One entry of a per-process directory.
struct pid_table_row {
	const char *name;
	unsigned int name_length;
	umode_t mode;
	const inode_ops_table *inode_ops;
	const file_ops_table *file_ops;
	void *op;
};

constexpr loff_t PROC_PID_OFFSET = 258;	     // first process position in the root
constexpr loff_t PROC_PID_LIST_END = 33026; // the highest process id plus the offset

static unsigned int pid_entry_nlink(const pid_table_row *rows, unsigned int n)
{
	unsigned int count = 2;
	for (unsigned int i = 0; i < n; i++)
		if (S_ISDIR(rows[i].mode))
			count++;
	return count;
}

task_struct *get_proc_task(const inode *ino)
{
	return get_pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
}

// ---- Ownership and access ---------------------------------------------------------------

void task_dump_owner(task_struct *task, umode_t mode, u32 *ruid, u32 *rgid)
{
	if (task->flags & PF_KTHREAD) {
		*ruid = 0;
		*rgid = 0;
		return;
	}
	rcu_read_lock();
	const cred *c = __task_cred(task);
	u32 uid = c->effective_uid, gid = c->effective_gid;
	rcu_read_unlock();
	if (mode != (S_IFDIR | 0555)) {
		spin_lock(&task->alloc_lock);
		// stand-in(mm): every address space is dumpable by its user, so
		// only a process without one is shown as root's.
		if (!task->mm) {
			uid = 0;
			gid = 0;
		}
		spin_unlock(&task->alloc_lock);
	}
	*ruid = uid;
	*rgid = gid;
}

void pid_update_inode(task_struct *task, inode *ino)
{
	task_dump_owner(task, ino->i_mode, &ino->owner_uid, &ino->owner_gid);
	ino->i_mode &= ~(S_ISUID | S_ISGID);
}

bool has_pid_permissions(proc_mount_info *fs_info, task_struct *task, int hide_pid_min)
{
	if (fs_info->hide_pid == HIDEPID_NOT_PTRACEABLE)
		return ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
	if (fs_info->hide_pid < hide_pid_min)
		return true;
	if (in_group_p(fs_info->exempt_gid))
		return true;
	return ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
}

static int proc_pid_permission(mnt_idmap *idmap, inode *ino, int mask)
{
	proc_mount_info *fs_info = proc_sb_info(ino->sb);
	task_struct *task = get_proc_task(ino);
	if (!task)
		return -ESRCH;
	bool allowed = has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS);
	put_task_struct(task);
	if (!allowed)
		return fs_info->hide_pid == HIDEPID_INVISIBLE ? -ENOENT : -EPERM;
	return generic_permission(idmap, ino, mask);
}

int proc_nochmod_setattr(mnt_idmap *idmap, struct dentry *d, iattr *attr)
{
	if (attr->change_mask & CHANGE_MODE)
		return -EPERM;
	int error = setattr_prepare(idmap, d, attr);
	if (error)
		return error;
	setattr_copy(idmap, d->inode, attr);
	return 0;
}

int pid_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
		       unsigned int)
{
	inode *ino = p->dentry->inode;
	proc_mount_info *fs_info = proc_sb_info(ino->sb);
	generic_fillattr(idmap, request_mask, ino, stat);
	stat->uid = 0;
	stat->gid = 0;
	task_struct *task = get_proc_task(ino);
	if (task) {
		if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
			put_task_struct(task);
			return -ENOENT;
		}
		task_dump_owner(task, ino->i_mode, &stat->uid, &stat->gid);
		put_task_struct(task);
	}
	return 0;
}

// ---- Dentries and inodes -----------------------------------------------------------------

static int pid_revalidate(struct dentry *d, unsigned int)
{
	inode *ino = READ_ONCE(d->inode);
	if (!ino)
		return 0;
	task_struct *task = get_proc_task(ino);
	if (!task)
		return 0;
	pid_update_inode(task, ino);
	put_task_struct(task);
	return 1;
}

int pid_delete_dentry(const struct dentry *d)
{
	inode *ino = d->inode;
	return ino && !pid_has_task(PROC_I(ino)->pid, PIDTYPE_PID);
}

const dentry_ops_table pid_dentry_operations = {
	.revalidate = pid_revalidate,
	.delete_entry = pid_delete_dentry,
};

static const inode_ops_table proc_def_inode_operations = {
	.setattr = proc_nochmod_setattr,
};

inode *proc_pid_make_inode(superblock *sb, task_struct *task, umode_t mode)
{
	inode *ino = new_inode(sb);
	if (!ino)
		return nullptr;
	ino->i_mode = mode;
	ino->ino = get_next_ino();
	simple_inode_init_ts(ino);
	ino->ops = &proc_def_inode_operations;
	struct pid *p = get_task_pid(task, PIDTYPE_PID);
	if (!p) {
		iput(ino);
		return nullptr;
	}
	PROC_I(ino)->pid = p;
	task_dump_owner(task, 0, &ino->owner_uid, &ino->owner_gid);
	return ino;
}

// A directory inode sits on its pid's inode list, so that the exit of the
// process drops its cached dentries at once.
static inode *proc_pid_make_base_inode(superblock *sb, task_struct *task)
{
	inode *ino = proc_pid_make_inode(sb, task, S_IFDIR | 0555);
	if (!ino)
		return nullptr;
	proc_inode *ei = PROC_I(ino);
	struct pid *p = ei->pid;
	spin_lock(&p->lock);
	hlist_add_head(&ei->sibling_link, &p->inodes);
	spin_unlock(&p->lock);
	return ino;
}

void proc_pid_evict_inode(proc_inode *ei)
{
	struct pid *p = ei->pid;
	if (S_ISDIR(ei->vfs_inode.i_mode)) {
		spin_lock(&p->lock);
		hlist_del_init(&ei->sibling_link);
		spin_unlock(&p->lock);
	}
	put_pid(p);
}

void proc_flush_pid(struct pid *p) { proc_invalidate_siblings_dcache(&p->inodes, &p->lock); }

// ---- Listing helper -------------------------------------------------------------------------

bool proc_fill_cache(file *f, dir_reader *ctx, const char *name, unsigned int len,
			    instantiate_t instantiate, task_struct *task, const void *ptr)
{
	struct dentry *dir = f->path.dentry;
	hashed_name qname = {0, len, (const unsigned char *)name};
	unsigned int type = 0;
	u64 ino = 1;
	struct dentry *child = d_hash_and_lookup(dir, &qname);
	if (!child) {
		waitqueue_head wq;
		init_waitqueue_head(&wq);
		child = d_alloc_parallel(dir, &qname, &wq);
		if (IS_ERR(child))
			goto end_instantiate;
		if (d_in_lookup(child)) {
			struct dentry *res = instantiate(child, task, ptr);
			// Adding the inode may have ended the lookup already; ending
			// it twice would unlink the entry from a chain it left.
			if (d_in_lookup(child))
				__d_lookup_unhash_wake(child);
			if (IS_ERR(res)) {
				dput(child);
				goto end_instantiate;
			}
			if (res) {
				dput(child);
				child = res;
			}
		}
	}
	if (IS_ERR(child))
		goto end_instantiate;
	if (child->inode) {
		ino = child->inode->ino;
		type = child->inode->i_mode >> 12;
	}
	dput(child);
end_instantiate:
	return dir_emit(ctx, name, (int)len, ino, type);
}

// ---- Links -----------------------------------------------------------------------------------

static int proc_cwd_link(struct dentry *, path *p, task_struct *task)
{
	int result = -ENOENT;
	spin_lock(&task->alloc_lock);
	if (task->fs) {
		get_fs_pwd(task->fs, p);
		result = 0;
	}
	spin_unlock(&task->alloc_lock);
	return result;
}

static int proc_root_link(struct dentry *, path *p, task_struct *task)
{
	int result = -ENOENT;
	spin_lock(&task->alloc_lock);
	if (task->fs) {
		get_fs_root(task->fs, p);
		result = 0;
	}
	spin_unlock(&task->alloc_lock);
	return result;
}

static int proc_exe_link(struct dentry *, path *p, task_struct *task)
{
	file *exe = nullptr;
	spin_lock(&task->alloc_lock);
	if (task->mm && task->mm->exe_file)
		exe = get_file(task->mm->exe_file);
	spin_unlock(&task->alloc_lock);
	if (!exe)
		return -ENOENT;
	*p = exe->path;
	path_get(p);
	fput(exe);
	return 0;
}

int call_proc_get_link(struct dentry *d, path *p)
{
	inode *ino = d->inode;
	task_struct *task = get_proc_task(ino);
	if (!task)
		return -ENOENT;
	int error = down_read_killable(&task->signal->exec_update_lock);
	if (error) {
		put_task_struct(task);
		return error;
	}
	error = -EACCES;
	if (ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS))
		error = reinterpret_cast<proc_get_link_t>(PROC_I(ino)->op)(d, p, task);
	up_read(&task->signal->exec_update_lock);
	put_task_struct(task);
	return error;
}

const char *proc_pid_get_link(struct dentry *d, inode *, delayed_call *)
{
	if (!d)
		return (const char *)ERR_PTR(-ECHILD);
	path p;
	int error = call_proc_get_link(d, &p);
	if (error)
		return (const char *)ERR_PTR(error);
	error = nd_jump_link(&p);
	return error ? (const char *)ERR_PTR(error) : nullptr;
}

static int do_proc_readlink(const path *p, char __user *buffer, int buflen)
{
	char *tmp = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!tmp)
		return -ENOMEM;
	char *pathname = d_path(p, tmp, PAGE_SIZE);
	int len = (int)PTR_ERR(pathname);
	if (!IS_ERR(pathname)) {
		len = (int)(tmp + PAGE_SIZE - 1 - pathname);
		if (len > buflen)
			len = buflen;
		if (copy_to_user(buffer, pathname, len))
			len = -EFAULT;
	}
	kfree(tmp);
	return len;
}

int proc_pid_readlink(struct dentry *d, char __user *buffer, int buflen)
{
	path p;
	int error = call_proc_get_link(d, &p);
	if (error)
		return error;
	error = do_proc_readlink(&p, buffer, buflen);
	path_put(&p);
	return error;
}

const inode_ops_table proc_pid_link_inode_operations = {
	.get_link = proc_pid_get_link,
	.readlink = proc_pid_readlink,
	.setattr = proc_nochmod_setattr,
};

// ---- Table directories -------------------------------------------------------------------------

static struct dentry *proc_pident_instantiate(struct dentry *d, task_struct *task, const void *ptr)
{
	const pid_table_row *p = static_cast<const pid_table_row *>(ptr);
	inode *ino = proc_pid_make_inode(d->super, task, p->mode);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	proc_inode *ei = PROC_I(ino);
	if (S_ISDIR(ino->i_mode))
		set_nlink(ino, 2);
	if (p->inode_ops)
		ino->ops = p->inode_ops;
	if (p->file_ops)
		ino->file_ops = p->file_ops;
	ei->op = p->op;
	pid_update_inode(task, ino);
	d_set_d_op(d, &pid_dentry_operations);
	return d_splice_alias(ino, d);
}

static struct dentry *proc_pident_lookup(inode *dir, struct dentry *d, const pid_table_row *rows,
					 unsigned int n)
{
	task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return res;
	for (unsigned int i = 0; i < n; i++) {
		const pid_table_row *p = &rows[i];
		if (p->name_length != d->name.len)
			continue;
		if (!memcmp(d->name.name, p->name, p->name_length)) {
			res = proc_pident_instantiate(d, task, p);
			break;
		}
	}
	put_task_struct(task);
	return res;
}

// "." and ".." at positions 0 and 1; false when the buffer is full.
bool proc_emit_dots(file *f, dir_reader *ctx)
{
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, f->inode->ino, S_IFDIR >> 12))
			return false;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, f->path.dentry->parent->inode->ino, S_IFDIR >> 12))
			return false;
		ctx->pos = 2;
	}
	return true;
}

static int proc_pident_readdir(file *f, dir_reader *ctx, const pid_table_row *rows, unsigned int n)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ENOENT;
	if (!proc_emit_dots(f, ctx))
		goto out;
	for (loff_t i = ctx->pos - 2; i < (loff_t)n; i++) {
		const pid_table_row *p = &rows[i];
		if (!proc_fill_cache(f, ctx, p->name, p->name_length, proc_pident_instantiate, task, p))
			break;
		ctx->pos++;
	}
out:
	put_task_struct(task);
	return 0;
}

// The old oom_adj scale: -17 disables killing, 15 is its top.
constexpr int OOM_DISABLE_LEGACY = -17;
constexpr int OOM_ADJUST_MAX_LEGACY = 15;
// Core-dump filter bits 0-8 live in bits 2-10 of the address-space flags.
constexpr unsigned int MMF_DUMP_FILTER_SHIFT = 2;
constexpr unsigned int MMF_DUMP_FILTER_BITS = 9;

// Reads a kernel buffer at *ppos into the caller's buffer.
static ssize_t proc_read_buffer(char __user *to, size_t count, loff_t *ppos, const void *from,
				size_t available)
{
	loff_t pos = *ppos;
	if (pos < 0)
		return -EINVAL;
	if ((size_t)pos >= available || !count)
		return 0;
	if (count > available - (size_t)pos)
		count = available - (size_t)pos;
	size_t left = copy_to_user(to, (const char *)from + pos, count);
	if (left == count)
		return -EFAULT;
	count -= left;
	*ppos = pos + (loff_t)count;
	return (ssize_t)count;
}

// ---- Single-record files ------------------------------------------------------------------------

static int proc_single_show(seq_file *m, void *)
{
	inode *ino = (inode *)m->private_data;
	task_struct *task = get_proc_task(ino);
	if (!task)
		return -ESRCH;
	int ret = reinterpret_cast<proc_pid_show_t>(PROC_I(ino)->op)(m, proc_pid_ns(ino->sb),
								     PROC_I(ino)->pid, task);
	put_task_struct(task);
	return ret;
}

static int proc_pid_single_open(inode *ino, file *f)
{
	return single_open(f, proc_single_show, ino);
}

static const file_ops_table proc_single_file_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = proc_pid_single_open,
	.release = single_release,
};

// ---- Memory views -------------------------------------------------------------------------------

// Until the boot option says otherwise only the tracer may write through
// read-only mappings: forcing for anyone with attach access would let a
// process patch the text of any program it may debug without stopping it.
int proc_mem_force_override = PROC_MEM_FORCE_PTRACE;

static int __init early_proc_mem_force_override(char *buf)
{
	if (!buf || !*buf)
		return -EINVAL;
	if (!strcmp(buf, "always"))
		proc_mem_force_override = PROC_MEM_FORCE_ALWAYS;
	else if (!strcmp(buf, "ptrace"))
		proc_mem_force_override = PROC_MEM_FORCE_PTRACE;
	else if (!strcmp(buf, "never"))
		proc_mem_force_override = PROC_MEM_FORCE_NEVER;
	return 0;
}
early_param("proc_mem.force_override", early_proc_mem_force_override);

static mm_struct *proc_mem_open(inode *ino, unsigned int mode)
{
	task_struct *task = get_proc_task(ino);
	if (!task)
		return (mm_struct *)ERR_PTR(-ESRCH);
	mm_struct *mm = mm_access(task, mode | PTRACE_MODE_FSCREDS);
	put_task_struct(task);
	if (IS_ERR(mm))
		return PTR_ERR(mm) == -ESRCH ? nullptr : mm;
	// The file keeps the record, not the users: the process may exit and
	// its memory go while the file stays open.
	mmgrab(mm);
	mmput(mm);
	return mm;
}

static int __mem_open(inode *ino, file *f, unsigned int mode)
{
	mm_struct *mm = proc_mem_open(ino, mode);
	if (IS_ERR(mm))
		return (int)PTR_ERR(mm);
	f->private_data = mm;
	return 0;
}

static int mem_open(inode *ino, file *f)
{
	int ret = __mem_open(ino, f, PTRACE_MODE_ATTACH);
	// Addresses above 2 GiB are positions past the signed range.
	f->mode_bits |= FILE_MODE_UNSIGNED_OFFSET;
	return ret;
}

static bool proc_mem_foll_force(file *f, mm_struct *mm)
{
	switch (proc_mem_force_override) {
	case PROC_MEM_FORCE_NEVER:
		return false;
	case PROC_MEM_FORCE_PTRACE: {
		bool ptrace_active = false;
		task_struct *task = get_proc_task(f->inode);
		if (task) {
			rcu_read_lock();
			ptrace_active = (task->ptrace & PT_PTRACED) && task->parent == current &&
					task->mm == mm;
			rcu_read_unlock();
			put_task_struct(task);
		}
		return ptrace_active;
	}
	default:
		return true;
	}
}

static ssize_t mem_rw(file *f, char __user *buf, size_t count, loff_t *ppos, int write)
{
	mm_struct *mm = (mm_struct *)f->private_data;
	unsigned long addr = (unsigned long)*ppos;
	if (!mm)
		return 0;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t copied = 0;
	if (!mmget_not_zero(mm))
		goto free;
	{
		unsigned int flags = (proc_mem_foll_force(f, mm) ? FOLL_FORCE : 0u) | (write ? FOLL_WRITE : 0);
		while (count > 0) {
			size_t this_len = count < PAGE_SIZE ? count : PAGE_SIZE;
			if (write && copy_from_user(page, buf, this_len)) {
				copied = copied ? copied : -EFAULT;
				break;
			}
			int n = access_remote_vm(mm, addr, page, (int)this_len, flags);
			if (!n) {
				if (!copied)
					copied = -EIO;
				break;
			}
			// A caller's buffer that faults part-way still learns how much
			// moved before it.
			if (!write && copy_to_user(buf, page, (size_t)n)) {
				copied = copied ? copied : -EFAULT;
				break;
			}
			buf += n;
			addr += (unsigned long)n;
			copied += n;
			count -= (size_t)n;
		}
		*ppos = (loff_t)addr;
		mmput(mm);
	}
free:
	free_page((unsigned long)page);
	return copied;
}

static ssize_t mem_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(f, buf, count, ppos, 0);
}

static ssize_t mem_write(file *f, const char __user *buf, size_t count, loff_t *ppos)
{
	return mem_rw(f, (char __user *)buf, count, ppos, 1);
}

static loff_t mem_lseek(file *f, loff_t offset, int whence)
{
	switch (whence) {
	case 0:	// from the start
		f->position = offset;
		break;
	case 1:	// from here
		f->position = (loff_t)((unsigned long long)f->position + (unsigned long long)offset);
		break;
	default:
		return -EINVAL;
	}
	return f->position;
}

static int mem_release(inode *, file *f)
{
	mm_struct *mm = (mm_struct *)f->private_data;
	if (mm)
		mmdrop(mm);
	return 0;
}

const file_ops_table proc_mem_operations = {
	.llseek = mem_lseek,
	.read = mem_read,
	.write = mem_write,
	.open = mem_open,
	.release = mem_release,
};

static int environ_open(inode *ino, file *f) { return __mem_open(ino, f, PTRACE_MODE_READ); }

static ssize_t environ_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	mm_struct *mm = (mm_struct *)f->private_data;
	if (!mm || !mm->envs_end)
		return 0;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	unsigned long src = (unsigned long)*ppos;
	if (!mmget_not_zero(mm))
		goto free;
	{
		unsigned long env_start, env_end;
		spin_lock(&mm->layout_lock);
		env_start = mm->envs_start;
		env_end = mm->envs_end;
		spin_unlock(&mm->layout_lock);
		while (count > 0) {
			if (src >= env_end - env_start)
				break;
			size_t this_len = PAGE_SIZE;
			if (this_len > count)
				this_len = count;
			if (this_len > env_end - (env_start + src))
				this_len = env_end - (env_start + src);
			int n = access_remote_vm(mm, env_start + src, page, (int)this_len, 0);
			if (n <= 0) {
				if (!ret)
					ret = n;
				break;
			}
			if (copy_to_user(buf, page, (size_t)n)) {
				ret = -EFAULT;
				break;
			}
			ret += n;
			src += (unsigned long)n;
			buf += n;
			count -= (size_t)n;
		}
		*ppos = (loff_t)src;
		mmput(mm);
	}
free:
	free_page((unsigned long)page);
	return ret;
}

const file_ops_table proc_environ_operations = {
	.llseek = generic_file_llseek,
	.read = environ_read,
	.open = environ_open,
	.release = mem_release,
};

static int auxv_open(inode *ino, file *f) { return __mem_open(ino, f, PTRACE_MODE_READ); }

static ssize_t auxv_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	mm_struct *mm = (mm_struct *)f->private_data;
	if (!mm)
		return 0;
	const unsigned long *auxv = mm->saved_aux;
	size_t nwords = 0;
	size_t max = ARRAY_SIZE(mm->saved_aux);
	while (nwords + 1 < max && auxv[nwords])
		nwords += 2;
	nwords += 2;	// the terminating pair
	if (nwords > max)
		nwords = max;
	return proc_read_buffer(buf, count, ppos, auxv, nwords * sizeof(*auxv));
}

const file_ops_table proc_auxv_operations = {
	.llseek = generic_file_llseek,
	.read = auxv_read,
	.open = auxv_open,
	.release = mem_release,
};

// A process that rewrote its argument area (a title setter) is shown up to
// the first NUL of what it wrote, within one page.
static ssize_t get_mm_proctitle(mm_struct *mm, char __user *buf, size_t count, unsigned long pos,
				unsigned long arg_start)
{
	if (pos >= PAGE_SIZE)
		return 0;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t ret = 0;
	int got = access_remote_vm(mm, arg_start, page, PAGE_SIZE, 0);
	if (got > 0) {
		size_t len = strnlen(page, (size_t)got);
		if (len < (size_t)got)
			len++;	// the NUL belongs to the text
		if (len > pos) {
			len -= pos;
			if (len > count)
				len = count;
			size_t left = copy_to_user(buf, page + pos, len);
			len -= left;
			ret = len ? (ssize_t)len : -EFAULT;
		}
	}
	free_page((unsigned long)page);
	return ret;
}

static ssize_t get_mm_cmdline(mm_struct *mm, char __user *buf, size_t count, loff_t *ppos)
{
	unsigned long pos = (unsigned long)*ppos;
	if (!mm->envs_end)
		return 0;
	unsigned long arg_start, arg_end, env_start, env_end;
	spin_lock(&mm->layout_lock);
	arg_start = mm->args_start;
	arg_end = mm->args_end;
	env_start = mm->envs_start;
	env_end = mm->envs_end;
	spin_unlock(&mm->layout_lock);
	if (arg_start >= arg_end)
		return 0;
	if (env_start != arg_end || env_end < env_start)
		env_start = env_end = arg_end;
	unsigned long len = env_end - arg_start;
	if (pos >= len)
		return 0;
	if (count > len - pos)
		count = len - pos;
	if (!count)
		return 0;
	char c;
	if (access_remote_vm(mm, arg_end - 1, &c, 1, 0) == 1 && c)
		return get_mm_proctitle(mm, buf, count, pos, arg_start);

	pos += arg_start;
	if (pos < arg_start || pos >= arg_end)
		return 0;
	if (count > arg_end - pos)
		count = arg_end - pos;
	char *page = (char *)__get_free_page(GFP_KERNEL);
	if (!page)
		return -ENOMEM;
	ssize_t len_done = 0;
	while (count) {
		size_t size = count < PAGE_SIZE ? count : PAGE_SIZE;
		int got = access_remote_vm(mm, pos, page, (int)size, 0);
		if (got <= 0)
			break;
		size_t left = copy_to_user(buf, page, (size_t)got);
		if (left) {
			size_t moved = (size_t)got - left;
			if (!moved && !len_done)
				len_done = -EFAULT;
			else
				len_done += (ssize_t)moved;
			break;
		}
		pos += (unsigned long)got;
		buf += got;
		len_done += got;
		count -= (size_t)got;
	}
	free_page((unsigned long)page);
	return len_done;
}

static ssize_t proc_pid_cmdline_read(file *f, char __user *buf, size_t count, loff_t *pos)
{
	task_struct *tsk = get_proc_task(f->inode);
	if (!tsk)
		return -ESRCH;
	mm_struct *mm = get_task_mm(tsk);
	put_task_struct(tsk);
	if (!mm)
		return 0;
	ssize_t ret = get_mm_cmdline(mm, buf, count, pos);
	mmput(mm);
	if (ret > 0)
		*pos += ret;
	return ret;
}

const file_ops_table proc_pid_cmdline_ops = {
	.llseek = generic_file_llseek,
	.read = proc_pid_cmdline_read,
};

// ---- Control files ------------------------------------------------------------------------------

static const struct limit_row {
	const char *name;
	const char *unit;
} limit_names[RLIM_NLIMITS] = {
	{"Max cpu time", "seconds"},	    {"Max file size", "bytes"},
	{"Max data size", "bytes"},	    {"Max stack size", "bytes"},
	{"Max core file size", "bytes"},    {"Max resident set", "bytes"},
	{"Max processes", "processes"},	    {"Max open files", "files"},
	{"Max locked memory", "bytes"},	    {"Max address space", "bytes"},
	{"Max file locks", "locks"},	    {"Max pending signals", "signals"},
	{"Max msgqueue size", "bytes"},	    {"Max nice priority", nullptr},
	{"Max realtime priority", nullptr}, {"Max realtime timeout", "us"},
};

static int proc_pid_limits(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	rlimit rlim[RLIM_NLIMITS];
	unsigned long flags;
	if (!__lock_task_sighand(task, &flags))
		return 0;
	memcpy(rlim, task->signal->rlim, sizeof(rlim));
	unlock_task_sighand(task, &flags);

	seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
	for (unsigned int i = 0; i < RLIM_NLIMITS; i++) {
		if (rlim[i].rlim_cur == RLIM_INFINITY)
			seq_printf(m, "%-25s %-20s ", limit_names[i].name, "unlimited");
		else
			seq_printf(m, "%-25s %-20lu ", limit_names[i].name, rlim[i].rlim_cur);
		if (rlim[i].rlim_max == RLIM_INFINITY)
			seq_printf(m, "%-20s ", "unlimited");
		else
			seq_printf(m, "%-20lu ", rlim[i].rlim_max);
		if (limit_names[i].unit)
			seq_printf(m, "%-10s\n", limit_names[i].unit);
		else
			seq_putc(m, '\n');
	}
	return 0;
}

static int proc_pid_personality(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return err;
	if (ptrace_may_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS))
		seq_printf(m, "%08x\n", task->personality);
	else
		err = -EPERM;
	up_read(&task->signal->exec_update_lock);
	return err;
}

static int proc_pid_syscall(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	int err = down_read_killable(&task->signal->exec_update_lock);
	if (err)
		return err;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH | PTRACE_MODE_FSCREDS)) {
		up_read(&task->signal->exec_update_lock);
		return -EPERM;
	}
	syscall_info info;
	if (task_current_syscall(task, &info))
		seq_puts(m, "running\n");
	else if (info.data.nr < 0)
		seq_printf(m, "%d 0x%llx 0x%llx\n", info.data.nr, info.sp, info.instruction_pointer);
	else
		seq_printf(m, "%d 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx 0x%llx\n",
			   info.data.nr, info.data.args[0], info.data.args[1], info.data.args[2],
			   info.data.args[3], info.data.args[4], info.data.args[5], info.sp,
			   info.instruction_pointer);
	up_read(&task->signal->exec_update_lock);
	return 0;
}

static int proc_pid_wchan(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	int err = down_read_interruptible(&task->signal->exec_update_lock);
	if (err)
		return err;
	unsigned long wchan = 0;
	if (ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS))
		wchan = get_wchan(task);
	char symname[KSYM_NAME_LEN];
	if (wchan && !lookup_symbol_name(wchan, symname))
		seq_puts(m, symname);
	else
		seq_putc(m, '0');
	up_read(&task->signal->exec_update_lock);
	return 0;
}

static int proc_pid_schedstat(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	seq_printf(m, "%llu %llu %lu\n", (unsigned long long)task->se.sum_exec_runtime,
		   (unsigned long long)task->sched_info.run_delay, task->sched_info.pcount);
	return 0;
}

static int proc_oom_score(seq_file *m, pid_namespace *, struct pid *, task_struct *task)
{
	unsigned long totalpages = totalram_pages();
	long badness = oom_badness(task, totalpages);
	unsigned long points = 0;
	if (badness != LONG_MIN)
		points = (unsigned long)((2000 + 2 * (badness * 1000 / (long)totalpages)) / 3);
	seq_printf(m, "%lu\n", points);
	return 0;
}

static DEFINE_MUTEX(oom_adjust_lock);

static int __set_oom_adj(file *f, int oom_adj, bool legacy)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ESRCH;
	int err = 0;
	mutex_lock(&oom_adjust_lock);
	if (legacy) {
		if (oom_adj < task->signal->oom_score_adj && !capable(CAP_SYS_RESOURCE)) {
			err = -EACCES;
			goto out;
		}
		static bool warned;
		if (!warned) {
			warned = true;
			char comm[TASK_COMM_LEN];
			pr_warn("%s (%d): /proc/%d/oom_adj is deprecated, please use /proc/%d/oom_score_adj instead.\n",
				__get_task_comm(comm, sizeof(comm), current), current->pid,
				task->pid, task->pid);
		}
	} else if ((short)oom_adj < task->signal->oom_score_adj_min && !capable(CAP_SYS_RESOURCE)) {
		err = -EACCES;
		goto out;
	}
	task->signal->oom_score_adj = (short)oom_adj;
	if (!legacy && capable(CAP_SYS_RESOURCE))
		task->signal->oom_score_adj_min = (short)oom_adj;
out:
	mutex_unlock(&oom_adjust_lock);
	put_task_struct(task);
	return err;
}

// At most 12 bytes of text, white space stripped, as a number in any base.
static int read_oom_number(const char __user *buf, size_t count, int *value)
{
	char buffer[13] = {};
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	return kstrtoint(strim(buffer), 0, value);
}

static ssize_t oom_adj_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ESRCH;
	int oom_adj;
	if (task->signal->oom_score_adj == OOM_SCORE_ADJ_MAX)
		oom_adj = OOM_ADJUST_MAX_LEGACY;
	else
		oom_adj = task->signal->oom_score_adj * -OOM_DISABLE_LEGACY / OOM_SCORE_ADJ_MAX;
	if (oom_adj > OOM_ADJUST_MAX_LEGACY)
		oom_adj = OOM_ADJUST_MAX_LEGACY;
	put_task_struct(task);
	char buffer[13];
	int len = snprintf(buffer, sizeof(buffer), "%d\n", oom_adj);
	return proc_read_buffer(buf, count, ppos, buffer, (size_t)len);
}

static ssize_t oom_adj_write(file *f, const char __user *buf, size_t count, loff_t *)
{
	int oom_adj;
	int err = read_oom_number(buf, count, &oom_adj);
	if (err)
		return err;
	if (oom_adj < OOM_DISABLE_LEGACY || oom_adj > OOM_ADJUST_MAX_LEGACY)
		return -EINVAL;
	// The old scale reaches the new one's top only at its own top.
	if (oom_adj == OOM_ADJUST_MAX_LEGACY)
		oom_adj = OOM_SCORE_ADJ_MAX;
	else
		oom_adj = oom_adj * OOM_SCORE_ADJ_MAX / -OOM_DISABLE_LEGACY;
	err = __set_oom_adj(f, oom_adj, true);
	return err ? err : (ssize_t)(count < 12 ? count : 12);
}

static ssize_t oom_score_adj_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ESRCH;
	short adj = task->signal->oom_score_adj;
	put_task_struct(task);
	char buffer[13];
	int len = snprintf(buffer, sizeof(buffer), "%hd\n", adj);
	return proc_read_buffer(buf, count, ppos, buffer, (size_t)len);
}

static ssize_t oom_score_adj_write(file *f, const char __user *buf, size_t count, loff_t *)
{
	int adj;
	int err = read_oom_number(buf, count, &adj);
	if (err)
		return err;
	if (adj < OOM_SCORE_ADJ_MIN || adj > OOM_SCORE_ADJ_MAX)
		return -EINVAL;
	err = __set_oom_adj(f, adj, false);
	return err ? err : (ssize_t)(count < 12 ? count : 12);
}

static const file_ops_table proc_oom_adj_operations = {
	.llseek = generic_file_llseek,
	.read = oom_adj_read,
	.write = oom_adj_write,
};

static const file_ops_table proc_oom_score_adj_operations = {
	.llseek = default_llseek,
	.read = oom_score_adj_read,
	.write = oom_score_adj_write,
};

static int comm_show(seq_file *m, void *)
{
	inode *ino = (inode *)m->private_data;
	task_struct *p = get_proc_task(ino);
	if (!p)
		return -ESRCH;
	proc_task_name(m, p, false);
	seq_putc(m, '\n');
	put_task_struct(p);
	return 0;
}

static int comm_open(inode *ino, file *f) { return single_open(f, comm_show, ino); }

static ssize_t comm_write(file *f, const char __user *buf, size_t count, loff_t *)
{
	char buffer[TASK_COMM_LEN] = {};
	size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, len))
		return -EFAULT;
	task_struct *p = get_proc_task(f->inode);
	if (!p)
		return -ESRCH;
	ssize_t ret = (ssize_t)count;
	if (same_thread_group(current, p)) {
		spin_lock_guard g(&p->alloc_lock);
		memcpy(p->comm, buffer, sizeof(buffer));
	} else {
		ret = -EINVAL;
	}
	put_task_struct(p);
	return ret;
}

static const file_ops_table proc_pid_set_comm_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = comm_write,
	.open = comm_open,
	.release = single_release,
};

// Any thread of the group may read and rename its siblings.
static int proc_tid_comm_permission(mnt_idmap *idmap, inode *ino, int mask)
{
	task_struct *task = get_proc_task(ino);
	if (!task)
		return -ESRCH;
	bool is_same_tgroup = same_thread_group(current, task);
	put_task_struct(task);
	if (is_same_tgroup && !(mask & PERM_EXEC))
		return 0;
	return generic_permission(idmap, ino, mask);
}

static const inode_ops_table proc_tid_comm_inode_operations = {
	.permission = proc_tid_comm_permission,
	.setattr = proc_nochmod_setattr,
};

static ssize_t proc_coredump_filter_read(file *f, char __user *buf, size_t count, loff_t *ppos)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ESRCH;
	mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return 0;
	char buffer[16];
	int len = snprintf(buffer, sizeof(buffer), "%08lx\n",
			   (mm->mm_flags >> MMF_DUMP_FILTER_SHIFT) & ((1ul << MMF_DUMP_FILTER_BITS) - 1));
	mmput(mm);
	return proc_read_buffer(buf, count, ppos, buffer, (size_t)len);
}

static ssize_t proc_coredump_filter_write(file *f, const char __user *buf, size_t count, loff_t *)
{
	char buffer[24] = {};
	size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, len))
		return -EFAULT;
	unsigned int val;
	int err = kstrtouint(strim(buffer), 0, &val);
	if (err)
		return err;
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ESRCH;
	mm_struct *mm = get_task_mm(task);
	put_task_struct(task);
	if (!mm)
		return -ESRCH;
	for (unsigned int i = 0; i < MMF_DUMP_FILTER_BITS; i++) {
		if (val & (1u << i))
			set_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->mm_flags);
		else
			clear_bit(i + MMF_DUMP_FILTER_SHIFT, &mm->mm_flags);
	}
	mmput(mm);
	return (ssize_t)count;
}

static const file_ops_table proc_coredump_filter_operations = {
	.llseek = generic_file_llseek,
	.read = proc_coredump_filter_read,
	.write = proc_coredump_filter_write,
};

static int timerslack_ns_show(seq_file *m, void *)
{
	inode *ino = (inode *)m->private_data;
	task_struct *p = get_proc_task(ino);
	if (!p)
		return -ESRCH;
	int err = 0;
	if (p != current) {
		rcu_read_lock();
		bool ok = ns_capable(__task_cred(p)->user_namespace, CAP_SYS_NICE);
		rcu_read_unlock();
		if (!ok)
			err = -EPERM;
	}
	if (!err) {
		spin_lock_guard g(&p->alloc_lock);
		seq_printf(m, "%llu\n", (unsigned long long)p->timer_slack_ns);
	}
	put_task_struct(p);
	return err;
}

static int timerslack_ns_open(inode *ino, file *f) { return single_open(f, timerslack_ns_show, ino); }

static ssize_t timerslack_ns_write(file *f, const char __user *buf, size_t count, loff_t *)
{
	char buffer[24] = {};
	size_t len = count < sizeof(buffer) - 1 ? count : sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, len))
		return -EFAULT;
	unsigned long long slack_ns;
	int err = kstrtoull(strim(buffer), 10, &slack_ns);
	if (err)
		return err;
	task_struct *p = get_proc_task(f->inode);
	if (!p)
		return -ESRCH;
	if (p != current) {
		rcu_read_lock();
		bool ok = ns_capable(__task_cred(p)->user_namespace, CAP_SYS_NICE);
		rcu_read_unlock();
		if (!ok) {
			put_task_struct(p);
			return -EPERM;
		}
	}
	{
		spin_lock_guard g(&p->alloc_lock);
		if (p->policy == SCHED_FIFO || p->policy == SCHED_RR || p->policy == SCHED_DEADLINE)
			p->timer_slack_ns = 0;
		else if (slack_ns == 0)
			p->timer_slack_ns = p->default_timer_slack_ns;
		else
			p->timer_slack_ns = (unsigned long)slack_ns;
	}
	put_task_struct(p);
	return (ssize_t)count;
}

static const file_ops_table proc_pid_set_timerslack_ns_operations = {
	.llseek = seq_lseek,
	.read = seq_read,
	.write = timerslack_ns_write,
	.open = timerslack_ns_open,
	.release = single_release,
};

// ---- /proc/PID/task -------------------------------------------------------------------------------

static struct dentry *proc_task_lookup(inode *dir, struct dentry *d, unsigned int flags);
static int proc_task_readdir(file *f, dir_reader *ctx);
static int proc_task_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
			     unsigned int query_flags);

static const inode_ops_table proc_task_inode_operations = {
	.lookup = proc_task_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_nochmod_setattr,
	.getattr = proc_task_getattr,
};

static const file_ops_table proc_task_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_task_readdir,
};

#define DIR_ROW(NAME, MODE, IOPS, FOPS) \
	{NAME, sizeof(NAME) - 1, (umode_t)(S_IFDIR | (MODE)), IOPS, FOPS, nullptr}
#define LNK_ROW(NAME, GET_LINK) \
	{NAME, sizeof(NAME) - 1, (umode_t)(S_IFLNK | 0777), &proc_pid_link_inode_operations, \
	 nullptr, reinterpret_cast<void *>(static_cast<proc_get_link_t>(GET_LINK))}

#define REG_ROW(NAME, MODE, FOPS) \
	{NAME, sizeof(NAME) - 1, (umode_t)(S_IFREG | (MODE)), nullptr, &FOPS, nullptr}
#define ONE_ROW(NAME, MODE, SHOW) \
	{NAME, sizeof(NAME) - 1, (umode_t)(S_IFREG | (MODE)), nullptr, &proc_single_file_operations, \
	 reinterpret_cast<void *>(static_cast<proc_pid_show_t>(SHOW))}

// Rows whose producers do not exist yet (net) join in table order as they
// arrive.
static const pid_table_row tgid_base_entries[] = {
	DIR_ROW("task", 0555, &proc_task_inode_operations, &proc_task_operations),
	DIR_ROW("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
	DIR_ROW("map_files", 0500, &proc_map_files_inode_operations, &proc_map_files_operations),
	DIR_ROW("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
	DIR_ROW("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
	REG_ROW("environ", 0400, proc_environ_operations),
	REG_ROW("auxv", 0400, proc_auxv_operations),
	ONE_ROW("status", 0444, proc_pid_status),
	ONE_ROW("personality", 0400, proc_pid_personality),
	ONE_ROW("limits", 0444, proc_pid_limits),
	REG_ROW("comm", 0644, proc_pid_set_comm_operations),
	ONE_ROW("syscall", 0400, proc_pid_syscall),
	REG_ROW("cmdline", 0444, proc_pid_cmdline_ops),
	ONE_ROW("stat", 0444, proc_tgid_stat),
	ONE_ROW("statm", 0444, proc_pid_statm),
	REG_ROW("maps", 0444, proc_pid_maps_operations),
	REG_ROW("mem", 0600, proc_mem_operations),
	LNK_ROW("cwd", proc_cwd_link),
	LNK_ROW("root", proc_root_link),
	LNK_ROW("exe", proc_exe_link),
	ONE_ROW("wchan", 0444, proc_pid_wchan),
	ONE_ROW("schedstat", 0444, proc_pid_schedstat),
	ONE_ROW("oom_score", 0444, proc_oom_score),
	REG_ROW("oom_adj", 0644, proc_oom_adj_operations),
	REG_ROW("oom_score_adj", 0644, proc_oom_score_adj_operations),
	REG_ROW("coredump_filter", 0644, proc_coredump_filter_operations),
	REG_ROW("timerslack_ns", 0666, proc_pid_set_timerslack_ns_operations),
	REG_ROW("uid_map", 0644, proc_uid_map_operations),
	REG_ROW("gid_map", 0644, proc_gid_map_operations),
	REG_ROW("projid_map", 0644, proc_projid_map_operations),
	REG_ROW("setgroups", 0644, proc_setgroups_operations),
	REG_ROW("mounts", 0444, proc_mounts_operations),
	REG_ROW("mountinfo", 0444, proc_mountinfo_operations),
	REG_ROW("mountstats", 0400, proc_mountstats_operations),
	ONE_ROW("cgroup", 0444, proc_cgroup_show),
	ONE_ROW("arch_status", 0444, proc_pid_arch_status),
};

static const pid_table_row tid_base_entries[] = {
	DIR_ROW("fd", 0500, &proc_fd_inode_operations, &proc_fd_operations),
	DIR_ROW("fdinfo", 0555, &proc_fdinfo_inode_operations, &proc_fdinfo_operations),
	DIR_ROW("ns", 0511, &proc_ns_dir_inode_operations, &proc_ns_dir_operations),
	REG_ROW("environ", 0400, proc_environ_operations),
	REG_ROW("auxv", 0400, proc_auxv_operations),
	ONE_ROW("status", 0444, proc_pid_status),
	ONE_ROW("personality", 0400, proc_pid_personality),
	ONE_ROW("limits", 0444, proc_pid_limits),
	{"comm", 4, (umode_t)(S_IFREG | 0644), &proc_tid_comm_inode_operations,
	 &proc_pid_set_comm_operations, nullptr},
	ONE_ROW("syscall", 0400, proc_pid_syscall),
	REG_ROW("cmdline", 0444, proc_pid_cmdline_ops),
	ONE_ROW("stat", 0444, proc_tid_stat),
	ONE_ROW("statm", 0444, proc_pid_statm),
	REG_ROW("maps", 0444, proc_pid_maps_operations),
	REG_ROW("mem", 0600, proc_mem_operations),
	LNK_ROW("cwd", proc_cwd_link),
	LNK_ROW("root", proc_root_link),
	LNK_ROW("exe", proc_exe_link),
	ONE_ROW("wchan", 0444, proc_pid_wchan),
	ONE_ROW("schedstat", 0444, proc_pid_schedstat),
	ONE_ROW("oom_score", 0444, proc_oom_score),
	REG_ROW("oom_adj", 0644, proc_oom_adj_operations),
	REG_ROW("oom_score_adj", 0644, proc_oom_score_adj_operations),
	REG_ROW("uid_map", 0644, proc_uid_map_operations),
	REG_ROW("gid_map", 0644, proc_gid_map_operations),
	REG_ROW("projid_map", 0644, proc_projid_map_operations),
	REG_ROW("setgroups", 0644, proc_setgroups_operations),
	REG_ROW("mounts", 0444, proc_mounts_operations),
	REG_ROW("mountinfo", 0444, proc_mountinfo_operations),
	ONE_ROW("cgroup", 0444, proc_cgroup_show),
	ONE_ROW("arch_status", 0444, proc_pid_arch_status),
};

static unsigned int tgid_nlink, tid_nlink;

void set_proc_pid_nlink(void)
{
	tgid_nlink = pid_entry_nlink(tgid_base_entries, ARRAY_SIZE(tgid_base_entries));
	tid_nlink = pid_entry_nlink(tid_base_entries, ARRAY_SIZE(tid_base_entries));
}

static struct dentry *proc_tgid_base_lookup(inode *dir, struct dentry *d, unsigned int)
{
	return proc_pident_lookup(dir, d, tgid_base_entries, ARRAY_SIZE(tgid_base_entries));
}

static int proc_tgid_base_readdir(file *f, dir_reader *ctx)
{
	return proc_pident_readdir(f, ctx, tgid_base_entries, ARRAY_SIZE(tgid_base_entries));
}

static struct dentry *proc_tid_base_lookup(inode *dir, struct dentry *d, unsigned int)
{
	return proc_pident_lookup(dir, d, tid_base_entries, ARRAY_SIZE(tid_base_entries));
}

static int proc_tid_base_readdir(file *f, dir_reader *ctx)
{
	return proc_pident_readdir(f, ctx, tid_base_entries, ARRAY_SIZE(tid_base_entries));
}

static const inode_ops_table proc_tgid_base_inode_operations = {
	.lookup = proc_tgid_base_lookup,
	.permission = proc_pid_permission,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

static const file_ops_table proc_tgid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tgid_base_readdir,
};

static const inode_ops_table proc_tid_base_inode_operations = {
	.lookup = proc_tid_base_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

static const file_ops_table proc_tid_base_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_tid_base_readdir,
};

static struct dentry *proc_task_instantiate(struct dentry *d, task_struct *task, const void *)
{
	inode *ino = proc_pid_make_base_inode(d->super, task);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	ino->ops = &proc_tid_base_inode_operations;
	ino->file_ops = &proc_tid_base_operations;
	ino->attr_flags |= S_IMMUTABLE;
	set_nlink(ino, tid_nlink);
	pid_update_inode(task, ino);
	d_set_d_op(d, &pid_dentry_operations);
	return d_splice_alias(ino, d);
}

static struct dentry *proc_pid_instantiate(struct dentry *d, task_struct *task, const void *)
{
	inode *ino = proc_pid_make_base_inode(d->super, task);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	ino->ops = &proc_tgid_base_inode_operations;
	ino->file_ops = &proc_tgid_base_operations;
	ino->attr_flags |= S_IMMUTABLE;
	set_nlink(ino, tgid_nlink);
	pid_update_inode(task, ino);
	d_set_d_op(d, &pid_dentry_operations);
	return d_splice_alias(ino, d);
}

static struct dentry *proc_task_lookup(inode *dir, struct dentry *d, unsigned int)
{
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	task_struct *leader = get_proc_task(dir);
	if (!leader)
		return result;
	unsigned int tid = name_to_int((const char *)d->name.name, d->name.len);
	if (tid == ~0u) {
		put_task_struct(leader);
		return result;
	}
	pid_namespace *ns = proc_pid_ns(dir->sb);
	rcu_read_lock();
	task_struct *task = find_task_by_pid_ns((pid_t)tid, ns);
	if (task && task->signal == leader->signal)
		get_task_struct(task);
	else
		task = nullptr;
	rcu_read_unlock();
	if (task) {
		result = proc_task_instantiate(d, task, nullptr);
		put_task_struct(task);
	}
	put_task_struct(leader);
	return result;
}

// The thread at position pos of the group, resuming at the thread a stopped
// listing remembered when it still belongs to the group.
static task_struct *first_tid(struct pid *p, int tid, loff_t f_pos, pid_namespace *ns)
{
	task_struct *pos = nullptr;
	rcu_read_lock();
	task_struct *task = pid_task(p, PIDTYPE_PID);
	if (!task)
		goto out;
	if (tid && f_pos) {
		pos = find_task_by_pid_ns(tid, ns);
		if (pos && pos->signal == task->signal)
			goto found;
	}
	if (f_pos >= task->signal->nr_threads) {
		pos = nullptr;
		goto out;
	}
	pos = task = list_first_entry(&task->signal->thread_head, task_struct, thread_node);
	for (loff_t n = f_pos; n > 0; n--) {
		pos = next_thread_in(pos);
		if (pos == task) {
			pos = nullptr;
			goto out;
		}
	}
found:
	get_task_struct(pos);
out:
	rcu_read_unlock();
	return pos;
}

static task_struct *next_tid(task_struct *start)
{
	task_struct *pos = nullptr;
	rcu_read_lock();
	if (start->thread_pid) {
		pos = next_thread_in(start);
		if (pos == list_first_entry(&start->signal->thread_head, task_struct, thread_node))
			pos = nullptr;
		else
			get_task_struct(pos);
	}
	rcu_read_unlock();
	put_task_struct(start);
	return pos;
}

static int proc_task_readdir(file *f, dir_reader *ctx)
{
	inode *ino = f->inode;
	if (!pid_has_task(PROC_I(ino)->pid, PIDTYPE_PID))
		return -ENOENT;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, ino->ino, S_IFDIR >> 12))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, f->path.dentry->parent->inode->ino, S_IFDIR >> 12))
			return 0;
		ctx->pos = 2;
	}
	pid_namespace *ns = proc_pid_ns(ino->sb);
	int tid = (int)f->pos_version;
	f->pos_version = 0;
	for (task_struct *task = first_tid(PROC_I(ino)->pid, tid, ctx->pos - 2, ns); task;
	     task = next_tid(task), ctx->pos++) {
		tid = task_pid_nr_ns(task, ns);
		if (!tid)
			continue; // it has just exited
		char name[12];
		int len = snprintf(name, sizeof(name), "%u", (unsigned int)tid);
		if (!proc_fill_cache(f, ctx, name, (unsigned int)len, proc_task_instantiate, task,
				     nullptr)) {
			f->pos_version = (u64)tid;
			put_task_struct(task);
			break;
		}
	}
	return 0;
}

static int proc_task_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
			     unsigned int)
{
	inode *ino = p->dentry->inode;
	task_struct *task = get_proc_task(ino);
	generic_fillattr(idmap, request_mask, ino, stat);
	if (task) {
		stat->nlink += (unsigned int)task->signal->nr_threads;
		put_task_struct(task);
	}
	return 0;
}

// ---- The root's process part ----------------------------------------------------------------------

struct dentry *proc_pid_lookup(struct dentry *d, unsigned int)
{
	unsigned int tgid = name_to_int((const char *)d->name.name, d->name.len);
	if (tgid == ~0u)
		return (struct dentry *)ERR_PTR(-ENOENT);
	proc_mount_info *fs_info = proc_sb_info(d->super);
	pid_namespace *ns = fs_info->pid_ns;
	rcu_read_lock();
	task_struct *task = find_task_by_pid_ns((pid_t)tgid, ns);
	if (task)
		get_task_struct(task);
	rcu_read_unlock();
	if (!task)
		return (struct dentry *)ERR_PTR(-ENOENT);
	struct dentry *result = (struct dentry *)ERR_PTR(-ENOENT);
	if (fs_info->hide_pid != HIDEPID_NOT_PTRACEABLE ||
	    has_pid_permissions(fs_info, task, HIDEPID_NO_ACCESS))
		result = proc_pid_instantiate(d, task, nullptr);
	put_task_struct(task);
	return result;
}

// The next thread-group leader at or after tgid, counted.
static task_struct *next_tgid(pid_namespace *ns, int *tgid)
{
	for (;;) {
		rcu_read_lock();
		struct pid *p = find_ge_pid(*tgid, ns);
		if (!p) {
			rcu_read_unlock();
			return nullptr;
		}
		*tgid = pid_nr_ns(p, ns);
		task_struct *task = pid_task(p, PIDTYPE_TGID);
		if (task && task->tgid == task->pid) {
			get_task_struct(task);
			rcu_read_unlock();
			return task;
		}
		rcu_read_unlock();
		(*tgid)++;
	}
}

int proc_pid_readdir(file *f, dir_reader *ctx)
{
	proc_mount_info *fs_info = proc_sb_info(f->inode->sb);
	pid_namespace *ns = fs_info->pid_ns;
	if (ctx->pos >= PROC_PID_LIST_END)
		return 0;
	if (ctx->pos == 256) {
		if (!dir_emit(ctx, "self", 4, fs_info->self->inode->ino, S_IFLNK >> 12))
			return 0;
		ctx->pos = 257;
	}
	if (ctx->pos == 257) {
		if (!dir_emit(ctx, "thread-self", 11, fs_info->thread_self->inode->ino,
			      S_IFLNK >> 12))
			return 0;
		ctx->pos = PROC_PID_OFFSET;
	}
	int tgid = (int)(ctx->pos - PROC_PID_OFFSET);
	for (task_struct *task; (task = next_tgid(ns, &tgid)); tgid++) {
		cond_resched();
		if (!has_pid_permissions(fs_info, task, HIDEPID_INVISIBLE)) {
			put_task_struct(task);
			continue;
		}
		char name[12];
		int len = snprintf(name, sizeof(name), "%u", (unsigned int)tgid);
		ctx->pos = tgid + PROC_PID_OFFSET;
		bool more = proc_fill_cache(f, ctx, name, (unsigned int)len, proc_pid_instantiate, task,
					    nullptr);
		put_task_struct(task);
		if (!more)
			return 0;
	}
	ctx->pos = PROC_PID_LIST_END;
	return 0;
}

struct pid *tgid_pidfd_to_pid(const file *f)
{
	if (f->ops != &proc_tgid_base_operations)
		return (struct pid *)ERR_PTR(-EBADF);
	return PROC_I(f->inode)->pid;
}

// Per-process directories: /proc/PID and /proc/PID/task/TID, synthesised
// on lookup from two tables and the process-id records, with the owner and
// hiding rules that keep one process's details from another.
#include "internal.h"

#include <omvek/cred.h>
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
using instantiate_t = struct dentry *(*)(struct dentry *, task_struct *, const void *);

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

static task_struct *get_proc_task(const inode *ino)
{
	return get_pid_task(PROC_I(ino)->pid, PIDTYPE_PID);
}

static pid_namespace *proc_pid_ns(const superblock *sb)
{
	return proc_sb_info(sb)->pid_ns;
}

// ---- Ownership and access ---------------------------------------------------------------

static void task_dump_owner(task_struct *task, umode_t mode, u32 *ruid, u32 *rgid)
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

static void pid_update_inode(task_struct *task, inode *ino)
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

static int proc_nochmod_setattr(mnt_idmap *idmap, struct dentry *d, iattr *attr)
{
	if (attr->change_mask & CHANGE_MODE)
		return -EPERM;
	int error = setattr_prepare(idmap, d, attr);
	if (error)
		return error;
	setattr_copy(idmap, d->inode, attr);
	return 0;
}

static int pid_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask,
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

static int pid_delete_dentry(const struct dentry *d)
{
	inode *ino = d->inode;
	return ino && !pid_has_task(PROC_I(ino)->pid, PIDTYPE_PID);
}

static const dentry_ops_table pid_dentry_operations = {
	.revalidate = pid_revalidate,
	.delete_entry = pid_delete_dentry,
};

static const inode_ops_table proc_def_inode_operations = {
	.setattr = proc_nochmod_setattr,
};

static inode *proc_pid_make_inode(superblock *sb, task_struct *task, umode_t mode)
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

static bool proc_fill_cache(file *f, dir_reader *ctx, const char *name, unsigned int len,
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

static int call_proc_get_link(struct dentry *d, path *p)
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

static const char *proc_pid_get_link(struct dentry *d, inode *, delayed_call *)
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

static int proc_pid_readlink(struct dentry *d, char __user *buffer, int buflen)
{
	path p;
	int error = call_proc_get_link(d, &p);
	if (error)
		return error;
	error = do_proc_readlink(&p, buffer, buflen);
	path_put(&p);
	return error;
}

static const inode_ops_table proc_pid_link_inode_operations = {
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

static int proc_pident_readdir(file *f, dir_reader *ctx, const pid_table_row *rows, unsigned int n)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ENOENT;
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, f->inode->ino, S_IFDIR >> 12))
			goto out;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		if (!dir_emit(ctx, "..", 2, f->path.dentry->parent->inode->ino, S_IFDIR >> 12))
			goto out;
		ctx->pos = 2;
	}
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
#define REG_ROW(NAME, MODE, FOPS) {NAME, sizeof(NAME) - 1, (umode_t)(S_IFREG | (MODE)), nullptr, FOPS, nullptr}
#define LNK_ROW(NAME, GET_LINK) \
	{NAME, sizeof(NAME) - 1, (umode_t)(S_IFLNK | 0777), &proc_pid_link_inode_operations, \
	 nullptr, reinterpret_cast<void *>(static_cast<proc_get_link_t>(GET_LINK))}

// Only the entries whose producers exist are listed; the others join in
// the order of the full table as they arrive.
static const pid_table_row tgid_base_entries[] = {
	DIR_ROW("task", 0555, &proc_task_inode_operations, &proc_task_operations),
	LNK_ROW("cwd", proc_cwd_link),
	LNK_ROW("root", proc_root_link),
	LNK_ROW("exe", proc_exe_link),
	REG_ROW("uid_map", 0644, &proc_uid_map_operations),
	REG_ROW("gid_map", 0644, &proc_gid_map_operations),
	REG_ROW("projid_map", 0644, &proc_projid_map_operations),
	REG_ROW("setgroups", 0644, &proc_setgroups_operations),
	REG_ROW("mounts", 0444, &proc_mounts_operations),
	REG_ROW("mountinfo", 0444, &proc_mountinfo_operations),
	REG_ROW("mountstats", 0400, &proc_mountstats_operations),
};

static const pid_table_row tid_base_entries[] = {
	LNK_ROW("cwd", proc_cwd_link),
	LNK_ROW("root", proc_root_link),
	LNK_ROW("exe", proc_exe_link),
	REG_ROW("uid_map", 0644, &proc_uid_map_operations),
	REG_ROW("gid_map", 0644, &proc_gid_map_operations),
	REG_ROW("projid_map", 0644, &proc_projid_map_operations),
	REG_ROW("setgroups", 0644, &proc_setgroups_operations),
	REG_ROW("mounts", 0444, &proc_mounts_operations),
	REG_ROW("mountinfo", 0444, &proc_mountinfo_operations),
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

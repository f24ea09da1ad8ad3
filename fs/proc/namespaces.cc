// /proc/PID/ns: one link per namespace kind of the task. Following a link
// opens the namespace itself (to join it or compare it); reading it gives
// "kind:[inode number]".
#include "internal.h"
#include <omvek/proc_ns.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/libfs.h>
#include <omvek/namei.h>
#include <omvek/ptrace.h>
#include <omvek/rwsem.h>
#include <omvek/security.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>
#include <omvek/string.h>
#include <omvek/uaccess.h>

namespace {

// Listing order. Network and cgroup namespaces have no files: none exist
// beyond the initial ones yet.
const ns_kind_ops *const ns_entries[] = {
	&utsns_operations,
	&ipcns_operations,
	&pidns_operations,
	&pidns_for_children_operations,
	&userns_operations,
	&mntns_operations,
	&cgroupns_operations,
};
constexpr unsigned int ns_count = sizeof(ns_entries) / sizeof(ns_entries[0]);

// Runs fn with the task's exec-update lock held for reading and read
// access to the task checked; its result, or -EACCES.
template <typename Fn>
int with_task_access(inode *ino, Fn fn)
{
	task_struct *task = get_proc_task(ino);
	if (!task)
		return -EACCES;
	int error = down_read_killable(&task->signal->exec_update_lock);
	if (!error) {
		error = -EACCES;
		if (ptrace_may_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS))
			error = fn(task);
		up_read(&task->signal->exec_update_lock);
	}
	put_task_struct(task);
	return error;
}

const char *proc_ns_get_link(struct dentry *d, inode *ino, delayed_call *)
{
	if (!d)
		return (const char *)ERR_PTR(-ECHILD);
	const ns_kind_ops *ops = (const ns_kind_ops *)PROC_I(ino)->ns_ops;
	int error = with_task_access(ino, [ops](task_struct *task) {
		path p;
		int err = ns_get_path(&p, task, ops);
		if (!err) {
			err = nd_jump_link(&p);
		}
		return err;
	});
	return error ? (const char *)ERR_PTR(error) : nullptr;
}

int proc_ns_readlink(struct dentry *d, char __user *buffer, int buflen)
{
	inode *ino = d->inode;
	const ns_kind_ops *ops = (const ns_kind_ops *)PROC_I(ino)->ns_ops;
	return with_task_access(ino, [=](task_struct *task) {
		char name[50];
		int len = ns_get_name(name, sizeof(name), task, ops);
		if (len < 0)
			return len;
		if (len > buflen)
			len = buflen;
		return copy_to_user(buffer, name, (size_t)len) ? -EFAULT : len;
	});
}

const inode_ops_table proc_ns_link_inode_operations = {
	.get_link = proc_ns_get_link,
	.readlink = proc_ns_readlink,
	.setattr = proc_nochmod_setattr,
};

struct dentry *proc_ns_instantiate(struct dentry *d, task_struct *task, const void *ptr)
{
	inode *ino = proc_pid_make_inode(d->super, task, S_IFLNK | 0777);
	if (!ino)
		return (struct dentry *)ERR_PTR(-ENOENT);
	ino->ops = &proc_ns_link_inode_operations;
	PROC_I(ino)->ns_ops = ptr;
	pid_update_inode(task, ino);
	d_set_d_op(d, &pid_dentry_operations);
	return d_splice_alias(ino, d);
}

int proc_ns_dir_readdir(file *f, dir_reader *ctx)
{
	task_struct *task = get_proc_task(f->inode);
	if (!task)
		return -ENOENT;
	if (proc_emit_dots(f, ctx)) {
		for (loff_t i = ctx->pos - 2; i < (loff_t)ns_count; i++) {
			const ns_kind_ops *ops = ns_entries[i];
			if (!proc_fill_cache(f, ctx, ops->name, (unsigned int)strlen(ops->name), proc_ns_instantiate,
					     task, ops))
				break;
			ctx->pos++;
		}
	}
	put_task_struct(task);
	return 0;
}

struct dentry *proc_ns_dir_lookup(inode *dir, struct dentry *d, unsigned int)
{
	task_struct *task = get_proc_task(dir);
	struct dentry *res = (struct dentry *)ERR_PTR(-ENOENT);
	if (!task)
		return res;
	for (const ns_kind_ops *ops : ns_entries) {
		if (strlen(ops->name) != d->name.len || memcmp(ops->name, d->name.name, d->name.len))
			continue;
		res = proc_ns_instantiate(d, task, ops);
		break;
	}
	put_task_struct(task);
	return res;
}

} // namespace

const file_ops_table proc_ns_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = proc_ns_dir_readdir,
};

const inode_ops_table proc_ns_dir_inode_operations = {
	.lookup = proc_ns_dir_lookup,
	.setattr = proc_nochmod_setattr,
	.getattr = pid_getattr,
};

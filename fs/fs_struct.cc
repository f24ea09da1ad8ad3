// File-system contexts: root, working directory and umask of tasks.
#include <omvek/fs_struct.h>
#include <omvek/dcache.h>
#include <omvek/mount.h>
#include <omvek/slab.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/sched/task.h>

fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.fs_seq = 0,
	.umask = 0022,
	.in_exec = 0,
	.root_path = {},
	.cwd_path = {},
};

namespace {

void fs_write_begin(fs_struct *fs)
{
	WRITE_ONCE(fs->fs_seq, fs->fs_seq + 1);
	smp_wmb();
}

void fs_write_end(fs_struct *fs)
{
	smp_wmb();
	WRITE_ONCE(fs->fs_seq, fs->fs_seq + 1);
}

u32 fs_read_begin(const fs_struct *fs)
{
	u32 s;
	while ((s = READ_ONCE(fs->fs_seq)) & 1)
		cpu_relax();
	smp_rmb();
	return s;
}

bool fs_read_retry(const fs_struct *fs, u32 s)
{
	smp_rmb();
	return READ_ONCE(fs->fs_seq) != s;
}

// Installs p in *slot; the caller puts the returned old path after
// unlocking.
path replace_path(fs_struct *fs, path *slot, const path *p)
{
	path old = *slot;
	fs_write_begin(fs);
	*slot = *p;
	fs_write_end(fs);
	return old;
}

constexpr u8 umode_ftype[16] = {0, 5, 3, 0, 2, 0, 4, 0, 1, 0, 7, 0, 6, 0, 0, 0};
constexpr u8 ftype_dtype[8] = {0, 8, 4, 2, 6, 1, 12, 10};

} // namespace

void path_get(const path *p)
{
	mntget(p->mnt);
	dget(p->dentry);
}

void path_put(const path *p)
{
	dput(p->dentry);
	mntput(p->mnt);
}

fs_struct *copy_fs_struct(fs_struct *old)
{
	fs_struct *fs = (fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	fs->fs_seq = 0;
	spin_lock_init(&fs->lock);
	spin_lock_guard g(&old->lock);
	fs->umask = old->umask;
	fs->root_path = old->root_path;
	fs->cwd_path = old->cwd_path;
	if (fs->root_path.dentry)
		path_get(&fs->root_path);
	if (fs->cwd_path.dentry)
		path_get(&fs->cwd_path);
	return fs;
}

void free_fs_struct(fs_struct *fs)
{
	if (fs->root_path.dentry)
		path_put(&fs->root_path);
	if (fs->cwd_path.dentry)
		path_put(&fs->cwd_path);
	kmem_cache_free(fs_cachep, fs);
}

void exit_fs(task_struct *tsk)
{
	fs_struct *fs = tsk->fs;
	if (!fs)
		return;
	bool last;
	{
		spin_lock_guard g(&tsk->alloc_lock);
		spin_lock_guard h(&fs->lock);
		tsk->fs = nullptr;
		last = !--fs->users;
	}
	if (last)
		free_fs_struct(fs);
}

int unshare_fs_struct(void)
{
	task_struct *tsk = current;
	fs_struct *old = tsk->fs;
	fs_struct *fs = copy_fs_struct(old);
	if (!fs)
		return -ENOMEM;
	bool last;
	{
		spin_lock_guard g(&tsk->alloc_lock);
		spin_lock_guard h(&old->lock);
		last = !--old->users;
		tsk->fs = fs;
	}
	if (last)
		free_fs_struct(old);
	return 0;
}

void set_fs_root(fs_struct *fs, const path *p)
{
	path_get(p);
	path old;
	{
		spin_lock_guard g(&fs->lock);
		old = replace_path(fs, &fs->root_path, p);
	}
	if (old.dentry)
		path_put(&old);
}

void set_fs_pwd(fs_struct *fs, const path *p)
{
	path_get(p);
	path old;
	{
		spin_lock_guard g(&fs->lock);
		old = replace_path(fs, &fs->cwd_path, p);
	}
	if (old.dentry)
		path_put(&old);
}

void get_fs_root(fs_struct *fs, path *root)
{
	spin_lock_guard g(&fs->lock);
	*root = fs->root_path;
	path_get(root);
}

void get_fs_pwd(fs_struct *fs, path *pwd)
{
	spin_lock_guard g(&fs->lock);
	*pwd = fs->cwd_path;
	path_get(pwd);
}

void get_fs_root_rcu(fs_struct *fs, path *root)
{
	u32 s;
	do {
		s = fs_read_begin(fs);
		*root = fs->root_path;
	} while (fs_read_retry(fs, s));
}

void get_fs_root_and_pwd_rcu(fs_struct *fs, path *root, path *pwd)
{
	u32 s;
	do {
		s = fs_read_begin(fs);
		*root = fs->root_path;
		*pwd = fs->cwd_path;
	} while (fs_read_retry(fs, s));
}

namespace {

int replace_in_task(task_struct *p, const path *old_root, const path *new_root)
{
	int count = 0;
	spin_lock_guard g(&p->alloc_lock);
	fs_struct *fs = p->fs;
	if (!fs)
		return 0;
	spin_lock_guard h(&fs->lock);
	fs_write_begin(fs);
	if (path_equal(&fs->root_path, old_root)) {
		fs->root_path = *new_root;
		count++;
	}
	if (path_equal(&fs->cwd_path, old_root)) {
		fs->cwd_path = *new_root;
		count++;
	}
	fs_write_end(fs);
	return count;
}

} // namespace

void chroot_fs_refs(const path *old_root, const path *new_root)
{
	int count = 0;
	read_lock(&tasklist_lock);
	task_struct *g;
	list_for_each_entry(g, &init_task.tasks, tasks) {
		task_struct *p;
		if (!g->signal) {
			count += replace_in_task(g, old_root, new_root);
			continue;
		}
		list_for_each_entry(p, &g->signal->thread_head, thread_node)
			count += replace_in_task(p, old_root, new_root);
	}
	// The initial task heads the list rather than sitting on it.
	count += replace_in_task(&init_task, old_root, new_root);
	read_unlock(&tasklist_lock);
	for (int i = 0; i < count; i++)
		path_get(new_root);
	for (int i = 0; i < count; i++)
		path_put(old_root);
}

int current_umask(void) { return current->fs->umask; }

u8 fs_umode_to_ftype(umode_t mode) { return umode_ftype[(mode & S_IFMT) >> 12]; }
u8 fs_ftype_to_dtype(unsigned int ftype) { return ftype > 7 ? 0 : ftype_dtype[ftype]; }
u8 fs_umode_to_dtype(umode_t mode) { return fs_ftype_to_dtype(fs_umode_to_ftype(mode)); }

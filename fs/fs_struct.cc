// File-system contexts.
//
// stand-in(fs): root and working directory come with paths.
#include <omvek/fs_struct.h>
#include <omvek/slab.h>
#include <omvek/test_hooks.h>
#include <omvek/sched/task.h>

fs_struct init_fs = {
	.users = 1,
	.lock = __SPIN_LOCK_UNLOCKED(init_fs.lock),
	.umask = 0022,
	.in_exec = 0,
};

fs_struct *copy_fs_struct(fs_struct *old)
{
	if constexpr (test_hooks)
		if (fork_alloc_fault())
			return nullptr;
	fs_struct *fs = (fs_struct *)kmem_cache_alloc(fs_cachep, GFP_KERNEL);
	if (!fs)
		return nullptr;
	fs->users = 1;
	fs->in_exec = 0;
	spin_lock_init(&fs->lock);
	spin_lock_guard g(&old->lock);
	fs->umask = old->umask;
	return fs;
}

void free_fs_struct(fs_struct *fs)
{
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

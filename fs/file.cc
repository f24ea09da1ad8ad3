// Open-file tables and file references.
//
// stand-in(fs): a fixed table per process and files without paths; the
// VFS core brings the rest.
#include <omvek/fdtable.h>
#include <omvek/anon_inodes.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/bitops.h>
#include <omvek/test_hooks.h>
#include <omvek/sched/task.h>

files_struct init_files = {
	.count = ATOMIC_INIT(1),
	.file_lock = __SPIN_LOCK_UNLOCKED(init_files.file_lock),
};

files_struct *dup_fd(files_struct *oldf, unsigned int max_fds, int *errorp)
{
	files_struct *newf = nullptr;
	if constexpr (test_hooks)
		if (fork_alloc_fault())
			goto nomem;
	newf = (files_struct *)kmem_cache_alloc(files_cachep, GFP_KERNEL);
	if (!newf)
		goto nomem;
	atomic_set(&newf->count, 1);
	spin_lock_init(&newf->file_lock);
	{
		spin_lock_guard g(&oldf->file_lock);
		newf->open_fds = oldf->open_fds;
		newf->close_on_exec = oldf->close_on_exec;
		for (unsigned int fd = 0; fd < NR_OPEN_DEFAULT; fd++) {
			file *f = oldf->fd[fd];
			// A number reserved but not yet installed is not copied.
			if (f)
				get_file(f);
			else
				__clear_bit(fd, &newf->open_fds);
			newf->fd[fd] = f;
		}
	}
	return newf;
nomem:
	*errorp = -ENOMEM;
	return nullptr;
}

void put_files_struct(files_struct *files)
{
	if (!atomic_dec_and_test(&files->count))
		return;
	for (unsigned int fd = 0; fd < NR_OPEN_DEFAULT; fd++)
		if (files->fd[fd])
			fput(files->fd[fd]);
	kmem_cache_free(files_cachep, files);
}

void exit_files(task_struct *tsk)
{
	files_struct *files = tsk->files;
	if (!files)
		return;
	{
		spin_lock_guard g(&tsk->alloc_lock);
		tsk->files = nullptr;
	}
	put_files_struct(files);
}

int get_unused_fd_flags(unsigned int flags)
{
	files_struct *files = current->files;
	if (!files)
		return -EMFILE;
	spin_lock_guard g(&files->file_lock);
	for (unsigned int fd = 0; fd < NR_OPEN_DEFAULT; fd++) {
		if (test_bit(fd, &files->open_fds))
			continue;
		__set_bit(fd, &files->open_fds);
		if (flags & O_CLOEXEC)
			__set_bit(fd, &files->close_on_exec);
		else
			__clear_bit(fd, &files->close_on_exec);
		return (int)fd;
	}
	return -EMFILE;
}

void put_unused_fd(unsigned int fd)
{
	files_struct *files = current->files;
	spin_lock_guard g(&files->file_lock);
	__clear_bit(fd, &files->open_fds);
	__clear_bit(fd, &files->close_on_exec);
}

void fd_install(unsigned int fd, file *file)
{
	files_struct *files = current->files;
	spin_lock_guard g(&files->file_lock);
	files->fd[fd] = file;
}

file *fget(unsigned int fd)
{
	files_struct *files = current->files;
	if (!files || fd >= NR_OPEN_DEFAULT)
		return nullptr;
	spin_lock_guard g(&files->file_lock);
	file *f = files->fd[fd];
	return f ? get_file(f) : nullptr;
}

int close_fd(unsigned int fd)
{
	files_struct *files = current->files;
	if (!files || fd >= NR_OPEN_DEFAULT)
		return -EBADF;
	file *f;
	{
		spin_lock_guard g(&files->file_lock);
		f = files->fd[fd];
		if (!f)
			return -EBADF;
		files->fd[fd] = nullptr;
		__clear_bit(fd, &files->open_fds);
		__clear_bit(fd, &files->close_on_exec);
	}
	fput(f);
	return 0;
}

void fput(file *file)
{
	if (atomic_long_add_return(-1, &file->f_count) != 0)
		return;
	if (file->f_op && file->f_op->release)
		file->f_op->release(nullptr, file);
	kfree(file);
}

file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags)
{
	if constexpr (test_hooks)
		if (fork_alloc_fault())
			return (file *)ERR_PTR(-ENOMEM);
	file *f = (file *)kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return (file *)ERR_PTR(-ENOMEM);
	f->f_op = fops;
	f->private_data = priv;
	f->f_flags = (unsigned int)flags;
	atomic_long_set(&f->f_count, 1);
	return f;
}

// Reading files into kernel memory for the module and firmware loaders.
#include <omvek/kernel_read_file.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/fcntl.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/fs_struct.h>
#include <omvek/kernel.h>
#include <omvek/namei.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/vmalloc.h>

ssize_t kernel_read_file(file *f, loff_t offset, void **buf, size_t buf_size, size_t *file_size,
			 kernel_read_file_id)
{
	if (offset != 0 && (!*buf || !file_size))
		return -EINVAL;
	if (!S_ISREG(file_inode(f)->i_mode))
		return -EINVAL;
	int ret = deny_write_access(f);
	if (ret)
		return ret;

	void *allocated = nullptr;
	ssize_t result;
	loff_t i_size = i_size_read(file_inode(f));
	size_t copied = 0;
	bool whole_file;
	if (i_size <= 0) {
		result = -EINVAL;
		goto out;
	}
	if (i_size > 0x7fffffff || (!file_size && offset == 0 && (size_t)i_size > buf_size)) {
		result = -EFBIG;
		goto out;
	}
	whole_file = offset == 0 && (size_t)i_size <= buf_size;
	if (file_size)
		*file_size = (size_t)i_size;
	if (!*buf) {
		*buf = allocated = vmalloc((unsigned long)i_size);
		if (!*buf) {
			result = -ENOMEM;
			goto out;
		}
	}
	{
		loff_t pos = offset;
		size_t limit = buf_size;
		while (copied < limit && pos < i_size) {
			size_t wanted = min(limit - copied, (size_t)(i_size - pos));
			ssize_t bytes = kernel_read(f, (char *)*buf + copied, wanted, &pos);
			if (bytes < 0) {
				result = bytes;
				goto out_free;
			}
			if (bytes == 0)
				break;
			copied += (size_t)bytes;
		}
		if (whole_file && pos != i_size) {
			result = -EIO;
			goto out_free;
		}
	}
	result = (ssize_t)copied;
	goto out;

out_free:
	if (allocated) {
		vfree(allocated);
		*buf = nullptr;
	}
out:
	allow_write_access(f);
	return result;
}

ssize_t kernel_read_file_from_path(const char *path, loff_t offset, void **buf, size_t buf_size,
				   size_t *file_size, kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	file *f = filp_open(path, O_RDONLY, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
	fput(f);
	return ret;
}

ssize_t kernel_read_file_from_path_initns(const char *path, loff_t offset, void **buf,
					  size_t buf_size, size_t *file_size,
					  kernel_read_file_id id)
{
	if (!path || !*path)
		return -EINVAL;
	struct path root;
	spin_lock(&init_task.alloc_lock);
	get_fs_root(init_task.fs, &root);
	spin_unlock(&init_task.alloc_lock);
	file *f = file_open_root(&root, path, O_RDONLY, 0);
	path_put(&root);
	if (IS_ERR(f))
		return PTR_ERR(f);
	ssize_t ret = kernel_read_file(f, offset, buf, buf_size, file_size, id);
	fput(f);
	return ret;
}

ssize_t kernel_read_file_from_fd(int fd, loff_t offset, void **buf, size_t buf_size,
				 size_t *file_size, kernel_read_file_id id)
{
	fd_ref f = fdget((unsigned int)fd);
	ssize_t ret = -EBADF;
	if (fd_empty(f) || !(fd_file(f)->mode_bits & FILE_MODE_READ))
		goto out;
	ret = kernel_read_file(fd_file(f), offset, buf, buf_size, file_size, id);
out:
	fdput(f);
	return ret;
}

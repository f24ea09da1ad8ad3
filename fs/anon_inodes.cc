// Files for kernel objects handed out as descriptors without a name.
//
// stand-in(fs): the internal "anon_inodefs" mount and its shared inode come
// with super blocks and mounts; until then the file has an empty path and no
// inode, and the name is not kept.
#include <omvek/anon_inodes.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/sched/task.h>

file *anon_inode_getfile(const char *name, const file_ops_table *ops, void *priv, int flags)
{
	(void)name;
	const struct path none = {};
	file *f = alloc_file(&none, (unsigned int)flags & (O_ACCMODE | O_NONBLOCK), ops);
	if (IS_ERR(f))
		return f;
	f->private_data = priv;
	return f;
}

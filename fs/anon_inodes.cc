// Files for kernel objects handed out as descriptors without a name: they
// live on the internal "anon_inodefs" mount and share one inode, so every
// file call finds the path, inode and super block an ordinary file has.
#include <omvek/anon_inodes.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/module.h>
#include <omvek/file.h>
#include <omvek/fs_context.h>
#include <omvek/init.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/panic.h>
#include <omvek/sched/task.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

namespace {

constexpr unsigned long ANON_INODE_FS_MAGIC = 0x09041934;

mount_handle *anon_inode_mnt;
// Lives for the whole run; every file on it holds one reference.
inode *anon_inode_inode;

// "anon_inode:" and the name given at creation, as /proc links and path
// formatting show it.
char *anon_inodefs_dname(struct dentry *d, char *buffer, int buflen)
{
	char tmp[64];
	int len = snprintf(tmp, sizeof(tmp), "anon_inode:%s", (const char *)d->name.name) + 1;
	if (len > (int)sizeof(tmp) || len > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	char *start = buffer + buflen - len;
	memcpy(start, tmp, (size_t)len);
	return start;
}

const dentry_ops_table anon_inodefs_dentry_operations = {.synth_name = anon_inodefs_dname};

int anon_inodefs_init_fs_context(fs_context *fc)
{
	pseudo_fs_params *ctx = init_pseudo(fc, ANON_INODE_FS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->default_dentry_ops = &anon_inodefs_dentry_operations;
	return 0;
}

fs_type anon_inode_fs_type = {
	.type_name = "anon_inodefs",
	.init_context = anon_inodefs_init_fs_context,
	.kill_instance = kill_anon_super,
};

int __init anon_inode_init(void)
{
	anon_inode_mnt = kern_mount(&anon_inode_fs_type);
	if (IS_ERR(anon_inode_mnt))
		panic("anon_inode_init() kernel mount failed (%ld)\n", PTR_ERR(anon_inode_mnt));
	anon_inode_inode = alloc_anon_inode(anon_inode_mnt->sb);
	if (IS_ERR(anon_inode_inode))
		panic("anon_inode_init() inode allocation failed (%ld)\n", PTR_ERR(anon_inode_inode));
	return 0;
}

} // namespace

fs_initcall(anon_inode_init);

namespace {

// The common step: the shared inode, or a fresh one for the secure calls.
file *__anon_inode_getfile(const char *name, const file_ops_table *ops, void *priv, int flags, bool secure)
{
	if (ops->owner && !try_module_get(ops->owner))
		return (file *)ERR_PTR(-ENOENT);
	inode *ino;
	if (secure) {
		ino = anon_inode_make_secure_inode(anon_inode_mnt->sb);
		if (IS_ERR(ino)) {
			module_put(ops->owner);
			return (file *)ino;
		}
	} else {
		if (IS_ERR_OR_NULL(anon_inode_inode)) {
			module_put(ops->owner);
			return (file *)ERR_PTR(-ENODEV);
		}
		ino = anon_inode_inode;
		ihold(ino);
	}
	file *f = alloc_file_pseudo(ino, anon_inode_mnt, name, (unsigned int)flags & (O_ACCMODE | O_NONBLOCK),
				    ops);
	if (IS_ERR(f)) {
		iput(ino);
		module_put(ops->owner);
		return f;
	}
	f->mapping = ino->mapping;
	f->private_data = priv;
	return f;
}

int __anon_inode_getfd(const char *name, const file_ops_table *ops, void *priv, int flags, bool secure)
{
	int fd = get_unused_fd_flags((unsigned int)flags);
	if (fd < 0)
		return fd;
	file *f = __anon_inode_getfile(name, ops, priv, flags, secure);
	if (IS_ERR(f)) {
		put_unused_fd((unsigned int)fd);
		return (int)PTR_ERR(f);
	}
	fd_install((unsigned int)fd, f);
	return fd;
}

} // namespace

inode *anon_inode_make_secure_inode(superblock *sb)
{
	inode *ino = alloc_anon_inode(sb);
	if (IS_ERR(ino))
		return ino;
	ino->attr_flags &= ~S_PRIVATE;
	return ino;
}

file *anon_inode_getfile(const char *name, const file_ops_table *ops, void *priv, int flags)
{
	return __anon_inode_getfile(name, ops, priv, flags, false);
}

file *anon_inode_getfile_secure(const char *name, const file_ops_table *ops, void *priv, int flags,
				const inode *)
{
	return __anon_inode_getfile(name, ops, priv, flags, true);
}

int anon_inode_getfd_secure(const char *name, const file_ops_table *ops, void *priv, int flags,
			    const inode *)
{
	return __anon_inode_getfd(name, ops, priv, flags, true);
}

int anon_inode_getfd(const char *name, const file_ops_table *ops, void *priv, int flags)
{
	return __anon_inode_getfd(name, ops, priv, flags, false);
}

// The namespace file system: one file per namespace that some path or open
// file refers to. Its inode carries the namespace's inode number and holds a
// reference on the namespace until it is evicted.
#include <omvek/proc_ns.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/panic.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/statfs.h>

namespace {

mount_handle *nsfs_mnt;

// What a namespace inode stands for.
struct ns_file_ref {
	const ns_kind_ops *ops;
	void *ns;	// counted
};

const file_ops_table nsfs_file_ops = {};

const char *kind_name(const ns_kind_ops *ops) { return ops->real_ns_name ? ops->real_ns_name : ops->name; }

char *ns_dname(struct dentry *d, char *buffer, int buflen)
{
	const ns_file_ref *ref = (const ns_file_ref *)d->inode->i_private;
	char tmp[50];
	int len = snprintf(tmp, sizeof(tmp), "%s:[%u]", kind_name(ref->ops), ref->ops->inum(ref->ns)) + 1;
	if (len > (int)sizeof(tmp) || len > buflen)
		return (char *)ERR_PTR(-ENAMETOOLONG);
	char *start = buffer + buflen - len;
	memcpy(start, tmp, (size_t)len);
	return start;
}

const dentry_ops_table nsfs_dentry_ops = {
	.delete_entry = always_delete_dentry,
	.synth_name = ns_dname,
};

void nsfs_evict(inode *ino)
{
	clear_inode(ino);
	ns_file_ref *ref = (ns_file_ref *)ino->i_private;
	if (ref) {
		ref->ops->put(ref->ns);
		kfree(ref);
	}
}

const super_ops_table nsfs_ops = {
	.evict_inode = nsfs_evict,
	.statfs = simple_statfs,
};

int nsfs_init_fs_context(fs_context *fc)
{
	pseudo_fs_params *ctx = init_pseudo(fc, NSFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->sb_ops = &nsfs_ops;
	ctx->default_dentry_ops = &nsfs_dentry_ops;
	return 0;
}

fs_type nsfs = {
	.type_name = "nsfs",
	.init_context = nsfs_init_fs_context,
	.kill_instance = kill_anon_super,
};

// Makes a file for a counted namespace; the reference passes to the inode
// (and is dropped on failure).
int __ns_get_path(path *p, const ns_kind_ops *ops, void *ns)
{
	superblock *sb = nsfs_mnt->sb;
	ns_file_ref *ref = (ns_file_ref *)kmalloc(sizeof(*ref), GFP_KERNEL);
	inode *ino = ref ? new_inode(sb) : nullptr;
	if (!ino) {
		kfree(ref);
		ops->put(ns);
		return -ENOMEM;
	}
	ref->ops = ops;
	ref->ns = ns;
	ino->ino = ops->inum(ns);
	ino->i_mode = S_IFREG | 0444;
	ino->attr_flags |= S_IMMUTABLE;
	simple_inode_init_ts(ino);
	ino->file_ops = &nsfs_file_ops;
	ino->i_private = ref;
	struct dentry *d = d_alloc_anon(sb);
	if (!d) {
		iput(ino);
		return -ENOMEM;
	}
	d_instantiate(d, ino);
	p->mnt = mntget(nsfs_mnt);
	p->dentry = d;
	return 0;
}

int __init nsfs_init(void)
{
	nsfs_mnt = kern_mount(&nsfs);
	if (IS_ERR(nsfs_mnt))
		panic("can't set nsfs up\n");
	// Namespace files may be bound elsewhere to keep a namespace alive.
	nsfs_mnt->sb->s_mount_flags &= ~SB_NOUSER;
	return 0;
}

} // namespace

fs_initcall(nsfs_init);

int ns_get_path(path *p, task_struct *task, const ns_kind_ops *ops)
{
	void *ns = ops->get(task);
	if (!ns)
		return -ENOENT;
	return __ns_get_path(p, ops, ns);
}

int ns_get_name(char *buf, size_t size, task_struct *task, const ns_kind_ops *ops)
{
	void *ns = ops->get(task);
	if (!ns)
		return -ENOENT;
	int len = snprintf(buf, size, "%s:[%u]", kind_name(ops), ops->inum(ns));
	ops->put(ns);
	return len;
}

bool proc_ns_file(const file *f) { return f->ops == &nsfs_file_ops; }

void *ns_file_namespace(const file *f, const ns_kind_ops **ops)
{
	const ns_file_ref *ref = (const ns_file_ref *)file_inode(f)->i_private;
	*ops = ref->ops;
	return ref->ns;
}

bool nsfs_dentry(const struct dentry *d) { return nsfs_mnt && d->super == nsfs_mnt->sb; }

bool mnt_ns_file_dentry(const struct dentry *d)
{
	if (!nsfs_dentry(d) || !d->inode)
		return false;
	return ((const ns_file_ref *)d->inode->i_private)->ops == &mntns_operations;
}

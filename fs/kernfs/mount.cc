// The mounted face of a kernfs hierarchy: one super block per hierarchy and
// namespace tag, lookups and listings that skip inactive nodes, dentries
// revalidated against the tree, link targets formatted as relative paths,
// directory changes forwarded to the hierarchy's owner, and file handles.
#include "kernfs-internal.h"

#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/exportfs.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/fs_struct.h>
#include <omvek/libfs.h>
#include <omvek/namei.h>
#include <omvek/printk.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/uuid.h>

namespace {

kernfs_super_info *kernfs_info(superblock *sb) { return (kernfs_super_info *)sb->s_fs_private; }

kernfs_node *kernfs_dentry_node(dentry *d)
{
	return d && d->inode ? (kernfs_node *)d->inode->i_private : nullptr;
}

// ---- Dentries ---------------------------------------------------------------------

int kernfs_dop_revalidate(dentry *d, unsigned int flags)
{
	if (flags & WALK_LOCKLESS)
		return -ECHILD;
	if (!d->inode) {
		// A negative entry holds while its directory has not changed.
		dentry *parent = dget_parent(d);
		kernfs_node *pkn = kernfs_dentry_node(parent);
		int ret = 1;
		if (pkn) {
			kernfs_root *root = kernfs_root_of(pkn);
			down_read(&root->kernfs_rwsem);
			ret = (unsigned long)pkn->dir.revision == d->fs_time;
			up_read(&root->kernfs_rwsem);
		}
		dput(parent);
		return ret;
	}
	kernfs_node *kn = kernfs_dentry_node(d);
	kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_rwsem);
	int ret = 0;
	if (kernfs_active(kn) && kernfs_dentry_node(d->parent) == kn->parent &&
	    !strcmp((const char *)d->name.name, kn->name) &&
	    (!kn->parent || !(kn->parent->flags & KERNFS_NS) || kernfs_info(d->super)->ns == kn->ns))
		ret = 1;
	up_read(&root->kernfs_rwsem);
	return ret;
}

const dentry_ops_table kernfs_dops_table = {
	.revalidate = kernfs_dop_revalidate,
};

// ---- Directories -------------------------------------------------------------------

dentry *kernfs_iop_lookup(inode *dir, dentry *d, unsigned int)
{
	kernfs_node *parent = (kernfs_node *)dir->i_private;
	kernfs_root *root = kernfs_root_of(parent);
	inode *ino = nullptr;
	down_read(&root->kernfs_rwsem);
	const void *ns = (parent->flags & KERNFS_NS) ? kernfs_info(dir->sb)->ns : nullptr;
	kernfs_node *kn = kernfs_find_ns(parent, (const char *)d->name.name, ns);
	if (kn) {
		// An inactive node is not even remembered as missing.
		if (!kernfs_active(kn)) {
			up_read(&root->kernfs_rwsem);
			return nullptr;
		}
		ino = kernfs_get_inode(dir->sb, kn);
		if (!ino) {
			up_read(&root->kernfs_rwsem);
			return (dentry *)ERR_PTR(-ENOMEM);
		}
	}
	d->fs_time = parent->dir.revision;
	up_read(&root->kernfs_rwsem);
	return d_splice_alias(ino, d);
}

int kernfs_iop_mkdir(mnt_idmap *, inode *dir, dentry *d, umode_t mode)
{
	kernfs_node *parent = (kernfs_node *)dir->i_private;
	const kernfs_syscall_ops_table *scops = kernfs_root_of(parent)->syscall_ops;
	if (!scops || !scops->mkdir)
		return -EPERM;
	if (!kernfs_get_active(parent))
		return -ENODEV;
	int ret = scops->mkdir(parent, (const char *)d->name.name, mode);
	kernfs_put_active(parent);
	return ret;
}

int kernfs_iop_rmdir(inode *, dentry *d)
{
	kernfs_node *kn = kernfs_dentry_node(d);
	const kernfs_syscall_ops_table *scops = kernfs_root_of(kn)->syscall_ops;
	if (!scops || !scops->rmdir)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	int ret = scops->rmdir(kn);
	kernfs_put_active(kn);
	return ret;
}

int kernfs_iop_rename(mnt_idmap *, inode *, dentry *old_dentry, inode *new_dir, dentry *new_dentry,
		      unsigned int flags)
{
	if (flags)
		return -EINVAL;
	kernfs_node *kn = kernfs_dentry_node(old_dentry);
	kernfs_node *new_parent = (kernfs_node *)new_dir->i_private;
	const kernfs_syscall_ops_table *scops = kernfs_root_of(kn)->syscall_ops;
	if (!scops || !scops->rename)
		return -EPERM;
	if (!kernfs_get_active(kn))
		return -ENODEV;
	if (!kernfs_get_active(new_parent)) {
		kernfs_put_active(kn);
		return -ENODEV;
	}
	int ret = scops->rename(kn, new_parent, (const char *)new_dentry->name.name);
	kernfs_put_active(new_parent);
	kernfs_put_active(kn);
	return ret;
}

// The first node at or after the remembered one (or the position's hash)
// that is active and carries the listing's tag; kernfs_rwsem held.
kernfs_node *kernfs_dir_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos)
{
	if (pos) {
		bool valid = kernfs_active(pos) && pos->parent == parent && hash == pos->hash;
		kernfs_put(pos);
		if (!valid)
			pos = nullptr;
	}
	if (!pos && hash > 1 && hash < KERNFS_HASH_END) {
		rbtree_node *node = parent->dir.children.rb_node;
		while (node) {
			pos = container_of(node, kernfs_node, rb);
			if (hash < pos->hash)
				node = node->rb_left;
			else if (hash > pos->hash)
				node = node->rb_right;
			else
				break;
		}
	}
	while (pos && (!kernfs_active(pos) || pos->ns != ns)) {
		rbtree_node *node = rb_next(&pos->rb);
		pos = node ? container_of(node, kernfs_node, rb) : nullptr;
	}
	return pos;
}

kernfs_node *kernfs_dir_next_pos(const void *ns, kernfs_node *parent, loff_t hash, kernfs_node *pos)
{
	pos = kernfs_dir_pos(ns, parent, hash, pos);
	if (pos) {
		do {
			rbtree_node *node = rb_next(&pos->rb);
			pos = node ? container_of(node, kernfs_node, rb) : nullptr;
		} while (pos && (!kernfs_active(pos) || pos->ns != ns));
	}
	return pos;
}

int kernfs_fop_readdir(file *f, dir_reader *ctx)
{
	dentry *d = f->path.dentry;
	kernfs_node *parent = kernfs_dentry_node(d);
	kernfs_root *root = kernfs_root_of(parent);
	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, d->inode->ino, 4))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		u64 pino = d->parent->inode ? d->parent->inode->ino : d->inode->ino;
		if (!dir_emit(ctx, "..", 2, pino, 4))
			return 0;
		ctx->pos = 2;
	}
	down_read(&root->kernfs_rwsem);
	const void *ns = (parent->flags & KERNFS_NS) ? kernfs_info(d->super)->ns : nullptr;
	kernfs_node *pos;
	for (pos = kernfs_dir_pos(ns, parent, ctx->pos, (kernfs_node *)f->private_data); pos;
	     pos = kernfs_dir_next_pos(ns, parent, ctx->pos, pos)) {
		const char *name = pos->name;
		unsigned int type = fs_umode_to_dtype(pos->mode);
		int len = (int)strlen(name);
		u64 ino = kernfs_ino(pos);
		ctx->pos = pos->hash;
		f->private_data = pos;
		kernfs_get(pos);
		up_read(&root->kernfs_rwsem);
		if (!dir_emit(ctx, name, len, ino, type))
			return 0;
		down_read(&root->kernfs_rwsem);
	}
	up_read(&root->kernfs_rwsem);
	f->private_data = nullptr;
	ctx->pos = KERNFS_HASH_END;
	return 0;
}

int kernfs_dir_fop_release(inode *, file *f)
{
	kernfs_put((kernfs_node *)f->private_data);
	return 0;
}

// ---- Links --------------------------------------------------------------------------

int kernfs_get_target_path(kernfs_node *parent, kernfs_node *target, char *path)
{
	char *s = path;
	kernfs_node *base = parent;
	for (;;) {
		// Is base a proper ancestor of target?
		kernfs_node *kn = target->parent;
		while (kn && kn != base)
			kn = kn->parent;
		if (kn || !base->parent)
			break;
		if ((s - path) + 3 >= PATH_MAX)
			return -ENAMETOOLONG;
		memcpy(s, "../", 3);
		s += 3;
		base = base->parent;
	}
	size_t len = 0;
	for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent)
		len += strlen(kn->name) + 1;
	if (target == base || len < 2)
		return -EINVAL;
	len--;
	if ((s - path) + len >= PATH_MAX)
		return -ENAMETOOLONG;
	for (kernfs_node *kn = target; kn->parent && kn != base; kn = kn->parent) {
		size_t slen = strlen(kn->name);
		len -= slen;
		memcpy(s + len, kn->name, slen);
		if (len)
			s[--len] = '/';
	}
	return 0;
}

void kernfs_free_link(void *body) { kfree(body); }

const char *kernfs_iop_get_link(dentry *d, inode *ino, delayed_call *done)
{
	if (!d)
		return (const char *)ERR_PTR(-ECHILD);
	char *body = (char *)kzalloc(PAGE_SIZE, GFP_KERNEL);
	if (!body)
		return (const char *)ERR_PTR(-ENOMEM);
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_rwsem);
	int error = kernfs_get_target_path(kn->parent, kn->symlink.target_kn, body);
	up_read(&root->kernfs_rwsem);
	if (error < 0) {
		kfree(body);
		return (const char *)ERR_PTR(error);
	}
	done->fn = kernfs_free_link;
	done->arg = body;
	return body;
}

// ---- Super blocks -----------------------------------------------------------------------

int kernfs_statfs(dentry *d, kstatfs *buf)
{
	int ret = simple_statfs(d, buf);
	const u32 *u = (const u32 *)d->super->s_fs_uuid;
	buf->f_fsid[0] = (int)(u[0] ^ u[2]);
	buf->f_fsid[1] = (int)(u[1] ^ u[3]);
	return ret;
}

int kernfs_sop_show_options(seq_file *sf, dentry *d)
{
	kernfs_root *root = kernfs_root_of(kernfs_dentry_node(d));
	if (root->syscall_ops && root->syscall_ops->show_options)
		return root->syscall_ops->show_options(sf, root);
	return 0;
}

int kernfs_sop_show_path(seq_file *sf, dentry *d)
{
	kernfs_node *kn = kernfs_dentry_node(d);
	kernfs_root *root = kernfs_root_of(kn);
	if (root->syscall_ops && root->syscall_ops->show_path)
		return root->syscall_ops->show_path(sf, kn, root);
	char *buf = (char *)kmalloc(PATH_MAX, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	char *p = dentry_path(d, buf, PATH_MAX);
	if (!IS_ERR(p))
		seq_escape_mem(sf, p, strlen(p), 0, " \t\n\\");
	kfree(buf);
	return 0;
}

const super_ops_table kernfs_sops = {
	.drop_inode = generic_delete_inode,
	.evict_inode = kernfs_evict_inode,
	.statfs = kernfs_statfs,
	.show_options = kernfs_sop_show_options,
	.show_path = kernfs_sop_show_path,
};

// ---- File handles --------------------------------------------------------------------

int kernfs_encode_fh(inode *ino, u32 *fh, int *max_len, inode *)
{
	if (*max_len < 2) {
		*max_len = 2;
		return 255;
	}
	*max_len = 2;
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	fh[0] = kernfs_id_ino(kn->id);
	fh[1] = kernfs_id_gen(kn->id);
	return 0xfe;
}

dentry *__kernfs_fh_to_dentry(superblock *sb, fid *handle, int fh_len, int fh_type, bool get_parent)
{
	if (fh_len < 2)
		return nullptr;
	if (fh_type != 1 && fh_type != 2 && fh_type != 0xfe)
		return nullptr;
	u64 id = (u64)handle->raw[1] << 32 | handle->raw[0];
	kernfs_node *kn = kernfs_find_and_get_node_by_id(kernfs_info(sb)->root, id);
	if (!kn)
		return (dentry *)ERR_PTR(-ESTALE);
	if (get_parent) {
		kernfs_node *parent = kernfs_get_parent(kn);
		kernfs_put(kn);
		kn = parent;
		if (!kn)
			return (dentry *)ERR_PTR(-ESTALE);
	}
	inode *ino = kernfs_get_inode(sb, kn);
	kernfs_put(kn);
	if (!ino)
		return (dentry *)ERR_PTR(-ESTALE);
	return d_obtain_alias(ino);
}

dentry *kernfs_fh_to_dentry(superblock *sb, fid *handle, int fh_len, int fh_type)
{
	return __kernfs_fh_to_dentry(sb, handle, fh_len, fh_type, false);
}

dentry *kernfs_fh_to_parent(superblock *sb, fid *handle, int fh_len, int fh_type)
{
	return __kernfs_fh_to_dentry(sb, handle, fh_len, fh_type, true);
}

dentry *kernfs_get_parent_dentry(dentry *child)
{
	kernfs_node *kn = kernfs_dentry_node(child);
	inode *ino = kernfs_get_inode(child->super, kn->parent);
	return ino ? d_obtain_alias(ino) : (dentry *)ERR_PTR(-ESTALE);
}

const export_ops_table kernfs_export_ops = {
	.encode_fh = kernfs_encode_fh,
	.fh_to_dentry = kernfs_fh_to_dentry,
	.fh_to_parent = kernfs_fh_to_parent,
	.get_parent = kernfs_get_parent_dentry,
};

int kernfs_test_super(superblock *sb, fs_context *fc)
{
	kernfs_super_info *sb_info = kernfs_info(sb);
	kernfs_super_info *info = (kernfs_super_info *)fc->fs_info;
	return sb_info->root == info->root && sb_info->ns == info->ns;
}

int kernfs_set_super(superblock *sb, fs_context *fc)
{
	kernfs_fs_context *kfc = (kernfs_fs_context *)fc->type_private;
	kfc->ns_tag = nullptr;
	return set_anon_super_fc(sb, fc);
}

int kernfs_fill_super(superblock *sb, kernfs_fs_context *kfc)
{
	kernfs_super_info *info = kernfs_info(sb);
	info->sb = sb;
	sb->s_iflags |= SB_I_NODEV;
	sb->s_block_size = PAGE_SIZE;
	sb->s_block_bits = PAGE_SHIFT;
	sb->s_fs_magic = kfc->magic;
	sb->s_ops = &kernfs_sops;
	if (info->root->flags & KERNFS_ROOT_SUPPORT_EXPORTOP)
		sb->s_export_ops = &kernfs_export_ops;
	sb->s_time_granularity = 1;
	if (sb->s_shrinker)
		sb->s_shrinker->seeks = 0;
	down_read(&info->root->kernfs_rwsem);
	inode *ino = kernfs_get_inode(sb, info->root->kn);
	up_read(&info->root->kernfs_rwsem);
	if (!ino)
		return -ENOMEM;
	dentry *root = d_make_root(ino);
	if (!root)
		return -ENOMEM;
	sb->s_root_dentry = root;
	sb->s_dentry_ops = &kernfs_dops_table;
	return 0;
}

} // namespace

const inode_ops_table kernfs_dir_iops = {
	.lookup = kernfs_iop_lookup,
	.permission = kernfs_iop_permission,
	.mkdir = kernfs_iop_mkdir,
	.rmdir = kernfs_iop_rmdir,
	.rename = kernfs_iop_rename,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

const file_ops_table kernfs_dir_fops = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = kernfs_fop_readdir,
	.release = kernfs_dir_fop_release,
};

const inode_ops_table kernfs_symlink_iops = {
	.get_link = kernfs_iop_get_link,
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

kernfs_root *kernfs_root_from_sb(superblock *sb)
{
	return sb->s_ops == &kernfs_sops ? kernfs_info(sb)->root : nullptr;
}

const void *kernfs_super_ns(superblock *sb) { return kernfs_info(sb)->ns; }

kernfs_node *kernfs_node_from_dentry(dentry *d)
{
	if (d && d->super->s_ops == &kernfs_sops)
		return kernfs_dentry_node(d);
	return nullptr;
}

// Mounts the hierarchy of the context (fc->type_private, a
// kernfs_fs_context): an existing super block of the same hierarchy and tag
// is shared.
int kernfs_get_tree(fs_context *fc)
{
	kernfs_fs_context *kfc = (kernfs_fs_context *)fc->type_private;
	kernfs_super_info *info = (kernfs_super_info *)kzalloc(sizeof(*info), GFP_KERNEL);
	if (!info)
		return -ENOMEM;
	info->root = kfc->root;
	info->ns = kfc->ns_tag;
	INIT_LIST_HEAD(&info->node);
	fc->fs_info = info;
	superblock *sb = sget_fc(fc, kernfs_test_super, kernfs_set_super);
	if (IS_ERR(sb))
		return (int)PTR_ERR(sb);
	if (!sb->s_root_dentry) {
		kfc->new_sb_created = true;
		int error = kernfs_fill_super(sb, kfc);
		if (error) {
			deactivate_locked_super(sb);
			return error;
		}
		sb->s_mount_flags |= SB_ACTIVE;
		generate_random_uuid(sb->s_fs_uuid);
		down_write(&info->root->kernfs_supers_rwsem);
		list_add(&kernfs_info(sb)->node, &kernfs_info(sb)->root->supers);
		up_write(&info->root->kernfs_supers_rwsem);
	}
	fc->root_dentry = dget(sb->s_root_dentry);
	return 0;
}

void kernfs_free_fs_context(fs_context *fc)
{
	// A super block that was reused leaves the new info unused.
	kfree(fc->fs_info);
	fc->fs_info = nullptr;
}

void kernfs_kill_sb(superblock *sb)
{
	kernfs_super_info *info = kernfs_info(sb);
	kernfs_root *root = info->root;
	down_write(&root->kernfs_supers_rwsem);
	list_del_init(&info->node);
	up_write(&root->kernfs_supers_rwsem);
	kill_anon_super(sb);
	kfree(info);
}

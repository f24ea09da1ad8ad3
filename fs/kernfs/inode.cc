// kernfs inodes and attributes: inodes made on demand from nodes, owner,
// group, times and mode kept in the node's attribute record so that they
// outlive the inode, and the node's extended attributes with the limits on
// the "user." space.
#include "kernfs-internal.h"

#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/libfs.h>
#include <omvek/mnt_idmapping.h>
#include <omvek/namei.h>
#include <omvek/pagemap.h>
#include <omvek/slab.h>
#include <omvek/stat.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>

int __kernfs_setattr(kernfs_node *kn, const iattr *change)
{
	kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
	if (!attrs)
		return -ENOMEM;
	unsigned int mask = change->change_mask;
	if (mask & CHANGE_UID)
		attrs->ia_uid = change->new_uid;
	if (mask & CHANGE_GID)
		attrs->ia_gid = change->new_gid;
	if (mask & CHANGE_ATIME)
		attrs->ia_atime = change->new_atime;
	if (mask & CHANGE_MTIME)
		attrs->ia_mtime = change->new_mtime;
	if (mask & CHANGE_CTIME)
		attrs->ia_ctime = change->new_ctime;
	if (mask & CHANGE_MODE)
		kn->mode = change->new_mode;
	return 0;
}

int kernfs_setattr(kernfs_node *kn, const iattr *change)
{
	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	int ret = __kernfs_setattr(kn, change);
	up_write(&root->kernfs_iattr_rwsem);
	return ret;
}

namespace {

// Brings the inode up to date with its node; kernfs_iattr_rwsem held.
void kernfs_refresh_inode(kernfs_node *kn, inode *ino)
{
	ino->i_mode = kn->mode;
	if (kn->iattr) {
		ino->owner_uid = kn->iattr->ia_uid;
		ino->owner_gid = kn->iattr->ia_gid;
		ino->access_time = kn->iattr->ia_atime;
		ino->modify_time = kn->iattr->ia_mtime;
		ino->change_time = kn->iattr->ia_ctime;
	}
	if (kernfs_type(kn) == KERNFS_DIR)
		set_nlink(ino, (unsigned int)kn->dir.subdir_count + 2);
}

} // namespace

int kernfs_iop_setattr(mnt_idmap *idmap, dentry *d, iattr *change)
{
	inode *ino = d_inode(d);
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	if (!kn)
		return -EINVAL;
	kernfs_root *root = kernfs_root_of(kn);
	down_write(&root->kernfs_iattr_rwsem);
	int error = setattr_prepare(idmap, d, change);
	if (!error)
		error = __kernfs_setattr(kn, change);
	if (!error)
		setattr_copy(idmap, ino, change);
	up_write(&root->kernfs_iattr_rwsem);
	return error;
}

int kernfs_iop_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask, unsigned int)
{
	inode *ino = d_inode(p->dentry);
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, ino);
	generic_fillattr(idmap, request_mask, ino, stat);
	up_read(&root->kernfs_iattr_rwsem);
	return 0;
}

int kernfs_iop_permission(mnt_idmap *idmap, inode *ino, int mask)
{
	if (mask & PERM_NOT_BLOCK)
		return -ECHILD;
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	kernfs_refresh_inode(kn, ino);
	int ret = generic_permission(idmap, ino, mask);
	up_read(&root->kernfs_iattr_rwsem);
	return ret;
}

ssize_t kernfs_iop_listxattr(dentry *d, char *buf, size_t size)
{
	kernfs_node *kn = kernfs_node_from_dentry(d);
	kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
	if (!attrs)
		return -ENOMEM;
	kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	size_t total = 0;
	ssize_t ret = 0;
	list_head *pos;
	list_for_each(pos, &attrs->xattrs) {
		kernfs_xattr *x = container_of(pos, kernfs_xattr, list);
		size_t len = strlen(x->name) + 1;
		if (buf) {
			if (total + len > size) {
				ret = -ERANGE;
				break;
			}
			memcpy(buf + total, x->name, len);
		}
		total += len;
	}
	up_read(&root->kernfs_iattr_rwsem);
	return ret ? ret : (ssize_t)total;
}

namespace {

const inode_ops_table kernfs_iops = {
	.permission = kernfs_iop_permission,
	.setattr = kernfs_iop_setattr,
	.getattr = kernfs_iop_getattr,
	.listxattr = kernfs_iop_listxattr,
};

kernfs_xattr *kernfs_xattr_find(kernfs_iattrs *attrs, const char *name)
{
	list_head *pos;
	list_for_each(pos, &attrs->xattrs) {
		kernfs_xattr *x = container_of(pos, kernfs_xattr, list);
		if (!strcmp(x->name, name))
			return x;
	}
	return nullptr;
}

bool kernfs_xattr_is_user(const char *name) { return !strncmp(name, "user.", 5); }

} // namespace

int kernfs_xattr_get(kernfs_node *kn, const char *name, void *value, size_t size)
{
	kernfs_iattrs *attrs = READ_ONCE(kn->iattr);
	if (!attrs)
		return -ENODATA;
	kernfs_root *root = kernfs_root_of(kn);
	down_read(&root->kernfs_iattr_rwsem);
	int ret = -ENODATA;
	kernfs_xattr *x = kernfs_xattr_find(attrs, name);
	if (x) {
		ret = (int)x->size;
		if (value) {
			if (size < x->size)
				ret = -ERANGE;
			else
				memcpy(value, x->value, x->size);
		}
	}
	up_read(&root->kernfs_iattr_rwsem);
	return ret;
}

// Sets (value non-null) or removes a node's attribute. In the "user."
// space the count and total size are limited; the limits are checked
// against the result of the change, so replacing a value by one of the same
// size always succeeds.
int kernfs_xattr_set(kernfs_node *kn, const char *name, const void *value, size_t size, int flags)
{
	kernfs_root *root = kernfs_root_of(kn);
	bool user = kernfs_xattr_is_user(name);
	if (user && !(root->flags & KERNFS_ROOT_SUPPORT_USER_XATTR))
		return -EOPNOTSUPP;
	kernfs_iattrs *attrs = kernfs_iattrs_get(kn);
	if (!attrs)
		return -ENOMEM;
	kernfs_xattr *x = nullptr;
	if (value) {
		x = (kernfs_xattr *)kmalloc(sizeof(*x) + size, GFP_KERNEL);
		char *copy = x ? kstrdup(name, GFP_KERNEL) : nullptr;
		if (!copy) {
			kfree(x);
			return -ENOMEM;
		}
		x->name = copy;
		x->size = size;
		memcpy(x->value, value, size);
	}
	down_write(&root->kernfs_iattr_rwsem);
	int ret = 0;
	kernfs_xattr *old = kernfs_xattr_find(attrs, name);
	constexpr int XATTR_CREATE = 1, XATTR_REPLACE = 2;
	if ((flags & XATTR_CREATE) && old) {
		ret = -EEXIST;
	} else if ((flags & XATTR_REPLACE) && !old) {
		ret = -ENODATA;
	} else if (user && x) {
		int count = atomic_read(&attrs->nr_user_xattrs) + (old ? 0 : 1);
		long total = (long)atomic_read(&attrs->user_xattr_size) + (long)size - (old ? (long)old->size : 0);
		if (count > KERNFS_MAX_USER_XATTRS || total > KERNFS_USER_XATTR_SIZE_LIMIT)
			ret = -ENOSPC;
	} else if (!x && !old) {
		ret = -ENODATA;
	}
	if (!ret) {
		if (old)
			list_del(&old->list);
		if (x)
			list_add_tail(&x->list, &attrs->xattrs);
		if (user) {
			atomic_add((x ? 1 : 0) - (old ? 1 : 0), &attrs->nr_user_xattrs);
			atomic_add((int)(x ? size : 0) - (int)(old ? old->size : 0), &attrs->user_xattr_size);
		}
		x = old;
	}
	up_write(&root->kernfs_iattr_rwsem);
	// x is now what is left over: the replaced value, or the refused one.
	if (x) {
		kfree(x->name);
		kfree(x);
	}
	return ret;
}

inode *kernfs_get_inode(superblock *sb, kernfs_node *kn)
{
	inode *ino = iget_locked(sb, kernfs_ino(kn));
	if (!ino || !(ino->state & I_NEW))
		return ino;
	kernfs_get(kn);
	ino->i_private = kn;
	ino->mapping->ops = &ram_aops;
	ino->ops = &kernfs_iops;
	ino->generation = kernfs_id_gen(kn->id);
	ino->i_mode = kn->mode;
	simple_inode_init_ts(ino);
	{
		kernfs_root *root = kernfs_root_of(kn);
		down_read(&root->kernfs_iattr_rwsem);
		kernfs_refresh_inode(kn, ino);
		up_read(&root->kernfs_iattr_rwsem);
	}
	switch (kernfs_type(kn)) {
	case KERNFS_DIR:
		ino->ops = &kernfs_dir_iops;
		ino->file_ops = &kernfs_dir_fops;
		if (kn->flags & KERNFS_EMPTY_DIR)
			make_empty_dir_inode(ino);
		break;
	case KERNFS_FILE:
		ino->size = kn->attr.size;
		ino->file_ops = &kernfs_file_fops;
		break;
	case KERNFS_LINK:
		ino->ops = &kernfs_symlink_iops;
		break;
	default:
		BUG();
	}
	unlock_new_inode(ino);
	return ino;
}

void kernfs_evict_inode(inode *ino)
{
	kernfs_node *kn = (kernfs_node *)ino->i_private;
	truncate_inode_pages_final(&ino->data);
	clear_inode(ino);
	kernfs_put(kn);
}

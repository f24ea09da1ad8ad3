// File handles: encoding with a default for file systems that bring no
// encoder, decoding, and reconnecting a decoded directory to the root of
// its file system through parent lookups and name searches, so that what
// is returned is a proper, connected dentry.
//
// Reconnection takes no global lock: renames and removals may race with
// it, and each step checks whether the tree became consistent meanwhile.
#include <omvek/exportfs.h>
#include <omvek/bug.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/mount.h>
#include <omvek/string.h>

constexpr int EXPORT_NAME_MAX = 255;

static void clear_disconnected(dentry *d)
{
	d = dget(d);
	while (d->entry_flags & DENTRY_DISCONNECTED) {
		spin_lock(&d->entry_lock);
		d->entry_flags &= ~DENTRY_DISCONNECTED;
		spin_unlock(&d->entry_lock);
		dentry *parent = dget_parent(d);
		dput(d);
		d = parent;
	}
	dput(d);
}

// Whether the marked ancestors of d end at a connected one rather than at a
// root of their own.
static bool dentry_connected(dentry *d)
{
	d = dget(d);
	while (d->entry_flags & DENTRY_DISCONNECTED) {
		dentry *parent = dget_parent(d);
		dput(d);
		if (d == parent) {
			dput(parent);
			return false;
		}
		d = parent;
	}
	dput(d);
	return true;
}

// The first of the inode's dentries the caller accepts, with a reference;
// result itself is tried first.
static dentry *find_acceptable_alias(dentry *result, int (*acceptable)(void *, dentry *), void *context)
{
	if (acceptable(context, result))
		return result;
	inode *ino = result->inode;
	dentry *toput = nullptr;
	spin_lock(&ino->state_lock);
	dentry *d;
	hlist_node *pos = ino->aliases.first;
	while (pos) {
		d = container_of(pos, dentry, alias_link);
		dget(d);
		spin_unlock(&ino->state_lock);
		if (toput)
			dput(toput);
		if (d != result && acceptable(context, d)) {
			dput(result);
			return d;
		}
		spin_lock(&ino->state_lock);
		toput = d;
		pos = pos->next;
	}
	spin_unlock(&ino->state_lock);
	if (toput)
		dput(toput);
	return nullptr;
}

struct getdents_callback {
	dir_reader ctx;
	char *name;
	u64 ino;
	bool found;
	int sequence;
};

static bool filldir_one(dir_reader *ctx, const char *name, int len, loff_t, u64 ino, unsigned int)
{
	auto *buf = container_of(ctx, getdents_callback, ctx);
	buf->sequence++;
	if (buf->ino == ino && len <= EXPORT_NAME_MAX) {
		memcpy(buf->name, name, (size_t)len);
		buf->name[len] = 0;
		buf->found = true;
		return false;
	}
	return true;
}

// child's name in dir found by reading dir; -ENOENT when not listed.
static int get_name(mount_handle *mnt, dentry *dir, char *name, dentry *child)
{
	inode *dir_inode = dir->inode;
	if (!dir_inode || !S_ISDIR(dir_inode->i_mode))
		return -ENOTDIR;
	if (!dir_inode->file_ops)
		return -EINVAL;
	// stand-in(fs): the attribute query (vfs_getattr) and opening the
	// directory with the caller's credentials (dentry_open) come with the
	// open and status paths; the inode number is read and the directory
	// opened in place.
	file f;
	memset(&f, 0, sizeof(f));
	f.path.mnt = mnt;
	f.path.dentry = dir;
	f.inode = dir_inode;
	f.mapping = dir_inode->mapping;
	f.ops = dir_inode->file_ops;
	f.mode_bits = FILE_MODE_READ | FILE_MODE_CAN_READ;
	atomic_long_set(&f.ref_count, 1);
	if (!f.ops->iterate_shared)
		return -EINVAL;
	if (f.ops->open) {
		int err = f.ops->open(dir_inode, &f);
		if (err)
			return err;
	}

	getdents_callback buffer = {};
	buffer.ctx.emit = filldir_one;
	buffer.name = name;
	buffer.ino = child->inode->ino;
	int error;
	for (;;) {
		int old_seq = buffer.sequence;
		buffer.ctx.pos = f.position;
		down_read(&dir_inode->i_rwsem);
		error = f.ops->iterate_shared(&f, &buffer.ctx);
		up_read(&dir_inode->i_rwsem);
		f.position = buffer.ctx.pos;
		if (buffer.found) {
			error = 0;
			break;
		}
		if (error < 0)
			break;
		error = -ENOENT;
		if (old_seq == buffer.sequence)
			break;
	}
	if (f.ops->release)
		f.ops->release(dir_inode, &f);
	return error;
}

static int exportfs_get_name(mount_handle *mnt, dentry *dir, char *name, dentry *child)
{
	const export_ops_table *nop = dir->super->s_export_ops;
	if (nop->get_name)
		return nop->get_name(dir, name, child);
	return get_name(mnt, dir, name, child);
}

// name in parent through the dentry cache or the directory's lookup; a
// counted dentry (possibly negative) or an error pointer.
static dentry *lookup_name(dentry *parent, const char *name)
{
	inode *dir = parent->inode;
	u64 hl = hashlen_string(parent, name);
	hashed_name key = {(u32)hl, (u32)(hl >> 32), (const unsigned char *)name};
	inode_lock(dir);
	dentry *d = d_lookup(parent, &key);
	if (!d) {
		d = d_alloc(parent, &key);
		if (!d) {
			inode_unlock(dir);
			return (dentry *)ERR_PTR(-ENOMEM);
		}
		dentry *res = dir->ops->lookup(dir, d, 0);
		if (res) {
			dput(d);
			d = res;
		}
	}
	inode_unlock(dir);
	return d;
}

// One step up from a disconnected directory that is its own root: its
// parent (to examine next), null when it turned out connected, or an error.
static dentry *reconnect_one(mount_handle *mnt, dentry *d, char *nbuf)
{
	const export_ops_table *nop = mnt->sb->s_export_ops;
	dentry *parent = nullptr;
	if (nop->get_parent) {
		inode_lock(d->inode);
		parent = nop->get_parent(d);
		inode_unlock(d->inode);
	}
	if (!parent)
		parent = (dentry *)ERR_PTR(-EACCES);
	if (IS_ERR(parent))
		return parent;

	int err = exportfs_get_name(mnt, parent, nbuf, d);
	if (err == -ENOENT)
		goto out_reconnected;
	if (err)
		goto out_err;
	{
		dentry *tmp = lookup_name(parent, nbuf);
		if (IS_ERR(tmp)) {
			err = (int)PTR_ERR(tmp);
			goto out_err;
		}
		if (tmp != d) {
			// Renamed meanwhile: whoever did it connected d.
			dput(tmp);
			goto out_reconnected;
		}
		dput(tmp);
	}
	if (IS_ROOT(d)) {
		err = -ESTALE;
		goto out_err;
	}
	return parent;

out_err:
	dput(parent);
	return (dentry *)ERR_PTR(err);
out_reconnected:
	dput(parent);
	if (!dentry_connected(d))
		return (dentry *)ERR_PTR(-ESTALE);
	return nullptr;
}

static int reconnect_path(mount_handle *mnt, dentry *target_dir, char *nbuf)
{
	dentry *d = dget(target_dir);
	while (d->entry_flags & DENTRY_DISCONNECTED) {
		BUG_ON(d == mnt->sb->s_root_dentry);
		dentry *parent = IS_ROOT(d) ? reconnect_one(mnt, d, nbuf) : dget_parent(d);
		if (!parent)
			break;
		dput(d);
		if (IS_ERR(parent))
			return (int)PTR_ERR(parent);
		d = parent;
	}
	dput(d);
	clear_disconnected(target_dir);
	return 0;
}

static int export_encode_fh(inode *ino, fid *handle, int *max_len, inode *parent)
{
	int len = *max_len;
	int type = FILEID_INO32_GEN;
	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	}
	if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	len = 2;
	handle->raw[0] = (u32)ino->ino;
	handle->raw[1] = ino->generation;
	if (parent) {
		handle->raw[2] = (u32)parent->ino;
		handle->raw[3] = parent->generation;
		len = 4;
		type = FILEID_INO32_GEN_PARENT;
	}
	*max_len = len;
	return type;
}

int exportfs_encode_inode_fh(inode *ino, fid *handle, int *max_len, inode *parent, int flags)
{
	const export_ops_table *nop = ino->sb->s_export_ops;
	// A handle that is to be decoded needs a file system that decodes.
	if (nop && !(flags & EXPORT_FH_FID) && !nop->fh_to_dentry)
		return -EOPNOTSUPP;
	if (nop && nop->encode_fh)
		return nop->encode_fh(ino, handle->raw, max_len, parent);
	return export_encode_fh(ino, handle, max_len, parent);
}

int exportfs_encode_fh(dentry *d, fid *handle, int *max_len, int flags)
{
	inode *ino = d->inode;
	inode *parent = nullptr;
	dentry *p = nullptr;
	if ((flags & EXPORT_FH_CONNECTABLE) && !S_ISDIR(ino->i_mode)) {
		p = dget_parent(d);
		// The parent is pinned by p while the handle is written.
		parent = p->inode;
	}
	int error = exportfs_encode_inode_fh(ino, handle, max_len, parent, flags);
	if (p)
		dput(p);
	return error;
}

dentry *exportfs_decode_fh_raw(mount_handle *mnt, fid *handle, int fh_len, int fileid_type,
			       int (*acceptable)(void *, dentry *), void *context)
{
	const export_ops_table *nop = mnt->sb->s_export_ops;
	char nbuf[EXPORT_NAME_MAX + 1];
	int err;

	if (!nop || !nop->fh_to_dentry)
		return (dentry *)ERR_PTR(-ESTALE);
	dentry *result = nop->fh_to_dentry(mnt->sb, handle, fh_len, fileid_type);
	if (IS_ERR_OR_NULL(result))
		return result;
	if (!acceptable)
		return result;

	if (S_ISDIR(result->inode->i_mode)) {
		if (result->entry_flags & DENTRY_DISCONNECTED) {
			err = reconnect_path(mnt, result, nbuf);
			if (err)
				goto err_result;
		}
		if (!acceptable(context, result)) {
			err = -EACCES;
			goto err_result;
		}
		return result;
	}

	{
		dentry *alias = find_acceptable_alias(result, acceptable, context);
		if (alias)
			return alias;
	}

	{
		// Find the parent, connect it, find the object's name in it and
		// look that name up: a connected dentry of the same inode.
		if (!nop->fh_to_parent) {
			err = -ESTALE;
			goto err_result;
		}
		dentry *target_dir = nop->fh_to_parent(mnt->sb, handle, fh_len, fileid_type);
		if (!target_dir) {
			err = -ESTALE;
			goto err_result;
		}
		if (IS_ERR(target_dir)) {
			err = (int)PTR_ERR(target_dir);
			goto err_result;
		}
		err = reconnect_path(mnt, target_dir, nbuf);
		if (err) {
			dput(target_dir);
			goto err_result;
		}
		err = exportfs_get_name(mnt, target_dir, nbuf, result);
		if (err) {
			dput(target_dir);
			goto err_result;
		}
		dentry *nresult = lookup_name(target_dir, nbuf);
		dput(target_dir);
		if (IS_ERR(nresult)) {
			err = (int)PTR_ERR(nresult);
			goto err_result;
		}
		if (nresult->inode != result->inode) {
			dput(nresult);
			err = -ESTALE;
			goto err_result;
		}
		dput(result);
		result = nresult;
		dentry *alias = find_acceptable_alias(result, acceptable, context);
		if (!alias) {
			err = -EACCES;
			goto err_result;
		}
		return alias;
	}

err_result:
	dput(result);
	return (dentry *)ERR_PTR(err);
}

dentry *exportfs_decode_fh(mount_handle *mnt, fid *handle, int fh_len, int fileid_type,
			   int (*acceptable)(void *, dentry *), void *context)
{
	dentry *ret = exportfs_decode_fh_raw(mnt, handle, fh_len, fileid_type, acceptable, context);
	if (IS_ERR_OR_NULL(ret))
		return (PTR_ERR(ret) == -ENOMEM) ? ret : (dentry *)ERR_PTR(-ESTALE);
	return ret;
}

int exportfs_dentry_under_mount(void *mnt_handle, dentry *d)
{
	auto *mnt = static_cast<mount_handle *>(mnt_handle);
	// A handle must not lead out of the subtree the mount shows (a bind
	// mount or a chroot below the file system's root).
	if (d->entry_flags & DENTRY_DISCONNECTED)
		return 0;
	return d->super == mnt->sb && is_subdir(d, mnt->root);
}

// A ramfs instance mounted through the mount code, with helpers that
// create entries the way the path walk does (lookup, then the directory's
// operation under its lock) and move bytes through kernel iterators.
#pragma once

#include <omvek/ktest.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/libfs.h>
#include <omvek/mount.h>
#include <omvek/pagemap.h>
#include <omvek/ramfs.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>
#include <omvek/uio.h>
#include <omvek/smp.h>
#include <omvek/vmstat.h>

namespace ramfs_test {

inline void fold_vm_stats(void *) { refresh_cpu_vm_stats(false); }

// A node counter with every CPU's pending differential folded in.
inline long node_state_exact(enum node_stat_item item)
{
	on_each_cpu(fold_vm_stats, nullptr, 1);
	return (long)global_node_page_state(item);
}

struct ramfs_mount {
	mount_handle *mnt;
	dentry *root;
	long inodes_before;

	explicit ramfs_mount(const char *options = nullptr) : inodes_before((long)get_nr_inodes())
	{
		char opts[64];
		if (options)
			strscpy(opts, options, sizeof(opts));
		mnt = vfs_kern_mount(&ramfs_fs_type, 0, "ramfs", options ? opts : nullptr);
		root = IS_ERR(mnt) ? nullptr : mnt->root;
	}
	~ramfs_mount()
	{
		if (!IS_ERR_OR_NULL(mnt))
			kern_unmount(mnt);
		rcu_barrier();
	}
	ramfs_mount(const ramfs_mount &) = delete;
	ramfs_mount &operator=(const ramfs_mount &) = delete;
	bool ok() const { return root; }
};

// A negative hashed entry of dir named name, as a lookup leaves it.
inline dentry *lookup_new(dentry *dir, const char *name)
{
	dentry *d = d_alloc_name(dir, name);
	if (!d)
		return (dentry *)ERR_PTR(-ENOMEM);
	dentry *res = dir->inode->ops->lookup(dir->inode, d, 0);
	if (IS_ERR(res)) {
		dput(d);
		return res;
	}
	return d;
}

// Makes an entry (regular file, directory or symlink to target); the
// caller's reference is returned besides the one that pins the entry.
inline dentry *make(dentry *dir, const char *name, umode_t mode, const char *target = nullptr)
{
	dentry *d = lookup_new(dir, name);
	if (IS_ERR(d))
		return d;
	inode *di = dir->inode;
	int err;
	inode_lock(di);
	if (S_ISDIR(mode))
		err = di->ops->mkdir(nullptr, di, d, mode & 07777);
	else if (S_ISLNK(mode))
		err = di->ops->symlink(nullptr, di, d, target);
	else
		err = di->ops->create(nullptr, di, d, mode & 07777, true);
	inode_unlock(di);
	if (err) {
		dput(d);
		return (dentry *)ERR_PTR(err);
	}
	return d;
}

inline int remove(dentry *dir, dentry *d)
{
	inode *di = dir->inode;
	inode_lock(di);
	int err = S_ISDIR(d->inode->i_mode) ? di->ops->rmdir(di, d) : di->ops->unlink(di, d);
	inode_unlock(di);
	if (!err)
		d_delete(d);
	return err;
}

// An open file on d as the open path would set it up, without a descriptor.
struct open_file {
	file f;
	explicit open_file(mount_handle *mnt, dentry *d)
	{
		memset(&f, 0, sizeof(f));
		f.path.mnt = mnt;
		f.path.dentry = d;
		f.inode = d->inode;
		f.mapping = d->inode->mapping;
		f.ops = d->inode->file_ops;
		f.mode_bits = FILE_MODE_READ | FILE_MODE_WRITE | FILE_MODE_CAN_READ | FILE_MODE_CAN_WRITE;
		f.ra_state.max_pages = 32;
		atomic_long_set(&f.ref_count, 1);
	}
	ssize_t pwrite(const void *buf, size_t n, loff_t pos)
	{
		kvec v = {const_cast<void *>(buf), n};
		iov_iter it;
		iov_iter_kvec(&it, ITER_SOURCE, &v, 1, n);
		kiocb k;
		init_sync_kiocb(&k, &f);
		k.req_pos = pos;
		return f.ops->write_iter(&k, &it);
	}
	ssize_t pread(void *buf, size_t n, loff_t pos)
	{
		kvec v = {buf, n};
		iov_iter it;
		iov_iter_kvec(&it, ITER_DEST, &v, 1, n);
		kiocb k;
		init_sync_kiocb(&k, &f);
		k.req_pos = pos;
		return f.ops->read_iter(&k, &it);
	}
};

} // namespace ramfs_test

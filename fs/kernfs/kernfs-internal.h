// What the kernfs files share among themselves.
#pragma once

#include <omvek/kernfs.h>
#include <omvek/list.h>
#include <omvek/time.h>
#include <omvek/ktime.h>

struct superblock;

// One extended attribute of a node.
struct kernfs_xattr {
	list_head list;
	char *name;
	size_t size;
	char value[];
};

struct kernfs_iattrs {
	u32 ia_uid;
	u32 ia_gid;
	timespec64 ia_atime;
	timespec64 ia_mtime;
	timespec64 ia_ctime;
	list_head xattrs;	// kernfs_xattr, under the root's kernfs_iattr_rwsem
	atomic_t nr_user_xattrs;
	atomic_t user_xattr_size;
};

struct kernfs_super_info {
	superblock *sb;
	kernfs_root *root;
	const void *ns;
	list_head node;	// in root->supers
};

// User attributes per node and their total size.
constexpr int KERNFS_MAX_USER_XATTRS = 128;
constexpr int KERNFS_USER_XATTR_SIZE_LIMIT = 128 << 10;



// Drops the node's attribute record (freed with the node).
void kernfs_free_iattrs(kernfs_iattrs *attrs);
// Applies owner, group, times and mode of a change; kernfs_iattr_rwsem held
// for writing.
[[nodiscard]] int __kernfs_setattr(kernfs_node *kn, const iattr *iattr);

// The open-file mutexes and the notification work item; from kernfs_init.
void kernfs_file_init(void);

struct mnt_idmap;
struct kstat;
struct path;
int kernfs_iop_setattr(mnt_idmap *idmap, dentry *d, iattr *change);
int kernfs_iop_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask, unsigned int flags);
int kernfs_iop_permission(mnt_idmap *idmap, inode *ino, int mask);
ssize_t kernfs_iop_listxattr(dentry *d, char *buf, size_t size);
void kernfs_evict_inode(inode *ino);

extern const struct inode_ops_table kernfs_symlink_iops;
extern const struct inode_ops_table kernfs_dir_iops;
extern const struct file_ops_table kernfs_dir_fops;
extern const struct dentry_ops_table kernfs_dops;

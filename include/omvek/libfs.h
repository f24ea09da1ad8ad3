// Ready-made operations from which small in-memory file systems are built:
// directories whose contents are just the dentry cache, and symlinks whose
// text sits in the inode.
#pragma once

#include <omvek/fs.h>
#include <omvek/dcache.h>

struct delayed_call;
struct fid;
struct folio;
struct mnt_idmap;
struct mount_handle;
struct fs_context;
struct xattr_prefix_handler;

extern const inode_ops_table simple_dir_inode_operations;
extern const inode_ops_table simple_symlink_inode_operations;
extern const dentry_ops_table simple_dentry_operations;

// Adds dentry as a negative entry (deleted at its last reference unless
// the super block gives other entry operations); -ENAMETOOLONG for names
// of 256 bytes or more.
struct dentry *simple_lookup(inode *dir, struct dentry *dentry, unsigned int flags);
// The inode's symlink text.
const char *simple_get_link(struct dentry *dentry, inode *ino, delayed_call *done);
int always_delete_dentry(const struct dentry *dentry);
// True when no child of dentry is positive.
bool simple_empty(struct dentry *dentry);

// Name operations of directories whose contents are the dentry cache. The
// directory's inode is locked by the caller. A created entry is pinned by
// one extra reference until it is unlinked.
int simple_link(struct dentry *old_dentry, inode *dir, struct dentry *dentry);
int simple_unlink(inode *dir, struct dentry *dentry);
// -ENOTEMPTY while a child is positive.
int simple_rmdir(inode *dir, struct dentry *dentry);
// -EINVAL for flags beyond no-replace (1) and exchange (2); -ENOTEMPTY for
// a target directory with children.
int simple_rename(mnt_idmap *idmap, inode *old_dir, struct dentry *old_dentry, inode *new_dir,
		  struct dentry *new_dentry, unsigned int flags);
int simple_rename_exchange(inode *old_dir, struct dentry *old_dentry, inode *new_dir,
			   struct dentry *new_dentry);
// Copies the inode's private pointer into the file.
int simple_open(inode *ino, file *f);
// Attribute slots of page-cache-only files: a size change truncates the
// cache; the block count is the cached pages.
int simple_setattr(mnt_idmap *idmap, struct dentry *d, iattr *change);
int simple_getattr(mnt_idmap *idmap, const path *p, kstat *stat, u32 request_mask, unsigned int query_flags);

int noop_fsync(file *f, loff_t start, loff_t end, int datasync);
ssize_t noop_direct_IO(kiocb *iocb, iov_iter *iter);
ssize_t generic_read_dir(file *f, char *buf, size_t count, loff_t *pos);
// 0, -EINVAL for block sizes outside 512..4096, or -EFBIG when the blocks
// cannot be addressed as sectors or page indices.
int generic_check_addressable(unsigned int blocksize_bits, u64 num_blocks);

// Page-cache-only files: a folio read is zeros, writes only dirty the cache.
int simple_read_folio(file *f, folio *fo);
int simple_write_begin(file *f, address_space *mapping, loff_t pos, unsigned int len, page **pagep,
		       void **fsdata);
int simple_write_end(file *f, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		     page *pg, void *fsdata);
extern const address_space_ops_table ram_aops;
extern const address_space_ops_table anon_inode_aops;

// Default handle decoding for file systems whose get_inode maps an inode
// number and generation to an inode (or an error pointer).
struct dentry *generic_fh_to_dentry(superblock *sb, fid *handle, int fh_len, int fh_type,
				    inode *(*get_inode)(superblock *sb, u64 ino, u32 gen));
struct dentry *generic_fh_to_parent(superblock *sb, fid *handle, int fh_len, int fh_type,
				    inode *(*get_inode)(superblock *sb, u64 ino, u32 gen));

// Directories read through a cursor dentry kept in the file's private data;
// the entries are the positive children in the dentry cache's order.
int dcache_dir_open(inode *ino, file *f);
int dcache_dir_close(inode *ino, file *f);
loff_t dcache_dir_lseek(file *f, loff_t offset, int whence);
int dcache_readdir(file *f, dir_reader *reader);
extern const file_ops_table simple_dir_operations;

// Combines a direct write that stopped short with the buffered rest:
// writes the buffered part back and drops it from the cache.
ssize_t direct_write_fallback(kiocb *iocb, iov_iter *iter, ssize_t direct_written, ssize_t buffered_written);

// One file of a control file system: a null name skips the index, an
// empty name ends the table.
struct file_descr {
	const char *entry_name;
	const file_ops_table *entry_fops;
	int entry_mode;
};
extern const super_ops_table simple_sb_ops;
// Fills s with a root directory (inode 1) and a file per row (inode = row
// index); -ENOMEM with nothing left behind.
int simple_fill_super(superblock *s, unsigned long magic, const file_descr *files);

// The mount-context state of a pseudo file system.
struct pseudo_fs_params {
	const super_ops_table *sb_ops;
	const xattr_prefix_handler *const *xattr_handlers;
	const dentry_ops_table *default_dentry_ops;
	unsigned long fs_magic;
};
// Makes fc a pseudo file system's context; null when out of memory.
pseudo_fs_params *init_pseudo(fs_context *fc, unsigned long magic);
// An unnamed inode of s, or -ENOMEM.
inode *alloc_anon_inode(superblock *s);

// Keeps one internal mount of type while *count users hold it.
[[nodiscard]] int simple_pin_fs(fs_type *type, mount_handle **mount, int *count);
void simple_release_fs(mount_handle **mount, int *count);

// Removes d and everything below it, calling callback for each entry
// removed.
void simple_recursive_removal(struct dentry *d, void (*callback)(struct dentry *));

// The always-empty, read-only directory.
void make_empty_dir_inode(inode *ino);
bool is_empty_dir_inode(inode *ino);

// File handles: naming a file by what its file system stores about it, and
// turning such a name back into a connected dentry.
#pragma once

#include <omvek/types.h>

struct dentry;
struct inode;
struct superblock;
struct mount_handle;

// Handle types of the default encoding, and the answer "room too small".
enum : int {
	FILEID_ROOT = 0,
	FILEID_INO32_GEN = 1,		// inode number, generation
	FILEID_INO32_GEN_PARENT = 2,	// and the parent's two words
	FILEID_INVALID = 0xff,
};

// Encode request flags: a non-directory's handle also carries its parent;
// the handle need only identify the object, not be decodable.
constexpr int EXPORT_FH_CONNECTABLE = 0x1;
constexpr int EXPORT_FH_FID = 0x2;

// The largest handle body, in 32-bit words.
constexpr int MAX_HANDLE_WORDS = 32;

// A handle body; the default encoding's words are raw[0..3].
struct fid {
	u32 raw[MAX_HANDLE_WORDS];
};

// A file system's handle operations, in this slot order.
struct export_ops_table {
	// Writes the handle of ino (with parent's when given) into fh; the type,
	// or FILEID_INVALID with *max_len set to the words needed.
	int (*encode_fh)(inode *ino, u32 *fh, int *max_len, inode *parent);
	dentry *(*fh_to_dentry)(superblock *sb, fid *handle, int fh_len, int fh_type);
	dentry *(*fh_to_parent)(superblock *sb, fid *handle, int fh_len, int fh_type);
	// Copies child's name in parent (at most 255 bytes and a NUL) into name.
	int (*get_name)(dentry *parent, char *name, dentry *child);
	dentry *(*get_parent)(dentry *child);
	int (*commit_metadata)(inode *ino);
	unsigned long flags;
};

int exportfs_encode_inode_fh(inode *ino, fid *handle, int *max_len, inode *parent, int flags);
int exportfs_encode_fh(dentry *d, fid *handle, int *max_len, int flags);
// A dentry (possibly disconnected when acceptable is null), null, or an
// error pointer.
dentry *exportfs_decode_fh_raw(mount_handle *mnt, fid *handle, int fh_len, int fileid_type,
			       int (*acceptable)(void *ctx, dentry *d), void *ctx);
// The same with every failure but -ENOMEM reported as -ESTALE.
dentry *exportfs_decode_fh(mount_handle *mnt, fid *handle, int fh_len, int fileid_type,
			   int (*acceptable)(void *ctx, dentry *d), void *ctx);
// The acceptance test that keeps a handle inside the mount it is opened
// through: d must lie under that mount's root.
int exportfs_dentry_under_mount(void *mnt_handle, dentry *d);

// Ready-made operations from which small in-memory file systems are built:
// directories whose contents are just the dentry cache, and symlinks whose
// text sits in the inode.
#pragma once

#include <omvek/fs.h>
#include <omvek/dcache.h>

struct delayed_call;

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

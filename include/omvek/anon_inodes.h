// Files that have no file system behind them.
#pragma once

#include <omvek/fs.h>

// A new file named name with the operations ops, private data priv and
// open flags flags (only the access mode and O_NONBLOCK are kept); an error
// pointer on failure.
[[nodiscard]] file *anon_inode_getfile(const char *name, const file_ops_table *ops, void *priv,
				       int flags);

// Reserves a descriptor (O_CLOEXEC of flags applies to it), creates the
// file as anon_inode_getfile does and installs it; the descriptor or an
// error (-EMFILE, or the file's).
[[nodiscard]] int anon_inode_getfd(const char *name, const file_ops_table *ops, void *priv, int flags);

// As the two above, but the file gets an inode of its own on the internal
// file system, subject to the usual checks; context_inode is the object it
// stands for (may be null).
[[nodiscard]] file *anon_inode_getfile_secure(const char *name, const file_ops_table *ops, void *priv,
					      int flags, const inode *context_inode);
[[nodiscard]] int anon_inode_getfd_secure(const char *name, const file_ops_table *ops, void *priv, int flags,
					  const inode *context_inode);
// A fresh anonymous inode on sb without the private-inode flag; an error
// pointer on failure.
[[nodiscard]] inode *anon_inode_make_secure_inode(superblock *sb);

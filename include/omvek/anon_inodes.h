// Files that have no file system behind them.
#pragma once

#include <omvek/fs.h>

// A new file named name with the operations ops, private data priv and
// open flags flags (only the access mode and O_NONBLOCK are kept); an error
// pointer on failure.
[[nodiscard]] file *anon_inode_getfile(const char *name, const file_ops_table *ops, void *priv,
				       int flags);

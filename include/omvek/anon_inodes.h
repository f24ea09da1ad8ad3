// Files that have no file system behind them.
#pragma once

#include <omvek/fs.h>

// A new file named name with the operations fops, private data priv and
// open flags flags; an error pointer on failure.
file *anon_inode_getfile(const char *name, const file_operations *fops, void *priv, int flags);

// Open files and paths.
//
// stand-in(fs): the rest of the open-file record (operations, position, mode
// and status flags, references) comes with the VFS core.
#pragma once

#include <omvek/types.h>

struct dentry;
struct vfsmount;

// A mount handle and an entry under it.
struct path {
	vfsmount *mnt;
	struct dentry *dentry;
};

struct file {
	struct path path;
};

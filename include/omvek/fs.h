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

// The path of filp written at the end of buf; an error pointer when it does
// not fit.
char *file_path(file *filp, char *buf, int buflen);
// Copies from [from, from + available) at *ppos into to, advancing *ppos;
// the bytes copied, or -EINVAL for a negative position.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);

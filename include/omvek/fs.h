// Open files and paths.
//
// stand-in(fs): the rest of the open-file record (operations, position, mode
// and status flags, references) comes with the VFS core.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>

struct dentry;
struct vfsmount;

// A mount handle and an entry under it.
struct path {
	vfsmount *mnt;
	struct dentry *dentry;
};

struct inode;
struct seq_file;
struct file;

// Open flags a file keeps in f_flags.
#define O_RDWR 00000002u
#define O_NONBLOCK 00004000u
#define O_CLOEXEC 02000000u

struct file_operations {
	int (*release)(inode *inode, file *file);
	void (*show_fdinfo)(seq_file *m, file *f);
};

struct file {
	struct path path;
	const file_operations *f_op;
	void *private_data;
	unsigned int f_flags;
	atomic_long_t f_count;
};

// Drops a reference; the last one releases the file.
void fput(file *file);

static inline file *get_file(file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}

// The path of filp written at the end of buf; an error pointer when it does
// not fit.
char *file_path(file *filp, char *buf, int buflen);
// Copies from [from, from + available) at *ppos into to, advancing *ppos;
// the bytes copied, or -EINVAL for a negative position.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);

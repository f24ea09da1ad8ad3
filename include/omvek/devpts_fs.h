// devpts: the file system of pseudo-terminal slave nodes, one numbered
// character device per pair, created at /dev/ptmx opens and removed when
// the master closes.
#pragma once

#include <omvek/types.h>

struct dentry;
struct mount_handle;
struct file;
struct superblock;

// The instance the slave nodes of an opened ptmx live in: the one it is
// on, else the one mounted at "pts" beside it, else the kernel's own; held
// active until devpts_release, or an error pointer.
superblock *devpts_acquire(file *filp);
void devpts_release(superblock *sb);
// A free pair number of the instance, or a negative error.
[[nodiscard]] int devpts_new_index(superblock *sb);
void devpts_kill_index(superblock *sb, int idx);
// The node /dev/pts/<index> for the slave priv; an error pointer on failure.
dentry *devpts_pty_new(superblock *sb, int index, void *priv);
// The slave stored in the node of an opened file, or null.
void *devpts_get_priv(dentry *dentry);
void devpts_pty_kill(dentry *dentry);
// The mount of instance sb that the opened ptmx filp leads to (counted),
// through which a master reaches its slave node; -ENODEV when it leads to
// another instance.
mount_handle *devpts_mntget(file *filp, superblock *sb);

// File-system calls for start-up code in process 1: by path, relative to
// its root and working directory, with kernel-space names.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>

struct file;

[[nodiscard]] int init_mkdir(const char *pathname, umode_t mode);
[[nodiscard]] int init_mknod(const char *filename, umode_t mode, u32 rdev_major, u32 rdev_minor);
[[nodiscard]] int init_symlink(const char *oldname, const char *newname);
[[nodiscard]] int init_link(const char *oldname, const char *newname);
[[nodiscard]] int init_unlink(const char *pathname);
[[nodiscard]] int init_rmdir(const char *pathname);
// The mode of what filename names, without following a final link.
[[nodiscard]] int init_lstat_mode(const char *filename, umode_t *mode);
// Changes the owner of what filename names, not following a final link.
[[nodiscard]] int init_lchown(const char *filename, uid_t user, gid_t group);
[[nodiscard]] int init_chmod(const char *filename, umode_t mode);
// Sets access and modification times; never follows a final link.
[[nodiscard]] int init_utimes(const char *filename, timespec64 *ts);
// Opens filename for writing (creating it with mode), cut to nothing when
// truncate is set; write with kernel_write-like calls through the file.
file *init_open_write(const char *filename, umode_t mode, bool truncate, int *error);
long init_write(file *f, const void *buf, unsigned long len, u64 pos);
void init_close(file *f);
// 0 when filename may be executed, else the error of the walk or the check.
[[nodiscard]] int init_eaccess(const char *filename);
// Installs another reference to f at the lowest free descriptor: 0 or an
// error.
[[nodiscard]] int init_dup(file *f);

// File-system calls for start-up code (the initial RAM file system's
// unpacker and the root mounting): kernel names, process 1's root.
//
// stand-in(fs): the lookups, creation and attribute changes by kernel path
// name come with the open/create and directory-changing operations; until
// then every call reports -ENOSYS and nothing is unpacked.
#include <omvek/errno.h>
#include <omvek/init_syscalls.h>

int init_mkdir(const char *, umode_t) { return -ENOSYS; }
int init_mknod(const char *, umode_t, u32, u32) { return -ENOSYS; }
int init_symlink(const char *, const char *) { return -ENOSYS; }
int init_link(const char *, const char *) { return -ENOSYS; }
int init_unlink(const char *) { return -ENOSYS; }
int init_rmdir(const char *) { return -ENOSYS; }
int init_lstat_mode(const char *, umode_t *) { return -ENOSYS; }
int init_lchown(const char *, uid_t, gid_t) { return -ENOSYS; }
int init_chmod(const char *, umode_t) { return -ENOSYS; }
int init_utimes(const char *, timespec64 *) { return -ENOSYS; }

file *init_open_write(const char *, umode_t, bool, int *error)
{
	*error = -ENOSYS;
	return nullptr;
}

long init_write(file *, const void *, unsigned long, u64) { return -ENOSYS; }
void init_close(file *) {}

// The initial RAM file system: cpio archives ("newc" and "crc"), plain or
// compressed, unpacked into the boot root file system.
#pragma once

#include <omvek/types.h>

// Where the boot loader put its initrd (0 and 0 when it gave none); set by
// the architecture's start-up before memory is handed to the allocator.
extern unsigned long phys_initrd_start;
extern unsigned long phys_initrd_size;
// Test builds: the CRC-32 of the initrd as found in memory, taken before
// its pages go back to the allocator (the boot tests check it later).
extern u32 initrd_crc_before_free;

// How the unpacker changes the file system: by path, relative to the
// root, never following a final symbolic link unless said. Every call
// returns 0 or a negative error.
struct initramfs_ops {
	int (*mkdir)(const char *path, umode_t mode);
	int (*mknod)(const char *path, umode_t mode, u32 major, u32 minor);
	int (*symlink)(const char *target, const char *path);
	int (*link)(const char *oldpath, const char *path);
	int (*unlink)(const char *path);
	int (*rmdir)(const char *path);
	// The mode of what path names, or -ENOENT.
	int (*lstat_mode)(const char *path, umode_t *mode);
	int (*lchown)(const char *path, uid_t uid, gid_t gid);
	int (*chmod)(const char *path, umode_t mode);
	int (*set_mtime)(const char *path, s64 mtime);
	// Opens path for writing, creating it with mode, and cuts it to
	// nothing when truncate is set; the handle goes to write and close.
	void *(*create)(const char *path, umode_t mode, bool truncate, int *error);
	long (*write)(void *file, const void *buf, unsigned long len, u64 pos);
	void (*close)(void *file);
};

// Unpacks the archives in buf[0, len) through ops; nullptr on success,
// otherwise the first error's text (the archive's earlier members stay).
const char *unpack_to_rootfs(const initramfs_ops *ops, const u8 *buf, unsigned long len);

// The unpacker's calls into the VFS, by path from the caller's root.
extern const initramfs_ops rootfs_initramfs_ops;

// Blocks until the initial RAM file system has been unpacked.
void wait_for_initramfs(void);

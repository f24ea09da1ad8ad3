// File status: the kernel's attribute record and the user layouts it is
// copied out in.
#pragma once

#include <omvek/types.h>
#include <omvek/fs.h>
#include <omvek/time.h>

struct path_name;

// statx mask bits.
constexpr u32 STATX_TYPE = 0x1;
constexpr u32 STATX_MODE = 0x2;
constexpr u32 STATX_NLINK = 0x4;
constexpr u32 STATX_UID = 0x8;
constexpr u32 STATX_GID = 0x10;
constexpr u32 STATX_ATIME = 0x20;
constexpr u32 STATX_MTIME = 0x40;
constexpr u32 STATX_CTIME = 0x80;
constexpr u32 STATX_INO = 0x100;
constexpr u32 STATX_SIZE = 0x200;
constexpr u32 STATX_BLOCKS = 0x400;
constexpr u32 STATX_BASIC_STATS = 0x7ff;
constexpr u32 STATX_BTIME = 0x800;
constexpr u32 STATX_MNT_ID = 0x1000;
constexpr u32 STATX_DIOALIGN = 0x2000;
constexpr u32 STATX_CHANGE_COOKIE = 0x40000000;
constexpr u32 STATX_RESERVED = 0x80000000;
// statx attribute bits.
constexpr u64 STATX_ATTR_IMMUTABLE = 0x10;
constexpr u64 STATX_ATTR_APPEND = 0x20;
constexpr u64 STATX_ATTR_AUTOMOUNT = 0x1000;
constexpr u64 STATX_ATTR_MOUNT_ROOT = 0x2000;
constexpr u64 STATX_ATTR_DAX = 0x200000;
// Query flags of getattr and the *at flags of the stat calls.
constexpr unsigned int AT_NO_AUTOMOUNT = 0x800;
constexpr unsigned int AT_STATX_FORCE_SYNC = 0x2000;
constexpr unsigned int AT_STATX_DONT_SYNC = 0x4000;
constexpr unsigned int AT_STATX_SYNC_TYPE = 0x6000;
constexpr unsigned int AT_GETATTR_NOSEC = 0x80000000;

// Everything stat reports of a file.
struct kstat {
	u32 result_mask;
	umode_t mode;
	unsigned int nlink;
	u32 blksize;
	u64 attributes;
	u64 attributes_mask;
	u64 ino;
	u32 dev;
	u32 rdev;
	u32 uid;
	u32 gid;
	loff_t size;
	timespec64 atime;
	timespec64 mtime;
	timespec64 ctime;
	timespec64 btime;
	u64 blocks;
	u64 mnt_id;
	u32 dio_mem_align;
	u32 dio_offset_align;
	u64 change_cookie;
};
using file_attrs = kstat;

// The user layouts.
struct old_stat_layout {
	u16 st_dev, st_ino, st_mode, st_nlink, st_uid, st_gid, st_rdev, reserved;
	u32 st_size, st_atime, st_mtime, st_ctime;
};
static_assert(sizeof(old_stat_layout) == 32);

struct stat_layout {
	u32 st_dev, st_ino;
	u16 st_mode, st_nlink, st_uid, st_gid;
	u32 st_rdev, st_size, st_blksize, st_blocks;
	u32 st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
	u32 reserved4, reserved5;
};
static_assert(sizeof(stat_layout) == 64);

struct stat64_layout {
	u64 st_dev;
	u32 pad0;
	u32 st_ino32;
	u32 st_mode, st_nlink, st_uid, st_gid;
	u64 st_rdev;
	u32 pad3;
	s64 st_size;
	u32 st_blksize;
	u64 st_blocks;
	u32 st_atime, st_atime_nsec, st_mtime, st_mtime_nsec, st_ctime, st_ctime_nsec;
	u64 st_ino;
} __attribute__((packed));
static_assert(sizeof(stat64_layout) == 96);
static_assert(__builtin_offsetof(stat64_layout, st_size) == 44);
static_assert(__builtin_offsetof(stat64_layout, st_blocks) == 56);
static_assert(__builtin_offsetof(stat64_layout, st_ino) == 88);

struct statx_timestamp_layout {
	s64 tv_sec;
	u32 tv_nsec;
	s32 reserved;
};

struct statx_layout {
	u32 stx_mask, stx_blksize;
	u64 stx_attributes;
	u32 stx_nlink, stx_uid, stx_gid;
	u16 stx_mode, spare0;
	u64 stx_ino, stx_size, stx_blocks, stx_attributes_mask;
	statx_timestamp_layout stx_atime, stx_btime, stx_ctime, stx_mtime;
	u32 stx_rdev_major, stx_rdev_minor, stx_dev_major, stx_dev_minor;
	u64 stx_mnt_id;
	u32 stx_dio_mem_align, stx_dio_offset_align;
	u64 spare3[12];
} __attribute__((packed));
static_assert(sizeof(statx_layout) == 256);
static_assert(__builtin_offsetof(statx_layout, stx_atime) == 64);
static_assert(__builtin_offsetof(statx_layout, stx_rdev_major) == 128);
static_assert(__builtin_offsetof(statx_layout, stx_mnt_id) == 144);


[[nodiscard]] int vfs_getattr_nosec(const path *p, kstat *stat, u32 request_mask,
				    unsigned int query_flags);
[[nodiscard]] int vfs_getattr(const path *p, kstat *stat, u32 request_mask,
			      unsigned int query_flags);
void generic_fillattr(mnt_idmap *idmap, u32 request_mask, inode *ino, kstat *stat);
void generic_fill_statx_attr(inode *ino, kstat *stat);
[[nodiscard]] int vfs_statx(int dfd, path_name *name, int flags, kstat *stat, u32 request_mask);
[[nodiscard]] int vfs_fstatat(int dfd, const char __user *name, kstat *stat, int flags);
[[nodiscard]] int vfs_fstat(int fd, kstat *stat);
// The link's text through the readlink or get-link slot, at most buflen
// bytes, without a NUL: the length or an error.
[[nodiscard]] int vfs_readlink(struct dentry *d, char __user *buffer, int buflen);

// Byte usage of an inode: 512-byte blocks and the bytes past them.
void __inode_add_bytes(inode *ino, loff_t bytes);
void __inode_sub_bytes(inode *ino, loff_t bytes);
void inode_add_bytes(inode *ino, loff_t bytes);
void inode_sub_bytes(inode *ino, loff_t bytes);
loff_t inode_get_bytes(inode *ino);
void inode_set_bytes(inode *ino, loff_t bytes);

// File-system statistics: the record a file system fills through its
// statfs operation and the user layouts of the statfs calls.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

#ifndef __user
#define __user
#endif

struct dentry;
struct path;

struct kstatfs {
	s32 f_type;
	s32 f_bsize;
	u64 f_blocks;
	u64 f_bfree;
	u64 f_bavail;
	u64 f_files;
	u64 f_ffree;
	s32 f_fsid[2];
	s32 f_namelen;
	s32 f_frsize;
	s32 f_flags;
	s32 f_spare[4];
} __attribute__((packed, aligned(4)));
// The statfs64 layout in user memory is this record as it stands.
static_assert(sizeof(kstatfs) == 84);
static_assert(__builtin_offsetof(kstatfs, f_blocks) == 8 && __builtin_offsetof(kstatfs, f_files) == 32 &&
	      __builtin_offsetof(kstatfs, f_fsid) == 48 && __builtin_offsetof(kstatfs, f_flags) == 64);

// The 32-bit statfs layout.
struct statfs_user {
	u32 f_type;
	u32 f_bsize;
	u32 f_blocks;
	u32 f_bfree;
	u32 f_bavail;
	u32 f_files;
	u32 f_ffree;
	s32 f_fsid[2];
	u32 f_namelen;
	u32 f_frsize;
	u32 f_flags;
	u32 f_spare[4];
};
static_assert(sizeof(statfs_user) == 64 && __builtin_offsetof(statfs_user, f_fsid) == 28 &&
	      __builtin_offsetof(statfs_user, f_flags) == 44);

struct ustat_user {
	s32 f_tfree;
	u32 f_tinode;
	char f_fname[6];
	char f_fpack[6];
};
static_assert(sizeof(ustat_user) == 20);

// kstatfs.f_flags.
constexpr s32 ST_RDONLY = 0x1;
constexpr s32 ST_NOSUID = 0x2;
constexpr s32 ST_NODEV = 0x4;
constexpr s32 ST_NOEXEC = 0x8;
constexpr s32 ST_SYNCHRONOUS = 0x10;
constexpr s32 ST_VALID = 0x20;
constexpr s32 ST_MANDLOCK = 0x40;
constexpr s32 ST_NOATIME = 0x400;
constexpr s32 ST_NODIRATIME = 0x800;
constexpr s32 ST_RELATIME = 0x1000;
constexpr s32 ST_NOSYMFOLLOW = 0x2000;

// -ENOSYS without a statfs operation; otherwise the file system's result
// with the fragment size defaulted to the block size.
[[nodiscard]] int statfs_by_dentry(struct dentry *dentry, kstatfs *buf);
// The same plus the flags word of the path's mount and super block.
[[nodiscard]] int vfs_statfs(const path *p, kstatfs *buf);
[[nodiscard]] int vfs_get_fsid(struct dentry *dentry, s32 fsid[2]);
[[nodiscard]] int user_statfs(const char __user *pathname, kstatfs *st);
[[nodiscard]] int fd_statfs(int fd, kstatfs *st);

// The statistics of simple in-memory file systems: the magic number, a
// 4096-byte block and 255-byte names.
int simple_statfs(struct dentry *dentry, kstatfs *buf);

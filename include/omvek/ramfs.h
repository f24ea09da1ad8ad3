// ramfs: a writable file system that lives only in the page cache and the
// dentry cache. Nothing is written anywhere and nothing limits its size;
// its files stay in memory until they are removed.
#pragma once

#include <omvek/fs.h>

struct fs_context;

// The mount's settings (the super block's private record).
struct ramfs_mount_opts {
	umode_t mode; // permission bits of the root directory
};

struct ramfs_fs_info {
	ramfs_mount_opts mount_opts;
};

constexpr unsigned long RAMFS_MAGIC = 0x858458f6;
constexpr umode_t RAMFS_DEFAULT_MODE = 0755;

extern fs_type ramfs_fs_type;
extern const file_ops_table ramfs_file_operations;
extern const inode_ops_table ramfs_file_inode_operations;

// 0 or -ENOMEM; also the constructor of the boot root's context.
[[nodiscard]] int ramfs_init_fs_context(fs_context *fc);
// A new inode of sb under dir (null for the root) with mode and device
// number, or null when none can be allocated.
inode *ramfs_get_inode(superblock *sb, const inode *dir, umode_t mode, u32 dev);
void ramfs_kill_sb(superblock *sb);
int ramfs_fill_super(superblock *sb, fs_context *fc);

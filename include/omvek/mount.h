// Mounts as the rest of the kernel sees them: the handle, its flags,
// references and write access.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

#ifndef __user
#define __user
#endif

struct dentry;
struct superblock;
struct mnt_idmap;
struct fs_context;
struct fs_type;
struct file;
struct path;
struct mount_namespace;
struct user_namespace;
struct fs_struct;
struct file_ops_table;

// mount_handle.flags.
constexpr u32 MOUNT_NOSUID = 0x1;
constexpr u32 MOUNT_NODEV = 0x2;
constexpr u32 MOUNT_NOEXEC = 0x4;
constexpr u32 MOUNT_NOATIME = 0x8;
constexpr u32 MOUNT_NODIRATIME = 0x10;
constexpr u32 MOUNT_RELATIME = 0x20;
constexpr u32 MOUNT_READONLY = 0x40;
constexpr u32 MOUNT_NOSYMFOLLOW = 0x80;
constexpr u32 MOUNT_AUTOEXPIRE = 0x100;
constexpr u32 MOUNT_HOLD_WRITERS = 0x200;
constexpr u32 MOUNT_SHARED = 0x1000;
constexpr u32 MOUNT_UNBINDABLE = 0x2000;
constexpr u32 MOUNT_KERNEL_INTERNAL = 0x4000;
constexpr u32 MOUNT_PIN_ATIME = 0x40000;
constexpr u32 MOUNT_PIN_NOEXEC = 0x80000;
constexpr u32 MOUNT_PIN_NOSUID = 0x100000;
constexpr u32 MOUNT_PIN_NODEV = 0x200000;
constexpr u32 MOUNT_PIN_READONLY = 0x400000;
constexpr u32 MOUNT_PINNED = 0x800000;
constexpr u32 MOUNT_DYING = 0x1000000;
constexpr u32 MOUNT_SYNC_DETACHED = 0x2000000;
constexpr u32 MOUNT_WALK_MARK = 0x4000000;
constexpr u32 MOUNT_DETACHING = 0x8000000;
constexpr u32 MOUNT_CURSOR = 0x10000000;

constexpr u32 MOUNT_USER_MASK = 0xff;
constexpr u32 MOUNT_ATIME_MASK = MOUNT_NOATIME | MOUNT_NODIRATIME | MOUNT_RELATIME;
constexpr u32 MOUNT_INTERNAL_MASK = MOUNT_HOLD_WRITERS | MOUNT_SHARED | MOUNT_KERNEL_INTERNAL |
				    MOUNT_DYING | MOUNT_SYNC_DETACHED | MOUNT_WALK_MARK | MOUNT_CURSOR;
static_assert(MOUNT_ATIME_MASK == 0x38 && MOUNT_INTERNAL_MASK == 0x17005200);

// The public part of a mount; a pointer to it names the mount everywhere.
struct mount_handle {
	struct dentry *root; // counted
	superblock *sb;	     // holds an active reference
	u32 flags;	     // changed only under mount_seqlock
	mnt_idmap *idmap;
};

// Creation. Each returns a detached mount or an error pointer.
mount_handle *vfs_create_mount(fs_context *fc);
mount_handle *fc_mount(fs_context *fc);
mount_handle *vfs_kern_mount(fs_type *type, int flags, const char *name, void *data);
mount_handle *kern_mount(fs_type *type);
void kern_unmount(mount_handle *mnt);
void mnt_make_shortterm(mount_handle *mnt);

// References.
mount_handle *mntget(mount_handle *mnt);
void mntput(mount_handle *mnt);
int mnt_get_count(const mount_handle *mnt);
// Runs the teardowns queued as the caller's task work and those left to
// the workqueue, so that a caller can count what is gone.
void flush_delayed_mntput(void);
// 1 when no mount of the tree has references beyond the tree's own.
int may_umount_tree(mount_handle *mnt);

// Write access: 0, or -EROFS on a read-only mount or during a read-only
// transition.
[[nodiscard]] int __mnt_want_write(mount_handle *mnt);
[[nodiscard]] int mnt_want_write(mount_handle *mnt);
[[nodiscard]] int __mnt_want_write_file(file *f);
[[nodiscard]] int mnt_want_write_file(file *f);
void __mnt_drop_write(mount_handle *mnt);
void mnt_drop_write(mount_handle *mnt);
void __mnt_drop_write_file(file *f);
void mnt_drop_write_file(file *f);
int mnt_get_writers(const mount_handle *mnt);
bool __mnt_is_readonly(const mount_handle *mnt);
// Prepares every mount of sb for a switch to read-only: 0, or -EBUSY when
// one has writers or inodes wait for removal.
[[nodiscard]] int sb_prepare_remount_readonly(superblock *sb);

// The counted mount on top of path, or null.
mount_handle *lookup_mnt(const path *path);
bool path_is_mountpoint(const path *path);

// Start-up: the mount cache and the two hash tables.
void mnt_init(void);

// Detaches every mount on dentry, which is being removed.
void __detach_mounts(struct dentry *dentry);

// The classic mount interface. path_mount mounts on an already resolved
// target; do_mount looks the user name dir_name up first. 0 or a negative
// error.
[[nodiscard]] int path_mount(const char *dev_name, path *p, const char *type_page,
			     unsigned long flags, void *data_page);
[[nodiscard]] long do_mount(const char *dev_name, const char __user *dir_name,
			    const char *type_page, unsigned long flags, void *data_page);
// Unmounts the mount whose root p names; consumes p's references.
[[nodiscard]] int path_umount(path *p, int flags);
// Whether the caller may change its mount namespace (CAP_SYS_ADMIN over
// the namespace's owner).
bool may_mount(void);

// Mount namespaces. copy_mnt_ns gives ns another reference, or with
// CLONE_NEWNS (0x20000) a copy of its tree owned by user_ns whose mounts
// replace the root and working directory of new_fs; an error pointer
// (-ENOSPC, -ENOMEM) otherwise.
mount_namespace *copy_mnt_ns(unsigned long flags, mount_namespace *ns, user_namespace *user_ns,
			     fs_struct *new_fs);
void get_mnt_ns(mount_namespace *ns);
// The last reference unmounts the namespace's whole tree.
void put_mnt_ns(mount_namespace *ns);
// The boot namespace.
extern mount_namespace init_mnt_ns;

// The per-process mount listings "mounts", "mountinfo" and "mountstats".
extern const file_ops_table proc_mounts_operations;
extern const file_ops_table proc_mountinfo_operations;
extern const file_ops_table proc_mountstats_operations;

// Called when the last file of a detached tree (FILE_MODE_NEED_UNMOUNT) is
// released: a tree still in its anonymous namespace is taken apart.
void dissolve_on_fput(mount_handle *mnt);

// Path walk: turning names into paths, and paths back into names.
#pragma once

#include <omvek/capability.h>

#include <omvek/types.h>
#include <omvek/fs.h>
#include <omvek/uaccess.h>
#include <omvek/atomic.h>
#include <omvek/cred.h>
#include <omvek/dcache.h>

struct dentry;
struct mount_handle;

constexpr int PATH_MAX = 4096;
constexpr int AT_FDCWD = -100;
// Symlinks followed in one walk, nested walks included.
constexpr int MAXSYMLINKS = 40;

// A release call run when a walk is done with a link body.
struct delayed_call {
	void (*fn)(void *arg);
	void *arg;
};

static inline void do_delayed_call(delayed_call *call)
{
	if (call->fn)
		call->fn(call->arg);
}

static inline void clear_delayed_call(delayed_call *call) { call->fn = nullptr; }

// Walk flags.
constexpr unsigned int WALK_FOLLOW_LAST = 0x1;
constexpr unsigned int WALK_WANT_DIR = 0x2;
constexpr unsigned int WALK_FORCE_AUTOMOUNT = 0x4;
constexpr unsigned int WALK_IN_PARENTS = 0x10;
constexpr unsigned int WALK_REVALIDATE_ALL = 0x20;
constexpr unsigned int WALK_LOCKLESS = 0x40;
constexpr unsigned int WALK_CROSS_LAST_MOUNT = 0x80;
constexpr unsigned int WALK_FOR_OPEN = 0x100;
constexpr unsigned int WALK_FOR_CREATE = 0x200;
constexpr unsigned int WALK_EXCLUSIVE = 0x400;
constexpr unsigned int WALK_RENAME_TARGET = 0x800;
constexpr unsigned int WALK_ALLOW_EMPTY = 0x4000;
constexpr unsigned int WALK_CROSS_START_MOUNT = 0x8000;
constexpr unsigned int WALK_NO_SYMLINKS = 0x10000;
constexpr unsigned int WALK_NO_MAGIC_LINKS = 0x20000;
constexpr unsigned int WALK_NO_XDEV = 0x40000;
constexpr unsigned int WALK_BENEATH = 0x80000;
constexpr unsigned int WALK_IN_ROOT = 0x100000;
constexpr unsigned int WALK_CACHED_ONLY = 0x200000;
constexpr unsigned int WALK_SCOPE_MASK = WALK_BENEATH | WALK_IN_ROOT;
static_assert(WALK_SCOPE_MASK == 0x180000);

// Types of the last component.
enum { TAIL_NORMAL = 0, TAIL_ROOT = 1, TAIL_DOT = 2, TAIL_DOTDOT = 3 };

// ---- Path names copied into the kernel --------------------------------------

// One name in a 4096-byte "names_cache" object; names of 4080 bytes or more
// take the whole object as text and keep this header in a small allocation.
struct path_name {
	const char *text;
	const char __user *user_ptr; // null for a kernel name
	atomic_t ref_count;
	void *reserved;
	char inline_text[PATH_MAX - 4 * sizeof(void *)];
};
static_assert(sizeof(path_name) == PATH_MAX);
constexpr size_t PATH_NAME_INLINE_MAX = sizeof(path_name::inline_text);
static_assert(PATH_NAME_INLINE_MAX == 4080);

// The "names_cache" slab of page-sized name buffers, made at start-up.
struct kmem_cache;
extern kmem_cache *names_cachep;
// Copies a user name. Only WALK_ALLOW_EMPTY in flags is looked at; *empty
// (if given) is set for an empty name. An error pointer: -ENOMEM, -EFAULT,
// -ENAMETOOLONG, or -ENOENT for an empty name not allowed.
path_name *getname_flags(const char __user *name, unsigned int flags, int *empty);
path_name *getname(const char __user *name);
// As getname, allowing an empty name when at_flags has AT_EMPTY_OK.
path_name *getname_uflags(const char __user *name, int at_flags);
// Copies a kernel string: an error pointer (-ENOMEM, -ENAMETOOLONG).
path_name *getname_kernel(const char *name);
// Drops a reference; null and error pointers are ignored.
void putname(path_name *name);

// Resolves name from the directory of dfd (or the working directory) with
// the caller's walk flags, retrying in reference mode after -ECHILD and
// with full revalidation after -ESTALE. On success *out is counted. An error
// pointer given as name is returned as its error; name is not consumed.
[[nodiscard]] int filename_lookup(int dfd, path_name *name, unsigned int flags, path *out,
				  const path *root);
// Looks up the parent of name's last component: the parent counted in
// *parent, the last component in *last (pointing into name) and its type.
[[nodiscard]] int filename_parentat(int dfd, path_name *name, unsigned int flags, path *parent,
				    hashed_name *last, int *type, const path *root);
// A user name looked up from dfd; *empty as for getname_flags.
[[nodiscard]] int user_path_at_empty(int dfd, const char __user *name, unsigned int flags,
				     path *out, int *empty);
[[nodiscard]] static inline int user_path_at(int dfd, const char __user *name, unsigned int flags,
					     path *out)
{
	return user_path_at_empty(dfd, name, flags, out, nullptr);
}
[[nodiscard]] int kern_path(const char *name, unsigned int flags, path *out);
// Resolves name below (mnt, dentry), which also acts as the root.
[[nodiscard]] int vfs_path_lookup(struct dentry *dentry, mount_handle *mnt, const char *name,
				  unsigned int flags, path *out);
// Replaces the position of the current task's innermost walk; for get-link
// operations that resolve to a path. Puts p on failure.
[[nodiscard]] int nd_jump_link(const path *p);
// The parent of a kernel name, its last entry looked up with the parent's
// i_rwsem held exclusively (kept on success); -EINVAL when the last
// component is not an ordinary name.
struct dentry *kern_path_locked(const char *name, path *parent);

// Single names under a known directory: a counted entry (possibly negative)
// or an error pointer; -EACCES for "", ".", "..", or a name with '/' or NUL.
// The first takes base's i_rwsem held by the caller; the unlocked form
// takes it shared around the file system's lookup.
struct dentry *lookup_one_len(const char *name, struct dentry *base, int len);
struct dentry *lookup_one_len_unlocked(const char *name, struct dentry *base, int len);
// Only what the cache holds; null when not cached.
struct dentry *try_lookup_one_len(const char *name, struct dentry *base, int len);
// As lookup_one_len_unlocked, but a negative result gives -ENOENT.
struct dentry *lookup_positive_unlocked(const char *name, struct dentry *base, int len);
// For callers holding base's i_rwsem exclusively: a cached or fresh entry
// for key (negative when nothing exists).
struct dentry *lookup_one_qstr_excl(const hashed_name *key, struct dentry *base,
				    unsigned int flags);
// The body of a symlink through its get-link slot; -EINVAL for other entries.
const char *vfs_get_link(struct dentry *d, delayed_call *done);
// Mount crossing: up to the covered entry (1) or nothing at the top (0);
// down onto the mount on top (1) or none (0).
int follow_up(path *p);
int follow_down_one(path *p);

// ---- Permission checks -----------------------------------------------------

// Permission masks; only the low three bits meet the mode bits.
constexpr int PERM_EXEC = 0x1;
constexpr int PERM_WRITE = 0x2;
constexpr int PERM_READ = 0x4;
constexpr int PERM_APPEND = 0x8;
constexpr int PERM_ACCESS = 0x10;
constexpr int PERM_OPEN = 0x20;
constexpr int PERM_CHDIR = 0x40;
constexpr int PERM_NOT_BLOCK = 0x80;


// The protected-link and protected-create rules (sysctls under "fs").
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;

// Every access decision on an inode: read-only and immutable states, the
// file system's permission slot or generic_permission, the device policy.
// 0, -EROFS, -EPERM, -EACCES, -ECHILD (only with PERM_NOT_BLOCK) or a slot's
// error.
[[nodiscard]] int inode_permission(mnt_idmap *idmap, inode *ino, int mask);
// Owner, group and other bits with the capability overrides.
[[nodiscard]] int generic_permission(mnt_idmap *idmap, inode *ino, int mask);
// Non-zero when the caller may not remove ino's entry from the sticky dir.
int __check_sticky(mnt_idmap *idmap, inode *dir, inode *ino);
static inline int check_sticky(mnt_idmap *idmap, inode *dir, inode *ino)
{
	return (dir->i_mode & S_ISVTX) ? __check_sticky(idmap, dir, ino) : 0;
}
bool may_open_dev(const path *p);
[[nodiscard]] int may_open(mnt_idmap *idmap, const path *p, int acc_mode, unsigned int flag);
[[nodiscard]] int may_linkat(mnt_idmap *idmap, const path *link);
[[nodiscard]] int may_delete(mnt_idmap *idmap, inode *dir, struct dentry *victim, bool isdir);
[[nodiscard]] int create_check(mnt_idmap *idmap, inode *dir, struct dentry *child);
// Whether the caller owns ino or may act as its owner.
bool inode_owner_or_capable(mnt_idmap *idmap, const inode *ino);

// ---- Opening and creating by path ------------------------------------------

struct open_intent;
// Opens name from dfd as the intent asks: lockless first, then counted
// after -ECHILD, then revalidating all after -ESTALE. An opened file or an
// error pointer.
file *do_filp_open(int dfd, path_name *name, const open_intent *op);
// The same below a given root for a kernel name.
file *do_file_open_root(const path *root, const char *name, const open_intent *op);
// Creates an unnamed inode in the directory parent and opens it into f.
[[nodiscard]] int vfs_tmpfile(mnt_idmap *idmap, const path *parent, file *f, umode_t mode);
// Write access to an inode for an open or truncation: -ETXTBSY while denied.
[[nodiscard]] int get_write_access(inode *ino);
void put_write_access(inode *ino);
// Denies write access (while executing): -ETXTBSY while writers exist.
[[nodiscard]] int deny_write_access(file *f);
void allow_write_access(file *f);

// ---- Directory-changing operations -----------------------------------------

[[nodiscard]] int vfs_create(mnt_idmap *idmap, inode *dir, struct dentry *d, umode_t mode,
			     bool excl);
[[nodiscard]] int vfs_mkdir(mnt_idmap *idmap, inode *dir, struct dentry *d, umode_t mode);
[[nodiscard]] int vfs_mknod(mnt_idmap *idmap, inode *dir, struct dentry *d, umode_t mode,
			    u32 dev);
[[nodiscard]] int vfs_symlink(mnt_idmap *idmap, inode *dir, struct dentry *d,
			      const char *oldname);
[[nodiscard]] int vfs_link(struct dentry *old, mnt_idmap *idmap, inode *dir,
			   struct dentry *new_dentry);
[[nodiscard]] int vfs_rmdir(mnt_idmap *idmap, inode *dir, struct dentry *d);
[[nodiscard]] int vfs_unlink(mnt_idmap *idmap, inode *dir, struct dentry *d);

// Renames: flags of renameat2.
constexpr unsigned int RENAME_NOREPLACE = 0x1;
constexpr unsigned int RENAME_EXCHANGE = 0x2;
constexpr unsigned int RENAME_WHITEOUT = 0x4;
struct rename_request {
	mnt_idmap *old_mnt_idmap;
	inode *old_dir;
	struct dentry *old_dentry;
	mnt_idmap *new_mnt_idmap;
	inode *new_dir;
	struct dentry *new_dentry;
	void *delegated;
	unsigned int flags;
};
[[nodiscard]] int vfs_rename(rename_request *rd);
// Locks two directories for a rename: the common ancestor trap entry, if any.
struct dentry *lock_rename(struct dentry *p1, struct dentry *p2);
void unlock_rename(struct dentry *p1, struct dentry *p2);

// Whether (mnt, dentry) lies at or below root.
bool path_is_under(const path *p, const path *root);

// Names of paths and entries (built at the end of buf); error pointers on
// overflow.
char *__d_path(const path *p, const path *root, char *buf, int buflen);
char *d_absolute_path(const path *p, char *buf, int buflen);
char *dentry_path_raw(const struct dentry *d, char *buf, int buflen);
char *dentry_path(const struct dentry *d, char *buf, int buflen);
char *simple_dname(struct dentry *d, char *buf, int buflen);
// getcwd: the length of the name with its NUL, or an error.
long do_getcwd(char __user *buf, unsigned long size);
long __ia32_sys_getcwd(char __user *buf, unsigned long size);
// The same into a kernel buffer.
long kernel_getcwd(char *buf, unsigned long size);

// Test hooks: lockless steps that must see a sequence change, and the
// walks that ran in each mode.
extern int namei_force_seq_change;
extern unsigned long namei_ref_walks;

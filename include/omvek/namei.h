// Path walk: turning names into paths, and paths back into names.
#pragma once

#include <omvek/types.h>
#include <omvek/fs.h>
#include <omvek/uaccess.h>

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

// Resolves name from the directory of dfd (or the working directory) with
// the caller's walk flags, retrying in reference mode after -ECHILD and
// with full revalidation after -ESTALE. On success *out is counted.
[[nodiscard]] int filename_lookup(int dfd, const char *name, unsigned int flags, path *out,
				  const path *root);
[[nodiscard]] int kern_path(const char *name, unsigned int flags, path *out);
// Resolves name below (mnt, dentry), which also acts as the root.
[[nodiscard]] int vfs_path_lookup(struct dentry *dentry, mount_handle *mnt, const char *name,
				  unsigned int flags, path *out);
// Replaces the position of the current task's innermost walk; for get-link
// operations that resolve to a path. Puts p on failure.
[[nodiscard]] int nd_jump_link(const path *p);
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

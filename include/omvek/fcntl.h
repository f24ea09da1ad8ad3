// Open flags, the "at" flags of the path calls and the openat2 request.
#pragma once

#include <omvek/types.h>
#include <omvek/file.h>

// The open flags the file layer does not already name (i386 values).
#define OPEN_EXEC_INTENT	0x20u
#define O_CREAT			0x40u
#define O_EXCL			0x80u
#define O_NOCTTY		0x100u
#define O_TRUNC			0x200u
#define OPEN_LARGE_FILE		0x8000u
#define O_DIRECTORY		0x10000u
#define O_NOFOLLOW		0x20000u
#define OPEN_NO_ATIME		0x40000u
#define OPEN_TMPFILE_BIT	0x400000u
#define O_SYNC			(OPEN_SYNC_BIT | O_DSYNC)
#define O_TMPFILE		(OPEN_TMPFILE_BIT | O_DIRECTORY)
static_assert(O_SYNC == 0x101000u && O_TMPFILE == 0x410000u);

// Every flag an open request may carry, and those allowed with a path-only
// open.
#define VALID_OPEN_FLAGS	0x7fffc3u
#define OPEN_PATH_FLAGS		0x2b0000u

// Flags of the *at calls.
#define AT_SYMLINK_NOFOLLOW	0x100
#define AT_REMOVEDIR		0x200
#define AT_EACCESS		0x200
#define AT_SYMLINK_FOLLOW	0x400
#define AT_EMPTY_OK		0x1000

// openat2 resolution flags.
#define RSLV_NO_XDEV		0x1ull
#define RSLV_NO_MAGICLINKS	0x2ull
#define RSLV_NO_SYMLINKS	0x4ull
#define RSLV_BENEATH		0x8ull
#define RSLV_IN_ROOT		0x10ull
#define RSLV_CACHED		0x20ull
#define RSLV_ALL		0x3full

// The openat2 request as user space lays it out.
struct openat2_request {
	u64 flags;
	u64 mode;
	u64 resolve;
};
static_assert(sizeof(openat2_request) == 24);
constexpr size_t OPENAT2_SIZE_VER0 = 24;

// A validated open request, handed from the system calls to the open by
// path.
struct open_intent {
	unsigned int intent_flags;	// status flags stored in the file
	umode_t intent_mode;		// creation mode with S_IFREG, or 0
	int intent_access;		// PERM_* mask checked at open
	unsigned int intent_bits;	// WALK_FOR_OPEN/CREATE/EXCLUSIVE for the last component
	unsigned int intent_walk;	// WALK_* flags of the walk
};

struct path_name;
struct cred;

// ---- Opening and closing ---------------------------------------------------

// The request of the legacy open calls: unknown flags dropped, the mode kept
// only for creation.
openat2_request build_open_how(unsigned int flags, umode_t mode);
// Validates a request into an intent: 0, -EINVAL or -EAGAIN.
[[nodiscard]] int build_open_flags(const openat2_request *how, open_intent *op);
// Opens the user name from dfd into a new descriptor, or an error.
long do_sys_openat2(int dfd, const char __user *filename, const openat2_request *how);
// Kernel opens: an opened file or an error pointer.
file *file_open_name(path_name *name, int flags, umode_t mode);
file *filp_open(const char *name, int flags, umode_t mode);
file *file_open_root(const path *root, const char *name, int flags, umode_t mode);
file *dentry_open(const path *p, int flags, const cred *c);
file *kernel_file_open(const path *p, int flags, inode *ino, const cred *c);
// Stores p in f and completes its open: 0 or an error (the file is then not
// opened and holds nothing).
[[nodiscard]] int vfs_open(const path *p, file *f);
// For atomic-open slots: completes the open of f on d, or hands d back.
[[nodiscard]] int finish_open(file *f, struct dentry *d, int (*open)(inode *, file *));
[[nodiscard]] int finish_no_open(file *f, struct dentry *d);
// Open slots: refuse large files without OPEN_LARGE_FILE; no seeking.
int generic_file_open(inode *ino, file *f);
int nonseekable_open(inode *ino, file *f);
int stream_open(inode *ino, file *f);
// The per-close flush: the flush slot's result.
int filp_flush(file *f, files_struct *id);

[[nodiscard]] int vfs_truncate(const path *p, loff_t length);
// Checks an allocation request and hands it to the fallocate slot.
long vfs_fallocate(file *f, int mode, loff_t offset, loff_t len);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
long do_faccessat(int dfd, const char __user *filename, int mode, int flags);
[[nodiscard]] int chmod_common(const path *p, umode_t mode);
[[nodiscard]] int chown_common(const path *p, u32 user, u32 group);

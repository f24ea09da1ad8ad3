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
// fallocate modes.
constexpr int FALLOC_KEEP_SIZE = 0x1;
constexpr int FALLOC_PUNCH_HOLE = 0x2;
constexpr int FALLOC_COLLAPSE_RANGE = 0x8;
constexpr int FALLOC_ZERO_RANGE = 0x10;
constexpr int FALLOC_INSERT_RANGE = 0x20;
constexpr int FALLOC_UNSHARE_RANGE = 0x40;
constexpr int FALLOC_SUPPORTED = 0x7b;
// Checks an allocation request and hands it to the fallocate slot.
long vfs_fallocate(file *f, int mode, loff_t offset, loff_t len);
long do_sys_ftruncate(unsigned int fd, loff_t length, int small);
long do_faccessat(int dfd, const char __user *filename, int mode, int flags);
[[nodiscard]] int chmod_common(const path *p, umode_t mode);
[[nodiscard]] int chown_common(const path *p, u32 user, u32 group);

// ---- Signal-driven I/O ---------------------------------------------------------

// Owner kinds of a file's signal owner.
#define F_OWNER_TID	0
#define F_OWNER_PID	1
#define F_OWNER_PGRP	2

// Reasons an I/O signal gives in its code.
#define POLL_IN		1
#define POLL_OUT	2
#define POLL_MSG	3
#define POLL_ERR	4
#define POLL_PRI	5
#define POLL_HUP	6

// One file registered on an event source's notification list. The list
// is a pointer to the first entry, kept by the source; readers walk it
// under RCU and find removed entries by their null file.
struct notify_entry {
	rwlock_t entry_lock;		// taken with interrupts disabled
	int magic;
	int fd;
	notify_entry *next;
	file *filp;
	rcu_head rcu;
};
constexpr int notify_entry_magic = 0x4601;

// Adds (on) or removes (!on) filp on *list: 1 if the list changed, 0 if
// not, -ENOMEM.
[[nodiscard]] int fasync_helper(int fd, file *filp, int on, notify_entry **list);
// Sends sig (with reason band, POLL_*) to the owner of every file on *list.
void kill_fasync(notify_entry **list, int sig, int band);
// I/O notification to an owner: SIGIO (or the owner's chosen signal) to
// every task it names that the owner may signal.
void send_sigio(fown_struct *fown, int fd, int band);
// SIGURG to the owner's tasks; 1 if there is an owner, else 0.
int send_sigurg(fown_struct *fown);
// Sets the owner from an F_SETOWN argument: 0, -EINVAL or -ESRCH.
[[nodiscard]] int f_setown(file *filp, int who, bool force);
void __f_setown(file *filp, pid *who, int kind, bool force);
void f_delown(file *filp);
// The owner as F_GETOWN reports it: negative for a process group.
pid_t f_getown(file *filp);

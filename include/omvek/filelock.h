// Advisory file locks: POSIX byte-range locks owned by a descriptor table,
// OFD byte-range locks owned by an open file, whole-file flock locks and
// leases, kept per inode in a lock context.
//
// Lock order: locks_rwsem (read), a context's ctx_lock, blocked_lock; a
// global list's spin lock nests inside ctx_lock.
#pragma once

#include <omvek/compiler.h>
#include <omvek/fs.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/types.h>
#include <omvek/wait.h>

struct seq_file;
struct seq_ops_table;
struct files_struct;
struct module;
struct notify_entry;

// Lock types.
#define F_RDLCK		0
#define F_WRLCK		1
#define F_UNLCK		2

// fcntl lock commands.
#define F_GETLK		5
#define F_SETLK		6
#define F_SETLKW	7
#define F_GETLK64	12
#define F_SETLK64	13
#define F_SETLKW64	14
#define F_OFD_GETLK	36
#define F_OFD_SETLK	37
#define F_OFD_SETLKW	38
#define F_CANCELLK	1029

// flock operations.
#define LOCK_SH		1
#define LOCK_EX		2
#define LOCK_NB		4
#define LOCK_UN		8
#define LOCK_MAND	32

// lock_flags.
#define FLK_POSIX		0x1u
#define FLK_FLOCK		0x2u
#define FLK_DELEG		0x4u
#define FLK_ACCESS		0x8u
#define FLK_EXISTS		0x10u
#define FLK_LEASE		0x20u
#define FLK_CLOSE		0x40u
#define FLK_SLEEP		0x80u
#define FLK_DOWNGRADE_PENDING	0x100u
#define FLK_UNLOCK_PENDING	0x200u
#define FLK_OFD			0x400u
#define FLK_LAYOUT		0x800u
#define FLK_LEASE_KINDS		(FLK_LEASE | FLK_DELEG | FLK_LAYOUT)
#define FLK_BREAKING		(FLK_DOWNGRADE_PENDING | FLK_UNLOCK_PENDING)

// The largest file offset; a range ending here runs to end of file.
#define OFFSET_MAX	((loff_t)0x7fffffffffffffffll)

// vfs_lock_file: the request waits behind a conflicting lock.
#define FILE_LOCK_DEFERRED	1

struct file_lock;

// Callbacks of a file system that keeps private data in its locks.
struct lock_fs_ops {
	void (*copy_lock)(file_lock *dst, file_lock *src);
	void (*release_private)(file_lock *fl);
};

// Callbacks of a lock manager.
struct lock_manager_ops {
	module *owner;
	void *(*get_owner)(void *owner);
	void (*put_owner)(void *owner);
	void (*notify)(file_lock *fl);
	int (*grant)(file_lock *fl, int result);
	bool (*lm_break)(file_lock *fl);
	int (*change)(file_lock *fl, int arg, list_head *dispose);
	void (*setup)(file_lock *fl, void **priv);
	bool (*breaker_owns_lease)(file_lock *fl);
	bool (*lock_expirable)(file_lock *fl);
	void (*expire_lock)(void);
};

// One held lock, one request or one reported conflict.
struct file_lock {
	file_lock *blocker;		// the lock this request waits behind
	list_head ctx_link;		// in a context list or a dispose list
	hlist_node global_link;		// global list while held, owner hash while waiting
	list_head waiters;		// requests waiting directly behind this one
	list_head waiter_link;		// in the blocker's waiters
	void *lock_owner;
	unsigned int lock_flags;
	u8 lock_type;
	unsigned int lock_pid;
	int link_cpu;
	waitqueue_head fl_wait;
	file *lock_file;
	loff_t range_start;
	loff_t range_end;		// inclusive
	notify_entry *lease_fasync;
	unsigned long break_time;
	unsigned long downgrade_time;
	const lock_fs_ops *lock_ops;
	const lock_manager_ops *manager_ops;
	void *fs_private[4];
};

// The locks of one inode.
struct file_lock_ctx {
	spinlock_t ctx_lock;
	list_head flock_list;
	list_head posix_list;
	list_head lease_list;
};

// The user lock records.
struct flock {
	s16 l_type;
	s16 l_whence;
	s32 l_start;
	s32 l_len;
	s32 l_pid;
};
static_assert(sizeof(flock) == 16 && offsetof(flock, l_pid) == 12);

struct __attribute__((packed, aligned(4))) flock64 {
	s16 l_type;
	s16 l_whence;
	s64 l_start;
	s64 l_len;
	s32 l_pid;
};
static_assert(sizeof(flock64) == 24 && offsetof(flock64, l_start) == 4 &&
	      offsetof(flock64, l_len) == 12 && offsetof(flock64, l_pid) == 20);

static inline bool lock_is_posix(const file_lock *fl) { return fl->lock_flags & FLK_POSIX; }
static inline bool lock_is_flock(const file_lock *fl) { return fl->lock_flags & FLK_FLOCK; }
static inline bool lock_is_ofd(const file_lock *fl) { return fl->lock_flags & FLK_OFD; }
static inline bool lock_is_lease(const file_lock *fl) { return fl->lock_flags & FLK_LEASE_KINDS; }

static inline file_lock_ctx *locks_inode_context(const inode *ino)
{
	return smp_load_acquire(&ino->lock_context);
}

// ---- Records ----
[[nodiscard]] file_lock *locks_alloc_lock(void);
void locks_free_lock(file_lock *fl);
void locks_init_lock(file_lock *fl);
void locks_copy_lock(file_lock *dst, file_lock *src);
void locks_copy_conflock(file_lock *dst, file_lock *src);
void locks_release_private(file_lock *fl);
int locks_delete_block(file_lock *waiter);

// ---- Testing and setting ----
[[nodiscard]] int fcntl_getlk(file *filp, unsigned int cmd, flock *rec);
[[nodiscard]] int fcntl_setlk(unsigned int fd, file *filp, unsigned int cmd, flock *rec);
[[nodiscard]] int fcntl_getlk64(file *filp, unsigned int cmd, flock64 *rec);
[[nodiscard]] int fcntl_setlk64(unsigned int fd, file *filp, unsigned int cmd, flock64 *rec);
int vfs_test_lock(file *filp, file_lock *fl);
// 0, FILE_LOCK_DEFERRED or a negative error.
int vfs_lock_file(file *filp, unsigned int cmd, file_lock *fl, file_lock *conf);
int vfs_cancel_lock(file *filp, file_lock *fl);
int posix_lock_file(file *filp, file_lock *fl, file_lock *conf);
void posix_test_lock(file *filp, file_lock *fl);
// The POSIX change of the inode's lock list; conflock receives the
// conflicting lock when given. 0, FILE_LOCK_DEFERRED or a negative error.
int posix_lock_inode(inode *ino, file_lock *request, file_lock *conflock);
int flock_lock_inode(inode *ino, file_lock *request);
// Waits while the request is deferred.
[[nodiscard]] int locks_lock_inode_wait(inode *ino, file_lock *fl);
[[nodiscard]] int flock_lock_file_wait(file *filp, file_lock *fl);
int ksys_flock(unsigned int fd, unsigned int cmd);

// ---- Leases ----
#define F_SETLEASE	1024
#define F_GETLEASE	1025
// The settings "leases-enable" and "lease-break-time" (seconds).
extern int leases_enable;
extern int lease_break_time;
[[nodiscard]] int fcntl_setlease(unsigned int fd, file *filp, int arg);
int fcntl_getlease(file *filp);
[[nodiscard]] int vfs_setlease(file *filp, int arg, file_lock **lease, void **priv);
[[nodiscard]] int generic_setlease(file *filp, int arg, file_lock **lease, void **priv);
int lease_modify(file_lock *fl, int arg, list_head *dispose);
// Breaks the leases that an open with mode (open flags) or a change of
// kind (FLK_LEASE, FLK_DELEG) conflicts with: 0, -EWOULDBLOCK, a signal's
// error or -ENOMEM.
[[nodiscard]] int __break_lease(inode *ino, unsigned int mode, unsigned int type);

static inline int break_lease(inode *ino, unsigned int mode)
{
	file_lock_ctx *ctx = locks_inode_context(ino);
	if (ctx && !list_empty(&ctx->lease_list))
		return __break_lease(ino, mode, FLK_LEASE);
	return 0;
}

// ---- Close and inode teardown ----
// Drops owner's POSIX locks on filp's inode (every close of a descriptor).
void locks_remove_posix(file *filp, void *owner);
// Drops the OFD, flock locks and leases of filp (its last reference).
void locks_remove_file(file *filp);
void locks_free_lock_context(inode *ino);
bool locks_owner_has_blockers(file_lock_ctx *ctx, void *owner);
bool vfs_inode_has_locks(inode *ino);

// ---- Listings ----
// /proc/locks: private_data must point at a locks_iterator.
struct locks_iterator {
	int li_cpu;
	loff_t li_pos;
};
extern const seq_ops_table locks_seq_operations;
void show_fd_locks(seq_file *m, file *filp, files_struct *files);

// Boot: caches, global lists and the change semaphore.
void filelock_init(void);

// Open files and paths.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>
#include <omvek/atomic.h>
#include <omvek/errseq.h>
#include <omvek/list.h>
#include <omvek/list_lru.h>
#include <omvek/rbtree.h>
#include <omvek/rcupdate.h>
#include <omvek/rwsem.h>
#include <omvek/percpu-rwsem.h>
#include <omvek/spinlock.h>
#include <omvek/workqueue.h>
#include <omvek/xarray.h>
#include <omvek/llist.h>
#include <omvek/mutex.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>

struct dentry;
struct mount_handle;

// A mount handle and an entry under it.
struct path {
	mount_handle *mnt;
	struct dentry *dentry;
};

// ---- Open files ------------------------------------------------------------
//
// Lock order: a descriptor table's table_lock, then a file's state_lock;
// f_pos_lock (sleeping) is never taken under either.

struct address_space;
struct cred;
struct dir_reader;
struct file_lock;
struct files_struct;
struct inode;
struct iov_iter;
struct kiocb;
struct module;
struct pid;
struct pipe_info;
struct poll_wait_table;
struct seq_file;
struct vm_area_struct;
struct file;

// mode_bits: how a file was opened and what it may do.
#define FILE_MODE_READ			0x1u
#define FILE_MODE_WRITE			0x2u
#define FILE_MODE_SEEK			0x4u
#define FILE_MODE_PREAD			0x8u
#define FILE_MODE_PWRITE		0x10u
#define FILE_MODE_NOCMTIME		0x800u
#define FILE_MODE_UNSIGNED_OFFSET	0x2000u
#define FILE_MODE_PATH			0x4000u
#define FILE_MODE_ATOMIC_POS		0x8000u
#define FILE_MODE_WRITER		0x10000u
#define FILE_MODE_CAN_READ		0x20000u
#define FILE_MODE_CAN_WRITE		0x40000u
#define FILE_MODE_OPENED		0x80000u
#define FILE_MODE_CREATED		0x100000u
#define FILE_MODE_STREAM		0x200000u
#define FILE_MODE_CAN_ODIRECT		0x400000u
#define FILE_MODE_DIO_PARALLEL_WRITE	0x1000000u
#define FILE_MODE_BACKING		0x2000000u
#define FILE_MODE_NO_NOTIFY		0x4000000u
#define FILE_MODE_NOWAIT		0x8000000u
#define FILE_MODE_NEED_UNMOUNT		0x10000000u
#define FILE_MODE_NOT_ACCOUNTED		0x20000000u
#define FILE_MODE_BUF_RASYNC		0x40000000u
#define FILE_MODE_BUF_WASYNC		0x80000000u
// Access advice on the open file (fadvise), changed under state_lock.
#define FILE_RANDOM			0x1000u		// read only what is asked
#define FILE_NOREUSE			0x800000u	// data will not be used again

// Readahead state of one open file: the current window [window_start,
// window_start + window_pages), whose last async_pages pages are its
// asynchronous part (the marker sits on the first of them); the largest
// window (0: no readahead); faults that missed the cache; and the byte
// position where the previous read ended (-1 at open).
struct readahead_state {
	unsigned long window_start;
	unsigned int window_pages;
	unsigned int async_pages;
	unsigned int max_pages;
	unsigned int mmap_misses;
	loff_t last_pos;
};

// Receiver of signal-driven I/O notification.
struct fown_struct {
	rwlock_t owner_lock;	// taken with interrupts disabled
	pid *owner_pid;		// counted, or null
	int owner_pid_kind;
	uid_t owner_uid, owner_euid;
	int sig_number;		// 0: SIGPOLL
};

// Every operation on an open file goes through its table; an absent slot
// means what the caller documents for it.
struct file_ops_table {
	module *owner;
	loff_t (*llseek)(file *, loff_t offset, int whence);
	ssize_t (*read)(file *, char *ubuf, size_t count, loff_t *pos);
	ssize_t (*write)(file *, const char *ubuf, size_t count, loff_t *pos);
	ssize_t (*read_iter)(kiocb *, iov_iter *);
	ssize_t (*write_iter)(kiocb *, iov_iter *);
	int (*iopoll)(kiocb *, void *batch, unsigned int flags);
	int (*iterate_shared)(file *, dir_reader *);
	unsigned int (*poll)(file *, poll_wait_table *);
	long (*unlocked_ioctl)(file *, unsigned int cmd, unsigned long arg);
	long (*compat_ioctl)(file *, unsigned int cmd, unsigned long arg);
	int (*mmap)(file *, vm_area_struct *);
	unsigned long mmap_supported_flags;
	int (*open)(inode *, file *);
	int (*flush)(file *, files_struct *id);
	int (*release)(inode *, file *);
	int (*fsync)(file *, loff_t start, loff_t end, int datasync);
	int (*fasync)(int fd, file *, int on);
	int (*lock)(file *, int cmd, file_lock *);
	unsigned long (*get_unmapped_area)(file *, unsigned long addr, unsigned long len,
					   unsigned long pgoff, unsigned long flags);
	int (*check_flags)(int flags);
	int (*flock)(file *, int cmd, file_lock *);
	ssize_t (*splice_write)(pipe_info *, file *, loff_t *pos, size_t len, unsigned int flags);
	ssize_t (*splice_read)(file *, loff_t *pos, pipe_info *, size_t len, unsigned int flags);
	void (*splice_eof)(file *);
	int (*setlease)(file *, int arg, file_lock **, void **priv);
	long (*fallocate)(file *, int mode, loff_t offset, loff_t len);
	void (*show_fdinfo)(seq_file *, file *);
	ssize_t (*copy_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len,
				   unsigned int flags);
	loff_t (*remap_file_range)(file *in, loff_t pos_in, file *out, loff_t pos_out, loff_t len,
				   unsigned int flags);
	int (*fadvise)(file *, loff_t offset, loff_t len, int advice);
	int (*uring_cmd)(void *cmd, unsigned int flags);
	void *reserved;
};
static_assert(sizeof(file_ops_table) == 33 * sizeof(void *));

// One open file. Counted by ref_count; the last fput releases it in process
// context and frees it after an RCU grace period.
struct file {
	// While open, the first word is io_defaults; after the last reference
	// the two words carry the delayed-release link and then the RCU head.
	union {
		unsigned int io_defaults;
		llist_link release_node;
		rcu_head rcu;
	};
	spinlock_t state_lock;		// status_flags changes, unlocked seeks, epoll_links
	unsigned int mode_bits;
	atomic_long_t ref_count;
	mutex f_pos_lock;
	loff_t position;
	unsigned int status_flags;
	fown_struct sig_owner;
	const cred *opener_cred;
	readahead_state ra_state;
	struct path path;
	struct inode *inode;
	const file_ops_table *ops;
	u64 pos_version;
	void *private_data;
	void *epoll_links;
	address_space *mapping;
	errseq_t wb_err_seen;
	errseq_t sb_err_seen;
};
static_assert(offsetof(file, io_defaults) == 0 && offsetof(file, state_lock) == 2 * sizeof(void *));

// A backing file of a stacking file system: the path it really opened.
struct backing_file {
	file base;
	struct path real_path;
};

// The inode a file was opened on.
static inline struct inode *file_inode(const file *f) { return f->inode; }

// Closes a file on behalf of the descriptor table id: the flush slot, then
// fput. Returns the flush result.
int filp_close(file *filp, files_struct *id);

// ---- End of open files -----------------------------------------------------

// The path of filp written at the end of buf; an error pointer when it does
// not fit.
char *file_path(file *filp, char *buf, int buflen);
// Copies from [from, from + available) at *ppos into to, advancing *ppos;
// the bytes copied, or -EINVAL for a negative position.
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);

// ---- Transfer requests -----------------------------------------------------

// req_flags: the first five equal the per-call flags of preadv2/pwritev2.
#define KIO_HIPRI	0x1u
#define KIO_DSYNC	0x2u
#define KIO_SYNC	0x4u
#define KIO_NOWAIT	0x8u
#define KIO_APPEND	0x10u
#define KIO_EVENTFD	0x10000u
#define KIO_DIRECT	0x20000u
#define KIO_WRITE	0x40000u
#define KIO_NOIO	0x100000u
#define KIO_AIO_RW	0x800000u

// One read or write request handed to read_iter and write_iter.
struct kiocb {
	file *req_file;
	loff_t req_pos;			// updated by the slot to the position after the transfer
	void (*on_complete)(kiocb *, long ret);	// null: synchronous
	void *req_private;
	unsigned int req_flags;
	u16 req_ioprio;
	void *req_wait;
};

// A synchronous request on f at position 0 with the file's defaults.
// stand-in(kernel/sched): the current task's I/O priority comes with tasks.
static inline void init_sync_kiocb(kiocb *k, file *f)
{
	*k = kiocb{};
	k->req_file = f;
	k->req_flags = f->io_defaults;
}

// ---- Inodes, page-cache mappings and the super-block fields they use -------
//
// Lock order: the inode hash lock, then an inode's state_lock; a super
// block's s_inodes_lock, then state_lock; state_lock, then an LRU lock (the
// other way round only by try-lock, in the LRU shrinker).

struct superblock;
struct inode;
struct address_space;
struct file_ops_table;
struct page;
struct folio;
struct writeback_params;
struct readahead_request;
struct kiocb;
struct iov_iter;
struct swap_info_struct;
struct delayed_call;
struct mnt_idmap;
struct posix_acl;
struct iattr;
struct kstat;
struct kstatfs;
struct fiemap_extent_info;
struct fileattr;
struct offset_ctx;
struct seq_file;
struct shrink_request;
struct xattr_prefix_handler;
struct dentry_ops_table;
struct writeback_owner;
struct file_lock_ctx;
struct notify_mark_connector;

// File types (top four bits of i_mode) and the special permission bits.
// Host-side tests see the same values from their C library.
#ifndef S_IFMT
#define S_IFMT 0xf000
#define S_IFIFO 0x1000
#define S_IFCHR 0x2000
#define S_IFDIR 0x4000
#define S_IFBLK 0x6000
#define S_IFREG 0x8000
#define S_IFLNK 0xa000
#define S_IFSOCK 0xc000
#define S_ISUID 0x800
#define S_ISGID 0x400
#define S_ISVTX 0x200
#define S_ISDIR(m) (((m) & S_IFMT) == S_IFDIR)
#define S_ISCHR(m) (((m) & S_IFMT) == S_IFCHR)
#define S_ISBLK(m) (((m) & S_IFMT) == S_IFBLK)
#define S_ISFIFO(m) (((m) & S_IFMT) == S_IFIFO)
#define S_ISSOCK(m) (((m) & S_IFMT) == S_IFSOCK)
#define S_ISREG(m) (((m) & S_IFMT) == S_IFREG)
#define S_ISLNK(m) (((m) & S_IFMT) == S_IFLNK)
#endif

// Bits of inode.state, read and written under state_lock.
constexpr unsigned long I_DIRTY_SYNC = 0x1;
constexpr unsigned long I_DIRTY_DATASYNC = 0x2;
constexpr unsigned long I_DIRTY_PAGES = 0x4;
constexpr int __I_NEW = 3; // the bit lookups wait on
constexpr unsigned long I_NEW = 1ul << __I_NEW;
constexpr unsigned long I_WILL_FREE = 0x10;
constexpr unsigned long I_FREEING = 0x20;
constexpr unsigned long I_CLEAR = 0x40;
constexpr unsigned long I_SYNC = 0x80;
constexpr unsigned long I_REFERENCED = 0x100;
constexpr int __I_DIO_WAKEUP = 9;
constexpr unsigned long I_DIO_WAKEUP = 1ul << __I_DIO_WAKEUP;
constexpr unsigned long I_LINKABLE = 0x400;
constexpr unsigned long I_DIRTY_TIME = 0x800;
constexpr unsigned long I_CREATING = 0x8000;
constexpr unsigned long I_DONTCACHE = 0x10000;
constexpr int __I_LRU_ISOLATING = 19; // the bit eviction waits on
constexpr unsigned long I_LRU_ISOLATING = 1ul << __I_LRU_ISOLATING;
constexpr unsigned long I_DIRTY_INODE = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
constexpr unsigned long I_DIRTY = I_DIRTY_INODE | I_DIRTY_PAGES;
constexpr unsigned long I_DIRTY_ALL = I_DIRTY | I_DIRTY_TIME;

// inode.op_flags: cached answers about the operation tables. No permission
// slot; a lookup slot; no get-link slot; may have extended attributes; the
// default readlink.
constexpr u16 IOP_FASTPERM = 0x1;
constexpr u16 IOP_LOOKUP = 0x2;
constexpr u16 IOP_NOFOLLOW = 0x4;
constexpr u16 IOP_XATTR = 0x8;
constexpr u16 IOP_DEFAULT_READLINK = 0x10;

// inode.attr_flags.
constexpr unsigned int S_SYNC = 0x1;
constexpr unsigned int S_NOATIME = 0x2;
constexpr unsigned int S_APPEND = 0x4;
constexpr unsigned int S_IMMUTABLE = 0x8;
constexpr unsigned int S_DEAD = 0x10;
constexpr unsigned int S_DIRSYNC = 0x40;
constexpr unsigned int S_NOCMTIME = 0x80;
constexpr unsigned int S_SWAPFILE = 0x100;
constexpr unsigned int S_PRIVATE = 0x200;	// kept out of the usual checks
constexpr unsigned int S_AUTOMOUNT = 0x800;
constexpr unsigned int S_NOSEC = 0x1000;

// ACL cache values: not cached; any value with bit 0 set is a sentinel.
#define ACL_NOT_CACHED ((posix_acl *)(~0ul))

// Page-cache allocation flags of a fresh mapping and of one limited to low
// memory.
constexpr gfp_t MAPPING_GFP_DEFAULT = 0x100cca;
constexpr gfp_t MAPPING_GFP_NOHIGHMEM = 0x100cc0;
// address_space.mapping_flags: pages must not change during writeback.
constexpr int AS_STABLE_WRITES = 8;
// The page-cache XArray's flags: irq-safe lock, charged node allocations.
constexpr u32 MAPPING_XA_FLAGS = XA_LOCK_IRQ | XA_ACCOUNT;
static_assert(MAPPING_XA_FLAGS == 0x21);

// Operations of a page-cache mapping; every slot may be empty.
struct address_space_ops_table {
	int (*writepage)(page *page, writeback_params *wbc);
	int (*read_folio)(file *file, folio *folio);
	int (*writepages)(address_space *mapping, writeback_params *wbc);
	bool (*dirty_folio)(address_space *mapping, folio *folio);
	void (*readahead)(readahead_request *rac);
	int (*write_begin)(file *file, address_space *mapping, loff_t pos, unsigned int len,
			   page **pagep, void **fsdata);
	int (*write_end)(file *file, address_space *mapping, loff_t pos, unsigned int len,
			 unsigned int copied, page *page, void *fsdata);
	u64 (*bmap)(address_space *mapping, u64 block);
	void (*invalidate_folio)(folio *folio, size_t offset, size_t len);
	bool (*release_folio)(folio *folio, gfp_t gfp);
	void (*free_folio)(folio *folio);
	ssize_t (*direct_IO)(kiocb *iocb, iov_iter *iter);
	int (*migrate_folio)(address_space *mapping, folio *dst, folio *src, int mode);
	int (*launder_folio)(folio *folio);
	bool (*is_partially_uptodate)(folio *folio, size_t from, size_t count);
	void (*is_dirty_writeback)(folio *folio, bool *dirty, bool *writeback);
	int (*error_remove_page)(address_space *mapping, page *page);
	int (*swap_activate)(swap_info_struct *sis, file *file, u64 *span);
	void (*swap_deactivate)(file *file);
	void *unused;
};
static_assert(sizeof(address_space_ops_table) == 20 * sizeof(void *));

// The mapping every inode starts with: no slot filled.
extern const address_space_ops_table empty_aops;

// A page cache: the pages of one file (or other owner) by index.
struct address_space {
	inode *owner_inode;
	xarray pages;
	rw_semaphore invalidate_lock;
	gfp_t alloc_flags;
	atomic_t mmap_writable;
	rbtree_root_cached mmap_tree; // guarded by i_mmap_rwsem
	unsigned long page_count;
	unsigned long writeback_start;
	const address_space_ops_table *ops;
	unsigned long mapping_flags;
	rw_semaphore i_mmap_rwsem;
	errseq_t error_seq;
	spinlock_t assoc_lock;
	list_head assoc_list; // guarded by assoc_lock
	address_space *assoc_mapping;
};

// Inode operations; an empty slot means the caller's generic behaviour.
struct inode_ops_table {
	struct dentry *(*lookup)(inode *dir, struct dentry *dentry, unsigned int flags);
	const char *(*get_link)(struct dentry *dentry, inode *inode, delayed_call *done);
	int (*permission)(mnt_idmap *idmap, inode *inode, int mask);
	posix_acl *(*get_inode_acl)(inode *inode, int type, bool rcu);
	int (*readlink)(struct dentry *dentry, char *buf, int buflen);
	int (*create)(mnt_idmap *idmap, inode *dir, struct dentry *dentry, umode_t mode, bool excl);
	int (*link)(struct dentry *old_dentry, inode *dir, struct dentry *new_dentry);
	int (*unlink)(inode *dir, struct dentry *dentry);
	int (*symlink)(mnt_idmap *idmap, inode *dir, struct dentry *dentry, const char *target);
	int (*mkdir)(mnt_idmap *idmap, inode *dir, struct dentry *dentry, umode_t mode);
	int (*rmdir)(inode *dir, struct dentry *dentry);
	int (*mknod)(mnt_idmap *idmap, inode *dir, struct dentry *dentry, umode_t mode, u32 dev);
	int (*rename)(mnt_idmap *idmap, inode *old_dir, struct dentry *old_dentry, inode *new_dir,
		      struct dentry *new_dentry, unsigned int flags);
	int (*setattr)(mnt_idmap *idmap, struct dentry *dentry, iattr *attr);
	int (*getattr)(mnt_idmap *idmap, const path *path, kstat *stat, u32 request_mask,
		       unsigned int query_flags);
	ssize_t (*listxattr)(struct dentry *dentry, char *list, size_t size);
	int (*fiemap)(inode *inode, fiemap_extent_info *fieinfo, u64 start, u64 len);
	int (*update_time)(inode *inode, int flags);
	int (*atomic_open)(inode *dir, struct dentry *dentry, file *file, unsigned int open_flag,
			   umode_t create_mode);
	int (*tmpfile)(mnt_idmap *idmap, inode *dir, file *file, umode_t mode);
	posix_acl *(*get_acl)(mnt_idmap *idmap, struct dentry *dentry, int type);
	int (*set_acl)(mnt_idmap *idmap, struct dentry *dentry, posix_acl *acl, int type);
	int (*fileattr_set)(mnt_idmap *idmap, struct dentry *dentry, fileattr *fa);
	int (*fileattr_get)(struct dentry *dentry, fileattr *fa);
	offset_ctx *(*get_offset_ctx)(inode *inode);
};
static_assert(sizeof(inode_ops_table) == 25 * sizeof(void *));


struct inode {
	umode_t i_mode;
	u16 op_flags;
	u32 owner_uid;
	list_head lru_link; // on the super block's inode LRU or a dispose list
	u32 owner_gid;
	unsigned int attr_flags;
	posix_acl *acl_access_cache;
	posix_acl *acl_default_cache;
	const inode_ops_table *ops;
	superblock *sb;
	address_space *mapping;
	unsigned long ino;
	unsigned int nlink; // changed only through the link-count functions
	u32 rdev;
	loff_t size;
	timespec64 access_time;
	timespec64 modify_time;
	timespec64 change_time;
	spinlock_t state_lock; // guards state, LRU and hash membership
	u16 tail_bytes;
	u8 block_bits;
	u8 write_hint;
	u64 blocks;
	u32 size_seq;
	unsigned long state;
	rw_semaphore i_rwsem;
	unsigned long dirtied_at;
	unsigned long dirtied_time_at;
	hlist_node hash_link; // under the hash lock; RCU readers walk it
	list_head io_list_link;
	writeback_owner *wb;
	int wb_foreign_winner;
	u16 wb_foreign_avg_time;
	u16 wb_foreign_history;
	list_head sb_link; // under sb->s_inodes_lock
	list_head wb_list_link;
	union {
		hlist_head aliases; // dentries naming this inode, while alive
		rcu_head free_rcu;  // after eviction
	};
	atomic64_t change_version;
	atomic64_t futex_seq;
	atomic_t refcount;
	atomic_t dio_count;
	atomic_t write_count;
	atomic_t read_count;
	union {
		const file_ops_table *file_ops; // while alive
		void (*free_fn)(inode *);	// after eviction
	};
	file_lock_ctx *lock_context;
	address_space data;
	list_head cdev_link;
	union {
		void *special; // pipe, cdev, symlink text or directory sequence
		const char *link_text;
		unsigned int dir_seq;
	};
	u32 generation;
	u32 notify_mask;
	notify_mark_connector *notify_marks;
	void *i_private; // the file system's
};

// Super-block flags (s_mount_flags); the low bits are the user-visible
// mount flags.
constexpr unsigned long SB_RDONLY = 0x1;
constexpr unsigned long SB_NOSUID = 0x2;
constexpr unsigned long SB_NODEV = 0x4;
constexpr unsigned long SB_NOEXEC = 0x8;
constexpr unsigned long SB_SYNCHRONOUS = 0x10;
constexpr unsigned long SB_MANDLOCK = 0x40;
constexpr unsigned long SB_DIRSYNC = 0x80;
constexpr unsigned long SB_NOATIME = 0x400;
constexpr unsigned long SB_NODIRATIME = 0x800;
constexpr unsigned long SB_SILENT = 0x8000;
constexpr unsigned long SB_KERNMOUNT = 0x400000;
constexpr unsigned long SB_DEAD = 0x200000;
constexpr unsigned long SB_I_VERSION = 0x800000;
constexpr unsigned long SB_DYING = 0x1000000;
constexpr unsigned long SB_LAZYTIME = 0x2000000;
constexpr unsigned long SB_SUBMOUNT = 0x4000000;
constexpr unsigned long SB_FORCE = 0x8000000;
constexpr unsigned long SB_NOSEC = 0x10000000;
constexpr unsigned long SB_BORN = 0x20000000;
constexpr unsigned long SB_ACTIVE = 0x40000000;
// Kernel-internal instance: its mounts may not be grafted into a tree.
constexpr unsigned long SB_NOUSER = 0x80000000;
// The flags a remount may change.
constexpr unsigned long MS_RMT_MASK = 0x2800051;
// Super-block internal flags (s_iflags).
constexpr unsigned long SB_I_NOEXEC = 0x2;
constexpr unsigned long SB_I_NODEV = 0x4;
constexpr unsigned long SB_I_USERNS_VISIBLE = 0x10;
constexpr unsigned long SB_I_STABLE_WRITES = 0x8;
constexpr unsigned long SB_I_PERSB_BDI = 0x200;
constexpr unsigned long SB_I_TS_EXPIRY_WARNED = 0x400;
constexpr unsigned long SB_I_RETIRED = 0x800;

// Super-block operations; an empty slot means the caller's generic behaviour.
struct super_ops_table {
	inode *(*alloc_inode)(superblock *sb);
	void (*destroy_inode)(inode *inode);
	void (*free_inode)(inode *inode);
	void (*dirty_inode)(inode *inode, int flags);
	int (*write_inode)(inode *inode, writeback_params *wbc);
	int (*drop_inode)(inode *inode);
	void (*evict_inode)(inode *inode);
	void (*put_super)(superblock *sb);
	int (*sync_fs)(superblock *sb, int wait);
	int (*freeze_super)(superblock *sb, unsigned int who);
	int (*freeze_fs)(superblock *sb);
	int (*thaw_super)(superblock *sb, unsigned int who);
	int (*unfreeze_fs)(superblock *sb);
	int (*statfs)(struct dentry *dentry, kstatfs *buf);
	int (*remount_fs)(superblock *sb, int *flags, char *data);
	void (*umount_begin)(superblock *sb);
	int (*show_options)(seq_file *m, struct dentry *root);
	int (*show_devname)(seq_file *m, struct dentry *root);
	int (*show_path)(seq_file *m, struct dentry *root);
	int (*show_stats)(seq_file *m, struct dentry *root);
	long (*nr_cached_objects)(superblock *sb, shrink_request *sc);
	long (*free_cached_objects)(superblock *sb, shrink_request *sc);
	void (*shutdown)(superblock *sb);
};
static_assert(sizeof(super_ops_table) == 23 * sizeof(void *));

struct fs_type;
struct fs_context;
struct export_ops_table;
struct bdev;
struct bdev_handle;
struct backing_dev_info;
struct user_namespace;
struct workqueue_struct;
struct quota_ops_table;
struct quotactl_ops_table;

// Freeze levels of s_freeze.level.
enum : u16 {
	SB_UNFROZEN = 0,
	SB_FREEZE_WRITE = 1,
	SB_FREEZE_PAGEFAULT = 2,
	SB_FREEZE_FS = 3,
	SB_FREEZE_COMPLETE = 4,
};
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

// The freeze levels' per-CPU semaphores ("sb_writers", "sb_pagefaults",
// "sb_internal"): writers of each level only count themselves on their own
// processor while nobody freezes.
struct sb_freeze_state {
	u16 level;
	u16 holders;
	percpu_rw_semaphore rw_sem[SB_FREEZE_LEVELS];
};

// Holder bits of a freeze.
constexpr unsigned int FREEZE_HOLDER_KERNEL = 0x1;
constexpr unsigned int FREEZE_HOLDER_USERSPACE = 0x2;

// Quota state: carried for file systems, no quota code exists.
struct sb_quota_info {
	unsigned int flags;
	rw_semaphore dqio_sem;
	void *info[3];
};

// The per-super-block memory shrinker's settings and callbacks.
// stand-in(mm): the shrinker registry; registration only marks the record,
// and reclaim calls super_cache_count and super_cache_scan directly.
struct sb_shrinker {
	unsigned long (*count_objects)(sb_shrinker *s, shrink_request *sc);
	unsigned long (*scan_objects)(sb_shrinker *s, shrink_request *sc);
	long batch;
	int seeks;
	unsigned int flags;
	bool registered;
	char name[40];
	superblock *private_data;
};
constexpr unsigned int SHRINKER_NUMA_AWARE = 0x4;
constexpr unsigned int SHRINKER_MEMCG_AWARE = 0x8;

// fs_type.type_flags.
constexpr int FS_REQUIRES_DEV = 0x1;
constexpr int FS_BINARY_MOUNTDATA = 0x2;
constexpr int FS_HAS_SUBTYPE = 0x4;
constexpr int FS_USERNS_MOUNT = 0x8;

struct fs_param_spec;

// A file-system implementation, registered once by name.
struct fs_type {
	const char *type_name; // without "."
	int type_flags;
	int (*init_context)(fs_context *fc);
	const fs_param_spec *param_table;
	struct dentry *(*legacy_mount)(fs_type *type, int flags, const char *dev_name, void *data);
	void (*kill_instance)(superblock *sb);
	module *owner_module;
	fs_type *next_type; // null for the last and for unregistered types
	hlist_head instances; // its super blocks, under the super-block list lock
};

// One instance of a file system. Counted twice: active references keep it
// mounted, passive ones (under the super-block list lock) keep the record.
struct superblock {
	list_head s_all_link;
	u32 s_dev_number;
	u8 s_block_bits;
	unsigned long s_block_size;
	loff_t s_maxbytes;
	fs_type *s_fs_type;
	const super_ops_table *s_ops;
	const quota_ops_table *s_quota_ops;
	const quotactl_ops_table *s_quotactl_ops;
	const export_ops_table *s_export_ops;
	unsigned long s_mount_flags;
	unsigned long s_iflags;
	unsigned long s_fs_magic;
	struct dentry *s_root_dentry;
	rw_semaphore s_umount;
	long s_passive_refs; // under the super-block list lock
	atomic_t s_active_refs;
	const xattr_prefix_handler *const *s_xattr_handlers;
	hlist_head s_alt_roots; // bit 0 of the head word locks it
	list_head s_mount_list;
	bdev *s_block_dev;
	bdev_handle *s_block_dev_handle;
	backing_dev_info *s_backing_dev;
	hlist_node s_type_link;
	unsigned int s_quota_kinds;
	sb_quota_info s_dquot;
	sb_freeze_state s_freeze;
	void *s_fs_private;
	u32 s_time_granularity;
	s64 s_time_earliest;
	s64 s_time_latest;
	u32 s_notify_mask;
	notify_mark_connector *s_notify_marks;
	char s_ident[32];
	u8 s_fs_uuid[16];
	unsigned int s_link_max;
	mutex s_vfs_rename_mutex;
	const char *s_sub_type;
	const dentry_ops_table *s_dentry_ops;
	sb_shrinker *s_shrinker;
	atomic_t s_pending_removals; // inodes with no links still in memory
	atomic_t s_notify_connectors;
	int s_ro_switching;
	errseq_t s_error_seq;
	workqueue_struct *s_dio_completion_wq;
	hlist_head s_pin_list;
	user_namespace *s_owner_ns;
	list_lru s_dentry_lru_list;
	list_lru s_inode_lru_list;
	rcu_head s_free_rcu;
	work_struct s_free_work;
	mutex s_sync_lock;
	int s_stacking_depth;
	alignas(64) spinlock_t s_inodes_lock;
	list_head s_all_inodes; // under s_inodes_lock
	spinlock_t s_wb_inodes_lock;
	list_head s_wb_inodes; // under s_wb_inodes_lock
};

static inline bool sb_rdonly(const superblock *sb) { return sb->s_mount_flags & SB_RDONLY; }

// Callbacks of the keyed lookups: test says whether an inode matches the
// key, set stores the key into a new inode (non-zero: failure), match is
// find_inode_nowait's (0 go on, 1 this one, other values stop).
typedef int (*inode_test_fn)(struct inode *inode, void *data);
typedef int (*inode_set_fn)(struct inode *inode, void *data);
typedef int (*inode_match_fn)(struct inode *inode, unsigned long hashval, void *data);

// Inode cache set-up at start-up: the hash table and the "inode_cache" slab.
void inode_init(void);

inode *new_inode(superblock *sb);
inode *new_inode_pseudo(superblock *sb);
// Initialises a freshly allocated inode for sb; always 0.
int inode_init_always(superblock *sb, inode *inode);
void inode_init_once(inode *inode);
void address_space_init_once(address_space *mapping);
void inode_sb_list_add(inode *inode);

// Lookups and insertion into the inode hash. The *_locked forms return a
// referenced inode that is either ready or new (I_NEW) and then the
// caller's to fill in and unlock_new_inode; null on allocation failure.
inode *iget_locked(superblock *sb, unsigned long ino);
inode *iget5_locked(superblock *sb, unsigned long hashval, inode_test_fn test,
		    inode_set_fn set, void *data);
inode *inode_insert5(inode *inode, unsigned long hashval, inode_test_fn test,
		     inode_set_fn set, void *data);
inode *ilookup(superblock *sb, unsigned long ino);
inode *ilookup5(superblock *sb, unsigned long hashval, inode_test_fn test, void *data);
inode *ilookup5_nowait(superblock *sb, unsigned long hashval, inode_test_fn test,
		       void *data);
inode *find_inode_nowait(superblock *sb, unsigned long hashval,
			 inode_match_fn match, void *data);
inode *find_inode_rcu(superblock *sb, unsigned long hashval, inode_test_fn test,
		      void *data);
inode *find_inode_by_ino_rcu(superblock *sb, unsigned long ino);
// 0, or -EBUSY when a live inode with the same number (or key) is hashed.
[[nodiscard]] int insert_inode_locked(inode *inode);
[[nodiscard]] int insert_inode_locked4(inode *inode, unsigned long hashval,
				       inode_test_fn test, void *data);
void __insert_inode_hash(inode *inode, unsigned long hashval);
static inline void insert_inode_hash(inode *inode) { __insert_inode_hash(inode, inode->ino); }
void __remove_inode_hash(inode *inode);
static inline void remove_inode_hash(inode *inode)
{
	if (!hlist_unhashed(&inode->hash_link))
		__remove_inode_hash(inode);
}
static inline bool inode_unhashed(inode *inode) { return hlist_unhashed(&inode->hash_link); }
void unlock_new_inode(inode *inode);
void discard_new_inode(inode *inode);

// References.
void ihold(inode *inode);
void __iget(inode *inode);
inode *igrab(inode *inode);
void iput(inode *inode);

unsigned long iunique(superblock *sb, unsigned long max_reserved);
unsigned int get_next_ino(void);

void inc_nlink(inode *inode);
void drop_nlink(inode *inode);
void clear_nlink(inode *inode);
void set_nlink(inode *inode, unsigned int nlink);

void init_special_inode(inode *inode, umode_t mode, u32 rdev);
// Bad inodes (fs/bad_inode.cc): every operation fails with EIO.
void make_bad_inode(inode *ino);
bool is_bad_inode(const inode *ino);
// A new inode whose set-up failed: made bad, unlocked and put.
void iget_failed(inode *ino);
void inode_nohighmem(inode *inode);
void inode_set_flags(inode *inode, unsigned int flags, unsigned int mask);
void lock_two_inodes(inode *inode1, inode *inode2, unsigned int subclass1, unsigned int subclass2);
void lock_two_nondirectories(inode *inode1, inode *inode2);
void unlock_two_nondirectories(inode *inode1, inode *inode2);
static inline void inode_lock(inode *inode) { down_write(&inode->i_rwsem); }
static inline void inode_unlock(inode *inode) { up_write(&inode->i_rwsem); }
void inode_dio_wait(inode *inode);
// 0 with *block mapped, or -EINVAL when the mapping has no bmap slot.
[[nodiscard]] int bmap(inode *inode, u64 *block);

// Release, eviction and reclaim.
void clear_inode(inode *inode);
void evict_inodes(superblock *sb);
void invalidate_inodes(superblock *sb);
long prune_icache_sb(superblock *sb, shrink_request *sc);
void inode_add_lru(inode *inode);
int generic_delete_inode(inode *inode);

// Counters: inodes allocated, unreferenced (on an LRU), and the estimate of
// dirty ones; each clamped at 0.
unsigned long get_nr_inodes(void);
unsigned long get_nr_inodes_unused(void);
unsigned long get_nr_dirty_inodes(void);

// ---- Ownership, timestamps and privileges ------------------------------------

// inode_update_time bits.
constexpr int S_ATIME = 0x1;
constexpr int S_MTIME = 0x2;
constexpr int S_CTIME = 0x4;
constexpr int S_VERSION = 0x8;

// Owner and group of a new inode from the caller's file-system ids, or the
// group of a set-group-id directory (which a new directory also inherits).
void inode_init_owner(mnt_idmap *idmap, inode *ino, const inode *dir, umode_t mode);
// t clamped to the super block's time range and cut to its granularity.
timespec64 timestamp_truncate(timespec64 t, const inode *ino);
timespec64 inode_set_ctime_current(inode *ino);
// The S_* bits actually changed to now.
int inode_update_timestamps(inode *ino, int flags);
int generic_update_time(inode *ino, int flags);
[[nodiscard]] int inode_update_time(inode *ino, int flags);
// The S_* bits a write must update, 0 when none.
int inode_needs_update_time(inode *ino);
[[nodiscard]] int file_update_time(file *f);
// Removes set-id bits and updates the times before a write: 0, -EAGAIN
// (do-not-block request with work to do) or the change's error. The caller
// holds the inode lock.
[[nodiscard]] int file_modified(file *f);
[[nodiscard]] int kiocb_modified(kiocb *iocb);
[[nodiscard]] int file_remove_privs(file *f);
[[nodiscard]] int __file_remove_privs(file *f, unsigned int flags);
bool atime_needs_update(const path *p, inode *ino);
void touch_atime(const path *p);
bool inode_maybe_inc_iversion(inode *ino, bool force);
u64 inode_query_iversion(inode *ino);
bool inode_needs_sync(const inode *ino);
timespec64 simple_inode_init_ts(inode *ino);

// ---- File-system types -----------------------------------------------------

// 0, or -EBUSY when fs is already registered or its name is taken.
[[nodiscard]] int register_filesystem(fs_type *fs);
// 0 once no reader can still be on its link, or -EINVAL when not registered.
[[nodiscard]] int unregister_filesystem(fs_type *fs);
// The type named name ("type" or "type.subtype"), with its module
// referenced; null when none is registered or the subtype is not allowed.
fs_type *get_fs_type(const char *name);
fs_type *get_filesystem(fs_type *fs);
void put_filesystem(fs_type *fs);
// The text of /proc/filesystems written into buf (always terminated when
// size > 0); returns the length of the whole text.
size_t filesystems_proc_text(char *buf, size_t size);
// Stores the names of the block-device types one after another, each with
// its NUL; returns how many fitted.
int list_bdev_fs_names(char *buf, size_t size);

// ---- Attribute flags ---------------------------------------------------------

// The attribute-flag record of the fileattr_get and fileattr_set slots.
struct fileattr {
	u32 flags;	    // classic flags
	u32 fsx_xflags;	    // extended flags
	u32 fsx_extsize;
	u32 fsx_nextents;
	u32 fsx_projid;
	u32 fsx_cowextsize;
	bool flags_valid : 1;
	bool fsx_valid : 1;
};

// The inode's fileattr_get slot, or -ENOIOCTLCMD without one.
[[nodiscard]] int vfs_fileattr_get(struct dentry *dentry, fileattr *fa);
// Checks and applies a change under the inode lock: -ENOIOCTLCMD without
// the slot, -EPERM (not the owner, or immutable and append-only without
// cap_immutable), -EINVAL (hints on the wrong kind of file, project ids
// from inside a user namespace), or the slot's error.
[[nodiscard]] int vfs_fileattr_set(mnt_idmap *idmap, struct dentry *dentry, fileattr *fa);
// A cleared record with one flag word given and the other derived.
void fileattr_fill_flags(fileattr *fa, u32 flags);
void fileattr_fill_xflags(fileattr *fa, u32 xflags);
[[nodiscard]] int copy_fsxattr_to_user(const fileattr *fa, void __user *ufa);

// ---- Super blocks ----------------------------------------------------------

// Finds the super block of fc's type that test accepts, or makes one that
// set initialises; either way returned with s_umount held for writing and
// an active reference. An error pointer: -EPERM, -ENOMEM, -EBUSY (reuse
// refused) or set's error.
superblock *sget_fc(fs_context *fc, int (*test)(superblock *, fs_context *),
		    int (*set)(superblock *, fs_context *));
// The same for the older mount interface: test and set receive data.
superblock *sget(fs_type *type, int (*test)(superblock *, void *), int (*set)(superblock *, void *),
		 int flags, void *data);
// Get-tree helpers: a new anonymous instance every time, one instance per
// type, or one per key. 0 with fc->root_dentry set and s_umount held, or
// the error of sget_fc or fill_super.
[[nodiscard]] int get_tree_nodev(fs_context *fc, int (*fill_super)(superblock *, fs_context *));
[[nodiscard]] int get_tree_single(fs_context *fc, int (*fill_super)(superblock *, fs_context *));
[[nodiscard]] int get_tree_keyed(fs_context *fc, int (*fill_super)(superblock *, fs_context *),
				 void *key);
// Runs the context's get_tree and marks the super block born; -EBUSY when
// the context already has a root.
[[nodiscard]] int vfs_get_tree(fs_context *fc);
struct dentry *mount_nodev(fs_type *type, int flags, void *data,
			   int (*fill_super)(superblock *, void *, int));
struct dentry *mount_single(fs_type *type, int flags, void *data,
			    int (*fill_super)(superblock *, void *, int));

// Applies fc's super-block flag changes and the file system's reconfigure
// slot to fc's super block, switching read-only state safely. s_umount held
// for writing. -EINVAL (flags outside the remount mask), -EBUSY (frozen, or
// files open for writing on a switch to read-only), -EACCES, or the file
// system's error.
[[nodiscard]] int reconfigure_super(fs_context *fc);
// Reconfigures an existing single instance with a legacy mount's flags and
// option text; s_umount held for writing.
[[nodiscard]] int reconfigure_single(superblock *s, int flags, void *data);

void generic_shutdown_super(superblock *sb);
void kill_anon_super(superblock *sb);
void kill_litter_super(superblock *sb);
// Drop an active reference; the locked form is called with s_umount held
// for writing and releases it.
void deactivate_super(superblock *sb);
void deactivate_locked_super(superblock *sb);
// Drop a passive reference (the last two also release s_umount).
void put_super(superblock *sb);
void drop_super(superblock *sb);
void drop_super_exclusive(superblock *sb);
bool super_trylock_shared(superblock *sb);

// Anonymous device numbers: major 0, minor 1 .. 2^20 - 1; -EMFILE when
// none is left.
[[nodiscard]] int get_anon_bdev(u32 *dev);
void free_anon_bdev(u32 dev);
int set_anon_super(superblock *s, void *data);
int set_anon_super_fc(superblock *s, fs_context *fc);

void __iterate_supers(void (*f)(superblock *));
void iterate_supers(void (*f)(superblock *, void *), void *arg);
void iterate_supers_type(fs_type *type, void (*f)(superblock *, void *), void *arg);
superblock *user_get_super(u32 dev, bool excl);
superblock *get_active_super(::bdev *dev);

// Freeze protection, held while writing or serving a write fault: waits
// while the super block is frozen at that level. The try form gives up
// instead of waiting.
void sb_start_write(superblock *sb);
void sb_end_write(superblock *sb);
[[nodiscard]] bool sb_start_write_trylock(superblock *sb);
void sb_start_pagefault(superblock *sb);
void sb_end_pagefault(superblock *sb);

// Freezing stops every writer in three stages and lets the file system make
// itself consistent; thawing undoes it when its last holder lets go.
// freeze_super: 0, -EBUSY (the holder froze already), or the sync or
// freeze_fs error. thaw_super: 0, -EINVAL (not frozen by that holder), or
// the unfreeze_fs error.
[[nodiscard]] int freeze_super(superblock *sb, unsigned int who);
[[nodiscard]] int thaw_super(superblock *sb, unsigned int who);

// ---- File sizes --------------------------------------------------------------

// The size of an inode's data. Writers hold i_rwsem; on this 32-bit system
// the 64-bit value is read under the size sequence so that it is never torn.
static inline loff_t i_size_read(const inode *ino)
{
	u32 seq;
	loff_t size;
	do {
		seq = __atomic_load_n(&ino->size_seq, __ATOMIC_ACQUIRE);
		while (seq & 1) {
			__builtin_ia32_pause();
			seq = __atomic_load_n(&ino->size_seq, __ATOMIC_ACQUIRE);
		}
		size = READ_ONCE(ino->size);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (__atomic_load_n(&ino->size_seq, __ATOMIC_RELAXED) != seq);
	return size;
}
static inline void i_size_write(inode *ino, loff_t size)
{
	__atomic_store_n(&ino->size_seq, ino->size_seq + 1, __ATOMIC_RELAXED);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(ino->size, size);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	__atomic_store_n(&ino->size_seq, ino->size_seq + 1, __ATOMIC_RELEASE);
}

// ---- Directory reading -------------------------------------------------------

// What a directory's iterate_shared is handed: emit is called once per
// entry and returns false to stop; pos is the position of the next entry.
struct dir_reader {
	bool (*emit)(dir_reader *reader, const char *name, int namelen, loff_t pos, u64 ino,
		     unsigned int type);
	loff_t pos;
};

static inline bool dir_emit(dir_reader *r, const char *name, int namelen, u64 ino, unsigned int type)
{
	return r->emit(r, name, namelen, r->pos, ino, type);
}

// ---- Attribute changes -----------------------------------------------------

// attr_change.change_mask.
constexpr unsigned int CHANGE_MODE = 0x1;
constexpr unsigned int CHANGE_UID = 0x2;
constexpr unsigned int CHANGE_GID = 0x4;
constexpr unsigned int CHANGE_SIZE = 0x8;
constexpr unsigned int CHANGE_ATIME = 0x10;
constexpr unsigned int CHANGE_MTIME = 0x20;
constexpr unsigned int CHANGE_CTIME = 0x40;
constexpr unsigned int CHANGE_ATIME_GIVEN = 0x80;
constexpr unsigned int CHANGE_MTIME_GIVEN = 0x100;
constexpr unsigned int CHANGE_FORCE = 0x200;
constexpr unsigned int CHANGE_KILL_SUID = 0x800;
constexpr unsigned int CHANGE_KILL_SGID = 0x1000;
constexpr unsigned int CHANGE_FILE = 0x2000;
constexpr unsigned int CHANGE_KILL_PRIV = 0x4000;
constexpr unsigned int CHANGE_FROM_OPEN = 0x8000;
constexpr unsigned int CHANGE_TIMES_GIVEN = 0x10000;
constexpr unsigned int CHANGE_TOUCH = 0x20000;

// One change of mode, owner, size or times, handed to notify_change and a
// file system's setattr slot.
struct iattr {
	unsigned int change_mask;
	umode_t new_mode;
	u32 new_uid;
	u32 new_gid;
	loff_t new_size;
	timespec64 new_atime;
	timespec64 new_mtime;
	timespec64 new_ctime;
	file *change_file;
};
using attr_change = iattr;

// Applies change to d's inode; the caller holds its i_rwsem exclusively.
// 0 or -EPERM, -EOPNOTSUPP, -EOVERFLOW, -EINVAL, -EFBIG, -ETXTBSY or the
// file system's error.
[[nodiscard]] int notify_change(mnt_idmap *idmap, struct dentry *d, iattr *change,
				inode **delegated);
// The permission rules of a change, for setattr slots.
[[nodiscard]] int setattr_prepare(mnt_idmap *idmap, struct dentry *d, iattr *change);
void setattr_copy(mnt_idmap *idmap, inode *ino, const iattr *change);
[[nodiscard]] int may_setattr(mnt_idmap *idmap, inode *ino, unsigned int mask);
[[nodiscard]] int inode_newsize_ok(const inode *ino, loff_t size);
unsigned int setattr_should_drop_sgid(mnt_idmap *idmap, const inode *ino);
unsigned int setattr_should_drop_suidgid(mnt_idmap *idmap, const inode *ino);
int dentry_needs_remove_privs(mnt_idmap *idmap, struct dentry *d);
// The current time rounded to ino's super block's granularity.
timespec64 current_time(const inode *ino);
// Truncates d's inode to length: -EINVAL for a negative length.
[[nodiscard]] int do_truncate(mnt_idmap *idmap, struct dentry *d, loff_t length,
			      unsigned int time_attrs, file *filp);

// ---- Read and write paths --------------------------------------------------

#ifndef __user
#define __user
#endif

// No single transfer moves more.
constexpr size_t MAX_RW_COUNT = 0x7ffff000;

[[nodiscard]] int rw_verify_area(int read_write, file *f, const loff_t *ppos, size_t count);
ssize_t vfs_read(file *f, char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_write(file *f, const char __user *buf, size_t count, loff_t *pos);
ssize_t vfs_iter_read(file *f, iov_iter *iter, loff_t *ppos, int flags);
ssize_t vfs_iter_write(file *f, iov_iter *iter, loff_t *ppos, int flags);
ssize_t __kernel_read(file *f, void *buf, size_t count, loff_t *pos);
ssize_t kernel_read(file *f, void *buf, size_t count, loff_t *pos);
ssize_t __kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
ssize_t kernel_write(file *f, const void *buf, size_t count, loff_t *pos);
loff_t vfs_llseek(file *f, loff_t offset, int whence);
loff_t vfs_setpos(file *f, loff_t offset, loff_t maxsize);
loff_t generic_file_llseek_size(file *f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t generic_file_llseek(file *f, loff_t offset, int whence);
loff_t fixed_size_llseek(file *f, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(file *f, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(file *f, loff_t offset, int whence, loff_t size);
loff_t noop_llseek(file *f, loff_t offset, int whence);
loff_t default_llseek(file *f, loff_t offset, int whence);
// Write checks for file systems.
[[nodiscard]] int generic_write_check_limits(file *f, loff_t pos, loff_t *count);
[[nodiscard]] int generic_write_checks_count(kiocb *iocb, loff_t *count);
ssize_t generic_write_checks(kiocb *iocb, iov_iter *from);
[[nodiscard]] int generic_file_rw_checks(file *in, file *out);
ssize_t vfs_copy_file_range(file *in, loff_t pos_in, file *out, loff_t pos_out, size_t len,
			    unsigned int flags);


// Runs the directory's iterate_shared slot from the file's position under
// its shared lock: 0, -ENOTDIR, -EINTR, -ENOENT (removed) or the slot's error.
[[nodiscard]] int iterate_dir(file *f, dir_reader *ctx);
// -EIO for an empty name, one of PATH_MAX bytes or more, or one with '/'.
[[nodiscard]] int verify_dirent_name(const char *name, int len);

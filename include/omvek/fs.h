// Open files and paths.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/errseq.h>
#include <omvek/llist.h>
#include <omvek/mutex.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>

struct dentry;
struct vfsmount;

// A mount handle and an entry under it.
struct path {
	vfsmount *mnt;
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
	// stand-in(mm): the readahead state of this open (ra_state) comes with
	// the page cache.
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

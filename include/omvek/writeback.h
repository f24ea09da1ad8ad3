// Inode writeback: which dirty inodes are written, when, in what order and
// how much at a time; the calls that sync, fsync, eviction and file
// systems use; and the page-cache side the flusher needs.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/backing-dev.h>
#include <omvek/list.h>

struct inode;
struct superblock;
struct address_space;
struct file;
struct sysctl_entry;

// Inode state bits of writeback beside the dirty ones in fs.h: being moved
// to another owner, taken onto an io list by a pass, pinning a network
// cache's writeback resource.
constexpr unsigned long I_WB_SWITCH = 0x2000;
constexpr unsigned long I_SYNC_QUEUED = 0x20000;
constexpr unsigned long I_PINNING_NETFS_WB = 0x40000;
// The bit of inode.state that waiters for writeback sleep on.
constexpr int __I_SYNC = 7;

enum writeback_sync_modes : int {
	WRITEBACK_ASYNC = 0,
	WRITEBACK_INTEGRITY = 1,
};

// writeback_work.flags.
constexpr unsigned int WORK_TAGGED = 0x1;
constexpr unsigned int WORK_PERIODIC = 0x2;
constexpr unsigned int WORK_CYCLIC = 0x4;
constexpr unsigned int WORK_BACKGROUND = 0x8;
constexpr unsigned int WORK_FOR_SYNC = 0x10;
constexpr unsigned int WORK_AUTO_FREE = 0x20;

// writeback_params.flags.
constexpr unsigned int WBP_PERIODIC = 0x1;
constexpr unsigned int WBP_BACKGROUND = 0x2;
constexpr unsigned int WBP_TAGGED = 0x4;
constexpr unsigned int WBP_RECLAIM = 0x8;
constexpr unsigned int WBP_CYCLIC = 0x10;
constexpr unsigned int WBP_FOR_SYNC = 0x20;
constexpr unsigned int WBP_NETFS_UNPINNED = 0x40;
constexpr unsigned int WBP_NO_OWNER_ACCOUNTING = 0x80;

// An unlimited page budget.
constexpr long WB_PAGES_ALL = 0x7fffffff;
constexpr loff_t WB_RANGE_END = 0x7fffffffffffffffll;

// What writepages and write_inode are handed for one call.
struct writeback_params {
	long to_write; // the writer decrements it per page written
	long skipped;  // pages the writer passed over
	loff_t range_from;
	loff_t range_to; // inclusive
	writeback_sync_modes mode;
	unsigned int flags;
	void *swap_batch;
	writeback_owner *owner;
	struct inode *inode;
	int owner_id;
	int last_winner_id;
	int vote_id;
	unsigned long owner_bytes;
	unsigned long last_winner_bytes;
	unsigned long vote_bytes;
};

// Counts outstanding requests of one waiter: it starts at 1 (the waiter's),
// each queued request adds one and each finished one drops it.
struct writeback_completion {
	atomic_t count;
	waitqueue_head *waitq;
};

// One queued request to an owner's flusher.
struct writeback_work {
	long pages;
	superblock *sb;
	writeback_sync_modes mode;
	unsigned int flags;
	writeback_reason reason;
	list_head work_link;
	writeback_completion *completion;
};

// ---- Settings ----------------------------------------------------------------

// Period of the periodic pass and delayed flusher wake (1/100 s; 0 off).
extern unsigned int dirty_writeback_interval;
// Age at which the periodic pass writes a dirty inode (1/100 s).
extern unsigned int dirty_expire_interval;
// Expiry of timestamp-only dirtiness and period of its scan (s; 0 off).
extern unsigned int dirtytime_expire_interval;
// Background threshold as a share of dirtyable memory (percent), unless
// the byte value is non-zero.
extern int dirty_background_ratio;
extern unsigned long dirty_background_bytes;
extern int vm_dirty_ratio;

// ---- Marking and writing inodes ---------------------------------------------

// Records the dirty kinds and queues the inode on its owner's lists.
void __mark_inode_dirty(inode *inode, int flags);
static inline void mark_inode_dirty(inode *inode) { __mark_inode_dirty(inode, 0x7); }
static inline void mark_inode_dirty_sync(inode *inode) { __mark_inode_dirty(inode, 0x1); }

// Writes pages and metadata of one inode, waiting when sync is non-zero:
// 0 or the first error of writepages, the wait or write_inode.
int write_inode_now(inode *inode, int sync);
// The metadata alone.
int sync_inode_metadata(inode *inode, int wait);
// Writes one inode with the caller's parameters.
int writeback_single_inode(inode *inode, writeback_params *wbp);

void writeback_inodes_sb_nr(superblock *sb, unsigned long nr, writeback_reason reason);
void writeback_inodes_sb(superblock *sb, writeback_reason reason);
void try_to_writeback_inodes_sb(superblock *sb, writeback_reason reason);
// Data-integrity writeback of every inode of sb, then waits for every page
// under writeback. The caller holds s_umount.
void sync_inodes_sb(superblock *sb);
void wakeup_flusher_threads(writeback_reason reason);
void wakeup_flusher_threads_bdi(backing_dev_info *bdi, writeback_reason reason);
void wb_start_background_writeback(writeback_owner *wb);
void inode_wait_for_writeback(inode *inode);
void inode_io_list_del(inode *inode);
void sb_mark_inode_writeback(inode *inode);
void sb_clear_inode_writeback(inode *inode);
// The flusher's work function; installed in every owner.
void wb_workfn(work_struct *work);
// Flusher wake-up for an owner: queue its work at once.
void wb_wakeup(writeback_owner *wb);
// Dirty file pages plus dirty inodes: what a flush-everything pass aims at.
unsigned long get_nr_dirty_pages(void);
// Arms the scan that writes out expired timestamp-only dirtiness.
void start_dirtytime_writeback(void);
// "dirtytime_expire_seconds": minimum 0; a new non-zero value runs the scan
// at once, 0 cancels it.
int dirtytime_interval_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos);
extern const sysctl_entry vm_dirtytime_expire_entry;

// ---- The page-cache side -------------------------------------------------------

// A writer's answer for a folio it cannot write now and left dirty and
// locked: the caller unlocks it; not an error.
constexpr int RESULT_WRITEPAGE_ACTIVATE = 0x80000;

// Writes one locked, cleaned folio; unlocks it.
typedef int (*writepage_t)(struct folio *f, writeback_params *wbc, void *data);
// Sets the to-write mark on every dirty slot of [start, end].
void tag_pages_for_writeback(address_space *mapping, unsigned long start, unsigned long end);
// Walks the mapping's dirty (or to-write) folios of the range and hands
// each to writepage; 0 or the first error.
int write_cache_pages(address_space *mapping, writeback_params *wbc, writepage_t writepage, void *data);
// The mapping's writepages slot, else write_cache_pages with its writepage
// slot, else nothing; 0 when the budget is spent.
int do_writepages(address_space *mapping, writeback_params *wbp);
int filemap_fdatawrite(address_space *mapping);
int filemap_flush(address_space *mapping);
// Writes and waits for a byte range of the file, then reports the
// writeback error this file has not seen yet.
int file_write_and_wait_range(file *f, loff_t start, loff_t end);
bool mapping_tagged(const address_space *mapping, unsigned int mark);
// Start writeback of [start, end]: integrity mode or best effort.
int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end,
			       writeback_sync_modes mode);
int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end);
// Waits for every page under writeback, leaving the mapping's recorded
// error for later fsync callers.
void filemap_fdatawait_keep_errors(address_space *mapping);
// A write-back error recorded since the file last looked (and advances
// its cursor), or 0.
int file_check_and_advance_wb_err(file *f);
int file_fdatawait_range(file *f, loff_t start, loff_t end);

// ---- The sync family -------------------------------------------------------------

// sync_file_range flags: wait for writeback already running, start it,
// wait for it afterwards; all three make the start a data-integrity write.
constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 0x1;
constexpr unsigned int SYNC_FILE_RANGE_WRITE = 0x2;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 0x4;
constexpr unsigned int SYNC_FILE_RANGE_WRITE_AND_WAIT = 0x7;
// s_iflags: sync leaves this super block's sync_fs alone.
constexpr unsigned long SB_I_SKIP_SYNC = 0x100;

// Writes and waits for everything of sb; the caller holds s_umount.
[[nodiscard]] int sync_filesystem(superblock *sb);
void ksys_sync(void);
// Queues a sync of every file system on the system workqueue; never sleeps.
void emergency_sync(void);
// The file's fsync slot over [start, end]: -EINVAL without one.
[[nodiscard]] int vfs_fsync_range(file *f, loff_t start, loff_t end, int datasync);
[[nodiscard]] int vfs_fsync(file *f, int datasync);
// -EINVAL (flags, negative or overflowing range), -ESPIPE (not a regular
// file, directory, block device or link) or the wait's error.
[[nodiscard]] int sync_file_range(file *f, loff_t offset, loff_t nbytes, unsigned int flags);
[[nodiscard]] int ksys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags);

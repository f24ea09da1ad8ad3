// Backing devices: where a super block's dirty data goes, and the writeback
// owners that keep its dirty inodes and run its flusher.
//
// Lock order: an owner's list_lock, then an inode's state_lock, then its
// mapping's page-index lock; two owners' list locks by address. work_lock
// is taken with interrupts disabled and nothing nests inside it.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/bitops.h>
#include <omvek/list.h>
#include <omvek/rwsem.h>
#include <omvek/spinlock.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>

struct inode;
struct superblock;

// writeback_owner.state bits.
enum : int {
	OWNER_REGISTERED = 0,	// accepts work
	OWNER_RUNNING = 1,	// its flusher is executing
	OWNER_HAS_DIRTY_IO = 2, // some inode on dirty_list, io_list or more_io_list
	OWNER_START_ALL = 3,	// a flush-everything request is pending
};

// Per-owner page statistics.
enum wb_stat_item : int {
	WB_RECLAIMABLE = 0,
	WB_WRITEBACK = 1,
	NR_WB_STAT_ITEMS = 2,
};

// Why writeback was started; carried with a request, never decides anything.
enum writeback_reason : int {
	REASON_BACKGROUND = 0,
	REASON_RECLAIM = 1,
	REASON_SYNC = 2,
	REASON_PERIODIC = 3,
	REASON_LAPTOP_TIMER = 4,
	REASON_FREE_SPACE = 5,
	REASON_RESCUER = 6,
	REASON_FOREIGN_FLUSH = 7,
};

struct backing_dev_info;

// The dirty inodes of one device (and memory cgroup) and the flusher that
// writes them. The root owner is embedded in its device and not counted.
struct writeback_owner {
	backing_dev_info *device;
	unsigned long state;
	unsigned long last_periodic;
	// Most recently dirtied at the head; passes take from the tail.
	spinlock_t list_lock;
	list_head dirty_list;	   // under list_lock
	list_head io_list;	   // under list_lock
	list_head more_io_list;	   // under list_lock
	list_head dirty_time_list; // under list_lock
	atomic_long_t stat[NR_WB_STAT_ITEMS];
	atomic_t writeback_inodes;
	unsigned long avg_write_bandwidth; // pages per second
	writeback_reason start_all_reason;
	spinlock_t work_lock;	// interrupts disabled
	list_head work_list;	// queued writeback_work, oldest first
	delayed_work flusher_work;
	list_head attached_list;
	list_head owner_link; // on the device's owner list
};

// backing_dev_info.capabilities: dirty data is written back.
constexpr unsigned int BDI_CAP_WRITEBACK = 0x1;
constexpr unsigned int BDI_CAP_WRITEBACK_ACCT = 0x2;

struct backing_dev_info {
	list_head bdi_list; // on bdi_list, under bdi_lock (readers under RCU)
	unsigned int capabilities;
	char dev_name[32];
	atomic_long_t tot_write_bandwidth;
	writeback_owner wb; // the root owner
	list_head wb_list;  // its owners
	waitqueue_head wb_waitq;
	rw_semaphore wb_switch_rwsem;
};

// Owns the super blocks without a device of their own: nothing is ever
// written back through it.
extern backing_dev_info noop_backing_dev_info;
// Runs every owner's flusher; "writeback".
extern workqueue_struct *bdi_wq;

// Sets up the no-op device; before the first inode is dirtied.
void bdi_init_noop(void);
// Sets up a device and its root owner (not yet accepting work).
void bdi_init(backing_dev_info *bdi);
// Names the device, puts it on the device list and lets its owners take
// work. 0 or -EBUSY when already registered.
[[nodiscard]] int bdi_register(backing_dev_info *bdi, const char *name);
// Stops the owners taking work, drains their flushers and takes the
// device off the list.
void bdi_unregister(backing_dev_info *bdi);

// The devices, for walks under rcu_read_lock.
extern list_head bdi_list;

static inline bool bdi_cap_writeback(const backing_dev_info *bdi)
{
	return bdi->capabilities & BDI_CAP_WRITEBACK;
}
static inline bool wb_has_dirty_io(const writeback_owner *wb)
{
	return test_bit(OWNER_HAS_DIRTY_IO, &wb->state);
}
static inline bool bdi_has_dirty_io(backing_dev_info *bdi)
{
	return atomic_long_read(&bdi->tot_write_bandwidth) > 0;
}
static inline long wb_stat(writeback_owner *wb, wb_stat_item item)
{
	long v = atomic_long_read(&wb->stat[item]);
	return v < 0 ? 0 : v;
}

// The device of an inode's super block (the no-op one when it has none).
backing_dev_info *inode_to_bdi(const inode *inode);

// Queues the owner's flusher after dirty_writeback_centisecs unless it is
// already due earlier; nothing when the setting is 0.
void wb_wakeup_delayed(writeback_owner *wb);
// True while the owner is above the background dirty threshold.
bool wb_over_bg_thresh(writeback_owner *wb);

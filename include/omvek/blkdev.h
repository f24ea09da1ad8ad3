// Disks, block devices and request queues: the queue record with its
// limits and usage counter, bio submission, plugging, queue limits,
// splitting and merging.
//
// Lock order: a tag set's tag_list_lock, then a queue's freeze, then its
// sysfs_lock; sysfs_dir_lock before sysfs_lock before debugfs_mutex; a
// disk's open_mutex before the claim mutex before a device's bd_holder_lock.
#pragma once

#include <omvek/types.h>
#include <omvek/kdev_t.h>
#include <omvek/blk_types.h>
#include <omvek/bio.h>
#include <omvek/bitops.h>
#include <omvek/list.h>
#include <omvek/mutex.h>
#include <omvek/percpu-refcount.h>
#include <omvek/spinlock.h>
#include <omvek/timer.h>
#include <omvek/wait.h>
#include <omvek/workqueue.h>
#include <omvek/device.h>
#include <omvek/xarray.h>

#define DISK_NAME_LEN 32

struct request_queue;
struct request;
struct gendisk;
struct blk_mq_ops_table;
struct blk_mq_tag_set;
struct seq_file;
struct blk_mq_ctx;
struct blk_mq_tags;
struct hctx;
struct elevator_queue;
struct scatterlist;
struct blk_queue_stats;

// ---- Disks and block devices --------------------------------------------------------------

// The major of numbers handed out to disks and partitions without their own.
#define BLOCK_EXT_MAJOR 259
#define BLKDEV_MAJOR_MAX 512
#define DISK_MAX_PARTS 256

// Open mode of block devices (a bit set).
typedef unsigned int blk_mode_t;
#define BLK_OPEN_READ (1u << 0)
#define BLK_OPEN_WRITE (1u << 1)
#define BLK_OPEN_EXCL (1u << 2)
#define BLK_OPEN_NDELAY (1u << 3)
#define BLK_OPEN_WRITE_IOCTL (1u << 4)

// The driver's operations on a disk; an empty slot is an absent operation.
struct block_device_ops_table {
	void (*submit_bio)(bio *b);	// bio-based disks; null for blk-mq
	int (*poll_bio)(bio *b, void *iob, unsigned int flags);
	int (*open)(gendisk *disk, blk_mode_t mode);
	void (*release)(gendisk *disk);
	int (*ioctl)(bdev *b, blk_mode_t mode, unsigned int cmd, unsigned long arg);
	int (*compat_ioctl)(bdev *b, blk_mode_t mode, unsigned int cmd, unsigned long arg);
	unsigned int (*check_events)(gendisk *disk, unsigned int clearing);
	void (*unlock_native_capacity)(gendisk *disk);
	int (*getgeo)(bdev *b, void *geo);
	int (*set_read_only)(bdev *b, bool ro);
	void (*free_disk)(gendisk *disk);
	void *unused1;
	void *unused2;
	char *(*devnode)(gendisk *disk, umode_t *mode);
	int (*get_unique_id)(gendisk *disk, u8 id[16], int type);
	module *owner;
	const void *pr_ops;
	int (*alternative_gpt_sector)(gendisk *disk, sector_t *sector);
};
static_assert(sizeof(block_device_ops_table) == 18 * sizeof(void *));

// Media events (gendisk.event_mask, check_events results) and event options.
#define DISK_EVENT_MEDIA_CHANGE (1u << 0)
#define DISK_EVENT_EJECT_REQUEST (1u << 1)
#define DISK_EVENT_FLAG_POLL (1u << 0)
#define DISK_EVENT_FLAG_UEVENT (1u << 1)
#define DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE (1u << 2)

struct disk_event_state;

// gendisk.flags.
#define GENHD_FL_REMOVABLE (1 << 0)
#define GENHD_FL_HIDDEN (1 << 1)
#define GENHD_FL_NO_PART (1 << 2)

// gendisk state bits.
#define GD_NEED_PART_SCAN 0
#define GD_READ_ONLY 1
#define GD_DEAD 2
#define GD_NATIVE_CAPACITY 3
#define GD_ADDED 4
#define GD_SUPPRESS_PART_SCAN 5
#define GD_OWNS_QUEUE 6

// stand-in(block): the bad-block list, independent access ranges and
// control-group state of a disk come with their owners.
struct gendisk {
	int major;
	int base_minor;
	int minor_count;	// 0: numbers from the extended major
	char name[DISK_NAME_LEN]; // NUL-terminated
	u16 event_mask;
	u16 event_options;
	xarray partitions;	// bdev by partition number; 0 is the whole disk
	bdev *whole_bdev;
	const block_device_ops_table *ops;
	request_queue *queue;
	void *driver_data;
	bioset split_bio_set;
	int flags;		// GENHD_FL_*
	unsigned long state;	// GD_* bits, atomic
	mutex open_mutex;	// open, close, partition scans and deletion
	int open_partition_count;
	kobject *slaves_dir;
	list_head holder_links;
	kobject queue_kobj;	// the "queue" directory
	disk_event_state *event_state;	// only with check_events and an event mask
	int numa_node;
	u64 diskseq;
};

// Per-CPU I/O statistics of a block device, by group (read, write, discard, flush).
enum stat_group { STAT_READ = 0, STAT_WRITE, STAT_DISCARD, STAT_FLUSH, NR_STAT_GROUPS };
struct disk_stats {
	u64 nsecs[NR_STAT_GROUPS];
	unsigned long sectors[NR_STAT_GROUPS];
	unsigned long ios[NR_STAT_GROUPS];
	unsigned long merges[NR_STAT_GROUPS];
	unsigned long io_ticks;
	int in_flight[2];
};

struct bdev_holder_ops_table {
	void (*mark_dead)(bdev *b, bool surprise);
	void (*sync)(bdev *b);
};

struct partition_info {
	char uuid[37];		// NUL-terminated UUID text
	char volume_name[64];
};

struct inode;
struct seq_file;

struct bdev {
	sector_t start_sector;
	sector_t sector_count;	// written only with the inode size, under size_lock
	gendisk *disk;
	request_queue *queue;
	disk_stats *stats;	// per-CPU
	unsigned long stamp;	// jiffies of the last io_ticks update
	bool read_only_policy;
	u8 partition_number;
	bool write_holder;
	bool has_submit_bio;
	bool warned_read_only;	// the read-only message was logged once
	u32 devnum;
	atomic_t openers;
	spinlock_t size_lock;
	// The device's inode: its size is the device size in bytes, its
	// block-size bits the buffer-cache block size, its mapping the cache.
	::inode *inode;
	void *claiming;		// holder claiming this whole device
	void *holder;		// guarded by bd_holder_lock for readers
	const bdev_holder_ops_table *holder_ops;
	mutex bd_holder_lock;
	int holder_count;
	int freeze_count;
	mutex bd_fsfreeze_mutex;
	void *frozen_sb;
	kobject *holder_dir;
	partition_info *meta_info;
	device dev;		// class "block"; type "disk" or "partition"
	bdev *whole;		// the whole-disk device (itself for partition 0)
};

// Walks a disk's partition table from number start on.
#define disk_for_each_part(disk, index, part, start) \
	for (index = (start); (part = (bdev *)xa_find(&(disk)->partitions, &index, ~0UL, XA_ANY)); index++)

#define dev_to_bdev(d) container_of((d), bdev, dev)
#define disk_to_dev(disk) (&(disk)->whole_bdev->dev)
#define part_to_dev(b) (&(b)->dev)

static inline request_queue *bdev_get_queue(bdev *b) { return b->disk->queue; }
static inline bool bdev_is_partition(const bdev *b) { return b->partition_number != 0; }
static inline sector_t bdev_nr_sectors(const bdev *b) { return READ_ONCE(b->sector_count); }
static inline sector_t get_capacity(const gendisk *disk) { return bdev_nr_sectors(disk->whole_bdev); }
static inline bool get_disk_ro(const gendisk *disk) { return test_bit(GD_READ_ONLY, &disk->state); }
static inline bool bdev_read_only(const bdev *b)
{
	return b->read_only_policy || (b->whole && b->whole->read_only_policy) || get_disk_ro(b->disk);
}
static inline u32 disk_devt(const gendisk *disk) { return disk->whole_bdev->dev.devt; }
static inline bool disk_live(const gendisk *disk);
// Partition scanning is allowed: neither no-partitions nor hidden, not suppressed.
static inline bool disk_has_partscan(const gendisk *disk)
{
	return !(disk->flags & (GENHD_FL_NO_PART | GENHD_FL_HIDDEN)) &&
	       !test_bit(GD_SUPPRESS_PART_SCAN, &disk->state);
}

extern const device_class block_class;
extern const device_type disk_type;
extern const device_type part_type;

// Block-device inodes ("bdev" pseudo file system).
bdev *bdev_alloc(gendisk *disk, u8 partno);
void bdev_add(bdev *b, u32 dev);
void bdev_set_nr_sectors(bdev *b, sector_t sectors);
// Drops a block device's inode; its final free releases the record.
void bdev_drop(bdev *b);
bdev *I_BDEV(::inode *ino);
// Whether the device's inode is still findable by number.
bool bdev_hashed(bdev *b);
void bdev_unhash(bdev *b);
bdev *blkdev_get_no_open(u32 dev);
void blkdev_put_no_open(bdev *b);
// A block device opened by number, or an error pointer (-ENXIO, -EBUSY, -EIO).
bdev *blkdev_get_by_dev(u32 dev, blk_mode_t mode, void *holder, const bdev_holder_ops_table *hops);
void blkdev_put(bdev *b, void *holder);
[[nodiscard]] int bd_prepare_to_claim(bdev *b, void *holder, const bdev_holder_ops_table *hops);
void bd_abort_claiming(bdev *b, void *holder);
void bdev_mark_dead(bdev *b, bool surprise);
[[nodiscard]] int set_blocksize(bdev *b, int size);
int sync_blockdev(bdev *b);
// Starts (or, with wait, waits for) write-back of every open block device.
void sync_bdevs(bool wait);
void invalidate_bdev(bdev *b);
// Direct-I/O alignments of the block device a device-node inode names.
struct kstat;
void bdev_statx_dioalign(::inode *ino, kstat *stat);
// The whole device's mapping, where partition tables are read from.
address_space *bdev_mapping(bdev *b);
// Per-CPU statistics summed over the possible processors.
void part_stat_read_all(bdev *b, disk_stats *sum);
unsigned int part_in_flight(bdev *b);

// Disks.
gendisk *__alloc_disk_node(request_queue *q, int node);
gendisk *__blk_alloc_disk(int node);
[[nodiscard]] int device_add_disk(device *parent, gendisk *disk, const attribute_group **groups);
[[nodiscard]] int add_disk_fwnode(device *parent, gendisk *disk, const attribute_group **groups,
				  fwnode_handle *fwnode);
void del_gendisk(gendisk *disk);
// Drops the disk's device reference; the last one releases the disk (null allowed).
void put_disk(gendisk *disk);
void set_capacity(gendisk *disk, sector_t sectors);
bool set_capacity_and_notify(gendisk *disk, sector_t sectors);
void set_disk_ro(gendisk *disk, bool read_only);
void blk_mark_disk_dead(gendisk *disk);
void invalidate_disk(gendisk *disk);
void disk_uevent(gendisk *disk, kobject_action action);
// A major (dynamic request) or 0, or -EINVAL / -EBUSY / -ENOMEM.
[[nodiscard]] int __register_blkdev(unsigned int major, const char *name, void (*probe)(u32 devt));
static inline int register_blkdev(unsigned int major, const char *name)
{
	return __register_blkdev(major, name, nullptr);
}
void unregister_blkdev(unsigned int major, const char *name);
[[nodiscard]] int blk_alloc_ext_minor(void);
void blk_free_ext_minor(unsigned int minor);
void blk_request_module(u32 devt);
u32 part_devt(gendisk *disk, u8 partno);
[[nodiscard]] int disk_scan_partitions(gendisk *disk, blk_mode_t mode);
void blkdev_show(seq_file *seqf, long offset);

static inline bool disk_live(const gendisk *disk) { return bdev_hashed(disk->whole_bdev); }

// Media events.
[[nodiscard]] int disk_alloc_events(gendisk *disk);
void disk_add_events(gendisk *disk);
void disk_del_events(gendisk *disk);
void disk_release_events(gendisk *disk);
void disk_block_events(gendisk *disk);
void disk_unblock_events(gendisk *disk);
void disk_flush_events(gendisk *disk, unsigned int mask);
bool disk_check_media_change(gendisk *disk);
void disk_force_media_change(gendisk *disk);
// A new sequence number: the disk now holds another medium.
void inc_diskseq(gendisk *disk);

// The "queue" and "mq" directories of a registered disk.
[[nodiscard]] int blk_register_queue(gendisk *disk);
void blk_unregister_queue(gendisk *disk);
[[nodiscard]] int blk_mq_sysfs_register(gendisk *disk);
void blk_mq_sysfs_unregister(gendisk *disk);
[[nodiscard]] int blk_mq_sysfs_register_hctxs(request_queue *q);
void blk_mq_sysfs_unregister_hctxs(request_queue *q);

// Partitions.
[[nodiscard]] int bdev_disk_changed(gendisk *disk, bool invalidate);
bdev *add_partition(gendisk *disk, int partno, sector_t start, sector_t len, int flags, partition_info *info);
[[nodiscard]] int bdev_add_partition(gendisk *disk, int partno, sector_t start, sector_t length);
[[nodiscard]] int bdev_del_partition(gendisk *disk, int partno);
[[nodiscard]] int bdev_resize_partition(gendisk *disk, int partno, sector_t start, sector_t length);
void drop_partition(bdev *part);
bool disk_unlock_native_capacity(gendisk *disk);

// I/O accounting of a block device.
void update_io_ticks(bdev *part, unsigned long now, bool end);
unsigned long bdev_start_io_acct(bdev *b, u32 op, unsigned long start_time);
void bdev_end_io_acct(bdev *b, u32 op, unsigned int sectors, unsigned long start_time);
static inline int op_stat_group(u32 op)
{
	if (op_of(op) == op_discard)
		return STAT_DISCARD;
	return op & 1 ? STAT_WRITE : STAT_READ;
}

// ---- Queue limits -------------------------------------------------------------------------

struct queue_limit_set {
	u32 bounce_limit;
	u32 segment_boundary;
	u32 virt_boundary_mask;
	u32 max_hw_sectors;
	u32 device_max_sectors;
	u32 chunk_sectors;
	u32 max_sectors;
	u32 user_max_sectors;
	u32 max_segment_size;
	u32 physical_block_size;
	u32 logical_block_size;
	u32 alignment_offset;
	u32 io_min;
	u32 io_opt;
	u32 max_discard_sectors;
	u32 hw_max_discard_sectors;
	u32 max_secure_erase_sectors;
	u32 max_write_zeroes_sectors;
	u32 max_zone_append_sectors;
	u32 discard_granularity;
	u32 discard_alignment;
	u32 zone_write_granularity;
	u16 max_segments;
	u16 max_integrity_segments;
	u16 max_discard_segments;
	u8 is_misaligned;
	u8 discard_is_misaligned;
	u8 partial_stripe_costly;
	u32 zoned_model;
	u32 dma_alignment;
};

// ---- Request queues -----------------------------------------------------------------------

// Queue flags (bits of request_queue.flags).
#define queue_dying 1
#define queue_nomerges 3
#define queue_same_comp 4
#define queue_nonrot 6
#define queue_io_stat 7
#define queue_noxmerges 9
#define queue_add_random 10
#define queue_same_force 12
#define queue_hw_wc 13
#define queue_init_done 14
#define queue_stable_writes 15
#define queue_poll 16
#define queue_wc 17
#define queue_fua 18
#define queue_dax 19
#define queue_stats 20
#define queue_registered 22
#define queue_quiesced 24
#define queue_pci_p2pdma 25
#define queue_hctx_active 28
#define queue_nowait 29
#define queue_sq_sched 30
#define queue_skip_tagset_quiesce 31

// blk_queue_enter flags.
#define BLK_MQ_REQ_NOWAIT 0x1u
#define BLK_MQ_REQ_PM 0x4u

struct request_queue {
	request *last_merge;		// hint for merging; may be empty
	elevator_queue *elevator;	// null: no I/O scheduler
	percpu_ref usage_counter;	// one reference per caller inside
	const blk_mq_ops_table *mq_ops;	// null for a bio-based queue
	unsigned long flags;		// queue_* bits, atomic
	atomic_t pm_only_count;
	int id;
	spinlock_t queue_lock;
	atomic_t refcount;
	unsigned int nr_requests;
	timer_list timeout_timer;
	work_struct timeout_work;
	queue_limit_set limits;
	unsigned int io_timeout;
	unsigned int dma_pad_mask;
	unsigned int queue_depth;
	unsigned int required_elevator_features;
	int numa_node;
	mutex sysfs_lock;
	mutex sysfs_dir_lock;
	mutex debugfs_mutex;
	mutex rq_qos_mutex;
	waitqueue_head mq_freeze_wq;
	mutex mq_freeze_lock;		// guards freeze_depth
	int freeze_depth;
	gendisk *disk;
	void *qos_chain;		// queue QoS policies; none yet

	// blk-mq part.
	blk_mq_ctx *sw_ctxs;		// per-CPU software queues
	hctx **hctx_table;		// index to hardware context
	unsigned int nr_hw_queues;
	blk_mq_tag_set *tag_set;
	list_head tag_set_link;		// in tag_set->tag_list
	list_head requeue_list;
	list_head requeue_flush_list;
	spinlock_t requeue_lock;	// interrupts disabled
	delayed_work requeue_work;
	int quiesce_depth;		// under queue_lock
	list_head spare_hctxs;		// exited contexts, freed at release
	spinlock_t spare_hctx_lock;
	blk_mq_tags *sched_shared_tags;
	atomic_t shared_active;		// active requests, set-wide tag space
	void *queuedata;		// the driver's
	rcu_head rcu;
	blk_queue_stats *stats;		// latency callbacks
	kobject *mq_kobj;		// the "mq" directory while mq_sysfs_ready
	bool mq_sysfs_ready;
};

static inline bool blk_queue_flag_test(unsigned int bit, const request_queue *q)
{
	return (READ_ONCE(q->flags) >> bit) & 1;
}
static inline bool queue_is_mq(const request_queue *q) { return q->mq_ops != nullptr; }
static inline bool blk_queue_dying(const request_queue *q) { return blk_queue_flag_test(queue_dying, q); }
static inline bool blk_queue_quiesced(const request_queue *q) { return blk_queue_flag_test(queue_quiesced, q); }
static inline bool blk_queue_nomerges(const request_queue *q) { return blk_queue_flag_test(queue_nomerges, q); }
static inline bool blk_queue_noxmerges(const request_queue *q) { return blk_queue_flag_test(queue_noxmerges, q); }

request_queue *blk_alloc_queue(int node);
[[nodiscard]] bool blk_get_queue(request_queue *q);
void blk_put_queue(request_queue *q);
void blk_queue_flag_set(unsigned int bit, request_queue *q);
void blk_queue_flag_clear(unsigned int bit, request_queue *q);
bool blk_queue_flag_test_and_set(unsigned int bit, request_queue *q);
// 0, -EAGAIN (no-wait flag) or -ENODEV (dying queue).
[[nodiscard]] int blk_queue_enter(request_queue *q, unsigned int flags);
void blk_queue_exit(request_queue *q);
[[nodiscard]] int __bio_queue_enter(request_queue *q, bio *b);
void blk_set_pm_only(request_queue *q);
void blk_clear_pm_only(request_queue *q);
void blk_queue_start_drain(request_queue *q);
void blk_sync_queue(request_queue *q);
bool blk_lld_busy(request_queue *q);
void blk_mark_disk_dead_queue(request_queue *q);

// Enters for a bio without sleeping when the queue is live; else the slow path.
static inline int bio_queue_enter(bio *b)
{
	request_queue *q = bdev_get_queue(b->bdev);
	if (percpu_ref_tryget_live(&q->usage_counter)) {
		if (likely(!atomic_read(&q->pm_only_count)))
			return 0;
		percpu_ref_put(&q->usage_counter);
	}
	return __bio_queue_enter(q, b);
}

// ---- Submission ---------------------------------------------------------------------------

void submit_bio(bio *b);
void submit_bio_noacct(bio *b);
void submit_bio_noacct_nocheck(bio *b);
const char *blk_op_str(u32 op);
[[nodiscard]] bool kblockd_schedule_work(work_struct *work);
bool kblockd_mod_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay);
void blk_io_schedule(void);
extern workqueue_struct *kblockd_workqueue;

// ---- Plugging -----------------------------------------------------------------------------

#define BLK_MAX_REQUEST_COUNT 32u
#define BLK_PLUG_FLUSH_SIZE (128u * 1024u)

// A request list through the first word of each request's list_node.
struct rq_list {
	request *head;
};

struct blk_plug {
	rq_list requests;		// held back, newest first
	rq_list cached_requests;	// allocated ahead
	u16 nr_ios;
	u16 request_count;
	bool multiple_queues;
	bool has_elevator;
	list_head callbacks;		// blk_plug_cb records
};

struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(blk_plug_cb *cb, bool from_schedule);
struct blk_plug_cb {
	list_head list;
	blk_plug_cb_fn callback;
	void *data;
};

void blk_start_plug(blk_plug *plug);
void blk_start_plug_nr_ios(blk_plug *plug, unsigned short nr_ios);
void blk_finish_plug(blk_plug *plug);
void __blk_flush_plug(blk_plug *plug, bool from_schedule);
blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
// Flushes the running task's plug, if it has one (the scheduler does this
// before the task sleeps).
static inline void blk_flush_plug(blk_plug *plug, bool async)
{
	if (plug)
		__blk_flush_plug(plug, async);
}

// ---- Limits -------------------------------------------------------------------------------

void blk_set_default_limits(queue_limit_set *lim);
void blk_set_stacking_limits(queue_limit_set *lim);
void blk_queue_rq_timeout(request_queue *q, unsigned int timeout);
void blk_queue_bounce_limit(request_queue *q, u32 limit);
void blk_queue_chunk_sectors(request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(request_queue *q, unsigned int max);
void blk_queue_max_secure_erase_sectors(request_queue *q, unsigned int max);
void blk_queue_max_write_zeroes_sectors(request_queue *q, unsigned int max);
void blk_queue_max_discard_segments(request_queue *q, unsigned short max);
void blk_queue_logical_block_size(request_queue *q, unsigned int size);
void blk_queue_physical_block_size(request_queue *q, unsigned int size);
void blk_queue_alignment_offset(request_queue *q, unsigned int offset);
void blk_limits_io_min(queue_limit_set *lim, unsigned int min);
void blk_queue_io_min(request_queue *q, unsigned int min);
void blk_limits_io_opt(queue_limit_set *lim, unsigned int opt);
void blk_queue_io_opt(request_queue *q, unsigned int opt);
void blk_queue_virt_boundary(request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(request_queue *q, int mask);
void blk_queue_max_hw_sectors(request_queue *q, unsigned int max_hw_sectors);
void blk_queue_max_segments(request_queue *q, unsigned short max_segments);
void blk_queue_segment_boundary(request_queue *q, unsigned long mask);
void blk_queue_max_segment_size(request_queue *q, unsigned int max_size);
void blk_queue_write_cache(request_queue *q, bool wc, bool fua);
void blk_set_queue_depth(request_queue *q, unsigned int depth);
// Combines a component's limits into a stacked device's at the component's
// start sector; -1 when the two are misaligned (the result is still usable).
int blk_stack_limits(queue_limit_set *t, queue_limit_set *b, sector_t start);
int bdev_alignment_offset(bdev *b);
unsigned int bdev_discard_alignment(bdev *b);

// ---- Splitting and merging ----------------------------------------------------------------

// Merge kinds and outcomes.
enum elv_merge_kind { ELEVATOR_NO_MERGE = 0, ELEVATOR_FRONT_MERGE = 1, ELEVATOR_BACK_MERGE = 2,
		      ELEVATOR_DISCARD_MERGE = 3 };
enum bio_merge_status { BIO_MERGE_OK = 0, BIO_MERGE_NONE = 1, BIO_MERGE_FAILED = 2 };

bio *bio_split_to_limits(bio *b);
bio *__bio_split_to_limits(bio *b, const queue_limit_set *lim, unsigned int *nr_segs);
bio *bio_split_rw(bio *b, const queue_limit_set *lim, unsigned int *segs, bioset *bs, unsigned int max_bytes);
// Where a discard of the bio is cut: 0 when it fits the limits (exposed for tests).
unsigned int bio_discard_split_sectors(const bio *b, const queue_limit_set *lim);
unsigned int blk_recalc_rq_segments(request *rq);
bool blk_rq_merge_ok(request *rq, bio *b);
elv_merge_kind blk_try_merge(request *rq, bio *b);
bool blk_attempt_plug_merge(request_queue *q, bio *b, unsigned int nr_segs);
bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned int nr_segs);
bool blk_attempt_req_merge(request_queue *q, request *rq, request *next);
void blk_rq_set_mixed_merge(request *rq);
bio_merge_status blk_attempt_bio_merge(request_queue *q, request *rq, bio *b, unsigned int nr_segs,
				       bool sched_allow_merge);
// Fills a scatter-gather list from the request's data; *last_sg is the last
// entry used (null at first). The number of entries.
int __blk_rq_map_sg(request_queue *q, request *rq, scatterlist *sglist, scatterlist **last_sg);
// The most sectors a request of the operation may have at a position.
unsigned int blk_queue_get_max_sectors_at(request_queue *q, u32 op_flags, sector_t pos);
// Whether a bio may exceed the limits and must go through the splitter.
bool bio_may_exceed_limits(bio *b, const queue_limit_set *lim);

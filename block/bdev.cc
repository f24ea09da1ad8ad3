// Block devices: every disk and partition lives in an inode of the internal
// "bdev" file system, whose page cache is the device's buffer cache; opens
// are counted per device and a holder may claim a device exclusively.
//
// Lock order: a disk's open_mutex, then bdev_lock (claims), then a device's
// bd_holder_lock.
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/fs_context.h>
#include <omvek/init.h>
#include <omvek/libfs.h>
#include <omvek/module.h>
#include <omvek/mount.h>
#include <omvek/pagemap.h>
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/ratelimit.h>
#include <omvek/slab.h>
#include <omvek/stat.h>
#include <omvek/statfs.h>
#include <omvek/string.h>
#include <omvek/wait.h>
#include <omvek/writeback.h>
#include "blk.h"

namespace {

constexpr unsigned long BDEVFS_MAGIC = 0x62646576;

struct bdev_inode {
	bdev b;
	::inode vfs_inode;
};

kmem_cache *bdev_cachep;
mount_handle *blockdev_mnt;
superblock *blockdev_superblock;

// Serialises claims; claim waiters sleep on bdev_claim_wait.
DEFINE_MUTEX(bdev_lock);
DECLARE_WAIT_QUEUE_HEAD(bdev_claim_wait);

// The holder a whole device carries while only one of its partitions is claimed.
char bd_may_claim_marker;

bdev_inode *BDEV_I(::inode *ino) { return container_of(ino, bdev_inode, vfs_inode); }

::inode *bdev_alloc_inode(superblock *)
{
	bdev_inode *ei = (bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL);
	if (!ei)
		return nullptr;
	memset(&ei->b, 0, sizeof(ei->b));
	return &ei->vfs_inode;
}

// Runs after a grace period, from a softirq: nothing here may sleep.
void bdev_free_inode(::inode *ino)
{
	bdev *b = I_BDEV(ino);
	kfree(b->meta_info);
	if (!bdev_is_partition(b))
		kfree(b->disk);
	kmem_cache_free(bdev_cachep, BDEV_I(ino));
}

void bdev_evict_inode(::inode *ino)
{
	bdev *b = I_BDEV(ino);
	truncate_inode_pages_final(&ino->data);
	clear_inode(ino);
	free_percpu(b->stats);
	b->stats = nullptr;
	if (MAJOR(b->devnum) == BLOCK_EXT_MAJOR)
		blk_free_ext_minor(MINOR(b->devnum));
}

const super_ops_table bdev_sops = {
	.alloc_inode = bdev_alloc_inode,
	.free_inode = bdev_free_inode,
	.drop_inode = generic_delete_inode,
	.evict_inode = bdev_evict_inode,
	.statfs = simple_statfs,
};

int bd_init_fs_context(fs_context *fc)
{
	pseudo_fs_params *ctx = init_pseudo(fc, BDEVFS_MAGIC);
	if (!ctx)
		return -ENOMEM;
	ctx->sb_ops = &bdev_sops;
	return 0;
}

fs_type bd_type = {
	.type_name = "bdev",
	.init_context = bd_init_fs_context,
	.kill_instance = kill_anon_super,
};

void init_once(void *p)
{
	bdev_inode *ei = (bdev_inode *)p;
	inode_init_once(&ei->vfs_inode);
}

int __init bdev_cache_init(void)
{
	bdev_cachep = kmem_cache_create("bdev_cache", sizeof(bdev_inode), 0,
					SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT | SLAB_ACCOUNT | SLAB_PANIC,
					init_once);
	blockdev_mnt = kern_mount(&bd_type);
	if (IS_ERR(blockdev_mnt))
		panic("Cannot create bdev pseudo-fs");
	blockdev_superblock = blockdev_mnt->sb;
	return 0;
}

// Block size a device starts with: the largest power of two up to a page
// that divides its size, at least the logical block size.
void set_init_blocksize(bdev *b)
{
	unsigned int bsize = b->queue ? b->queue->limits.logical_block_size : 512;
	if (!bsize)
		bsize = 512;
	loff_t size = i_size_read(b->inode);
	while (bsize < PAGE_SIZE) {
		if (size & bsize)
			break;
		bsize <<= 1;
	}
	b->inode->block_bits = (u8)__builtin_ctz(bsize);
}

// Whether holder may claim b: see bd_prepare_to_claim.
bool bd_may_claim(bdev *b, void *holder, const bdev_holder_ops_table *hops)
{
	bdev *whole = b->whole;
	if (b->holder) {
		if (b->holder == holder) {
			if (WARN_ON_ONCE(b->holder_ops != hops))
				return false;
			return true;
		}
		return false;
	}
	if (whole != b && whole->holder && whole->holder != &bd_may_claim_marker)
		return false;
	return true;
}

void bd_clear_claiming(bdev *whole, void *holder)
{
	WARN_ON_ONCE(whole->claiming != holder);
	whole->claiming = nullptr;
	wake_up_all(&bdev_claim_wait);
}

// Turns a claim in progress into a hold.
void bd_finish_claiming(bdev *b, void *holder, const bdev_holder_ops_table *hops)
{
	bdev *whole = b->whole;
	mutex_lock(&bdev_lock);
	BUG_ON(!bd_may_claim(b, holder, hops));
	whole->holder_count++;
	whole->holder = &bd_may_claim_marker;
	b->holder_count++;
	mutex_lock(&b->bd_holder_lock);
	b->holder = holder;
	b->holder_ops = hops;
	mutex_unlock(&b->bd_holder_lock);
	bd_clear_claiming(whole, holder);
	mutex_unlock(&bdev_lock);
}

void bd_end_claim(bdev *b, void *holder)
{
	bdev *whole = b->whole;
	mutex_lock(&bdev_lock);
	WARN_ON_ONCE(b->holder != holder);
	WARN_ON_ONCE(--b->holder_count < 0);
	WARN_ON_ONCE(--whole->holder_count < 0);
	bool unblock = false;
	if (!b->holder_count) {
		mutex_lock(&b->bd_holder_lock);
		b->holder = nullptr;
		b->holder_ops = nullptr;
		mutex_unlock(&b->bd_holder_lock);
		if (b->write_holder) {
			unblock = true;
			b->write_holder = false;
		}
	}
	if (!whole->holder_count)
		whole->holder = nullptr;
	mutex_unlock(&bdev_lock);
	if (unblock)
		disk_unblock_events(b->disk);
}

// Writes back and drops the cache of a device nobody has open any more.
void blkdev_flush_mapping(bdev *b)
{
	WARN_ON_ONCE(b->holder_count);
	(void)sync_blockdev(b);
	truncate_inode_pages(&b->inode->data, 0);
}

int blkdev_get_whole(bdev *b, blk_mode_t mode)
{
	gendisk *disk = b->disk;
	if (disk->ops && disk->ops->open) {
		int ret = disk->ops->open(disk, mode);
		if (ret) {
			if (ret == -ENOMEDIUM && test_bit(GD_NEED_PART_SCAN, &disk->state))
				(void)bdev_disk_changed(disk, true);
			return ret;
		}
	}
	if (!atomic_read(&b->openers))
		set_init_blocksize(b);
	if (test_bit(GD_NEED_PART_SCAN, &disk->state))
		(void)bdev_disk_changed(disk, false);
	atomic_inc(&b->openers);
	return 0;
}

void blkdev_put_whole(bdev *b)
{
	if (atomic_dec_and_test(&b->openers))
		blkdev_flush_mapping(b);
	if (b->disk->ops && b->disk->ops->release)
		b->disk->ops->release(b->disk);
}

int blkdev_get_part(bdev *part, blk_mode_t mode)
{
	gendisk *disk = part->disk;
	int ret = blkdev_get_whole(disk->whole_bdev, mode);
	if (ret)
		return ret;
	if (!bdev_nr_sectors(part)) {
		blkdev_put_whole(disk->whole_bdev);
		return -ENXIO;
	}
	if (!atomic_read(&part->openers)) {
		disk->open_partition_count++;
		set_init_blocksize(part);
	}
	atomic_inc(&part->openers);
	return 0;
}

void blkdev_put_part(bdev *part)
{
	bdev *whole = part->whole;
	if (atomic_dec_and_test(&part->openers)) {
		blkdev_flush_mapping(part);
		whole->disk->open_partition_count--;
	}
	blkdev_put_whole(whole);
}

} // namespace

fs_initcall(bdev_cache_init);

bdev *I_BDEV(::inode *ino)
{
	return &BDEV_I(ino)->b;
}

address_space *bdev_mapping(bdev *b)
{
	return &b->inode->data;
}

bdev *bdev_alloc(gendisk *disk, u8 partno)
{
	if (!blockdev_superblock)
		return nullptr;
	::inode *ino = new_inode(blockdev_superblock);
	if (!ino)
		return nullptr;
	ino->i_mode = S_IFBLK;
	ino->rdev = 0;
	ino->data.ops = &def_blk_aops;
	mapping_set_gfp_mask(&ino->data, GFP_USER);
	bdev *b = I_BDEV(ino);
	spin_lock_init(&b->size_lock);
	mutex_init(&b->bd_holder_lock);
	mutex_init(&b->bd_fsfreeze_mutex);
	b->partition_number = partno;
	b->inode = ino;
	b->queue = disk->queue;
	b->whole = partno ? disk->whole_bdev : b;
	if (partno)
		b->has_submit_bio = disk->whole_bdev->has_submit_bio;
	else
		b->has_submit_bio = disk->ops && disk->ops->submit_bio;
	b->stats = alloc_percpu(disk_stats);
	if (!b->stats) {
		iput(ino);
		return nullptr;
	}
	b->disk = disk;
	return b;
}

void bdev_add(bdev *b, u32 dev)
{
	if (b->queue && blk_queue_flag_test(queue_stable_writes, b->queue))
		set_bit(AS_STABLE_WRITES, &b->inode->data.mapping_flags);
	b->devnum = dev;
	b->inode->rdev = dev;
	b->inode->ino = dev;
	insert_inode_hash(b->inode);
}

void bdev_set_nr_sectors(bdev *b, sector_t sectors)
{
	spin_lock_guard g(&b->size_lock);
	i_size_write(b->inode, (loff_t)sectors << SECTOR_SHIFT);
	WRITE_ONCE(b->sector_count, sectors);
}

void bdev_drop(bdev *b)
{
	iput(b->inode);
}

bool bdev_hashed(bdev *b)
{
	return !inode_unhashed(b->inode);
}

void bdev_unhash(bdev *b)
{
	remove_inode_hash(b->inode);
}

bdev *blkdev_get_no_open(u32 dev)
{
	::inode *ino = ilookup(blockdev_superblock, dev);
	if (!ino) {
		blk_request_module(dev);
		ino = ilookup(blockdev_superblock, dev);
		if (ino)
			{
			static DEFINE_RATELIMIT_STATE(rs, 5 * HZ, 10);
			if (__ratelimit(&rs))
				pr_warn("block device autoloading is deprecated and will be removed.\n");
		}
		if (!ino)
			return nullptr;
	}
	bdev *b = I_BDEV(ino);
	if (!kobject_get_unless_zero(&b->dev.kobj))
		b = nullptr;
	iput(ino);
	return b;
}

void blkdev_put_no_open(bdev *b)
{
	put_device(&b->dev);
}

int bd_prepare_to_claim(bdev *b, void *holder, const bdev_holder_ops_table *hops)
{
	bdev *whole = b->whole;
	if (WARN_ON_ONCE(!holder))
		return -EINVAL;
	for (;;) {
		mutex_lock(&bdev_lock);
		if (!bd_may_claim(b, holder, hops)) {
			mutex_unlock(&bdev_lock);
			return -EBUSY;
		}
		if (!whole->claiming) {
			whole->claiming = holder;
			mutex_unlock(&bdev_lock);
			return 0;
		}
		mutex_unlock(&bdev_lock);
		wait_event(bdev_claim_wait, READ_ONCE(whole->claiming) == nullptr);
	}
}

void bd_abort_claiming(bdev *b, void *holder)
{
	mutex_lock(&bdev_lock);
	bd_clear_claiming(b->whole, holder);
	mutex_unlock(&bdev_lock);
}

bdev *blkdev_get_by_dev(u32 dev, blk_mode_t mode, void *holder, const bdev_holder_ops_table *hops)
{
	bdev *b = blkdev_get_no_open(dev);
	if (!b)
		return (bdev *)ERR_PTR(-ENXIO);
	gendisk *disk = b->disk;
	int ret;
	if (holder) {
		mode |= BLK_OPEN_EXCL;
		ret = bd_prepare_to_claim(b, holder, hops);
		if (ret) {
			blkdev_put_no_open(b);
			return (bdev *)ERR_PTR(ret);
		}
	} else if (WARN_ON_ONCE(mode & BLK_OPEN_EXCL)) {
		blkdev_put_no_open(b);
		return (bdev *)ERR_PTR(-EIO);
	}
	disk_block_events(disk);
	mutex_lock(&disk->open_mutex);
	module *owner = disk->ops ? disk->ops->owner : nullptr;
	bool unblock_events = true;
	ret = -ENXIO;
	if (!disk_live(disk))
		goto abort_claiming;
	if (owner && !try_module_get(owner))
		goto abort_claiming;
	if (bdev_is_partition(b))
		ret = blkdev_get_part(b, mode);
	else
		ret = blkdev_get_whole(b, mode);
	if (ret)
		goto put_module;
	if (holder) {
		bd_finish_claiming(b, holder, hops);
		// An exclusive writer may keep media-event polling off while it
		// holds the device.
		if ((mode & BLK_OPEN_WRITE) && !b->write_holder &&
		    (disk->event_options & DISK_EVENT_FLAG_BLOCK_ON_EXCL_WRITE)) {
			b->write_holder = true;
			unblock_events = false;
		}
	}
	mutex_unlock(&disk->open_mutex);
	if (unblock_events)
		disk_unblock_events(disk);
	return b;
put_module:
	if (owner)
		module_put(owner);
abort_claiming:
	if (holder)
		bd_abort_claiming(b, holder);
	mutex_unlock(&disk->open_mutex);
	disk_unblock_events(disk);
	blkdev_put_no_open(b);
	return (bdev *)ERR_PTR(ret);
}

void blkdev_put(bdev *b, void *holder)
{
	gendisk *disk = b->disk;
	if (atomic_read(&b->openers) == 1)
		(void)sync_blockdev(b);
	mutex_lock(&disk->open_mutex);
	if (holder)
		bd_end_claim(b, holder);
	disk_flush_events(disk, DISK_EVENT_MEDIA_CHANGE);
	if (bdev_is_partition(b))
		blkdev_put_part(b);
	else
		blkdev_put_whole(b);
	mutex_unlock(&disk->open_mutex);
	if (disk->ops && disk->ops->owner)
		module_put(disk->ops->owner);
	blkdev_put_no_open(b);
}

void bdev_mark_dead(bdev *b, bool surprise)
{
	mutex_lock(&b->bd_holder_lock);
	if (b->holder_ops && b->holder_ops->mark_dead)
		b->holder_ops->mark_dead(b, surprise);
	else if (!surprise)
		(void)sync_blockdev(b);
	mutex_unlock(&b->bd_holder_lock);
	invalidate_bdev(b);
}

int set_blocksize(bdev *b, int size)
{
	unsigned int lbs = b->queue ? b->queue->limits.logical_block_size : 512;
	if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)) || (unsigned int)size < lbs)
		return -EINVAL;
	::inode *ino = b->inode;
	if ((1 << ino->block_bits) == size)
		return 0;
	down_write(&ino->i_rwsem);
	filemap_invalidate_lock(&ino->data);
	(void)sync_blockdev(b);
	truncate_inode_pages(&ino->data, 0);
	ino->block_bits = (u8)__builtin_ctz((unsigned int)size);
	truncate_inode_pages(&ino->data, 0);
	filemap_invalidate_unlock(&ino->data);
	up_write(&ino->i_rwsem);
	return 0;
}

int sync_blockdev(bdev *b)
{
	if (!b)
		return 0;
	return filemap_write_and_wait_range(&b->inode->data, 0, LLONG_MAX);
}

void invalidate_bdev(bdev *b)
{
	address_space *m = &b->inode->data;
	if (m->page_count)
		invalidate_mapping_pages(m, 0, ~0ul);
}

void part_stat_read_all(bdev *b, disk_stats *sum)
{
	memset(sum, 0, sizeof(*sum));
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		disk_stats *s = per_cpu_ptr(b->stats, cpu);
		for (int g = 0; g < NR_STAT_GROUPS; g++) {
			sum->nsecs[g] += s->nsecs[g];
			sum->sectors[g] += s->sectors[g];
			sum->ios[g] += s->ios[g];
			sum->merges[g] += s->merges[g];
		}
		sum->io_ticks += s->io_ticks;
		sum->in_flight[0] += s->in_flight[0];
		sum->in_flight[1] += s->in_flight[1];
	}
}

void bdev_statx_dioalign(::inode *ino, kstat *stat)
{
	bdev *b = blkdev_get_no_open(ino->rdev);
	if (!b)
		return;
	request_queue *q = b->queue;
	stat->dio_mem_align = q ? q->limits.dma_alignment + 1 : 512;
	stat->dio_offset_align = q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
	stat->result_mask |= STATX_DIOALIGN;
	blkdev_put_no_open(b);
}

void sync_bdevs(bool wait)
{
	::inode *old_inode = nullptr;
	spin_lock(&blockdev_superblock->s_inodes_lock);
	::inode *ino;
	list_for_each_entry(ino, &blockdev_superblock->s_all_inodes, sb_link) {
		address_space *mapping = ino->mapping;
		spin_lock(&ino->state_lock);
		if ((ino->state & (I_FREEING | I_WILL_FREE | I_NEW)) || !mapping->page_count) {
			spin_unlock(&ino->state_lock);
			continue;
		}
		atomic_inc(&ino->refcount);
		spin_unlock(&ino->state_lock);
		spin_unlock(&blockdev_superblock->s_inodes_lock);
		// The held reference keeps this inode on the list, so the walk
		// can go on from it; the previous one is dropped outside the lock.
		if (old_inode)
			iput(old_inode);
		old_inode = ino;
		bdev *b = I_BDEV(ino);
		if (b->disk) {
			mutex_guard g(&b->disk->open_mutex);
			if (atomic_read(&b->openers)) {
				if (wait)
					filemap_fdatawait_keep_errors(mapping);
				else
					(void)filemap_fdatawrite_range(mapping, 0, LLONG_MAX);
			}
		}
		spin_lock(&blockdev_superblock->s_inodes_lock);
	}
	spin_unlock(&blockdev_superblock->s_inodes_lock);
	if (old_inode)
		iput(old_inode);
}

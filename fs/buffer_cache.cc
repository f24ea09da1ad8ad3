// The block-device buffer cache: device blocks by number in the device
// inode's page cache, with a small per-processor list of recently used
// buffers in front; the per-inode lists of associated metadata buffers and
// the fsync methods that write them.
#include <omvek/buffer_head.h>
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/cpuhotplug.h>
#include <omvek/cpumask.h>
#include <omvek/errno.h>
#include <omvek/file.h>
#include <omvek/fs.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/pagemap.h>
#include <omvek/percpu.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/writeback.h>
#include "buffer_internal.h"

constexpr int BH_LRU_SIZE = 16;

struct recent_buffers {
	buffer_head *bhs[BH_LRU_SIZE];
};
static DEFINE_PER_CPU(recent_buffers, bh_lrus);

static unsigned int bdev_logical_block_size(bdev *dev)
{
	request_queue *q = dev->disk ? dev->disk->queue : nullptr;
	unsigned int lbs = q ? q->limits.logical_block_size : 0;
	return lbs ? lbs : 512;
}

// ---- Recently used buffers ----------------------------------------------------------------

static void bh_lru_install(buffer_head *bh)
{
	BUG_ON(irqs_disabled());
	unsigned long flags;
	local_irq_save(flags);
	recent_buffers *b = this_cpu_ptr_of(bh_lrus);
	buffer_head *evictee = bh;
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		buffer_head *tmp = b->bhs[i];
		b->bhs[i] = evictee;
		evictee = tmp;
		// Already listed: it moved to the front and keeps its one reference.
		if (evictee == bh) {
			local_irq_restore(flags);
			return;
		}
	}
	get_bh(bh);
	local_irq_restore(flags);
	if (evictee)
		__brelse(evictee);
}

static buffer_head *lookup_bh_lru(bdev *dev, u64 block, unsigned int size)
{
	BUG_ON(irqs_disabled());
	unsigned long flags;
	local_irq_save(flags);
	recent_buffers *b = this_cpu_ptr_of(bh_lrus);
	buffer_head *ret = nullptr;
	for (int i = 0; i < BH_LRU_SIZE; i++) {
		buffer_head *bh = b->bhs[i];
		if (bh && bh->b_blocknr == block && bh->block_dev == dev && bh->b_size == size) {
			for (; i > 0; i--)
				b->bhs[i] = b->bhs[i - 1];
			b->bhs[0] = bh;
			get_bh(bh);
			ret = bh;
			break;
		}
	}
	local_irq_restore(flags);
	if (ret)
		touch_buffer(ret);
	return ret;
}

static void __invalidate_bh_lrus(recent_buffers *b)
{
	for (auto &slot : b->bhs) {
		brelse(slot);
		slot = nullptr;
	}
}

static void invalidate_bh_lru(void *)
{
	unsigned long flags;
	local_irq_save(flags);
	__invalidate_bh_lrus(this_cpu_ptr_of(bh_lrus));
	local_irq_restore(flags);
}

bool has_bh_in_lru(int cpu, void *)
{
	for (buffer_head *bh : per_cpu(bh_lrus, cpu).bhs)
		if (bh)
			return true;
	return false;
}

void invalidate_bh_lrus(void)
{
	cpumask online = cpumask_of_bits(cpu_online_bits);
	on_each_cpu_cond_mask(has_bh_in_lru, invalidate_bh_lru, nullptr, true, &online);
}

void invalidate_bh_lrus_cpu(void)
{
	invalidate_bh_lru(nullptr);
}

int buffer_exit_cpu_dead(unsigned int cpu)
{
	__invalidate_bh_lrus(&per_cpu(bh_lrus, cpu));
	preempt_disable();
	// The dead processor's count moves here so the sum stays right.
	bh_accounting_move(cpu);
	preempt_enable();
	return 0;
}

// ---- Lookup -------------------------------------------------------------------------------

static buffer_head *__find_get_block_slow(bdev *dev, u64 block)
{
	address_space *mapping = bdev_mapping(dev);
	if (!mapping)
		return nullptr;
	unsigned long index = (unsigned long)(block >> (PAGE_SHIFT - dev->inode->block_bits));
	folio *f = __filemap_get_folio(mapping, index, GETF_ACCESSED, 0);
	if (IS_ERR_OR_NULL(f))
		return nullptr;
	buffer_head *ret = nullptr;
	spin_lock(&mapping->assoc_lock);
	buffer_head *head = folio_buffers(f);
	if (head) {
		bool all_mapped = true;
		buffer_head *bh = head;
		do {
			if (!buffer_mapped(bh))
				all_mapped = false;
			else if (bh->b_blocknr == block) {
				ret = bh;
				get_bh(bh);
				break;
			}
			bh = bh->ring_next;
		} while (bh != head);
		if (!ret && all_mapped) {
			static DEFINE_RATELIMIT_STATE(last_warned, HZ, 1);
			if (__ratelimit(&last_warned))
				printk(KERN_DEFAULT "__find_get_block_slow() failed. block=%llu, b_blocknr=%llu, "
						    "b_state=0x%08lx, b_size=%zu, device %s blocksize: %d\n",
				       block, head->b_blocknr, head->b_state, (size_t)head->b_size,
				       dev->disk->name, 1 << dev->inode->block_bits);
		}
	}
	spin_unlock(&mapping->assoc_lock);
	folio_put(f);
	return ret;
}

buffer_head *__find_get_block(bdev *dev, u64 block, unsigned int size)
{
	buffer_head *bh = lookup_bh_lru(dev, block, size);
	if (!bh) {
		bh = __find_get_block_slow(dev, block);
		if (bh)
			bh_lru_install(bh);
	}
	return bh;
}

// ---- Growing the cache --------------------------------------------------------------------

static void init_folio_buffers(folio *f, bdev *dev, u64 block, int size)
{
	buffer_head *head = folio_buffers(f);
	buffer_head *bh = head;
	bool uptodate = folio_test_uptodate(f);
	loff_t bytes = i_size_read(dev->inode);
	unsigned int bits = (unsigned int)__builtin_ctz((unsigned int)size);
	u64 end_block = bytes ? (u64)bytes >> bits : ~0ull;
	do {
		if (!buffer_mapped(bh)) {
			bh->completion_fn = nullptr;
			bh->completion_data = 0;
			bh->block_dev = dev;
			bh->b_blocknr = block;
			if (uptodate)
				set_buffer_uptodate(bh);
			if (block < end_block)
				set_buffer_mapped(bh);
		}
		block++;
		bh = bh->ring_next;
	} while (bh != head);
}

// 1 when the block now has a buffer, 0 to retry, or a negative error.
static int grow_dev_folio(bdev *dev, u64 block, unsigned long index, int size, int sizebits, gfp_t gfp)
{
	address_space *mapping = bdev_mapping(dev);
	gfp_t mask = (mapping_gfp_mask(mapping) & ~__GFP_FS) | gfp | __GFP_NOFAIL;
	folio *f = __filemap_get_folio(mapping, index, GETF_LOCK | GETF_ACCESSED | GETF_CREATE, mask);
	if (IS_ERR(f))
		return PTR_ERR(f);
	u64 first = (u64)index << sizebits;
	int ret = 0;
	buffer_head *bh = folio_buffers(f);
	if (bh) {
		if (bh->b_size == (u32)size) {
			init_folio_buffers(f, dev, first, size);
			goto done;
		}
		if (!try_to_free_buffers(f))
			goto failed;
	}
	bh = folio_alloc_buffers(f, (unsigned long)size, true);
	spin_lock(&mapping->assoc_lock);
	{
		buffer_head *tail = bh;
		while (tail->ring_next)
			tail = tail->ring_next;
		tail->ring_next = bh;
	}
	folio_attach_buffers(f, bh);
	init_folio_buffers(f, dev, first, size);
	spin_unlock(&mapping->assoc_lock);
done: {
	loff_t bytes = i_size_read(dev->inode);
	u64 end_block = bytes ? (u64)bytes >> __builtin_ctz((unsigned int)size) : ~0ull;
	ret = block < end_block ? 1 : -ENXIO;
}
failed:
	folio_unlock(f);
	folio_put(f);
	return ret;
}

static int grow_buffers(bdev *dev, u64 block, int size, gfp_t gfp)
{
	int sizebits = PAGE_SHIFT - __builtin_ctz((unsigned int)size);
	u64 index = block >> sizebits;
	if (index > 0xffffffffull) {
		printk(KERN_ERR "%s: requested out-of-range block %llu for device %s\n", "grow_buffers", block,
		       dev->disk->name);
		return -EIO;
	}
	return grow_dev_folio(dev, block, (unsigned long)index, size, sizebits, gfp);
}

buffer_head *__getblk_gfp(bdev *dev, u64 block, unsigned int size, gfp_t gfp)
{
	buffer_head *bh = __find_get_block(dev, block, size);
	if (bh)
		return bh;
	unsigned int lbs = bdev_logical_block_size(dev);
	if ((size & (lbs - 1)) || size < 512 || size > PAGE_SIZE || (size & (size - 1))) {
		printk(KERN_ERR "getblk(): invalid block size %d requested\n", (int)size);
		printk(KERN_ERR "logical block size: %d\n", (int)lbs);
		dump_stack();
		return nullptr;
	}
	if (!bdev_mapping(dev))
		return nullptr;
	for (;;) {
		bh = __find_get_block(dev, block, size);
		if (bh)
			return bh;
		int ret = grow_buffers(dev, block, (int)size, gfp);
		if (ret < 0)
			return nullptr;
	}
}

buffer_head *__bread_gfp(bdev *dev, u64 block, unsigned int size, gfp_t gfp)
{
	buffer_head *bh = __getblk_gfp(dev, block, size, gfp);
	if (!bh || buffer_uptodate(bh))
		return bh;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return bh;
	}
	get_bh(bh);
	bh->completion_fn = end_buffer_read_sync;
	submit_bh(op_read, bh);
	wait_on_buffer(bh);
	if (buffer_uptodate(bh))
		return bh;
	brelse(bh);
	return nullptr;
}

void __breadahead(bdev *dev, u64 block, unsigned int size)
{
	buffer_head *bh = __getblk_gfp(dev, block, size, __GFP_MOVABLE);
	if (!bh)
		return;
	bh_readahead(bh, 0);
	brelse(bh);
}

buffer_head *sb_getblk(superblock *sb, u64 block)
{
	return __getblk_gfp(sb->s_block_dev, block, (unsigned int)sb->s_block_size, __GFP_MOVABLE);
}

buffer_head *sb_bread(superblock *sb, u64 block)
{
	return __bread_gfp(sb->s_block_dev, block, (unsigned int)sb->s_block_size, __GFP_MOVABLE);
}

void write_boundary_block(bdev *dev, u64 block, unsigned int size)
{
	buffer_head *bh = __find_get_block(dev, block + 1, size);
	if (bh) {
		if (buffer_dirty(bh))
			write_dirty_buffer(bh, 0);
		__brelse(bh);
	}
}

void clean_bdev_aliases(bdev *dev, u64 block, u64 len)
{
	address_space *mapping = bdev_mapping(dev);
	if (!mapping || !len)
		return;
	int shift = PAGE_SHIFT - dev->inode->block_bits;
	unsigned long index = (unsigned long)(block >> shift);
	unsigned long end = (unsigned long)((block + len - 1) >> shift);
	folio_batch fb;
	folio_batch_init(&fb);
	while (index <= end) {
		unsigned int n = filemap_get_folios(mapping, &index, end, &fb);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++) {
			folio *f = fb.folios[i];
			if (!folio_buffers(f))
				continue;
			folio_lock(f);
			buffer_head *head = folio_buffers(f);
			buffer_head *bh = head;
			if (head) {
				do {
					if (!buffer_mapped(bh) || bh->b_blocknr < block)
						goto next;
					if (bh->b_blocknr >= block + len)
						break;
					clear_buffer_dirty(bh);
					wait_on_buffer(bh);
					clear_buffer_req(bh);
				next:
					bh = bh->ring_next;
				} while (bh != head);
			}
			folio_unlock(f);
		}
		folio_batch_release(&fb);
		cond_resched();
		if (!index)
			break; // the index wrapped past the last one
	}
}

// ---- Associated buffers -------------------------------------------------------------------

bool inode_has_buffers(inode *ino)
{
	return !list_empty(&ino->data.assoc_list);
}

void mark_buffer_dirty_inode(buffer_head *bh, inode *ino)
{
	address_space *mapping = ino->mapping;
	address_space *buffer_mapping = folio_mapping(bh->owner_folio);
	mark_buffer_dirty(bh);
	if (!mapping->assoc_mapping)
		mapping->assoc_mapping = buffer_mapping;
	else
		BUG_ON(mapping->assoc_mapping != buffer_mapping);
	if (!bh->assoc_owner) {
		spin_lock(&buffer_mapping->assoc_lock);
		list_move_tail(&bh->assoc_link, &mapping->assoc_list);
		bh->assoc_owner = mapping;
		spin_unlock(&buffer_mapping->assoc_lock);
	}
}

static void remove_assoc(buffer_head *bh)
{
	list_del_init(&bh->assoc_link);
	WARN_ON(!bh->assoc_owner);
	bh->assoc_owner = nullptr;
}

static int fsync_buffers_list(spinlock_t *lock, list_head *list)
{
	list_head tmp;
	INIT_LIST_HEAD(&tmp);
	blk_plug plug;
	int err = 0;

	blk_start_plug(&plug);
	spin_lock(lock);
	while (!list_empty(list)) {
		buffer_head *bh = list_first_entry(list, buffer_head, assoc_link);
		address_space *mapping = bh->assoc_owner;
		remove_assoc(bh);
		// Pairs with the lock-free test of assoc_owner when the buffer
		// is dirtied for its inode again.
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh) || buffer_locked(bh)) {
			list_add(&bh->assoc_link, &tmp);
			bh->assoc_owner = mapping;
			if (buffer_dirty(bh)) {
				get_bh(bh);
				spin_unlock(lock);
				write_dirty_buffer(bh, opf_sync);
				brelse(bh);
				spin_lock(lock);
			}
		}
	}
	spin_unlock(lock);
	blk_finish_plug(&plug);
	spin_lock(lock);
	while (!list_empty(&tmp)) {
		buffer_head *bh = list_last_entry(&tmp, buffer_head, assoc_link);
		get_bh(bh);
		address_space *mapping = bh->assoc_owner;
		remove_assoc(bh);
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh)) {
			list_add(&bh->assoc_link, &mapping->assoc_list);
			bh->assoc_owner = mapping;
		}
		spin_unlock(lock);
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			err = -EIO;
		brelse(bh);
		spin_lock(lock);
	}
	spin_unlock(lock);

	// Buffers another writer started meanwhile are still to be waited for.
	int err2 = 0;
	spin_lock(lock);
restart:
	for (list_head *p = list->prev; p != list; p = p->prev) {
		buffer_head *bh = list_entry(p, buffer_head, assoc_link);
		if (buffer_locked(bh)) {
			get_bh(bh);
			spin_unlock(lock);
			wait_on_buffer(bh);
			if (!buffer_uptodate(bh))
				err2 = -EIO;
			brelse(bh);
			spin_lock(lock);
			goto restart;
		}
	}
	spin_unlock(lock);
	return err ? err : err2;
}

int sync_mapping_buffers(address_space *mapping)
{
	address_space *buffer_mapping = mapping->assoc_mapping;
	if (!buffer_mapping || list_empty(&mapping->assoc_list))
		return 0;
	return fsync_buffers_list(&buffer_mapping->assoc_lock, &mapping->assoc_list);
}

void invalidate_inode_buffers(inode *ino)
{
	if (!inode_has_buffers(ino))
		return;
	address_space *mapping = &ino->data;
	address_space *buffer_mapping = mapping->assoc_mapping;
	spin_lock(&buffer_mapping->assoc_lock);
	while (!list_empty(&mapping->assoc_list))
		remove_assoc(list_first_entry(&mapping->assoc_list, buffer_head, assoc_link));
	spin_unlock(&buffer_mapping->assoc_lock);
}

int remove_inode_buffers(inode *ino)
{
	if (!inode_has_buffers(ino))
		return 1;
	address_space *mapping = &ino->data;
	address_space *buffer_mapping = mapping->assoc_mapping;
	int ret = 1;
	spin_lock(&buffer_mapping->assoc_lock);
	while (!list_empty(&mapping->assoc_list)) {
		buffer_head *bh = list_first_entry(&mapping->assoc_list, buffer_head, assoc_link);
		if (buffer_dirty(bh)) {
			ret = 0;
			break;
		}
		remove_assoc(bh);
	}
	spin_unlock(&buffer_mapping->assoc_lock);
	return ret;
}

// ---- fsync methods ------------------------------------------------------------------------

int generic_buffers_fsync_noflush(file *f, loff_t start, loff_t end, bool datasync)
{
	inode *ino = f->mapping->owner_inode;
	int err = file_write_and_wait_range(f, start, end);
	if (err)
		return err;
	int ret = sync_mapping_buffers(f->mapping);
	unsigned long state = READ_ONCE(ino->state);
	if ((state & I_DIRTY_ALL) && !(datasync && !(state & I_DIRTY_DATASYNC))) {
		err = sync_inode_metadata(ino, 1);
		if (!ret)
			ret = err;
	}
	err = file_check_and_advance_wb_err(f);
	if (!ret)
		ret = err;
	return ret;
}

// stand-in(block): flushing the device's volatile write cache comes with
// blkdev_issue_flush; until then fsync leaves it to the device.
int generic_buffers_fsync(file *f, loff_t start, loff_t end, bool datasync)
{
	return generic_buffers_fsync_noflush(f, start, end, datasync);
}

void buffer_cache_init(void)
{
	if (cpuhp_setup_state_nocalls(CPUHP_BP_PREPARE_DYN, "fs/buffer:dead", nullptr, buffer_exit_cpu_dead) < 0)
		pr_warn("buffer: could not register the processor teardown\n");
}

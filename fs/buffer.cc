// Buffer heads: the record and its ring on a folio, allocation and the
// global count, the per-buffer lock, single-buffer I/O with its completion
// handlers, dirtying and release, and freeing a folio's buffers.
#include <omvek/buffer_head.h>
#include <omvek/bio.h>
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/errseq.h>
#include <omvek/fs.h>
#include <omvek/irqflags.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/wait_bit.h>
#include <omvek/writeback.h>
#include "buffer_internal.h"

static kmem_cache *bh_cachep;

struct buffer_head_stats {
	int nr;
	unsigned int ratelimit;
};
static DEFINE_PER_CPU(buffer_head_stats, bh_accounting);

bool buffer_heads_excess;
unsigned long buffer_head_limit;

buffer_head *folio_buffers(const folio *f)
{
	return folio_test_private(f) ? (buffer_head *)f->private_data : nullptr;
}

// ---- Allocation and accounting ------------------------------------------------------------

static void recalc_bh_state(void)
{
	buffer_head_stats *s = this_cpu_ptr_of(bh_accounting);
	if (s->ratelimit++ < 4096)
		return;
	s->ratelimit = 0;
	long tot = 0;
	int cpu;
	for_each_online_cpu(cpu)
		tot += per_cpu(bh_accounting, cpu).nr;
	buffer_heads_excess = tot > (long)buffer_head_limit;
}

void bh_accounting_move(unsigned int cpu)
{
	this_cpu_ptr_of(bh_accounting)->nr += per_cpu(bh_accounting, cpu).nr;
	per_cpu(bh_accounting, cpu).nr = 0;
}

buffer_head *alloc_buffer_head(gfp_t gfp)
{
	buffer_head *bh = (buffer_head *)kmem_cache_alloc(bh_cachep, gfp | __GFP_ZERO);
	if (!bh)
		return nullptr;
	INIT_LIST_HEAD(&bh->assoc_link);
	spin_lock_init(&bh->ring_lock);
	preempt_disable();
	this_cpu_ptr_of(bh_accounting)->nr++;
	recalc_bh_state();
	preempt_enable();
	return bh;
}

void free_buffer_head(buffer_head *bh)
{
	BUG_ON(!list_empty(&bh->assoc_link));
	kmem_cache_free(bh_cachep, bh);
	preempt_disable();
	this_cpu_ptr_of(bh_accounting)->nr--;
	recalc_bh_state();
	preempt_enable();
}

void folio_set_bh(buffer_head *bh, folio *f, unsigned long offset)
{
	bh->owner_folio = f;
	BUG_ON(offset >= folio_size(f));
	if (page_is_highmem(f))
		bh->data_ptr = (char *)offset;
	else
		bh->data_ptr = (char *)folio_address(f) + offset;
}

// stand-in(mm): charging buffer heads to the folio's memory cgroup comes
// with memory cgroups; they are accounted to nobody.
buffer_head *folio_alloc_buffers(folio *f, unsigned long size, bool retry)
{
	gfp_t gfp = GFP_NOFS | __GFP_ACCOUNT;
	if (retry)
		gfp |= __GFP_NOFAIL;
	buffer_head *head = nullptr;
	long offset = (long)folio_size(f);
	while ((offset -= (long)size) >= 0) {
		buffer_head *bh = alloc_buffer_head(gfp);
		if (!bh) {
			while (head) {
				bh = head;
				head = head->ring_next;
				free_buffer_head(bh);
			}
			return nullptr;
		}
		bh->ring_next = head;
		bh->b_blocknr = ~0ull;
		bh->b_size = (u32)size;
		folio_set_bh(bh, f, (unsigned long)offset);
		head = bh;
	}
	return head;
}

buffer_head *alloc_page_buffers(page *pg, unsigned long size, bool retry)
{
	return folio_alloc_buffers(page_folio(pg), size, retry);
}

void folio_attach_buffers(folio *f, buffer_head *head)
{
	folio_get(f);
	f->private_data = (unsigned long)head;
	folio_set_private(f);
}

static void folio_detach_buffers(folio *f)
{
	folio_clear_private(f);
	f->private_data = 0;
	folio_put(f);
}

buffer_head *folio_create_empty_buffers(folio *f, unsigned long blocksize, unsigned long b_state)
{
	buffer_head *head = folio_alloc_buffers(f, blocksize, true);
	buffer_head *bh = head, *tail = head;
	do {
		bh->b_state |= b_state;
		tail = bh;
		bh = bh->ring_next;
	} while (bh);
	tail->ring_next = head;

	address_space *mapping = folio_mapping(f);
	spinlock_t *lock = mapping ? &mapping->assoc_lock : nullptr;
	if (lock)
		spin_lock(lock);
	if (folio_test_uptodate(f) || folio_test_dirty(f)) {
		bh = head;
		do {
			if (folio_test_dirty(f))
				set_buffer_dirty(bh);
			if (folio_test_uptodate(f))
				set_buffer_uptodate(bh);
			bh = bh->ring_next;
		} while (bh != head);
	}
	folio_attach_buffers(f, head);
	if (lock)
		spin_unlock(lock);
	return head;
}

void create_empty_buffers(page *pg, unsigned long blocksize, unsigned long b_state)
{
	folio_create_empty_buffers(page_folio(pg), blocksize, b_state);
}

buffer_head *folio_create_buffers(folio *f, inode *ino, unsigned long b_state)
{
	BUG_ON(!folio_test_locked(f));
	buffer_head *bh = folio_buffers(f);
	if (!bh)
		bh = folio_create_empty_buffers(f, 1ul << ino->block_bits, b_state);
	return bh;
}

static bool buffer_busy(buffer_head *bh)
{
	return atomic_read(&bh->use_count) || (bh->b_state & ((1ul << BH_Dirty) | (1ul << BH_Lock)));
}

static void __remove_assoc_queue(buffer_head *bh)
{
	list_del_init(&bh->assoc_link);
	WARN_ON(!bh->assoc_owner);
	bh->assoc_owner = nullptr;
}

static bool drop_buffers(folio *f, buffer_head **buffers_to_free)
{
	buffer_head *head = folio_buffers(f);
	buffer_head *bh = head;
	do {
		if (buffer_busy(bh))
			return false;
		bh = bh->ring_next;
	} while (bh != head);
	do {
		buffer_head *next = bh->ring_next;
		if (!list_empty(&bh->assoc_link))
			__remove_assoc_queue(bh);
		bh = next;
	} while (bh != head);
	*buffers_to_free = head;
	folio_detach_buffers(f);
	return true;
}

bool try_to_free_buffers(folio *f)
{
	BUG_ON(!folio_test_locked(f));
	if (folio_test_writeback(f))
		return false;
	if (!folio_buffers(f)) {
		WARN_ON_ONCE(1);
		return true;
	}
	address_space *mapping = folio_mapping(f);
	buffer_head *to_free = nullptr;
	bool ret;
	if (!mapping) {
		ret = drop_buffers(f, &to_free);
	} else {
		spin_lock(&mapping->assoc_lock);
		ret = drop_buffers(f, &to_free);
		// Under the same hold as the drop, so block_dirty_folio cannot
		// dirty a buffer in between and leave a dirty folio without
		// dirty buffers.
		if (ret)
			__folio_cancel_dirty(f);
		spin_unlock(&mapping->assoc_lock);
	}
	if (to_free) {
		buffer_head *bh = to_free;
		do {
			buffer_head *next = bh->ring_next;
			free_buffer_head(bh);
			bh = next;
		} while (bh != to_free);
	}
	return ret;
}

// ---- Locking ------------------------------------------------------------------------------

void __lock_buffer(buffer_head *bh)
{
	(void)wait_on_bit_lock(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE);
}

void unlock_buffer(buffer_head *bh)
{
	__atomic_fetch_and(&bh->b_state, ~(1ul << BH_Lock), __ATOMIC_RELEASE);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	wake_up_bit(&bh->b_state, BH_Lock);
}

void __wait_on_buffer(buffer_head *bh)
{
	(void)wait_on_bit(&bh->b_state, BH_Lock, TASK_UNINTERRUPTIBLE);
}

int bh_uptodate_or_lock(buffer_head *bh)
{
	if (buffer_uptodate(bh))
		return 1;
	lock_buffer(bh);
	if (buffer_uptodate(bh)) {
		unlock_buffer(bh);
		return 1;
	}
	return 0;
}

// ---- Submission ---------------------------------------------------------------------------

static void end_bio_bh_io_sync(bio *b)
{
	buffer_head *bh = (buffer_head *)b->owner_data;
	if (bio_flagged(b, bio_flag::quiet))
		set_buffer_quiet(bh);
	bh->completion_fn(bh, b->status == sts_ok);
	bio_put(b);
}

void submit_bh_wbc(u32 opf, buffer_head *bh, writeback_params *wbp)
{
	BUG_ON(!buffer_locked(bh));
	BUG_ON(!buffer_mapped(bh));
	BUG_ON(!bh->completion_fn);
	BUG_ON(buffer_delay(bh));
	BUG_ON(buffer_unwritten(bh));

	// A rewrite of a buffer clears the error of its earlier write.
	if (test_set_buffer_req(bh) && op_is_write(opf))
		clear_buffer_write_io_error(bh);
	if (buffer_meta(bh))
		opf |= opf_meta;
	if (buffer_prio(bh))
		opf |= opf_prio;

	bio *b = bio_alloc(bh->block_dev, 1, opf, GFP_NOIO);
	b->iter.sector = bh->b_blocknr * (bh->b_size >> 9);
	bio_add_folio_nofail(b, bh->owner_folio, bh->b_size,
			     (unsigned long)bh->data_ptr & (folio_size(bh->owner_folio) - 1));
	b->on_complete = end_bio_bh_io_sync;
	b->owner_data = bh;
	guard_bio_eod(b);
	// stand-in(fs): per-cgroup write-back ownership accounting of the
	// pass comes with cgroup write-back; the bio keeps the task's cgroup.
	(void)wbp;
	submit_bio(b);
}

void submit_bh(u32 opf, buffer_head *bh)
{
	submit_bh_wbc(opf, bh, nullptr);
}

void end_buffer_read_sync(buffer_head *bh, int uptodate)
{
	put_bh(bh);
	if (uptodate)
		set_buffer_uptodate(bh);
	else
		clear_buffer_uptodate(bh);
	unlock_buffer(bh);
}

void end_buffer_write_sync(buffer_head *bh, int uptodate)
{
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost sync page write");
		mark_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
	}
	unlock_buffer(bh);
	put_bh(bh);
}

int __bh_read(buffer_head *bh, u32 opf, bool wait)
{
	BUG_ON(!buffer_locked(bh));
	get_bh(bh);
	bh->completion_fn = end_buffer_read_sync;
	submit_bh(op_read | opf, bh);
	if (wait) {
		wait_on_buffer(bh);
		if (!buffer_uptodate(bh))
			return -EIO;
	}
	return 0;
}

void __bh_read_batch(int nr, buffer_head *bhs[], u32 opf, bool force_lock)
{
	for (int i = 0; i < nr; i++) {
		buffer_head *bh = bhs[i];
		if (buffer_uptodate(bh))
			continue;
		if (force_lock)
			lock_buffer(bh);
		else if (!trylock_buffer(bh))
			continue;
		if (buffer_uptodate(bh)) {
			unlock_buffer(bh);
			continue;
		}
		bh->completion_fn = end_buffer_read_sync;
		get_bh(bh);
		submit_bh(op_read | opf, bh);
	}
}

void bh_readahead(buffer_head *bh, u32 opf)
{
	if (buffer_uptodate(bh) || !trylock_buffer(bh))
		return;
	if (buffer_uptodate(bh))
		unlock_buffer(bh);
	else
		(void)__bh_read(bh, opf | opf_readahead, false);
}

void write_dirty_buffer(buffer_head *bh, u32 opf)
{
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return;
	}
	bh->completion_fn = end_buffer_write_sync;
	get_bh(bh);
	submit_bh(op_write | opf, bh);
}

int __sync_dirty_buffer(buffer_head *bh, u32 opf)
{
	WARN_ON(atomic_read(&bh->use_count) < 1);
	lock_buffer(bh);
	if (!test_clear_buffer_dirty(bh)) {
		unlock_buffer(bh);
		return 0;
	}
	// A buffer of a removed device has lost its mapping.
	if (!buffer_mapped(bh)) {
		unlock_buffer(bh);
		return -EIO;
	}
	get_bh(bh);
	bh->completion_fn = end_buffer_write_sync;
	submit_bh(op_write | opf, bh);
	wait_on_buffer(bh);
	return buffer_uptodate(bh) ? 0 : -EIO;
}

int sync_dirty_buffer(buffer_head *bh)
{
	return __sync_dirty_buffer(bh, opf_sync);
}

// ---- Asynchronous folio I/O completion ----------------------------------------------------

static void end_buffer_async_read(buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_read(bh));
	folio *f = bh->owner_folio;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		clear_buffer_uptodate(bh);
		buffer_io_error(bh, ", async page read");
		folio_set_error(f);
	}
	buffer_head *first = folio_buffers(f);
	unsigned long flags;
	spin_lock_irqsave(&first->ring_lock, flags);
	clear_buffer_async_read(bh);
	unlock_buffer(bh);
	bool all_uptodate = true;
	buffer_head *tmp = bh;
	do {
		if (!buffer_uptodate(tmp))
			all_uptodate = false;
		if (buffer_async_read(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			spin_unlock_irqrestore(&first->ring_lock, flags);
			return;
		}
		tmp = tmp->ring_next;
	} while (tmp != bh);
	spin_unlock_irqrestore(&first->ring_lock, flags);
	if (all_uptodate)
		folio_mark_uptodate(f);
	folio_unlock(f);
}

void end_buffer_async_read_io(buffer_head *bh, int uptodate)
{
	end_buffer_async_read(bh, uptodate);
}

void end_buffer_async_write(buffer_head *bh, int uptodate)
{
	BUG_ON(!buffer_async_write(bh));
	folio *f = bh->owner_folio;
	if (uptodate) {
		set_buffer_uptodate(bh);
	} else {
		buffer_io_error(bh, ", lost async page write");
		mark_buffer_write_io_error(bh);
		clear_buffer_uptodate(bh);
		folio_set_error(f);
	}
	buffer_head *first = folio_buffers(f);
	unsigned long flags;
	spin_lock_irqsave(&first->ring_lock, flags);
	clear_buffer_async_write(bh);
	unlock_buffer(bh);
	for (buffer_head *tmp = bh->ring_next; tmp != bh; tmp = tmp->ring_next) {
		if (buffer_async_write(tmp)) {
			BUG_ON(!buffer_locked(tmp));
			spin_unlock_irqrestore(&first->ring_lock, flags);
			return;
		}
	}
	spin_unlock_irqrestore(&first->ring_lock, flags);
	folio_end_writeback(f);
}

void mark_buffer_async_read(buffer_head *bh)
{
	bh->completion_fn = end_buffer_async_read_io;
	set_buffer_async_read(bh);
}

void mark_buffer_async_write_endio(buffer_head *bh, bh_end_io_t handler)
{
	bh->completion_fn = handler;
	set_buffer_async_write(bh);
}

void mark_buffer_async_write(buffer_head *bh)
{
	mark_buffer_async_write_endio(bh, end_buffer_async_write);
}

// ---- Errors -------------------------------------------------------------------------------

static DEFINE_RATELIMIT_STATE(buffer_io_error_rs, 5 * HZ, 10);

void buffer_io_error(buffer_head *bh, const char *suffix)
{
	if (buffer_quiet(bh) || !__ratelimit(&buffer_io_error_rs))
		return;
	const char *name = bh->block_dev && bh->block_dev->disk ? bh->block_dev->disk->name : "?";
	printk(KERN_ERR "Buffer I/O error on dev %s, logical block %llu%s\n", name, bh->b_blocknr, suffix);
}

static void record_wb_error(address_space *mapping, int err)
{
	errseq_set(&mapping->error_seq, err);
	if (mapping->owner_inode && mapping->owner_inode->sb)
		errseq_set(&mapping->owner_inode->sb->s_error_seq, err);
	mapping_set_flag(mapping, err == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO);
}

void mark_buffer_write_io_error(buffer_head *bh)
{
	set_buffer_write_io_error(bh);
	address_space *mapping = folio_mapping(bh->owner_folio);
	if (mapping)
		record_wb_error(mapping, -EIO);
	address_space *owner = READ_ONCE(bh->assoc_owner);
	if (owner)
		record_wb_error(owner, -EIO);
}

// ---- Dirtying and release -----------------------------------------------------------------

void mark_buffer_dirty(buffer_head *bh)
{
	WARN_ON_ONCE(!buffer_uptodate(bh));
	// Most callers dirty an already dirty buffer: spare them the atomic.
	if (buffer_dirty(bh)) {
		__atomic_thread_fence(__ATOMIC_SEQ_CST);
		if (buffer_dirty(bh))
			return;
	}
	if (test_set_buffer_dirty(bh))
		return;
	folio *f = bh->owner_folio;
	address_space *mapping = nullptr;
	// stand-in(mm): the folio's memory-cgroup lock comes with memory
	// cgroups; nothing moves folios between cgroups meanwhile.
	if (!folio_test_set_dirty(f)) {
		mapping = folio_mapping(f);
		if (mapping)
			__folio_mark_dirty(f, mapping, 0);
	}
	if (mapping && mapping->owner_inode)
		__mark_inode_dirty(mapping->owner_inode, (int)I_DIRTY_PAGES);
}

void touch_buffer(buffer_head *bh)
{
	folio_mark_accessed(bh->owner_folio);
}

void __brelse(buffer_head *bh)
{
	if (atomic_read(&bh->use_count)) {
		put_bh(bh);
		return;
	}
	printk(KERN_ERR "VFS: brelse: Trying to free free buffer\n");
}

void __bforget(buffer_head *bh)
{
	clear_buffer_dirty(bh);
	if (bh->assoc_owner) {
		address_space *buffer_mapping = folio_mapping(bh->owner_folio);
		spin_lock(&buffer_mapping->assoc_lock);
		list_del_init(&bh->assoc_link);
		bh->assoc_owner = nullptr;
		spin_unlock(&buffer_mapping->assoc_lock);
	}
	__brelse(bh);
}

// ---- Set-up -------------------------------------------------------------------------------

void buffer_init(void)
{
	bh_cachep = kmem_cache_create("buffer_head", sizeof(buffer_head), 0, SLAB_RECLAIM_ACCOUNT | SLAB_PANIC,
				      nullptr);
	// Limit the buffer heads to 10% of the buffer pages, 68 records a page.
	buffer_head_limit = nr_free_buffer_pages() * 10 / 100 * 68;
	buffer_cache_init();
}

void folio_zero_bytes(folio *f, size_t off, size_t len)
{
	while (len) {
		page *pg = folio_page(f, off / PAGE_SIZE);
		size_t po = off % PAGE_SIZE;
		size_t n = min(len, PAGE_SIZE - po);
		char *p = (char *)kmap_local_page(pg);
		memset(p + po, 0, n);
		kunmap_local(p);
		off += n;
		len -= n;
	}
}

// Inode writeback: every dirty inode waits on a list of its writeback
// owner; the owner's flusher runs queued requests and the periodic and
// background passes, writing each inode's pages through its mapping and its
// metadata through the super block's write_inode.
//
// Lock order: an owner's list_lock, then an inode's state_lock, then its
// mapping's page-index lock. work_lock and s_wb_inodes_lock are taken with
// interrupts disabled and nothing nests inside them. I_SYNC is a per-inode
// writeback lock and pins the inode against eviction.
//
// stand-in(fs): memory-cgroup owners and switching inodes between them;
// every inode belongs to its device's root owner, so splitting a request
// over a device's owners queues it to that one owner.
#include <omvek/writeback.h>
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/pagemap.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/reclaim.h>
#include <omvek/rwsem.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sysctl.h>
#include <omvek/vmstat.h>
#include <omvek/wait_bit.h>

unsigned int dirtytime_expire_interval = 12 * 60 * 60;

// A pass writes at least this many pages of an inode before moving on.
constexpr long MIN_WRITEBACK_PAGES = 1024;

static writeback_owner *inode_to_wb(const inode *inode)
{
	return inode->wb ? inode->wb : &inode_to_bdi(inode)->wb;
}

static void inode_attach_wb(inode *inode)
{
	if (!inode->wb)
		inode->wb = &inode_to_bdi(inode)->wb;
}

static inline inode *io_list_entry(list_head *head)
{
	return list_entry(head, inode, io_list_link);
}

// ---- Owner list bookkeeping -----------------------------------------------------------

static bool wb_io_lists_populated(writeback_owner *wb)
{
	if (wb_has_dirty_io(wb))
		return false;
	set_bit(OWNER_HAS_DIRTY_IO, &wb->state);
	WARN_ON_ONCE(!wb->avg_write_bandwidth);
	atomic_long_add_return((long)wb->avg_write_bandwidth, &wb->device->tot_write_bandwidth);
	return true;
}

static void wb_io_lists_depopulated(writeback_owner *wb)
{
	if (wb_has_dirty_io(wb) && list_empty(&wb->dirty_list) && list_empty(&wb->io_list) &&
	    list_empty(&wb->more_io_list)) {
		clear_bit(OWNER_HAS_DIRTY_IO, &wb->state);
		long left = atomic_long_add_return(-(long)wb->avg_write_bandwidth,
						   &wb->device->tot_write_bandwidth);
		WARN_ON_ONCE(left < 0);
	}
}

// Moves the inode to the head of head; true if that made the owner have
// dirty I/O. list_lock and the inode's state_lock held.
static bool inode_io_list_move_locked(inode *inode, writeback_owner *wb, list_head *head)
{
	WARN_ON_ONCE(inode->state & I_FREEING);
	list_move(&inode->io_list_link, head);
	if (head != &wb->dirty_time_list)
		return wb_io_lists_populated(wb);
	wb_io_lists_depopulated(wb);
	return false;
}

static void inode_io_list_del_locked(inode *inode, writeback_owner *wb)
{
	inode->state &= ~I_SYNC_QUEUED;
	list_del_init(&inode->io_list_link);
	wb_io_lists_depopulated(wb);
}

// Back to the head of dirty_list, keeping the list in dirtying order.
static void redirty_tail_locked(inode *inode, writeback_owner *wb)
{
	inode->state &= ~I_SYNC_QUEUED;
	if (inode->state & I_FREEING) {
		list_del_init(&inode->io_list_link);
		wb_io_lists_depopulated(wb);
		return;
	}
	if (!list_empty(&wb->dirty_list)) {
		struct inode *tail = io_list_entry(wb->dirty_list.next);
		if (time_before(inode->dirtied_at, tail->dirtied_at))
			inode->dirtied_at = jiffies;
	}
	inode_io_list_move_locked(inode, wb, &wb->dirty_list);
}

static void redirty_tail(inode *inode, writeback_owner *wb)
{
	spin_lock_guard g(&inode->state_lock);
	redirty_tail_locked(inode, wb);
}

static void requeue_io(inode *inode, writeback_owner *wb)
{
	inode_io_list_move_locked(inode, wb, &wb->more_io_list);
}

static void inode_cgwb_move_to_attached(inode *inode, writeback_owner *wb)
{
	WARN_ON_ONCE(inode->state & I_FREEING);
	inode->state &= ~I_SYNC_QUEUED;
	if (wb != &wb->device->wb)
		list_move(&inode->io_list_link, &wb->attached_list);
	else
		list_del_init(&inode->io_list_link);
	wb_io_lists_depopulated(wb);
}

// Turns a held state_lock into a held list_lock of the inode's owner.
static writeback_owner *locked_inode_to_wb_and_lock_list(inode *inode)
{
	writeback_owner *wb = inode_to_wb(inode);
	spin_unlock(&inode->state_lock);
	spin_lock(&wb->list_lock);
	return wb;
}

static writeback_owner *inode_to_wb_and_lock_list(inode *inode)
{
	spin_lock(&inode->state_lock);
	return locked_inode_to_wb_and_lock_list(inode);
}

void inode_io_list_del(inode *inode)
{
	writeback_owner *wb = inode_to_wb_and_lock_list(inode);
	spin_lock(&inode->state_lock);
	inode_io_list_del_locked(inode, wb);
	spin_unlock(&inode->state_lock);
	spin_unlock(&wb->list_lock);
}

void sb_mark_inode_writeback(inode *inode)
{
	superblock *sb = inode->sb;
	if (list_empty(&inode->wb_list_link)) {
		spin_lock_irqsave_guard g(&sb->s_wb_inodes_lock);
		if (list_empty(&inode->wb_list_link))
			list_add_tail(&inode->wb_list_link, &sb->s_wb_inodes);
	}
}

void sb_clear_inode_writeback(inode *inode)
{
	superblock *sb = inode->sb;
	if (!list_empty(&inode->wb_list_link)) {
		spin_lock_irqsave_guard g(&sb->s_wb_inodes_lock);
		list_del_init(&inode->wb_list_link);
	}
}

// ---- Waiting for an inode's writeback ---------------------------------------------------

static void wake_up_writeback(inode *inode)
{
	smp_mb();
	wake_up_bit(&inode->state, __I_SYNC);
}

// With state_lock held; drops it while sleeping.
static void __inode_wait_for_writeback(inode *inode)
{
	while (inode->state & I_SYNC) {
		spin_unlock(&inode->state_lock);
		(void)out_of_line_wait_on_bit(&inode->state, __I_SYNC, bit_wait, TASK_UNINTERRUPTIBLE);
		spin_lock(&inode->state_lock);
	}
}

void inode_wait_for_writeback(inode *inode)
{
	spin_lock_guard g(&inode->state_lock);
	__inode_wait_for_writeback(inode);
}

// Sleeps once on the inode's I_SYNC; called with state_lock held, returns
// with it dropped. The inode may be gone afterwards.
static void inode_sleep_on_writeback(inode *inode)
{
	waitqueue_head *wqh = bit_waitqueue(&inode->state, __I_SYNC);
	bitwait_entry wait = {};
	wait.key.flags = &inode->state;
	wait.key.bit_nr = __I_SYNC;
	wait.wq_entry.private_data = current;
	wait.wq_entry.func = wake_bit_function;
	INIT_LIST_HEAD(&wait.wq_entry.entry);
	prepare_to_wait(wqh, &wait.wq_entry, TASK_UNINTERRUPTIBLE);
	bool sleep = inode->state & I_SYNC;
	spin_unlock(&inode->state_lock);
	if (sleep)
		schedule();
	finish_wait(wqh, &wait.wq_entry);
}

// ---- Marking dirty -------------------------------------------------------------------------

void __mark_inode_dirty(inode *inode, int flags)
{
	superblock *sb = inode->sb;
	unsigned long kinds = (unsigned long)flags;
	bool dirtytime = false;

	if (kinds & I_DIRTY_INODE) {
		if (READ_ONCE(inode->state) & I_DIRTY_TIME) {
			spin_lock(&inode->state_lock);
			if (inode->state & I_DIRTY_TIME) {
				inode->state &= ~I_DIRTY_TIME;
				kinds |= I_DIRTY_TIME;
			}
			spin_unlock(&inode->state_lock);
		}
		if (sb->s_ops && sb->s_ops->dirty_inode)
			sb->s_ops->dirty_inode(inode, (int)(kinds & (I_DIRTY_INODE | I_DIRTY_TIME)));
		kinds &= ~I_DIRTY_TIME;
	} else {
		dirtytime = kinds & I_DIRTY_TIME;
		WARN_ON_ONCE(dirtytime && kinds != I_DIRTY_TIME);
	}

	// Pairs with the barrier in __writeback_single_inode: either this
	// sees its clearing or it sees this dirtying.
	smp_mb();
	if ((READ_ONCE(inode->state) & kinds) == kinds)
		return;

	spin_lock(&inode->state_lock);
	if ((inode->state & kinds) != kinds) {
		const bool was_dirty = inode->state & I_DIRTY;
		writeback_owner *wb = nullptr;

		inode_attach_wb(inode);
		inode->state |= kinds;
		if (!was_dirty) {
			wb = locked_inode_to_wb_and_lock_list(inode);
			spin_lock(&inode->state_lock);
		}

		// A running pass places a queued inode itself; unhashed inodes
		// (other than block devices') are never written back; freeing
		// ones are on their way out; an already dirty inode keeps its
		// place so dirty_list stays in dirtying order.
		if ((inode->state & I_SYNC_QUEUED) ||
		    (inode_unhashed(inode) && !S_ISBLK(inode->i_mode)) ||
		    (inode->state & I_FREEING) || was_dirty) {
			if (wb)
				spin_unlock(&wb->list_lock);
			spin_unlock(&inode->state_lock);
			return;
		}

		inode->dirtied_at = jiffies;
		if (dirtytime)
			inode->dirtied_time_at = jiffies;
		list_head *dirty_list =
			(inode->state & I_DIRTY) ? &wb->dirty_list : &wb->dirty_time_list;
		bool wakeup = inode_io_list_move_locked(inode, wb, dirty_list);
		spin_unlock(&wb->list_lock);
		spin_unlock(&inode->state_lock);
		if (wakeup && bdi_cap_writeback(wb->device))
			wb_wakeup_delayed(wb);
		return;
	}
	spin_unlock(&inode->state_lock);
}

// ---- Filling the io list ------------------------------------------------------------------------

// Moves the expired inodes of delaying_queue to dispatch_queue, grouped by
// super block; returns how many moved.
static int move_expired_inodes(list_head *delaying_queue, list_head *dispatch_queue,
			       unsigned long dirtied_before)
{
	LIST_HEAD(tmp);
	superblock *sb = nullptr;
	bool do_sb_sort = false;
	int moved = 0;

	while (!list_empty(delaying_queue)) {
		inode *inode = io_list_entry(delaying_queue->prev);
		// A dirtying time after now means jiffies wrapped: expired.
		if (time_after(inode->dirtied_at, dirtied_before) &&
		    !time_after(inode->dirtied_at, jiffies))
			break;
		spin_lock(&inode->state_lock);
		list_move(&inode->io_list_link, &tmp);
		moved++;
		inode->state |= I_SYNC_QUEUED;
		spin_unlock(&inode->state_lock);
		if (sb && sb != inode->sb)
			do_sb_sort = true;
		sb = inode->sb;
	}

	if (!do_sb_sort) {
		list_splice_init(&tmp, dispatch_queue);
		return moved;
	}
	while (!list_empty(&tmp)) {
		sb = io_list_entry(tmp.prev)->sb;
		list_head *pos, *n;
		for (pos = tmp.prev, n = pos->prev; pos != &tmp; pos = n, n = pos->prev) {
			inode *inode = io_list_entry(pos);
			if (inode->sb == sb)
				list_move(&inode->io_list_link, dispatch_queue);
		}
	}
	return moved;
}

static void queue_io(writeback_owner *wb, const writeback_work *work, unsigned long dirtied_before)
{
	int moved;
	unsigned long time_expire_jif = dirtied_before;

	list_splice_init(&wb->more_io_list, &wb->io_list);
	moved = move_expired_inodes(&wb->dirty_list, &wb->io_list, dirtied_before);
	if (!(work->flags & WORK_FOR_SYNC))
		time_expire_jif = jiffies - (unsigned long)dirtytime_expire_interval * HZ;
	moved += move_expired_inodes(&wb->dirty_time_list, &wb->io_list, time_expire_jif);
	if (moved)
		wb_io_lists_populated(wb);
}

// ---- Writing one inode ---------------------------------------------------------------------------

static int write_inode(inode *inode, writeback_params *wbp)
{
	const super_ops_table *ops = inode->sb->s_ops;
	// stand-in(fs): bad inodes have no write_inode of their own to skip.
	if (ops && ops->write_inode)
		return ops->write_inode(inode, wbp);
	return 0;
}

// Writes the inode's pages and, when more than its pages was dirty, its
// metadata. I_SYNC held, state_lock not.
static int __writeback_single_inode(inode *inode, writeback_params *wbp)
{
	address_space *mapping = inode->mapping;
	long nr_to_write = wbp->to_write;
	unsigned long dirty;
	int ret;

	WARN_ON(!(inode->state & I_SYNC));

	ret = do_writepages(mapping, wbp);

	if (wbp->mode == WRITEBACK_INTEGRITY && !(wbp->flags & WBP_FOR_SYNC)) {
		int err = filemap_fdatawait_range(mapping, 0, WB_RANGE_END);
		if (!ret)
			ret = err;
	}

	// Timestamps that waited long enough (or a sync) become a metadata
	// write.
	if ((inode->state & I_DIRTY_TIME) &&
	    (wbp->mode == WRITEBACK_INTEGRITY ||
	     time_after(jiffies, inode->dirtied_time_at + (unsigned long)dirtytime_expire_interval * HZ)))
		__mark_inode_dirty(inode, (int)I_DIRTY_SYNC);

	spin_lock(&inode->state_lock);
	dirty = inode->state & I_DIRTY;
	inode->state &= ~dirty;
	// Pairs with the barrier in __mark_inode_dirty.
	smp_mb();
	if (mapping_tagged(mapping, PCACHE_MARK_DIRTY)) {
		inode->state |= I_DIRTY_PAGES;
	} else if ((inode->state & I_PINNING_NETFS_WB) && !(inode->state & I_DIRTY_PAGES)) {
		inode->state &= ~I_PINNING_NETFS_WB;
		wbp->flags |= WBP_NETFS_UNPINNED;
		dirty |= I_DIRTY_SYNC;
	}
	spin_unlock(&inode->state_lock);

	if (dirty & ~I_DIRTY_PAGES) {
		int err = write_inode(inode, wbp);
		if (!ret)
			ret = err;
	}
	wbp->flags &= ~WBP_NETFS_UNPINNED;
	(void)nr_to_write;
	return ret;
}

// Clears I_SYNC and wakes its waiters; state_lock held.
static void inode_sync_complete(inode *inode)
{
	inode->state &= ~I_SYNC;
	inode_add_lru(inode);
	wake_up_writeback(inode);
}

int writeback_single_inode(inode *inode, writeback_params *wbp)
{
	writeback_owner *wb;
	int ret = 0;

	spin_lock(&inode->state_lock);
	if (!atomic_read(&inode->refcount))
		WARN_ON(!(inode->state & (I_WILL_FREE | I_FREEING)));
	else
		WARN_ON(inode->state & I_WILL_FREE);

	if (inode->state & I_SYNC) {
		if (wbp->mode != WRITEBACK_INTEGRITY)
			goto out;
		__inode_wait_for_writeback(inode);
	}
	WARN_ON(inode->state & I_SYNC);

	if (!(inode->state & I_DIRTY_ALL) &&
	    (wbp->mode != WRITEBACK_INTEGRITY || !mapping_tagged(inode->mapping, PCACHE_MARK_WRITEBACK)))
		goto out;
	inode->state |= I_SYNC;
	inode_attach_wb(inode);
	spin_unlock(&inode->state_lock);

	ret = __writeback_single_inode(inode, wbp);

	wb = inode_to_wb_and_lock_list(inode);
	spin_lock(&inode->state_lock);
	if (!(inode->state & I_FREEING)) {
		if (!(inode->state & I_DIRTY_ALL)) {
			inode_cgwb_move_to_attached(inode, wb);
		} else if (!(inode->state & I_SYNC_QUEUED)) {
			if (inode->state & I_DIRTY) {
				redirty_tail_locked(inode, wb);
			} else if (inode->state & I_DIRTY_TIME) {
				inode->dirtied_at = jiffies;
				inode_io_list_move_locked(inode, wb, &wb->dirty_time_list);
			}
		}
	}
	spin_unlock(&wb->list_lock);
	inode_sync_complete(inode);
out:
	spin_unlock(&inode->state_lock);
	return ret;
}

int write_inode_now(inode *inode, int sync)
{
	writeback_params wbp = {};
	wbp.to_write = WB_PAGES_ALL;
	wbp.mode = sync ? WRITEBACK_INTEGRITY : WRITEBACK_ASYNC;
	wbp.range_from = 0;
	wbp.range_to = WB_RANGE_END;
	if (!bdi_cap_writeback(inode_to_bdi(inode)))
		wbp.to_write = 0;
	return writeback_single_inode(inode, &wbp);
}

int sync_inode_metadata(inode *inode, int wait)
{
	writeback_params wbp = {};
	wbp.to_write = 0;
	wbp.mode = wait ? WRITEBACK_INTEGRITY : WRITEBACK_ASYNC;
	return writeback_single_inode(inode, &wbp);
}

// ---- Passes over an owner's io list -------------------------------------------------------------

// Pages to write of one inode before moving on to the next.
static long writeback_chunk_size(writeback_owner *wb, const writeback_work *work)
{
	if (work->mode == WRITEBACK_INTEGRITY || (work->flags & WORK_TAGGED))
		return WB_PAGES_ALL;
	unsigned long bg, dirty;
	global_dirty_limits(&bg, &dirty);
	long pages = (long)min(wb->avg_write_bandwidth / 2, dirty / 8);
	pages = min(pages, work->pages);
	return round_down(pages + MIN_WRITEBACK_PAGES, MIN_WRITEBACK_PAGES);
}

// Where a written inode goes next; list_lock and state_lock held.
static void requeue_inode(inode *inode, writeback_owner *wb, writeback_params *wbp)
{
	if (inode->state & I_FREEING)
		return;
	if ((inode->state & I_DIRTY) && (wbp->mode == WRITEBACK_INTEGRITY || (wbp->flags & WBP_TAGGED)))
		inode->dirtied_at = jiffies;

	if (wbp->skipped) {
		if (inode->state & I_DIRTY_ALL)
			redirty_tail_locked(inode, wb);
		else
			inode_cgwb_move_to_attached(inode, wb);
		return;
	}
	if (mapping_tagged(inode->mapping, PCACHE_MARK_DIRTY)) {
		if (wbp->to_write <= 0)
			requeue_io(inode, wb);
		else
			redirty_tail_locked(inode, wb);
	} else if (inode->state & I_DIRTY) {
		redirty_tail_locked(inode, wb);
	} else if (inode->state & I_DIRTY_TIME) {
		inode->dirtied_at = jiffies;
		inode_io_list_move_locked(inode, wb, &wb->dirty_time_list);
		inode->state &= ~I_SYNC_QUEUED;
	} else {
		inode_cgwb_move_to_attached(inode, wb);
	}
}

// Writes the io list's inodes of sb from the tail; list_lock held (and
// dropped meanwhile). Returns pages plus inodes written.
static long writeback_sb_inodes(superblock *sb, writeback_owner *wb, writeback_work *work)
{
	writeback_params wbp = {};
	wbp.mode = work->mode;
	wbp.range_from = 0;
	wbp.range_to = WB_RANGE_END;
	if (work->flags & WORK_TAGGED)
		wbp.flags |= WBP_TAGGED;
	if (work->flags & WORK_PERIODIC)
		wbp.flags |= WBP_PERIODIC;
	if (work->flags & WORK_BACKGROUND)
		wbp.flags |= WBP_BACKGROUND;
	if (work->flags & WORK_FOR_SYNC)
		wbp.flags |= WBP_FOR_SYNC;
	if (work->flags & WORK_CYCLIC)
		wbp.flags |= WBP_CYCLIC;
	unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->io_list)) {
		inode *inode = io_list_entry(wb->io_list.prev);

		if (inode->sb != sb) {
			if (work->sb) {
				redirty_tail(inode, wb);
				continue;
			}
			break;
		}

		spin_lock(&inode->state_lock);
		if (inode->state & (I_NEW | I_FREEING | I_WILL_FREE)) {
			redirty_tail_locked(inode, wb);
			spin_unlock(&inode->state_lock);
			continue;
		}
		if ((inode->state & I_SYNC) && wbp.mode != WRITEBACK_INTEGRITY) {
			requeue_io(inode, wb);
			spin_unlock(&inode->state_lock);
			continue;
		}
		spin_unlock(&wb->list_lock);

		if (inode->state & I_SYNC) {
			inode_sleep_on_writeback(inode);
			spin_lock(&wb->list_lock);
			continue;
		}
		inode->state |= I_SYNC;
		spin_unlock(&inode->state_lock);

		long write_chunk = writeback_chunk_size(wb, work);
		wbp.to_write = write_chunk;
		wbp.skipped = 0;

		(void)__writeback_single_inode(inode, &wbp);

		work->pages -= write_chunk - wbp.to_write;
		long written = write_chunk - wbp.to_write - wbp.skipped;
		if (written > 0)
			wrote += written;

		if (need_resched())
			cond_resched();

		writeback_owner *tmp_wb = inode_to_wb_and_lock_list(inode);
		spin_lock(&inode->state_lock);
		if (!(inode->state & I_DIRTY_ALL))
			wrote++;
		requeue_inode(inode, tmp_wb, &wbp);
		inode_sync_complete(inode);
		spin_unlock(&inode->state_lock);
		if (tmp_wb != wb) {
			spin_unlock(&tmp_wb->list_lock);
			spin_lock(&wb->list_lock);
		}

		if (wrote) {
			if (time_after(jiffies, start_time + HZ / 10))
				break;
			if (work->pages <= 0)
				break;
		}
	}
	return wrote;
}

static long __writeback_inodes_wb(writeback_owner *wb, writeback_work *work)
{
	unsigned long start_time = jiffies;
	long wrote = 0;

	while (!list_empty(&wb->io_list)) {
		inode *inode = io_list_entry(wb->io_list.prev);
		superblock *sb = inode->sb;

		if (!super_trylock_shared(sb)) {
			redirty_tail(inode, wb);
			continue;
		}
		wrote += writeback_sb_inodes(sb, wb, work);
		up_read(&sb->s_umount);

		if (wrote) {
			if (time_after(jiffies, start_time + HZ / 10))
				break;
			if (work->pages <= 0)
				break;
		}
	}
	return wrote;
}

// Runs one request on the owner; returns the pages written.
static long wb_writeback(writeback_owner *wb, writeback_work *work)
{
	long nr_pages = work->pages;
	unsigned long dirtied_before = jiffies;
	long progress;
	bool queued = false;

	for (;;) {
		if (work->pages <= 0)
			break;
		// Queued requests such as a sync go before the open-ended passes.
		if ((work->flags & (WORK_BACKGROUND | WORK_PERIODIC)) && !list_empty(&wb->work_list))
			break;
		if ((work->flags & WORK_BACKGROUND) && !wb_over_bg_thresh(wb))
			break;

		spin_lock(&wb->list_lock);
		if (work->flags & WORK_PERIODIC)
			dirtied_before = jiffies - msecs_to_jiffies(dirty_expire_interval * 10);
		else if (work->flags & WORK_BACKGROUND)
			dirtied_before = jiffies;
		if (list_empty(&wb->io_list)) {
			queue_io(wb, work, dirtied_before);
			queued = true;
		}
		if (work->sb)
			progress = writeback_sb_inodes(work->sb, wb, work);
		else
			progress = __writeback_inodes_wb(wb, work);

		if (progress || !queued) {
			spin_unlock(&wb->list_lock);
			continue;
		}
		if (list_empty(&wb->more_io_list)) {
			spin_unlock(&wb->list_lock);
			break;
		}
		inode *inode = io_list_entry(wb->more_io_list.prev);
		spin_lock(&inode->state_lock);
		spin_unlock(&wb->list_lock);
		inode_sleep_on_writeback(inode);
	}
	return nr_pages - work->pages;
}

// ---- Requests and the flusher --------------------------------------------------------------

static void finish_writeback_work(writeback_work *work)
{
	writeback_completion *done = work->completion;
	if (work->flags & WORK_AUTO_FREE)
		kfree(work);
	if (done) {
		waitqueue_head *waitq = done->waitq;
		if (atomic_dec_and_test(&done->count))
			wake_up_all(waitq);
	}
}

static void wb_queue_work(writeback_owner *wb, writeback_work *work)
{
	if (work->completion)
		atomic_inc(&work->completion->count);
	{
		spin_lock_irqsave_guard g(&wb->work_lock);
		if (test_bit(OWNER_REGISTERED, &wb->state)) {
			list_add_tail(&work->work_link, &wb->work_list);
			mod_delayed_work(bdi_wq, &wb->flusher_work, 0);
			return;
		}
	}
	finish_writeback_work(work);
}

static void wb_wait_for_completion(writeback_completion *done)
{
	atomic_dec(&done->count);
	wait_event(*done->waitq, !atomic_read(&done->count));
}

void wb_wakeup(writeback_owner *wb)
{
	spin_lock_irqsave_guard g(&wb->work_lock);
	if (test_bit(OWNER_REGISTERED, &wb->state))
		mod_delayed_work(bdi_wq, &wb->flusher_work, 0);
}

void wb_start_background_writeback(writeback_owner *wb)
{
	wb_wakeup(wb);
}

static void wb_start_writeback(writeback_owner *wb, writeback_reason reason)
{
	if (!wb_has_dirty_io(wb))
		return;
	if (test_bit(OWNER_START_ALL, &wb->state) || test_and_set_bit(OWNER_START_ALL, &wb->state))
		return;
	wb->start_all_reason = reason;
	wb_wakeup(wb);
}

unsigned long get_nr_dirty_pages(void)
{
	return global_node_page_state(NR_FILE_DIRTY) + get_nr_dirty_inodes();
}

// The owner's share of nr_pages by its write bandwidth.
static long wb_split_bdi_pages(writeback_owner *wb, long nr_pages)
{
	unsigned long this_bw = wb->avg_write_bandwidth;
	unsigned long tot_bw = (unsigned long)atomic_long_read(&wb->device->tot_write_bandwidth);
	if (nr_pages == WB_PAGES_ALL)
		return WB_PAGES_ALL;
	if (!tot_bw || this_bw >= tot_bw)
		return nr_pages;
	return (long)(((u64)nr_pages * this_bw + tot_bw - 1) / tot_bw);
}

static writeback_work *get_next_work_item(writeback_owner *wb)
{
	spin_lock_irqsave_guard g(&wb->work_lock);
	if (list_empty(&wb->work_list))
		return nullptr;
	writeback_work *work = list_first_entry(&wb->work_list, writeback_work, work_link);
	list_del_init(&work->work_link);
	return work;
}

static long wb_check_start_all(writeback_owner *wb)
{
	if (!test_bit(OWNER_START_ALL, &wb->state))
		return 0;
	long nr_pages = (long)get_nr_dirty_pages();
	long wrote = 0;
	if (nr_pages) {
		writeback_work work = {};
		work.pages = wb_split_bdi_pages(wb, nr_pages);
		work.mode = WRITEBACK_ASYNC;
		work.flags = WORK_CYCLIC;
		work.reason = wb->start_all_reason;
		wrote = wb_writeback(wb, &work);
	}
	clear_bit(OWNER_START_ALL, &wb->state);
	return wrote;
}

static long wb_check_old_data_flush(writeback_owner *wb)
{
	if (!dirty_writeback_interval)
		return 0;
	unsigned long expired = wb->last_periodic + msecs_to_jiffies(dirty_writeback_interval * 10);
	if (time_before(jiffies, expired))
		return 0;
	wb->last_periodic = jiffies;
	long nr_pages = (long)get_nr_dirty_pages();
	if (!nr_pages)
		return 0;
	writeback_work work = {};
	work.pages = nr_pages;
	work.mode = WRITEBACK_ASYNC;
	work.flags = WORK_PERIODIC | WORK_CYCLIC;
	work.reason = REASON_PERIODIC;
	return wb_writeback(wb, &work);
}

static long wb_check_background_flush(writeback_owner *wb)
{
	if (!wb_over_bg_thresh(wb))
		return 0;
	writeback_work work = {};
	work.pages = WB_PAGES_ALL;
	work.mode = WRITEBACK_ASYNC;
	work.flags = WORK_BACKGROUND | WORK_CYCLIC;
	work.reason = REASON_BACKGROUND;
	return wb_writeback(wb, &work);
}

static long wb_do_writeback(writeback_owner *wb)
{
	long wrote = 0;
	set_bit(OWNER_RUNNING, &wb->state);
	while (writeback_work *work = get_next_work_item(wb)) {
		wrote += wb_writeback(wb, work);
		finish_writeback_work(work);
	}
	wrote += wb_check_start_all(wb);
	wrote += wb_check_old_data_flush(wb);
	wrote += wb_check_background_flush(wb);
	clear_bit(OWNER_RUNNING, &wb->state);
	return wrote;
}

void wb_workfn(work_struct *work)
{
	writeback_owner *wb = container_of(to_delayed_work(work), writeback_owner, flusher_work);

	set_worker_desc("flush-%s", wb->device->dev_name);
	if (!current_is_workqueue_rescuer() || !test_bit(OWNER_REGISTERED, &wb->state)) {
		do {
			(void)wb_do_writeback(wb);
		} while (!list_empty(&wb->work_list));
	} else {
		// On the rescuer: one bounded pass, so memory can be freed.
		writeback_work w = {};
		w.pages = 1024;
		w.mode = WRITEBACK_ASYNC;
		w.flags = WORK_CYCLIC;
		w.reason = REASON_RESCUER;
		spin_lock(&wb->list_lock);
		if (list_empty(&wb->io_list))
			queue_io(wb, &w, jiffies);
		(void)__writeback_inodes_wb(wb, &w);
		spin_unlock(&wb->list_lock);
	}

	if (!list_empty(&wb->work_list))
		wb_wakeup(wb);
	else if (wb_has_dirty_io(wb) && dirty_writeback_interval)
		wb_wakeup_delayed(wb);
}

// Queues a request to every owner of the device that has something for it.
static void bdi_split_work_to_wbs(backing_dev_info *bdi, const writeback_work *base_work,
				  bool skip_if_busy)
{
	writeback_owner *wb;
	rcu_read_lock();
	list_for_each_entry_rcu(wb, &bdi->wb_list, owner_link) {
		if (!wb_has_dirty_io(wb) &&
		    (base_work->mode == WRITEBACK_ASYNC || list_empty(&wb->dirty_time_list)))
			continue;
		if (skip_if_busy && test_bit(OWNER_RUNNING, &wb->state))
			continue;
		long nr_pages = wb_split_bdi_pages(wb, base_work->pages);
		writeback_work *work = (writeback_work *)kmalloc(sizeof(*work), GFP_ATOMIC);
		if (work) {
			*work = *base_work;
			work->pages = nr_pages;
			work->flags |= WORK_AUTO_FREE;
			INIT_LIST_HEAD(&work->work_link);
			wb_queue_work(wb, work);
			continue;
		}
		// No memory: run it synchronously from the stack. The root owner
		// is never freed, so leaving RCU here is safe.
		writeback_completion fallback = {ATOMIC_INIT(1), &bdi->wb_waitq};
		writeback_work on_stack = *base_work;
		on_stack.pages = nr_pages;
		on_stack.completion = &fallback;
		INIT_LIST_HEAD(&on_stack.work_link);
		wb_queue_work(wb, &on_stack);
		rcu_read_unlock();
		wb_wait_for_completion(&fallback);
		rcu_read_lock();
	}
	rcu_read_unlock();
}

// ---- Super-block calls -------------------------------------------------------------------------

static void __writeback_inodes_sb_nr(superblock *sb, unsigned long nr, writeback_reason reason,
				     bool skip_if_busy)
{
	backing_dev_info *bdi = sb->s_backing_dev ? sb->s_backing_dev : &noop_backing_dev_info;
	if (!bdi_has_dirty_io(bdi) || bdi == &noop_backing_dev_info)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	writeback_completion done = {ATOMIC_INIT(1), &bdi->wb_waitq};
	writeback_work work = {};
	work.sb = sb;
	work.mode = WRITEBACK_ASYNC;
	work.flags = WORK_TAGGED;
	work.pages = (long)min(nr, (unsigned long)WB_PAGES_ALL);
	work.reason = reason;
	work.completion = &done;
	bdi_split_work_to_wbs(bdi, &work, skip_if_busy);
	wb_wait_for_completion(&done);
}

void writeback_inodes_sb_nr(superblock *sb, unsigned long nr, writeback_reason reason)
{
	__writeback_inodes_sb_nr(sb, nr, reason, false);
}

void writeback_inodes_sb(superblock *sb, writeback_reason reason)
{
	writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason);
}

void try_to_writeback_inodes_sb(superblock *sb, writeback_reason reason)
{
	if (!down_read_trylock(&sb->s_umount))
		return;
	__writeback_inodes_sb_nr(sb, get_nr_dirty_pages(), reason, true);
	up_read(&sb->s_umount);
}

// Waits for every page of sb under writeback, including clean inodes'.
static void wait_sb_inodes(superblock *sb)
{
	LIST_HEAD(sync_list);

	mutex_lock(&sb->s_sync_lock);
	rcu_read_lock();
	spin_lock_irq(&sb->s_wb_inodes_lock);
	list_splice_init(&sb->s_wb_inodes, &sync_list);
	while (!list_empty(&sync_list)) {
		inode *inode = list_first_entry(&sync_list, struct inode, wb_list_link);
		address_space *mapping = inode->mapping;

		list_move_tail(&inode->wb_list_link, &sb->s_wb_inodes);
		if (!mapping_tagged(mapping, PCACHE_MARK_WRITEBACK))
			continue;
		spin_unlock_irq(&sb->s_wb_inodes_lock);

		spin_lock(&inode->state_lock);
		if (inode->state & (I_FREEING | I_WILL_FREE | I_NEW)) {
			spin_unlock(&inode->state_lock);
			spin_lock_irq(&sb->s_wb_inodes_lock);
			continue;
		}
		__iget(inode);
		spin_unlock(&inode->state_lock);
		rcu_read_unlock();

		filemap_fdatawait_keep_errors(mapping);
		cond_resched();
		iput(inode);

		rcu_read_lock();
		spin_lock_irq(&sb->s_wb_inodes_lock);
	}
	spin_unlock_irq(&sb->s_wb_inodes_lock);
	rcu_read_unlock();
	mutex_unlock(&sb->s_sync_lock);
}

void sync_inodes_sb(superblock *sb)
{
	backing_dev_info *bdi = sb->s_backing_dev ? sb->s_backing_dev : &noop_backing_dev_info;
	if (bdi == &noop_backing_dev_info)
		return;
	WARN_ON(!rwsem_is_locked(&sb->s_umount));

	writeback_completion done = {ATOMIC_INIT(1), &bdi->wb_waitq};
	writeback_work work = {};
	work.sb = sb;
	work.mode = WRITEBACK_INTEGRITY;
	work.flags = WORK_FOR_SYNC;
	work.pages = WB_PAGES_ALL;
	work.reason = REASON_SYNC;
	work.completion = &done;

	down_write(&bdi->wb_switch_rwsem);
	bdi_split_work_to_wbs(bdi, &work, false);
	wb_wait_for_completion(&done);
	up_write(&bdi->wb_switch_rwsem);

	wait_sb_inodes(sb);
}

static void __wakeup_flusher_threads_bdi(backing_dev_info *bdi, writeback_reason reason)
{
	if (!bdi_has_dirty_io(bdi))
		return;
	writeback_owner *wb;
	list_for_each_entry_rcu(wb, &bdi->wb_list, owner_link)
		wb_start_writeback(wb, reason);
}

void wakeup_flusher_threads_bdi(backing_dev_info *bdi, writeback_reason reason)
{
	rcu_read_lock();
	__wakeup_flusher_threads_bdi(bdi, reason);
	rcu_read_unlock();
}

void wakeup_flusher_threads(writeback_reason reason)
{
	// The flushers' I/O may need what the caller holds back in its plug.
	blk_flush_plug(current->plug, true);
	backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list)
		__wakeup_flusher_threads_bdi(bdi, reason);
	rcu_read_unlock();
}

// ---- Timestamp-only dirtiness --------------------------------------------------------------

// Runs wakeup_dirtytime_writeback on the system workqueue.
static delayed_work dirtytime_work;

static void wakeup_dirtytime_writeback(work_struct *)
{
	backing_dev_info *bdi;
	rcu_read_lock();
	list_for_each_entry_rcu(bdi, &bdi_list, bdi_list) {
		writeback_owner *wb;
		list_for_each_entry_rcu(wb, &bdi->wb_list, owner_link)
			if (!list_empty(&wb->dirty_time_list))
				wb_wakeup(wb);
	}
	rcu_read_unlock();
	if (dirtytime_expire_interval)
		schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
}

void start_dirtytime_writeback(void)
{
	if (dirtytime_expire_interval)
		schedule_delayed_work(&dirtytime_work, (unsigned long)dirtytime_expire_interval * HZ);
}

int dirtytime_interval_handler(const sysctl_entry *table, int write, void *buffer, size_t *lenp,
			       loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret == 0 && write) {
		if (dirtytime_expire_interval)
			mod_delayed_work(system_wq, &dirtytime_work, 0);
		else
			cancel_delayed_work_sync(&dirtytime_work);
	}
	return ret;
}

const sysctl_entry vm_dirtytime_expire_entry = {
	.name = "dirtytime_expire_seconds",
	.data = &dirtytime_expire_interval,
	.max_length = sizeof(dirtytime_expire_interval),
	.mode = 0644,
	.handler = dirtytime_interval_handler,
	.extra1 = SYSCTL_ZERO,
};

static int __init dirtytime_writeback_init(void)
{
	INIT_DELAYED_WORK(&dirtytime_work, wakeup_dirtytime_writeback);
	start_dirtytime_writeback();
	register_sysctl_sz("vm", &vm_dirtytime_expire_entry, 1);
	return 0;
}
fs_initcall(dirtytime_writeback_init);

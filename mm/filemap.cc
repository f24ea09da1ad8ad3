// The page cache: folios of file data in each mapping's XArray, found
// without locks by speculative references, added and removed under the
// array lock; the folio lock and the other per-folio waits on a hashed
// table of wait queues; reads through the cache; and the buffered read and
// write paths.
#include <omvek/pagemap.h>
#include <omvek/buffer_head.h>
#include <omvek/writeback.h>
#include <omvek/dcache.h>
#include <omvek/err.h>
#include <omvek/file.h>
#include <omvek/errno.h>
#include <omvek/fcntl.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/libfs.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/timekeeping.h>
#include <omvek/uio.h>
#include <omvek/vmstat.h>
#include <omvek/backing-dev.h>
#include <omvek/reclaim.h>
#include <omvek/writeback.h>
#include <asm/pgtable.h>
#include "internal.h"

// ---- Folio waits -------------------------------------------------------------------

// Wait-entry flags beyond the generic ones: the waker takes the lock on
// the waiter's behalf, and has done so.
constexpr unsigned int WAITF_HANDOFF = 0x08;
constexpr unsigned int WAITF_DONE = 0x10;

constexpr unsigned int FOLIO_WAIT_TABLE_BITS = 8;
constexpr unsigned int FOLIO_WAIT_TABLE_SIZE = 1u << FOLIO_WAIT_TABLE_BITS;

static waitqueue_head folio_wait_table[FOLIO_WAIT_TABLE_SIZE];

int sysctl_page_lock_unfairness = 5;

static waitqueue_head *folio_waitqueue(const folio *f)
{
	return &folio_wait_table[((u32)(unsigned long)f * 0x61C88647u) >> (32 - FOLIO_WAIT_TABLE_BITS)];
}

void pagecache_init(void)
{
	for (unsigned int i = 0; i < FOLIO_WAIT_TABLE_SIZE; i++)
		init_waitqueue_head(&folio_wait_table[i]);
}

// What a waiter sleeps for, and what a waker passes down the queue.
struct folio_wait_record {
	folio *fo;
	int bit_nr;
	wait_entry wait;
};

struct folio_wake_key {
	folio *fo;
	int bit_nr;
	bool matched;
};

enum class folio_wait_behaviour { exclusive, shared, drop };

static bool folio_bit_test(const folio *f, int bit)
{
	return (__atomic_load_n(&f->flags, __ATOMIC_ACQUIRE) >> bit) & 1;
}

static bool folio_bit_test_and_set(folio *f, int bit)
{
	return __atomic_fetch_or(&f->flags, 1ul << bit, __ATOMIC_ACQUIRE) & (1ul << bit);
}

// The waiter may return and free its frame as soon as it sees the empty
// link, so the link is written last with release order.
static void list_del_init_careful(list_head *entry)
{
	__list_del_entry(entry);
	entry->prev = entry;
	__atomic_store_n(&entry->next, entry, __ATOMIC_RELEASE);
}

static bool list_empty_careful_acquire(const list_head *entry)
{
	return __atomic_load_n(&entry->next, __ATOMIC_ACQUIRE) == entry;
}

static int wake_page_function(wait_entry *wait, unsigned int mode, int, void *arg)
{
	auto *key = static_cast<folio_wake_key *>(arg);
	auto *rec = container_of(wait, folio_wait_record, wait);

	if (rec->fo != key->fo || rec->bit_nr != key->bit_nr)
		return 0;
	key->matched = true;

	unsigned int flags = wait->flags;
	if (flags & WQ_FLAG_EXCLUSIVE) {
		if (folio_bit_test(key->fo, key->bit_nr))
			return -1;
		if (flags & WAITF_HANDOFF) {
			if (folio_bit_test_and_set(key->fo, key->bit_nr))
				return -1;
			flags |= WAITF_DONE;
		}
	}
	__atomic_store_n(&wait->flags, flags | WQ_FLAG_WOKEN, __ATOMIC_RELEASE);
	wake_up_state(static_cast<task_struct *>(wait->private_data), mode);
	list_del_init_careful(&wait->entry);
	return (flags & WQ_FLAG_EXCLUSIVE) != 0;
}

static void folio_wake_bit(folio *f, int bit_nr)
{
	waitqueue_head *q = folio_waitqueue(f);
	folio_wake_key key = {f, bit_nr, false};
	wait_entry bookmark = {};
	INIT_LIST_HEAD(&bookmark.entry);

	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	__wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
	while (bookmark.flags & WQ_FLAG_BOOKMARK) {
		spin_unlock_irqrestore(&q->lock, flags);
		cpu_relax();
		spin_lock_irqsave(&q->lock, flags);
		__wake_up_locked_key_bookmark(q, TASK_NORMAL, &key, &bookmark);
	}
	// Another folio's waiters may share the queue: leave waiters set for
	// them; a later wake clears it.
	if (!waitqueue_active(q) || !key.matched)
		folio_clear_waiters(f);
	spin_unlock_irqrestore(&q->lock, flags);
}

static int folio_wait_bit_common(folio *f, int bit_nr, unsigned int state, folio_wait_behaviour behaviour)
{
	waitqueue_head *q = folio_waitqueue(f);
	int unfairness = READ_ONCE(sysctl_page_lock_unfairness);
	folio_wait_record rec = {};
	wait_entry *wait = &rec.wait;

	rec.fo = f;
	rec.bit_nr = bit_nr;
	wait->func = wake_page_function;
	wait->private_data = current;
	INIT_LIST_HEAD(&wait->entry);

repeat:
	wait->flags = 0;
	if (behaviour == folio_wait_behaviour::exclusive) {
		wait->flags = WQ_FLAG_EXCLUSIVE;
		if (--unfairness < 0)
			wait->flags |= WAITF_HANDOFF;
	}

	spin_lock_irq(&q->lock);
	folio_set_waiters(f);
	bool clear;
	if (behaviour == folio_wait_behaviour::exclusive)
		clear = !folio_bit_test_and_set(f, bit_nr);
	else
		clear = !folio_bit_test(f, bit_nr);
	if (clear)
		wait->flags |= WQ_FLAG_WOKEN | WAITF_DONE;
	else
		list_add_tail(&wait->entry, &q->head);
	spin_unlock_irq(&q->lock);

	if (behaviour == folio_wait_behaviour::drop) {
		folio_put(f);
		behaviour = folio_wait_behaviour::shared;
	}

	for (;;) {
		set_current_state(state);
		unsigned int flags = __atomic_load_n(&wait->flags, __ATOMIC_ACQUIRE);
		if (!(flags & WQ_FLAG_WOKEN)) {
			if (signal_pending_state(state, current))
				break;
			io_schedule();
			continue;
		}
		if (behaviour != folio_wait_behaviour::exclusive)
			break;
		if (flags & WAITF_DONE)
			break;
		// Woken but not handed the lock: race for it, or queue again.
		if (folio_bit_test_and_set(f, bit_nr)) {
			__set_current_state(TASK_RUNNING);
			if (!list_empty_careful_acquire(&wait->entry)) {
				spin_lock_irq(&q->lock);
				list_del_init(&wait->entry);
				spin_unlock_irq(&q->lock);
			}
			goto repeat;
		}
		wait->flags |= WAITF_DONE;
		break;
	}

	__set_current_state(TASK_RUNNING);
	if (!list_empty_careful_acquire(&wait->entry)) {
		spin_lock_irq(&q->lock);
		list_del_init(&wait->entry);
		spin_unlock_irq(&q->lock);
	}
	// Only now, off the queue, are the flags stable.
	if (behaviour == folio_wait_behaviour::exclusive)
		return (wait->flags & WAITF_DONE) ? 0 : -EINTR;
	return (wait->flags & WQ_FLAG_WOKEN) ? 0 : -EINTR;
}

void __folio_lock(folio *f)
{
	(void)folio_wait_bit_common(f, PG_locked, TASK_UNINTERRUPTIBLE, folio_wait_behaviour::exclusive);
}

int __folio_lock_killable(folio *f)
{
	return folio_wait_bit_common(f, PG_locked, TASK_KILLABLE, folio_wait_behaviour::exclusive);
}

void folio_unlock(folio *f)
{
	BUG_ON(!folio_test_locked(f));
	// locked and waiters share the low byte: one atomic releases the lock
	// and tells whether anyone may sleep on it.
	unsigned long old = __atomic_fetch_and(&f->flags, ~(1ul << PG_locked), __ATOMIC_RELEASE);
	if (old & (1ul << PG_waiters))
		folio_wake_bit(f, PG_locked);
}

void folio_wait_bit(folio *f, int bit_nr)
{
	(void)folio_wait_bit_common(f, bit_nr, TASK_UNINTERRUPTIBLE, folio_wait_behaviour::shared);
}

int folio_wait_bit_killable(folio *f, int bit_nr)
{
	return folio_wait_bit_common(f, bit_nr, TASK_KILLABLE, folio_wait_behaviour::shared);
}

static int folio_put_wait_locked(folio *f, unsigned int state)
{
	return folio_wait_bit_common(f, PG_locked, state, folio_wait_behaviour::drop);
}

void folio_wait_writeback(folio *f)
{
	while (folio_test_writeback(f))
		folio_wait_bit(f, PG_writeback);
}

int folio_wait_writeback_killable(folio *f)
{
	while (folio_test_writeback(f)) {
		if (folio_wait_bit_killable(f, PG_writeback))
			return -EINTR;
	}
	return 0;
}

void folio_wait_stable(folio *f)
{
	address_space *m = folio_mapping(f);
	if (m && mapping_flag(m, MAPPING_STABLE_WRITES))
		folio_wait_writeback(f);
}

void folio_add_wait_queue(folio *f, wait_entry *waiter)
{
	waitqueue_head *q = folio_waitqueue(f);
	spin_lock_irqsave_guard g(&q->lock);
	list_add_tail(&waiter->entry, &q->head);
	folio_set_waiters(f);
}

void folio_end_writeback(folio *f)
{
	if (folio_test_reclaim(f)) {
		folio_clear_reclaim(f);
		folio_rotate_reclaimable(f);
	}
	folio_get(f);
	if (!__folio_end_writeback(f))
		BUG();
	pglist_data *pgdat = page_pgdat(f);
	int throttled = atomic_read(&pgdat->writeback_throttled);
	if (throttled)
		__acct_reclaim_writeback(pgdat, f, throttled);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	if (folio_test_waiters(f))
		folio_wake_bit(f, PG_writeback);
	folio_put(f);
}

void folio_end_private_2(folio *f)
{
	folio_clear_private_2(f);
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	folio_wake_bit(f, PG_private_2);
	folio_put(f);
}

void folio_wait_private_2(folio *f)
{
	while (folio_test_private_2(f))
		folio_wait_bit(f, PG_private_2);
}

int folio_wait_private_2_killable(folio *f)
{
	while (folio_test_private_2(f)) {
		if (folio_wait_bit_killable(f, PG_private_2))
			return -EINTR;
	}
	return 0;
}

void filemap_invalidate_lock_two(address_space *m1, address_space *m2)
{
	if (m1 > m2) {
		address_space *t = m1;
		m1 = m2;
		m2 = t;
	}
	if (m1)
		down_write(&m1->invalidate_lock);
	if (m2 && m1 != m2)
		down_write(&m2->invalidate_lock);
}

void filemap_invalidate_unlock_two(address_space *m1, address_space *m2)
{
	if (m1)
		up_write(&m1->invalidate_lock);
	if (m2 && m1 != m2)
		up_write(&m2->invalidate_lock);
}

// ---- Lookups -------------------------------------------------------------------

// The slot the cursor rests on, read again.
static void *cursor_reload(xa_cursor *xas)
{
	radix_tree_node *node = xas->node;
	if (!node)
		return READ_ONCE(xas->array->head);
	if (xas_invalid(xas)) {
		XA_STATE(fresh, xas->array, xas->index);
		return xas_load(&fresh);
	}
	return READ_ONCE(node->slots[xas->offset]);
}

// Speculative reference: a folio whose count is zero is being freed and
// one that left its slot meanwhile was removed; both restart the walk.
static folio *try_get_slot(xa_cursor *xas, void *entry)
{
	folio *f = static_cast<folio *>(entry);
	if (!folio_try_get(f))
		return nullptr;
	if (unlikely(cursor_reload(xas) != entry)) {
		folio_put(f);
		return nullptr;
	}
	return f;
}

void *filemap_get_entry(address_space *mapping, unsigned long index)
{
	XA_STATE(xas, &mapping->pages, index);
	void *entry;

	rcu_read_lock();
	for (;;) {
		xas_reset(&xas);
		entry = xas_load(&xas);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			break;
		if (try_get_slot(&xas, entry))
			break;
	}
	rcu_read_unlock();
	return entry;
}

// The next present entry (or the next carrying mark) up to max, with a
// reference if it is a folio.
static void *find_get_entry(xa_cursor *xas, unsigned long max, xa_mark_t mark)
{
	for (;;) {
		void *entry = mark >= XA_MAX_MARKS ? xas_find(xas, max) : xas_find_marked(xas, max, mark);
		if (xas_retry(xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			return entry;
		if (try_get_slot(xas, entry))
			return entry;
		xas_reset(xas);
	}
}

folio *__filemap_get_folio(address_space *mapping, unsigned long index, unsigned int fgp_flags, gfp_t gfp)
{
	folio *f;

repeat:
	f = static_cast<folio *>(filemap_get_entry(mapping, index));
	if (xa_is_value(f))
		f = nullptr;
	if (f) {
		if (fgp_flags & GETF_LOCK) {
			if (fgp_flags & GETF_NOWAIT) {
				if (!folio_trylock(f)) {
					folio_put(f);
					return (folio *)ERR_PTR(-EAGAIN);
				}
			} else {
				folio_lock(f);
			}
			if (unlikely(folio_mapping(f) != mapping)) {
				folio_unlock(f);
				folio_put(f);
				goto repeat;
			}
		}
		if (fgp_flags & GETF_ACCESSED)
			folio_mark_accessed(f);
		if (fgp_flags & GETF_STABLE)
			folio_wait_stable(f);
		return f;
	}

	if (!(fgp_flags & GETF_CREATE))
		return (folio *)ERR_PTR(-ENOENT);
	// stand-in(mm): whether the backing device writes back comes with
	// backing devices; every mapping is taken to.
	if (fgp_flags & GETF_WRITE)
		gfp |= __GFP_WRITE;
	if (fgp_flags & GETF_NOFS)
		gfp &= ~__GFP_FS;
	if (fgp_flags & GETF_NOWAIT) {
		gfp &= ~GFP_KERNEL;
		gfp |= GFP_NOWAIT | __GFP_NOWARN;
	}
	if (WARN_ON_ONCE(!(fgp_flags & (GETF_LOCK | GETF_FOR_MMAP))))
		fgp_flags |= GETF_LOCK;

	page *p = alloc_pages(gfp, 0);
	if (!p)
		return (folio *)ERR_PTR((fgp_flags & GETF_NOWAIT) ? -EAGAIN : -ENOMEM);
	f = static_cast<folio *>(p);
	if (fgp_flags & GETF_ACCESSED)
		__folio_set_referenced(f);
	int err = filemap_add_folio(mapping, f, index, gfp);
	if (err) {
		folio_put(f);
		if (err == -EEXIST)
			goto repeat;
		if (err == -ENOMEM && (fgp_flags & GETF_NOWAIT))
			err = -EAGAIN;
		return (folio *)ERR_PTR(err);
	}
	if (fgp_flags & GETF_FOR_MMAP)
		folio_unlock(f);
	return f;
}

// Where a batch walk leaves start when the range ran out: one past end,
// but never wrapping to 0.
static void batch_range_exhausted(unsigned long *start, unsigned long end)
{
	*start = end == ~0ul ? end : end + 1;
}

unsigned int filemap_get_folios_tag(address_space *mapping, unsigned long *start, unsigned long end,
				    xa_mark_t mark, folio_batch *fbatch)
{
	XA_STATE(xas, &mapping->pages, *start);
	void *entry;

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, mark)) != nullptr) {
		if (xa_is_value(entry))
			continue;
		folio *f = static_cast<folio *>(entry);
		if (!folio_batch_add(fbatch, f)) {
			*start = folio_next_index(f);
			rcu_read_unlock();
			return folio_batch_count(fbatch);
		}
	}
	batch_range_exhausted(start, end);
	rcu_read_unlock();
	return folio_batch_count(fbatch);
}

unsigned int filemap_get_folios(address_space *mapping, unsigned long *start, unsigned long end,
				folio_batch *fbatch)
{
	return filemap_get_folios_tag(mapping, start, end, XA_ANY, fbatch);
}

unsigned int filemap_get_folios_contig(address_space *mapping, unsigned long *start, unsigned long end,
				       folio_batch *fbatch)
{
	unsigned long index = *start;
	bool any = false;

	rcu_read_lock();
	while (index <= end) {
		XA_STATE(xas, &mapping->pages, index);
		void *entry = xas_load(&xas);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			break;
		folio *f = try_get_slot(&xas, entry);
		if (!f)
			continue;
		any = true;
		unsigned long next = folio_next_index(f);
		if (!folio_batch_add(fbatch, f) || next == 0 || next > end) {
			index = next;
			break;
		}
		index = next;
	}
	rcu_read_unlock();
	if (any)
		*start = index;
	return folio_batch_count(fbatch);
}

unsigned int find_get_entries(address_space *mapping, unsigned long *start, unsigned long end,
			      folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->pages, *start);
	void *entry;
	unsigned long last = 0, step = 1;

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_ANY)) != nullptr) {
		indices[fbatch->nr] = xas.index;
		last = xas.index;
		step = xa_is_value(entry) ? 1 : folio_nr_pages(static_cast<folio *>(entry));
		if (!folio_batch_add(fbatch, static_cast<folio *>(entry)))
			break;
	}
	rcu_read_unlock();
	if (folio_batch_count(fbatch))
		*start = last + step;
	return folio_batch_count(fbatch);
}

unsigned int find_lock_entries(address_space *mapping, unsigned long *start, unsigned long end,
			       folio_batch *fbatch, unsigned long *indices)
{
	XA_STATE(xas, &mapping->pages, *start);
	void *entry;
	unsigned long last = 0, step = 1;

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, end, XA_ANY)) != nullptr) {
		if (!xa_is_value(entry)) {
			folio *f = static_cast<folio *>(entry);
			if (f->index < *start || folio_next_index(f) - 1 > end)
				goto put;
			if (!folio_trylock(f))
				goto put;
			if (folio_mapping(f) != mapping || folio_test_writeback(f))
				goto unlock;
			step = folio_nr_pages(f);
		} else {
			step = 1;
		}
		indices[fbatch->nr] = xas.index;
		last = xas.index;
		if (!folio_batch_add(fbatch, static_cast<folio *>(entry)))
			break;
		continue;
unlock:
		folio_unlock(static_cast<folio *>(entry));
put:
		folio_put(static_cast<folio *>(entry));
	}
	rcu_read_unlock();
	if (folio_batch_count(fbatch))
		*start = last + step;
	return folio_batch_count(fbatch);
}

bool filemap_range_has_page(address_space *mapping, loff_t start_byte, loff_t end_byte)
{
	if (end_byte < start_byte)
		return false;
	XA_STATE(xas, &mapping->pages, (unsigned long)(start_byte >> PAGE_SHIFT));
	unsigned long max = (unsigned long)(end_byte >> PAGE_SHIFT);
	bool found = false;

	rcu_read_lock();
	for (;;) {
		void *entry = xas_find(&xas, max);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry)
			break;
		if (xa_is_value(entry))
			continue;
		found = true;
		break;
	}
	rcu_read_unlock();
	return found;
}

static bool slot_is_miss(address_space *mapping, unsigned long index)
{
	XA_STATE(xas, &mapping->pages, index);
	void *entry;
	do {
		entry = xas_load(&xas);
	} while (xas_retry(&xas, entry));
	return !entry || xa_is_value(entry);
}

unsigned long page_cache_next_miss(address_space *mapping, unsigned long index, unsigned long max_scan)
{
	if (!max_scan)
		return index;
	rcu_read_lock();
	while (max_scan--) {
		if (slot_is_miss(mapping, index))
			break;
		if (!max_scan)
			break;
		if (++index == 0)
			break;
	}
	rcu_read_unlock();
	return index;
}

unsigned long page_cache_prev_miss(address_space *mapping, unsigned long index, unsigned long max_scan)
{
	if (!max_scan)
		return index;
	rcu_read_lock();
	while (max_scan--) {
		if (slot_is_miss(mapping, index))
			break;
		if (!max_scan)
			break;
		if (index-- == 0)
			break;
	}
	rcu_read_unlock();
	return index;
}

// Where the search stands after the entry f covering [start, end): a
// value entry or an uptodate folio is all data; one that is not uptodate is
// a hole unless the file system can tell its blocks apart.
static loff_t folio_seek_hole_data(xa_cursor *xas, address_space *mapping, folio *f, loff_t start, loff_t end,
				   bool seek_data)
{
	const address_space_ops_table *ops = mapping->ops;
	if (xa_is_value(f) || folio_test_uptodate(f))
		return seek_data ? start : end;
	if (!ops->is_partially_uptodate)
		return seek_data ? end : start;

	size_t bsz = (size_t)1 << mapping->owner_inode->block_bits;
	xas_pause(xas);
	rcu_read_unlock();
	folio_lock(f);
	if (likely(f->mapping == mapping)) {
		size_t offset = (size_t)(start - folio_pos(f)) & ~(bsz - 1);
		do {
			if (ops->is_partially_uptodate(f, offset, bsz) == seek_data)
				break;
			start = (start + (loff_t)bsz) & ~((loff_t)bsz - 1);
			offset += bsz;
		} while (offset < folio_size(f));
	}
	folio_unlock(f);
	rcu_read_lock();
	return start;
}

loff_t mapping_seek_hole_data(address_space *mapping, loff_t start, loff_t end, int whence)
{
	constexpr int whence_data = 3;
	bool seek_data = whence == whence_data;
	if (end <= start)
		return -ENXIO;
	XA_STATE(xas, &mapping->pages, (unsigned long)(start >> PAGE_SHIFT));
	unsigned long max = (unsigned long)((end - 1) >> PAGE_SHIFT);
	void *entry;

	rcu_read_lock();
	while ((entry = find_get_entry(&xas, max, XA_ANY)) != nullptr) {
		folio *f = static_cast<folio *>(entry);
		loff_t pos = (loff_t)xas.index << PAGE_SHIFT;
		if (start < pos) {
			// A hole lies before this entry.
			if (!seek_data)
				goto unlock;
			start = pos;
		}
		size_t seek_size = xa_is_value(entry) ? PAGE_SIZE : folio_size(f);
		pos = (pos + 1 + (loff_t)seek_size - 1) & ~((loff_t)seek_size - 1);
		start = folio_seek_hole_data(&xas, mapping, f, start, pos, seek_data);
		if (start < pos)
			goto unlock;
		if (start >= end)
			break;
		if (seek_size > PAGE_SIZE)
			xas_set(&xas, (unsigned long)(pos >> PAGE_SHIFT));
		if (!xa_is_value(entry))
			folio_put(f);
	}
	if (seek_data)
		start = -ENXIO;
unlock:
	rcu_read_unlock();
	if (entry && !xa_is_value(entry))
		folio_put(static_cast<folio *>(entry));
	if (start > end)
		return end;
	return start;
}

// ---- Insertion and removal -----------------------------------------------------

int __filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp, void **shadowp)
{
	XA_STATE(xas, &mapping->pages, index);
	long nr = folio_nr_pages(f);

	BUG_ON(!folio_test_locked(f));
	// The cache holds single pages only.
	BUG_ON(folio_order(f) != 0);
	// stand-in(mm): the memory-cgroup charge and the working-set node
	// tracker come with memory cgroups and shadow entries.
	gfp &= __GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_NOWARN;
	folio_ref_add(f, (int)nr);
	f->mapping = mapping;
	f->index = index;

	int err;
	do {
		err = 0;
		void *old_shadow = nullptr;
		xas_lock_irq(&xas);
		void *entry;
		xas_set(&xas, index);
		while ((entry = xas_find_conflict(&xas)) != nullptr) {
			if (!xa_is_value(entry)) {
				err = -EEXIST;
				break;
			}
			old_shadow = entry;
		}
		if (!err) {
			xas_set(&xas, index);
			xas_store(&xas, f);
			if (!xas_error(&xas)) {
				if (shadowp)
					*shadowp = old_shadow;
				mapping->page_count += nr;
				__mod_node_page_state(page_pgdat(f), NR_FILE_PAGES, (int)nr);
				if (folio_test_swapbacked(f))
					__mod_node_page_state(page_pgdat(f), NR_SHMEM, (int)nr);
			}
		}
		xas_unlock_irq(&xas);
	} while (!err && xas_nomem(&xas, gfp));

	if (!err)
		err = xas_error(&xas);
	if (err) {
		xas_destroy(&xas);
		f->mapping = nullptr;
		folio_put_refs(f, (int)nr);
		return err;
	}
	return 0;
}

int filemap_add_folio(address_space *mapping, folio *f, unsigned long index, gfp_t gfp)
{
	void *shadow = nullptr;

	__folio_set_locked(f);
	int err = __filemap_add_folio(mapping, f, index, gfp, &shadow);
	if (unlikely(err)) {
		__folio_clear_locked(f);
		return err;
	}
	WARN_ON_ONCE(folio_test_active(f));
	// stand-in(mm): refaults of shadow entries are handed to the
	// working-set code once it exists; no shadow is ever left yet.
	(void)shadow;
	folio_add_lru(f);
	return 0;
}

static void filemap_unaccount_folio(address_space *mapping, folio *f)
{
	long nr = folio_nr_pages(f);

	if (unlikely(page_mapcount_raw(f) != -1)) {
		pr_alert("BUG: Bad page cache in process %s  pfn:%05lx\n", current->comm, folio_pfn(f));
		dump_stack();
		add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
		if (mapping_exiting(mapping) && folio_ref_count(f) >= page_mapcount_raw(f) + 1 + 2) {
			int mapcount = page_mapcount_raw(f) + 1;
			page_mapcount_reset(f);
			page_ref_sub_and_test(f, mapcount);
		}
	}
	__mod_node_page_state(page_pgdat(f), NR_FILE_PAGES, (int)-nr);
	if (folio_test_swapbacked(f))
		__mod_node_page_state(page_pgdat(f), NR_SHMEM, (int)-nr);
	// A dirty folio leaving the cache takes its dirty counts with it.
	if (folio_test_dirty(f) && mapping->owner_inode) {
		backing_dev_info *bdi = inode_to_bdi(mapping->owner_inode);
		if (bdi && bdi_cap_writeback(bdi))
			folio_account_cleaned(f, mapping->owner_inode->wb ?: &bdi->wb);
	}
}

static void page_cache_delete(address_space *mapping, folio *f, void *shadow)
{
	XA_STATE(xas, &mapping->pages, f->index);

	xas_set_order(&xas, f->index, folio_order(f));
	xas_store(&xas, shadow);
	xas_init_marks(&xas);
	f->mapping = nullptr;
	mapping->page_count -= folio_nr_pages(f);
}

void __filemap_remove_folio(folio *f, void *shadow)
{
	address_space *mapping = f->mapping;
	filemap_unaccount_folio(mapping, f);
	page_cache_delete(mapping, f, shadow);
}

void filemap_free_folio(address_space *mapping, folio *f)
{
	if (mapping->ops && mapping->ops->free_folio)
		mapping->ops->free_folio(f);
	folio_put_refs(f, (int)folio_nr_pages(f));
}

void filemap_remove_folio(folio *f)
{
	address_space *mapping = f->mapping;
	inode *owner = mapping->owner_inode;

	BUG_ON(!folio_test_locked(f));
	if (owner)
		spin_lock(&owner->state_lock);
	xa_lock_irq(&mapping->pages);
	__filemap_remove_folio(f, nullptr);
	xa_unlock_irq(&mapping->pages);
	if (owner) {
		inode_add_lru(owner);
		spin_unlock(&owner->state_lock);
	}
	filemap_free_folio(mapping, f);
}

void delete_from_page_cache_batch(address_space *mapping, folio_batch *fbatch)
{
	unsigned int n = folio_batch_count(fbatch);
	if (!n)
		return;
	inode *owner = mapping->owner_inode;
	if (owner)
		spin_lock(&owner->state_lock);
	xa_lock_irq(&mapping->pages);
	for (unsigned int i = 0; i < n; i++)
		filemap_unaccount_folio(mapping, fbatch->folios[i]);

	// Walk the array once from the first folio, emptying the slots of the
	// batch's folios as they are met in order.
	XA_STATE(xas, &mapping->pages, fbatch->folios[0]->index);
	unsigned int met = 0;
	long total = 0;
	void *entry;
	xas_for_each(&xas, entry, ~0ul) {
		if (met >= n)
			break;
		if (xa_is_value(entry))
			continue;
		if (entry != fbatch->folios[met])
			continue;
		folio *f = fbatch->folios[met++];
		BUG_ON(!folio_test_locked(f));
		f->mapping = nullptr;
		total += folio_nr_pages(f);
		xas_store(&xas, nullptr);
		xas_init_marks(&xas);
	}
	mapping->page_count -= total;
	xa_unlock_irq(&mapping->pages);
	if (owner) {
		inode_add_lru(owner);
		spin_unlock(&owner->state_lock);
	}
	for (unsigned int i = 0; i < n; i++)
		filemap_free_folio(mapping, fbatch->folios[i]);
}

void replace_page_cache_folio(folio *old_folio, folio *new_folio)
{
	address_space *mapping = old_folio->mapping;
	XA_STATE(xas, &mapping->pages, old_folio->index);

	BUG_ON(!folio_test_locked(old_folio) || !folio_test_locked(new_folio));
	BUG_ON(new_folio->mapping);
	folio_get(new_folio);
	new_folio->mapping = mapping;
	new_folio->index = old_folio->index;

	xas_lock_irq(&xas);
	xas_store(&xas, new_folio);
	old_folio->mapping = nullptr;
	__mod_node_page_state(page_pgdat(old_folio), NR_FILE_PAGES, -1);
	__mod_node_page_state(page_pgdat(new_folio), NR_FILE_PAGES, 1);
	if (folio_test_swapbacked(old_folio))
		__mod_node_page_state(page_pgdat(old_folio), NR_SHMEM, -1);
	if (folio_test_swapbacked(new_folio))
		__mod_node_page_state(page_pgdat(new_folio), NR_SHMEM, 1);
	xas_unlock_irq(&xas);
	if (mapping->ops && mapping->ops->free_folio)
		mapping->ops->free_folio(old_folio);
	folio_put(old_folio);
}

bool filemap_release_folio(folio *f, gfp_t gfp)
{
	address_space *mapping = f->mapping;

	BUG_ON(!folio_test_locked(f));
	if (!folio_test_private(f) && !folio_test_private_2(f) &&
	    !(mapping && mapping_flag(mapping, MAPPING_RELEASE_ALWAYS)))
		return true;
	if (folio_test_writeback(f))
		return false;
	if (mapping && mapping->ops && mapping->ops->release_folio)
		return mapping->ops->release_folio(f, gfp);
	return try_to_free_buffers(f);
}

// ---- Reads through the cache -------------------------------------------------------

int filemap_read_folio(file *f, filler_t filler, folio *fo)
{
	folio_clear_error(fo);
	int err = filler(f, fo);
	if (err)
		return err;
	err = folio_wait_bit_killable(fo, PG_locked);
	if (err)
		return err;
	if (folio_test_uptodate(fo))
		return 0;
	if (f)
		f->ra_state.max_pages /= 4;
	return -EIO;
}

static int mapping_read_folio_slot(file *f, folio *fo)
{
	return folio_mapping(fo)->ops->read_folio(f, fo);
}

static folio *do_read_cache_folio(address_space *mapping, unsigned long index, filler_t filler, file *file,
				  gfp_t gfp)
{
	if (!filler)
		filler = mapping_read_folio_slot;
	for (;;) {
		folio *f = static_cast<folio *>(filemap_get_entry(mapping, index));
		if (xa_is_value(f))
			f = nullptr;
		if (!f) {
			page *p = alloc_pages(gfp, 0);
			if (!p)
				return (folio *)ERR_PTR(-ENOMEM);
			f = static_cast<folio *>(p);
			int err = filemap_add_folio(mapping, f, index, gfp);
			if (unlikely(err)) {
				folio_put(f);
				if (err == -EEXIST)
					continue;
				return (folio *)ERR_PTR(err);
			}
		} else {
			if (folio_test_uptodate(f))
				goto out;
			if (!folio_trylock(f)) {
				(void)folio_put_wait_locked(f, TASK_UNINTERRUPTIBLE);
				continue;
			}
			if (!f->mapping) {
				folio_unlock(f);
				folio_put(f);
				continue;
			}
			if (folio_test_uptodate(f)) {
				folio_unlock(f);
				goto out;
			}
		}
		{
			int err = filemap_read_folio(file, filler, f);
			if (err) {
				folio_put(f);
				if (err == RESULT_TRUNCATED_PAGE)
					continue;
				return (folio *)ERR_PTR(err);
			}
		}
out:
		folio_mark_accessed(f);
		return f;
	}
}

folio *read_cache_folio(address_space *mapping, unsigned long index, filler_t filler, file *f)
{
	return do_read_cache_folio(mapping, index, filler, f, mapping_gfp_mask(mapping));
}

page *read_cache_page(address_space *mapping, unsigned long index, filler_t filler, file *f)
{
	folio *fo = read_cache_folio(mapping, index, filler, f);
	if (IS_ERR(fo))
		return (page *)fo;
	return folio_page(fo, index - fo->index);
}

folio *mapping_read_folio_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
	return do_read_cache_folio(mapping, index, nullptr, nullptr, gfp);
}

page *read_cache_page_gfp(address_space *mapping, unsigned long index, gfp_t gfp)
{
	folio *fo = mapping_read_folio_gfp(mapping, index, gfp);
	if (IS_ERR(fo))
		return (page *)fo;
	return folio_page(fo, index - fo->index);
}

// ---- Writeback waits ----------------------------------------------------------------

// Waits for the folios of the range under writeback and reports (and
// clears) the mapping's recorded error.
int filemap_fdatawait_range(address_space *mapping, loff_t start, loff_t end)
{
	if (end < start)
		return 0;
	unsigned long index = (unsigned long)(start >> PAGE_SHIFT);
	unsigned long last = (unsigned long)(end >> PAGE_SHIFT);
	folio_batch fbatch;
	folio_batch_init(&fbatch);
	while (index <= last) {
		unsigned int n = filemap_get_folios_tag(mapping, &index, last, PCACHE_MARK_WRITEBACK, &fbatch);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++)
			folio_wait_writeback(fbatch.folios[i]);
		folio_batch_release(&fbatch);
		cond_resched();
	}
	return filemap_check_errors(mapping);
}

int filemap_write_and_wait_range(address_space *mapping, loff_t lstart, loff_t lend)
{
	if (lend < lstart)
		return 0;
	int err = 0;
	if (mapping->page_count) {
		err = __filemap_fdatawrite_range(mapping, lstart, lend, WRITEBACK_INTEGRITY);
		// An I/O error may mean the device is gone: do not wait on it.
		if (err != -EIO) {
			int err2 = filemap_fdatawait_range(mapping, lstart, lend);
			if (!err)
				err = err2;
			return err;
		}
	}
	int err2 = filemap_check_errors(mapping);
	return err ? err : err2;
}

// ---- Buffered reads ------------------------------------------------------------------

// Consecutive folios from index up to max that need no more I/O; stops
// after the first that is not uptodate or carries the readahead marker.
static void filemap_get_read_batch(address_space *mapping, unsigned long index, unsigned long max,
				   folio_batch *fbatch)
{
	rcu_read_lock();
	while (index <= max) {
		XA_STATE(xas, &mapping->pages, index);
		void *entry = xas_load(&xas);
		if (xas_retry(&xas, entry))
			continue;
		if (!entry || xa_is_value(entry))
			break;
		folio *f = try_get_slot(&xas, entry);
		if (!f)
			continue;
		if (!folio_batch_add(fbatch, f))
			break;
		if (!folio_test_uptodate(f) || folio_test_readahead(f))
			break;
		index = folio_next_index(f);
		if (!index)
			break;
	}
	rcu_read_unlock();
}

static bool filemap_range_uptodate(address_space *mapping, loff_t pos, size_t count, folio *f,
				   bool need_uptodate)
{
	if (folio_test_uptodate(f))
		return true;
	if (need_uptodate || !mapping->ops->is_partially_uptodate)
		return false;
	if (mapping->owner_inode->block_bits >= folio_order(f) + PAGE_SHIFT)
		return false;
	size_t offset;
	if (folio_pos(f) > pos) {
		count -= (size_t)(folio_pos(f) - pos);
		offset = 0;
	} else {
		offset = (size_t)(pos - folio_pos(f));
	}
	return mapping->ops->is_partially_uptodate(f, offset, count);
}

static int filemap_update_page(kiocb *iocb, address_space *mapping, size_t count, folio *f,
			       bool need_uptodate)
{
	int error;

	if (iocb->req_flags & KIO_NOWAIT) {
		if (!down_read_trylock(&mapping->invalidate_lock))
			return -EAGAIN;
	} else {
		filemap_invalidate_lock_shared(mapping);
	}

	if (!folio_trylock(f)) {
		error = -EAGAIN;
		if (iocb->req_flags & (KIO_NOWAIT | KIO_NOIO))
			goto unlock_mapping;
		// stand-in(fs): asynchronous buffered reads (KIO_WAITQ) queue
		// their wait record here once asynchronous I/O exists.
		filemap_invalidate_unlock_shared(mapping);
		(void)folio_put_wait_locked(f, TASK_KILLABLE);
		return RESULT_TRUNCATED_PAGE;
	}

	error = RESULT_TRUNCATED_PAGE;
	if (!f->mapping)
		goto unlock;
	error = 0;
	if (filemap_range_uptodate(mapping, iocb->req_pos, count, f, need_uptodate))
		goto unlock;
	error = -EAGAIN;
	if (iocb->req_flags & (KIO_NOIO | KIO_NOWAIT | KIO_WAITQ))
		goto unlock;
	error = filemap_read_folio(iocb->req_file, mapping->ops->read_folio, f);
	goto unlock_mapping;
unlock:
	folio_unlock(f);
unlock_mapping:
	filemap_invalidate_unlock_shared(mapping);
	if (error == RESULT_TRUNCATED_PAGE)
		folio_put(f);
	return error;
}

static int filemap_create_folio(file *filp, address_space *mapping, unsigned long index, folio_batch *fbatch)
{
	page *p = alloc_pages(mapping_gfp_mask(mapping), 0);
	if (!p)
		return -ENOMEM;
	folio *f = static_cast<folio *>(p);

	filemap_invalidate_lock_shared(mapping);
	int error = filemap_add_folio(mapping, f, index, mapping_gfp_constraint(mapping, GFP_KERNEL));
	if (error == -EEXIST)
		error = RESULT_TRUNCATED_PAGE;
	if (error)
		goto error;
	error = filemap_read_folio(filp, mapping->ops->read_folio, f);
	if (error)
		goto error;
	filemap_invalidate_unlock_shared(mapping);
	folio_batch_add(fbatch, f);
	return 0;
error:
	filemap_invalidate_unlock_shared(mapping);
	folio_put(f);
	return error;
}

static int filemap_get_pages(kiocb *iocb, size_t count, folio_batch *fbatch, bool need_uptodate)
{
	file *filp = iocb->req_file;
	address_space *mapping = filp->mapping;
	unsigned long index = (unsigned long)(iocb->req_pos >> PAGE_SHIFT);
	unsigned long last_index = (unsigned long)((iocb->req_pos + (loff_t)count + PAGE_SIZE - 1) >> PAGE_SHIFT);
	int err = 0;

retry:
	if (fatal_signal_pending(current))
		return -EINTR;

	filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	if (!folio_batch_count(fbatch)) {
		if (iocb->req_flags & KIO_NOIO)
			return -EAGAIN;
		readahead_request rac = readahead_request_for(filp, mapping, index);
		page_cache_sync_ra(&rac, last_index - index);
		filemap_get_read_batch(mapping, index, last_index - 1, fbatch);
	}
	if (!folio_batch_count(fbatch)) {
		if (iocb->req_flags & (KIO_NOWAIT | KIO_WAITQ))
			return -EAGAIN;
		err = filemap_create_folio(filp, mapping, index, fbatch);
		if (err == RESULT_TRUNCATED_PAGE)
			goto retry;
		return err;
	}

	{
		folio *f = fbatch->folios[folio_batch_count(fbatch) - 1];
		if (folio_test_readahead(f)) {
			if (iocb->req_flags & KIO_NOIO) {
				err = -EAGAIN;
				goto err;
			}
			readahead_request rac = readahead_request_for(filp, mapping, f->index);
			page_cache_async_ra(&rac, f, last_index - f->index);
		}
		if (!folio_test_uptodate(f)) {
			if ((iocb->req_flags & KIO_WAITQ) && folio_batch_count(fbatch) > 1)
				iocb->req_flags |= KIO_NOWAIT;
			err = filemap_update_page(iocb, mapping, count, f, need_uptodate);
			if (err)
				goto err;
		}
	}
	return 0;
err:
	if (err < 0)
		folio_put(fbatch->folios[folio_batch_count(fbatch) - 1]);
	fbatch->nr--;
	if (likely(fbatch->nr))
		return 0;
	if (err == RESULT_TRUNCATED_PAGE)
		goto retry;
	return err;
}

static bool pos_same_folio(loff_t pos1, loff_t pos2, const folio *f)
{
	unsigned int shift = PAGE_SHIFT + folio_order(f);
	return (pos1 >> shift) == (pos2 >> shift);
}

static void read_touch_atime(file *f) { if (!(f->status_flags & OPEN_NO_ATIME)) touch_atime(&f->path); }

ssize_t filemap_read(kiocb *iocb, iov_iter *iter, ssize_t already_read)
{
	file *filp = iocb->req_file;
	readahead_state *ra = &filp->ra_state;
	address_space *mapping = filp->mapping;
	inode *ino = mapping->owner_inode;
	folio_batch fbatch;
	int error = 0;
	loff_t max_bytes = ino->sb->s_maxbytes;

	if (unlikely(iocb->req_pos >= max_bytes))
		return 0;
	if (unlikely(!iov_iter_count(iter)))
		return 0;
	iov_iter_truncate(iter, (u64)(max_bytes - iocb->req_pos));
	folio_batch_init(&fbatch);
	loff_t last_pos = ra->last_pos;

	do {
		cond_resched();
		if ((iocb->req_flags & KIO_WAITQ) && already_read)
			iocb->req_flags |= KIO_NOWAIT;
		if (unlikely(iocb->req_pos >= i_size_read(ino)))
			break;

		error = filemap_get_pages(iocb, iov_iter_count(iter), &fbatch, false);
		if (error < 0)
			break;

		// The folios are uptodate now, so the size read after them
		// covers their data.
		loff_t isize = i_size_read(ino);
		if (unlikely(iocb->req_pos >= isize))
			goto put_folios;
		{
			loff_t end_offset = min_t(loff_t, isize, iocb->req_pos + (loff_t)iov_iter_count(iter));

			if (!pos_same_folio(iocb->req_pos, last_pos - 1, fbatch.folios[0]))
				folio_mark_accessed(fbatch.folios[0]);
			for (unsigned int i = 1; i < folio_batch_count(&fbatch); i++)
				folio_mark_accessed(fbatch.folios[i]);

			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
				folio *f = fbatch.folios[i];
				size_t fsize = folio_size(f);
				size_t offset = (size_t)(iocb->req_pos & (loff_t)(fsize - 1));

				if (folio_pos(f) >= end_offset)
					break;
				size_t bytes = (size_t)min_t(loff_t, end_offset - iocb->req_pos, (loff_t)(fsize - offset));
				size_t copied = copy_page_to_iter(f, offset, bytes, iter);
				already_read += copied;
				iocb->req_pos += copied;
				last_pos = iocb->req_pos;
				if (copied < bytes) {
					error = -EFAULT;
					break;
				}
			}
		}
put_folios:
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
			folio_put(fbatch.folios[i]);
		folio_batch_init(&fbatch);
	} while (iov_iter_count(iter) && iocb->req_pos < i_size_read(ino) && !error);

	read_touch_atime(filp);
	ra->last_pos = last_pos;
	return already_read ? already_read : error;
}

ssize_t generic_file_read_iter(kiocb *iocb, iov_iter *iter)
{
	size_t count = iov_iter_count(iter);
	ssize_t retval = 0;

	if (!count)
		return 0;
	if (iocb->req_flags & KIO_DIRECT) {
		file *filp = iocb->req_file;
		address_space *mapping = filp->mapping;
		inode *ino = mapping->owner_inode;

		retval = kiocb_write_and_wait(iocb, count);
		if (retval < 0)
			return retval;
		read_touch_atime(filp);
		if (!mapping->ops->direct_IO)
			return -EINVAL;
		retval = mapping->ops->direct_IO(iocb, iter);
		if (retval >= 0) {
			iocb->req_pos += retval;
			count -= (size_t)retval;
		}
		if (retval != -EIOCBQUEUED)
			iov_iter_revert(iter, count - iov_iter_count(iter));
		if (retval < 0 || !count || iocb->req_pos >= i_size_read(ino))
			return retval;
	}
	return filemap_read(iocb, iter, retval);
}

// ---- Direct I/O around the cache -------------------------------------------------------

int kiocb_write_and_wait(kiocb *iocb, size_t count)
{
	address_space *mapping = iocb->req_file->mapping;
	loff_t pos = iocb->req_pos;
	loff_t end = pos + (loff_t)count - 1;

	if (iocb->req_flags & KIO_NOWAIT) {
		if (!mapping->page_count)
			return 0;
		if (!xa_marked(&mapping->pages, PCACHE_MARK_DIRTY) &&
		    !xa_marked(&mapping->pages, PCACHE_MARK_WRITEBACK))
			return 0;
		// Any dirty, locked or writeback folio in the range would block.
		bool busy = false;
		XA_STATE(xas, &mapping->pages, (unsigned long)(pos >> PAGE_SHIFT));
		void *entry;
		rcu_read_lock();
		xas_for_each(&xas, entry, (unsigned long)(end >> PAGE_SHIFT)) {
			if (xas_retry(&xas, entry) || xa_is_value(entry))
				continue;
			folio *f = static_cast<folio *>(entry);
			if (folio_test_dirty(f) || folio_test_locked(f) || folio_test_writeback(f)) {
				busy = true;
				break;
			}
		}
		rcu_read_unlock();
		return busy ? -EAGAIN : 0;
	}
	return filemap_write_and_wait_range(mapping, pos, end);
}

int kiocb_invalidate_pages(kiocb *iocb, size_t count)
{
	address_space *mapping = iocb->req_file->mapping;
	loff_t pos = iocb->req_pos;
	loff_t end = pos + (loff_t)count - 1;

	if (iocb->req_flags & KIO_NOWAIT) {
		if (filemap_range_has_page(mapping, pos, end))
			return -EAGAIN;
	} else {
		int ret = filemap_write_and_wait_range(mapping, pos, end);
		if (ret)
			return ret;
	}
	return invalidate_inode_pages2_range(mapping, (unsigned long)(pos >> PAGE_SHIFT),
					     (unsigned long)(end >> PAGE_SHIFT));
}

void dio_warn_stale_pagecache(file *filp)
{
	static unsigned long window_start;
	static unsigned int reports;
	char pathname[128];

	// Every open file sees the error at its next sync.
	errseq_set(&filp->mapping->error_seq, -EIO);
	unsigned long now = jiffies;
	if (!window_start || time_after(now, window_start + 8640000ul)) {
		window_start = now;
		reports = 0;
	}
	if (reports >= 10)
		return;
	reports++;
	char *path = d_path(&filp->path, pathname, sizeof(pathname));
	if (IS_ERR(path))
		path = (char *)"(unknown)";
	pr_crit("Page cache invalidation failure on direct I/O.  Possible data corruption due to collision with buffered I/O!\n");
	pr_crit("File: %s PID: %d Comm: %.20s\n", path, current->pid, current->comm);
}

void kiocb_invalidate_post_direct_write(kiocb *iocb, size_t count)
{
	address_space *mapping = iocb->req_file->mapping;
	if (mapping->page_count &&
	    invalidate_inode_pages2_range(mapping, (unsigned long)(iocb->req_pos >> PAGE_SHIFT),
					  (unsigned long)((iocb->req_pos + (loff_t)count - 1) >> PAGE_SHIFT)))
		dio_warn_stale_pagecache(iocb->req_file);
}

ssize_t generic_file_direct_write(kiocb *iocb, iov_iter *from)
{
	file *filp = iocb->req_file;
	address_space *mapping = filp->mapping;
	inode *ino = mapping->owner_inode;
	size_t write_len = iov_iter_count(from);

	int err = kiocb_invalidate_pages(iocb, write_len);
	if (err) {
		if (err == -EBUSY)
			return 0;
		return err;
	}
	if (!mapping->ops->direct_IO)
		return -EINVAL;
	ssize_t written = mapping->ops->direct_IO(iocb, from);
	if (written > 0) {
		kiocb_invalidate_post_direct_write(iocb, (size_t)written);
		loff_t pos = iocb->req_pos + written;
		write_len -= (size_t)written;
		if (pos > i_size_read(ino) && !S_ISBLK(ino->i_mode)) {
			i_size_write(ino, pos);
			// stand-in(fs): marking the inode dirty comes with inode
			// writeback.
		}
		iocb->req_pos = pos;
	}
	if (written != -EIOCBQUEUED)
		iov_iter_revert(from, write_len - iov_iter_count(from));
	return written;
}

// ---- Buffered writes ------------------------------------------------------------------

ssize_t generic_perform_write(kiocb *iocb, iov_iter *i)
{
	file *filp = iocb->req_file;
	loff_t pos = iocb->req_pos;
	address_space *mapping = filp->mapping;
	const address_space_ops_table *a_ops = mapping->ops;
	long status = 0;
	ssize_t written = 0;

	do {
		page *pg;
		void *fsdata = nullptr;
		size_t offset = (size_t)(pos & (PAGE_SIZE - 1));
		size_t bytes = min(PAGE_SIZE - offset, iov_iter_count(i));
		size_t copied;

again:
		// Fault the source in before any page is locked.
		if (unlikely(fault_in_iov_iter_readable(i, bytes) == bytes)) {
			status = -EFAULT;
			break;
		}
		if (fatal_signal_pending(current)) {
			status = -EINTR;
			break;
		}
		status = a_ops->write_begin(filp, mapping, pos, (unsigned int)bytes, &pg, &fsdata);
		if (unlikely(status < 0))
			break;

		copied = copy_page_from_iter_atomic(pg, offset, bytes, i);
		status = a_ops->write_end(filp, mapping, pos, (unsigned int)bytes, (unsigned int)copied, pg, fsdata);
		if (unlikely(status != (long)copied)) {
			iov_iter_revert(i, copied - (size_t)max(status, 0l));
			if (unlikely(status < 0))
				break;
		}
		cond_resched();

		if (unlikely(status == 0)) {
			// The file system took none of a short copy: retry with
			// what the source could give.
			if (copied)
				bytes = copied;
			goto again;
		}
		pos += status;
		written += status;
		// stand-in(mm): dirty throttling (balance_dirty_pages_ratelimited)
		// comes with the dirty limits.
	} while (iov_iter_count(i));

	if (!written)
		return status;
	iocb->req_pos += written;
	return written;
}

ssize_t __generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
	int err = kiocb_modified(iocb);
	if (err)
		return err;
	if (iocb->req_flags & KIO_DIRECT) {
		ssize_t direct = generic_file_direct_write(iocb, from);
		if (direct < 0 || !iov_iter_count(from))
			return direct;
		return direct_write_fallback(iocb, from, direct, generic_perform_write(iocb, from));
	}
	return generic_perform_write(iocb, from);
}

ssize_t generic_file_write_iter(kiocb *iocb, iov_iter *from)
{
	file *filp = iocb->req_file;
	inode *ino = filp->mapping->owner_inode;
	ssize_t ret;

	inode_lock(ino);
	ret = generic_write_checks(iocb, from);
	if (ret > 0)
		ret = __generic_file_write_iter(iocb, from);
	inode_unlock(ino);

	if (ret > 0 && ((iocb->req_flags & KIO_DSYNC) || (ino->attr_flags & S_SYNC) ||
			(ino->sb->s_mount_flags & SB_SYNCHRONOUS))) {
		if (filp->ops && filp->ops->fsync) {
			int err = filp->ops->fsync(filp, iocb->req_pos - ret, iocb->req_pos - 1,
						   !(iocb->req_flags & KIO_SYNC));
			if (err)
				ret = err;
		}
	}
	return ret;
}

// ---- File-mapping faults ----------------------------------------------------------

// Faults that miss the cache do no read-around while the file's miss
// counter is above this; the counter saturates at ten times it.
constexpr unsigned int MMAP_LOTSAMISS = 100;

static unsigned long last_page_of(const inode *ino)
{
	return (unsigned long)((i_size_read(ino) + PAGE_SIZE - 1) >> PAGE_SHIFT);
}

// Before sleeping for I/O the fault may give up the mmap lock, once: the
// file is pinned and the fault ends with VM_FAULT_AGAIN, to be repeated
// with FLT_TRIED.
static file *maybe_unlock_mmap_for_io(fault_context *ctx, file *pinned)
{
	if (pinned)
		return pinned;
	if ((ctx->flags & (FLT_ALLOW_RETRY | FLT_TRIED | FLT_RETRY_NOWAIT)) != FLT_ALLOW_RETRY)
		return nullptr;
	file *f = get_file(ctx->area->file);
	up_read(&ctx->area->owner_mm->mmap_lock);
	return f;
}

static file *do_async_mmap_readahead(fault_context *ctx, folio *fo)
{
	file *filp = ctx->area->file;
	readahead_state *ra = &filp->ra_state;
	file *pinned = nullptr;
	if ((ctx->area->region_flags & REGION_RAND_READ) || !ra->max_pages)
		return nullptr;
	unsigned int misses = READ_ONCE(ra->mmap_misses);
	if (misses)
		WRITE_ONCE(ra->mmap_misses, misses - 1);
	if (folio_test_readahead(fo)) {
		pinned = maybe_unlock_mmap_for_io(ctx, pinned);
		readahead_request rac = readahead_request_for(filp, filp->mapping, ctx->index);
		page_cache_async_ra(&rac, fo, ra->max_pages);
	}
	return pinned;
}

static file *do_sync_mmap_readahead(fault_context *ctx)
{
	file *filp = ctx->area->file;
	readahead_state *ra = &filp->ra_state;
	file *pinned = nullptr;
	if ((ctx->area->region_flags & REGION_RAND_READ) || !ra->max_pages)
		return nullptr;
	readahead_request rac = readahead_request_for(filp, filp->mapping, ctx->index);
	if (ctx->area->region_flags & REGION_SEQ_READ) {
		pinned = maybe_unlock_mmap_for_io(ctx, pinned);
		page_cache_sync_ra(&rac, ra->max_pages);
		return pinned;
	}
	unsigned int misses = READ_ONCE(ra->mmap_misses);
	if (misses < MMAP_LOTSAMISS * 10)
		WRITE_ONCE(ra->mmap_misses, ++misses);
	if (misses > MMAP_LOTSAMISS)
		return pinned;
	// Read around the fault.
	pinned = maybe_unlock_mmap_for_io(ctx, pinned);
	long start = (long)ctx->index - (long)(ra->max_pages / 2);
	ra->window_start = start > 0 ? (unsigned long)start : 0;
	ra->window_pages = ra->max_pages;
	ra->async_pages = ra->max_pages / 4;
	rac.index = ra->window_start;
	do_page_cache_ra(&rac, ra->window_pages, ra->async_pages);
	return pinned;
}

// Locks the folio for the fault; false when the fault must be retried (the
// mmap lock is released then unless FLT_RETRY_NOWAIT kept it).
static bool lock_folio_maybe_drop_mmap(fault_context *ctx, folio *fo, file **pinned)
{
	if (folio_trylock(fo))
		return true;
	if (ctx->flags & FLT_RETRY_NOWAIT)
		return false;
	*pinned = maybe_unlock_mmap_for_io(ctx, *pinned);
	if (ctx->flags & FLT_KILLABLE) {
		if (folio_lock_killable(fo)) {
			if (!*pinned)
				up_read(&ctx->area->owner_mm->mmap_lock);
			return false;
		}
	} else {
		folio_lock(fo);
	}
	return true;
}

vm_fault_t filemap_fault(fault_context *ctx)
{
	file *filp = ctx->area->file;
	address_space *mapping = filp->mapping;
	inode *ino = mapping->owner_inode;
	unsigned long index = ctx->index;
	file *pinned = nullptr;
	bool invalidate_held = false;
	vm_fault_t ret = 0;
	folio *fo;

	if (index >= last_page_of(ino))
		return VM_FAULT_BUS;

	fo = static_cast<folio *>(filemap_get_entry(mapping, index));
	if (xa_is_value(fo))
		fo = nullptr;
	if (fo) {
		if (!(ctx->flags & FLT_TRIED))
			pinned = do_async_mmap_readahead(ctx, fo);
		if (!folio_test_uptodate(fo)) {
			filemap_invalidate_lock_shared(mapping);
			invalidate_held = true;
		}
	} else {
		ret = VM_FAULT_MAJ;
		pinned = do_sync_mmap_readahead(ctx);
retry_find:
		if (!invalidate_held) {
			filemap_invalidate_lock_shared(mapping);
			invalidate_held = true;
		}
		fo = __filemap_get_folio(mapping, index, GETF_CREATE | GETF_FOR_MMAP, ctx->alloc_gfp);
		if (IS_ERR(fo)) {
			fo = nullptr;
			if (pinned)
				goto out_retry;
			filemap_invalidate_unlock_shared(mapping);
			return VM_FAULT_OOM;
		}
	}

	if (!lock_folio_maybe_drop_mmap(ctx, fo, &pinned))
		goto out_retry;
	if (unlikely(fo->mapping != mapping)) {
		folio_unlock(fo);
		folio_put(fo);
		goto retry_find;
	}
	if (unlikely(!folio_test_uptodate(fo))) {
		if (!invalidate_held) {
			// It was uptodate when found; it is being invalidated.
			folio_unlock(fo);
			folio_put(fo);
			goto retry_find;
		}
		goto page_not_uptodate;
	}
	if (pinned) {
		folio_unlock(fo);
		goto out_retry;
	}
	if (invalidate_held)
		filemap_invalidate_unlock_shared(mapping);

	// The size again, now that truncation cannot pass the folio lock.
	if (unlikely(index >= last_page_of(ino))) {
		folio_unlock(fo);
		folio_put(fo);
		return VM_FAULT_BUS;
	}
	ctx->page = folio_page(fo, index - fo->index);
	return ret | VM_FAULT_PAGE_LOCKED;

page_not_uptodate: {
	pinned = maybe_unlock_mmap_for_io(ctx, pinned);
	int err = filemap_read_folio(filp, mapping->ops->read_folio, fo);
	if (pinned)
		goto out_retry;
	folio_put(fo);
	if (!err || err == RESULT_TRUNCATED_PAGE)
		goto retry_find;
	filemap_invalidate_unlock_shared(mapping);
	return VM_FAULT_BUS;
}

out_retry:
	if (fo)
		folio_put(fo);
	if (invalidate_held)
		filemap_invalidate_unlock_shared(mapping);
	if (pinned)
		fput(pinned);
	return ret | VM_FAULT_AGAIN;
}

// The next cached folio in the walk up to end that can be mapped without
// waiting: uptodate, no readahead mark, unlocked, inside the file. Returned
// locked with a reference.
static folio *next_uptodate_folio(xa_cursor *xas, address_space *mapping, unsigned long end)
{
	for (void *entry = xas_find(xas, end); entry; entry = xas_find(xas, end)) {
		if (xas_retry(xas, entry) || xa_is_value(entry))
			continue;
		folio *fo = static_cast<folio *>(entry);
		if (folio_test_locked(fo))
			continue;
		if (!folio_try_get(fo))
			continue;
		if (unlikely(fo != cursor_reload(xas)))
			goto skip;
		if (!folio_test_uptodate(fo) || folio_test_readahead(fo))
			goto skip;
		if (!folio_trylock(fo))
			goto skip;
		if (fo->mapping != mapping || !folio_test_uptodate(fo) ||
		    xas->index >= last_page_of(mapping->owner_inode))
			goto unlock;
		return fo;
unlock:
		folio_unlock(fo);
skip:
		folio_put(fo);
	}
	return nullptr;
}

vm_fault_t filemap_map_pages(fault_context *ctx, unsigned long start_pgoff, unsigned long end_pgoff)
{
	vm_area_struct *vma = ctx->area;
	file *filp = vma->file;
	address_space *mapping = filp->mapping;
	unsigned long last_pgoff = start_pgoff;
	unsigned int examined = 0;
	vm_fault_t ret = 0;

	rcu_read_lock();
	XA_STATE(xas, &mapping->pages, start_pgoff);
	unsigned long last_page = last_page_of(mapping->owner_inode);
	if (!last_page) {
		rcu_read_unlock();
		return 0;
	}
	unsigned long file_end = last_page - 1;
	if (end_pgoff > file_end)
		end_pgoff = file_end;
	folio *fo = next_uptodate_folio(&xas, mapping, end_pgoff);
	if (!fo)
		goto out;
	{
		// A candidate holding the file's last page never creates a
		// page table here.
		bool install = folio_next_index(fo) <= file_end;
		unsigned long addr = vma->region_start + ((start_pgoff - vma->page_offset) << PAGE_SHIFT);
		if (!fault_pte_map_lock(ctx, addr, install)) {
			folio_unlock(fo);
			folio_put(fo);
			goto out;
		}
		u64 *start_pte = ctx->pte_ptr;
		do {
			unsigned long step = xas.index - last_pgoff;
			ctx->pte_ptr += step;
			addr += step << PAGE_SHIFT;
			last_pgoff = xas.index;
			page *p = folio_page(fo, xas.index - fo->index);
			examined++;
			if (!(READ_ONCE(*ctx->pte_ptr) & ~(u64)(_PAGE_ACCESSED | _PAGE_DIRTY))) {
				set_pte_range(ctx, p, addr);
				folio_get(fo);
				if (addr == ctx->addr)
					ret = VM_FAULT_NO_PAGE;
			}
			folio_unlock(fo);
			folio_put(fo);
		} while ((fo = next_uptodate_folio(&xas, mapping, end_pgoff)) != nullptr);
		ctx->pte_ptr = start_pte;
		fault_pte_unmap_unlock(ctx);
	}
out:
	rcu_read_unlock();
	unsigned int misses = READ_ONCE(filp->ra_state.mmap_misses);
	WRITE_ONCE(filp->ra_state.mmap_misses, examined >= misses ? 0 : misses - examined);
	return ret;
}


vm_fault_t filemap_page_mkwrite(fault_context *ctx)
{
	file *filp = ctx->area->file;
	inode *ino = file_inode(filp);
	folio *fo = page_folio(ctx->page);

	sb_start_pagefault(ino->sb);
	(void)file_update_time(filp);
	folio_lock(fo);
	if (fo->mapping != ino->mapping) {
		folio_unlock(fo);
		sb_end_pagefault(ino->sb);
		return VM_FAULT_NO_PAGE;
	}
	// Dirty before the write through the mapping lands, so that
	// writeback cannot miss it.
	folio_mark_dirty(fo);
	folio_wait_stable(fo);
	sb_end_pagefault(ino->sb);
	return VM_FAULT_PAGE_LOCKED;
}

const vm_ops_table filemap_vm_ops = {
	.fault = filemap_fault,
	.map_pages = filemap_map_pages,
	.page_mkwrite = filemap_page_mkwrite,
};

int generic_file_mmap(file *f, vm_area_struct *vma)
{
	if (!f->mapping->ops->read_folio)
		return -ENOEXEC;
	read_touch_atime(f);
	vma->ops = &filemap_vm_ops;
	return 0;
}

int generic_file_readonly_mmap(file *f, vm_area_struct *vma)
{
	if ((vma->region_flags & REGION_SHARED) && (vma->region_flags & REGION_MAY_WRITE))
		return -EINVAL;
	return generic_file_mmap(f, vma);
}

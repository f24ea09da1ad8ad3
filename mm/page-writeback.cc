// Dirty-page limits, the writeback settings, and starting writeback of a
// mapping's pages.
//
// stand-in(mm): dirty throttling (balance_dirty_pages), per-device shares of
// the limits, bandwidth estimation and the generic per-folio writepages
// come with folio writeback; the limits here are global and a mapping
// without a writepages slot writes nothing.
#include <omvek/reclaim.h>
#include <omvek/pagemap.h>
#include <omvek/errno.h>
#include <omvek/errseq.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/sched.h>
#include <omvek/vmstat.h>
#include <omvek/writeback.h>

unsigned int dirty_writeback_interval = 500;
unsigned int dirty_expire_interval = 3000;
int dirty_background_ratio = 10;
unsigned long dirty_background_bytes;
int vm_dirty_ratio = 20;

// Memory that may hold dirty page-cache pages.
static unsigned long global_dirtyable_memory(void)
{
	return global_zone_page_state(NR_FREE_PAGES) + global_node_page_state(NR_ACTIVE_FILE) +
	       global_node_page_state(NR_INACTIVE_FILE);
}

bool node_dirty_ok(pglist_data *pgdat)
{
	return true;
}

void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty)
{
	unsigned long avail = global_dirtyable_memory();
	unsigned long dirty = avail / 100 * (unsigned long)vm_dirty_ratio;
	unsigned long bg;
	if (dirty_background_bytes)
		bg = (dirty_background_bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	else
		bg = avail / 100 * (unsigned long)dirty_background_ratio;
	if (bg >= dirty)
		bg = dirty / 2;
	*pbackground = bg;
	*pdirty = dirty;
}

bool wb_over_bg_thresh(writeback_owner *wb)
{
	unsigned long bg, dirty;
	global_dirty_limits(&bg, &dirty);
	if (dirty_background_bytes)
		bg = (dirty_background_bytes + PAGE_SIZE - 1) / PAGE_SIZE;
	return (unsigned long)wb_stat(wb, WB_RECLAIMABLE) > bg;
}

bool noop_dirty_folio(address_space *, folio *f)
{
	if (!folio_test_dirty(f))
		return !folio_test_set_dirty(f);
	return false;
}

// stand-in(mm): the mapping's dirty mark, the dirty counters and inode
// dirtying of the generic dirty_folio come with folio writeback; a mapping
// without the slot only gets the flag.
bool folio_mark_dirty(folio *f)
{
	address_space *mapping = folio_mapping(f);
	if (mapping) {
		// A folio redirtied while reclaim waited on its writeback is no
		// longer to be rotated.
		if (folio_test_reclaim(f))
			folio_clear_reclaim(f);
		if (mapping->ops && mapping->ops->dirty_folio)
			return mapping->ops->dirty_folio(mapping, f);
	}
	return !folio_test_set_dirty(f);
}

// ---- Starting and waiting for a mapping's writeback ---------------------------------

bool mapping_tagged(const address_space *mapping, unsigned int mark)
{
	return xa_marked(&mapping->pages, mark);
}

int do_writepages(address_space *mapping, writeback_params *wbp)
{
	if (wbp->to_write <= 0)
		return 0;
	if (mapping->ops && mapping->ops->writepages)
		return mapping->ops->writepages(mapping, wbp);
	return 0;
}

int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end,
			       writeback_sync_modes mode)
{
	writeback_params wbp = {};
	wbp.to_write = WB_PAGES_ALL;
	wbp.range_from = start;
	wbp.range_to = end;
	wbp.mode = mode;
	if (!mapping->ops || !mapping->ops->writepages)
		return 0;
	return do_writepages(mapping, &wbp);
}

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WRITEBACK_INTEGRITY);
}

void filemap_fdatawait_keep_errors(address_space *mapping)
{
	unsigned long index = 0;
	folio_batch fbatch;
	folio_batch_init(&fbatch);
	for (;;) {
		unsigned int n = filemap_get_folios_tag(mapping, &index, ~0ul, PCACHE_MARK_WRITEBACK, &fbatch);
		if (!n)
			break;
		for (unsigned int i = 0; i < n; i++)
			folio_wait_writeback(fbatch.folios[i]);
		folio_batch_release(&fbatch);
		cond_resched();
	}
}

int file_check_and_advance_wb_err(file *f)
{
	address_space *mapping = f->mapping;
	if (!mapping || errseq_check(&mapping->error_seq, READ_ONCE(f->wb_err_seen)) == 0)
		return 0;
	spin_lock_guard g(&f->state_lock);
	return errseq_check_and_advance(&mapping->error_seq, &f->wb_err_seen);
}

int file_write_and_wait_range(file *f, loff_t start, loff_t end)
{
	address_space *mapping = f->mapping;
	int err = 0;
	if (mapping->page_count) {
		err = __filemap_fdatawrite_range(mapping, start, end, WRITEBACK_INTEGRITY);
		// Writeback already running is waited for even when starting
		// more failed; the error stays recorded for other openers.
		filemap_fdatawait_keep_errors(mapping);
	}
	int err2 = file_check_and_advance_wb_err(f);
	// The error sequence has told this file; the one-shot flags would
	// report the same failure again to the next waiter of the mapping,
	// which may be this file's own metadata sync.
	mapping_clear_flag(mapping, MAPPING_EIO);
	mapping_clear_flag(mapping, MAPPING_ENOSPC);
	return err ? err : err2;
}

int file_fdatawait_range(file *f, loff_t start, loff_t end)
{
	int err = filemap_fdatawait_range(f->mapping, start, end);
	int err2 = file_check_and_advance_wb_err(f);
	return err ? err : err2;
}

// ---- Dirty and write-back marks of folios -----------------------------------------

// Tags an already-dirty folio in its mapping's index so that write-back
// walkers find it.
// stand-in(mm): the dirty page counters and their cgroup share come with
// dirty accounting; only the index tag is kept.
void __folio_mark_dirty(folio *f, address_space *mapping, int warn)
{
	unsigned long flags;
	xa_lock_irqsave(&mapping->pages, flags);
	if (f->mapping == mapping) {
		WARN_ON_ONCE(warn && !folio_test_uptodate(f));
		__xa_set_mark(&mapping->pages, f->index, PCACHE_MARK_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->pages, flags);
}

void folio_cancel_dirty(folio *f)
{
	address_space *mapping = folio_mapping(f);
	if (!folio_test_clear_dirty(f) || !mapping)
		return;
	unsigned long flags;
	xa_lock_irqsave(&mapping->pages, flags);
	if (f->mapping == mapping)
		__xa_clear_mark(&mapping->pages, f->index, PCACHE_MARK_DIRTY);
	xa_unlock_irqrestore(&mapping->pages, flags);
}

bool folio_clear_dirty_for_io(folio *f)
{
	BUG_ON(!folio_test_locked(f));
	// The dirty tag stays until write-back starts, so a concurrent walker
	// of the tag still sees the folio as pending.
	return folio_test_clear_dirty(f);
}

bool folio_redirty_for_writepage(writeback_params *wbp, folio *f)
{
	wbp->skipped += folio_nr_pages(f);
	return folio_mark_dirty(f);
}

void __folio_start_writeback(folio *f, bool keep_write)
{
	BUG_ON(!folio_test_locked(f));
	address_space *mapping = folio_mapping(f);
	bool was = folio_test_set_writeback(f);
	BUG_ON(was);
	if (!mapping)
		return;
	unsigned long flags;
	xa_lock_irqsave(&mapping->pages, flags);
	if (f->mapping == mapping) {
		__xa_set_mark(&mapping->pages, f->index, PCACHE_MARK_WRITEBACK);
		if (!folio_test_dirty(f))
			__xa_clear_mark(&mapping->pages, f->index, PCACHE_MARK_DIRTY);
		if (!keep_write)
			__xa_clear_mark(&mapping->pages, f->index, PCACHE_MARK_TOWRITE);
	}
	xa_unlock_irqrestore(&mapping->pages, flags);
}

void __filemap_set_wb_err(address_space *mapping, int err)
{
	errseq_set(&mapping->error_seq, err);
}

void mapping_set_error(address_space *mapping, int error)
{
	if (!error)
		return;
	__filemap_set_wb_err(mapping, error);
	if (mapping->owner_inode && mapping->owner_inode->sb)
		errseq_set(&mapping->owner_inode->sb->s_error_seq, error);
	mapping_set_flag(mapping, error == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO);
}

// Calls fn with each dirty folio of the range, locked, and returns the
// first error. Integrity passes tag the range first so that folios dirtied
// during the walk do not keep it going forever.
// stand-in(mm): cyclic passes and the range_cyclic resume point come with
// the flusher's use of them; every walk starts at range_from.
int write_cache_pages(address_space *mapping, writeback_params *wbp, writepage_t fn, void *data)
{
	unsigned long index = (unsigned long)(wbp->range_from >> PAGE_SHIFT);
	unsigned long end = wbp->range_to >= ((loff_t)1 << 44) ? ~0ul
							     : (unsigned long)(wbp->range_to >> PAGE_SHIFT);
	xa_mark_t tag = PCACHE_MARK_DIRTY;
	if (wbp->mode == WRITEBACK_INTEGRITY || (wbp->flags & WBP_TAGGED)) {
		tag = PCACHE_MARK_TOWRITE;
		unsigned long i = index;
		folio_batch fb;
		folio_batch_init(&fb);
		for (;;) {
			unsigned int n = filemap_get_folios_tag(mapping, &i, end, PCACHE_MARK_DIRTY, &fb);
			if (!n)
				break;
			xa_lock_irq(&mapping->pages);
			for (unsigned int k = 0; k < n; k++)
				if (fb.folios[k]->mapping == mapping)
					__xa_set_mark(&mapping->pages, fb.folios[k]->index, PCACHE_MARK_TOWRITE);
			xa_unlock_irq(&mapping->pages);
			folio_batch_release(&fb);
		}
	}
	int ret = 0;
	folio_batch fb;
	folio_batch_init(&fb);
	while (index <= end) {
		unsigned int n = filemap_get_folios_tag(mapping, &index, end, tag, &fb);
		if (!n)
			break;
		for (unsigned int k = 0; k < n; k++) {
			folio *f = fb.folios[k];
			folio_lock(f);
			if (f->mapping != mapping || !folio_test_dirty(f)) {
				folio_unlock(f);
				continue;
			}
			if (folio_test_writeback(f)) {
				if (wbp->mode != WRITEBACK_INTEGRITY) {
					folio_unlock(f);
					continue;
				}
				folio_wait_writeback(f);
			}
			if (!folio_clear_dirty_for_io(f)) {
				folio_unlock(f);
				continue;
			}
			int err = fn(f, wbp, data);
			if (err && !ret)
				ret = err;
			wbp->to_write -= folio_nr_pages(f);
			if (wbp->to_write <= 0 && wbp->mode != WRITEBACK_INTEGRITY) {
				folio_batch_release(&fb);
				return ret;
			}
		}
		folio_batch_release(&fb);
		cond_resched();
	}
	return ret;
}

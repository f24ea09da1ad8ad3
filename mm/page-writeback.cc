// Dirty-page limits, the writeback settings, the dirty and writeback state
// of page-cache folios (flag, page-array marks and counters kept together),
// writing a mapping's dirty folios and the errors that writing reports.
//
// stand-in(mm): dirty throttling (balance_dirty_pages), per-device shares of
// the limits and bandwidth estimation; the limits here are global.
#include <omvek/reclaim.h>
#include <omvek/pagemap.h>
#include <omvek/errno.h>
#include <omvek/errseq.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/sched.h>
#include <omvek/vmstat.h>
#include <omvek/writeback.h>
#include <omvek/backing-dev.h>
#include <omvek/xarray.h>
#include <omvek/rmap.h>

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

// A mapping whose folios are counted as dirty and written back: one on a
// device that can write back.
static bool mapping_can_writeback(address_space *mapping)
{
	inode *owner = mapping->owner_inode;
	if (!owner)
		return false;
	backing_dev_info *bdi = inode_to_bdi(owner);
	return bdi && bdi_cap_writeback(bdi);
}

static writeback_owner *mapping_wb(address_space *mapping)
{
	inode *owner = mapping->owner_inode;
	if (owner && owner->wb)
		return owner->wb;
	backing_dev_info *bdi = owner ? inode_to_bdi(owner) : nullptr;
	return bdi ? &bdi->wb : nullptr;
}

static void wb_stat_mod(writeback_owner *wb, wb_stat_item item, long nr)
{
	if (wb)
		atomic_long_add_return(nr, &wb->stat[item]);
}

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
		return filemap_dirty_folio(mapping, f);
	}
	return noop_dirty_folio(mapping, f);
}

void __folio_mark_dirty(folio *f, address_space *mapping, bool warn)
{
	unsigned long flags;
	xa_lock_irqsave(&mapping->pages, flags);
	// Truncation may have taken the folio away meanwhile: then it only
	// keeps its flag.
	if (f->mapping) {
		WARN_ON_ONCE(warn && !folio_test_uptodate(f));
		long nr = folio_nr_pages(f);
		if (mapping_can_writeback(mapping)) {
			__mod_node_page_state(page_pgdat(f), NR_FILE_DIRTY, (int)nr);
			__mod_zone_page_state(page_zone(f), NR_ZONE_WRITE_PENDING, nr);
			__mod_node_page_state(page_pgdat(f), NR_DIRTIED, (int)nr);
			wb_stat_mod(mapping_wb(mapping), WB_RECLAIMABLE, nr);
		}
		if (!mapping_flag(mapping, MAPPING_NO_WB_TAGS))
			__xa_set_mark(&mapping->pages, f->index, PCACHE_MARK_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->pages, flags);
}

bool filemap_dirty_folio(address_space *mapping, folio *f)
{
	if (folio_test_set_dirty(f))
		return false;
	__folio_mark_dirty(f, mapping, !folio_test_private(f));
	if (mapping->owner_inode)
		__mark_inode_dirty(mapping->owner_inode, (int)I_DIRTY_PAGES);
	return true;
}

void folio_account_cleaned(folio *f, writeback_owner *wb)
{
	long nr = folio_nr_pages(f);
	mod_node_page_state(page_pgdat(f), NR_FILE_DIRTY, -nr);
	mod_zone_page_state(page_zone(f), NR_ZONE_WRITE_PENDING, -nr);
	wb_stat_mod(wb, WB_RECLAIMABLE, -nr);
}

void __folio_cancel_dirty(folio *f)
{
	address_space *mapping = folio_mapping(f);
	if (mapping && mapping_can_writeback(mapping)) {
		if (folio_test_clear_dirty(f))
			folio_account_cleaned(f, mapping_wb(mapping));
		return;
	}
	folio_clear_dirty(f);
}

bool folio_clear_dirty_for_io(folio *f)
{
	BUG_ON(!folio_test_locked(f));
	address_space *mapping = folio_mapping(f);
	if (mapping && mapping_can_writeback(mapping)) {
		// A dirty bit left in a page table is folded into the folio
		// before the flag is cleared, so that no store is lost. The
		// folio lock keeps faults from dirtying an entry in between.
		if (folio_mkclean(f))
			folio_mark_dirty(f);
		if (folio_test_clear_dirty(f)) {
			folio_account_cleaned(f, mapping_wb(mapping));
			return true;
		}
		return false;
	}
	return folio_test_clear_dirty(f);
}

bool folio_redirty_for_writepage(writeback_params *wbc, folio *f)
{
	address_space *mapping = folio_mapping(f);
	long nr = folio_nr_pages(f);
	wbc->skipped += nr;
	bool ret = mapping ? filemap_dirty_folio(mapping, f) : noop_dirty_folio(mapping, f);
	if (mapping && mapping_can_writeback(mapping)) {
		// A redirty is not new dirtying.
		mod_node_page_state(page_pgdat(f), NR_DIRTIED, -nr);
	}
	return ret;
}

bool set_page_dirty_lock(page *p)
{
	folio *f = page_folio(p);
	folio_lock(f);
	bool ret = folio_mark_dirty(f);
	folio_unlock(f);
	return ret;
}

bool __folio_start_writeback(folio *f, bool keep_towrite)
{
	address_space *mapping = folio_mapping(f);
	long nr = folio_nr_pages(f);
	bool ret;

	if (mapping && !mapping_flag(mapping, MAPPING_NO_WB_TAGS)) {
		unsigned long flags;
		xa_lock_irqsave(&mapping->pages, flags);
		ret = folio_test_set_writeback(f);
		if (!ret) {
			__xa_set_mark(&mapping->pages, f->index, PCACHE_MARK_WRITEBACK);
			if (mapping_can_writeback(mapping))
				wb_stat_mod(mapping_wb(mapping), WB_WRITEBACK, nr);
		}
		if (!folio_test_dirty(f))
			__xa_clear_mark(&mapping->pages, f->index, PCACHE_MARK_DIRTY);
		if (!keep_towrite)
			__xa_clear_mark(&mapping->pages, f->index, PCACHE_MARK_TOWRITE);
		xa_unlock_irqrestore(&mapping->pages, flags);
	} else {
		ret = folio_test_set_writeback(f);
	}
	if (!ret) {
		mod_node_page_state(page_pgdat(f), NR_WRITEBACK, nr);
		mod_zone_page_state(page_zone(f), NR_ZONE_WRITE_PENDING, nr);
	}
	return ret;
}

bool __folio_end_writeback(folio *f)
{
	address_space *mapping = folio_mapping(f);
	long nr = folio_nr_pages(f);
	bool ret;

	if (mapping && !mapping_flag(mapping, MAPPING_NO_WB_TAGS)) {
		unsigned long flags;
		xa_lock_irqsave(&mapping->pages, flags);
		ret = folio_test_clear_writeback(f);
		if (ret) {
			__xa_clear_mark(&mapping->pages, f->index, PCACHE_MARK_WRITEBACK);
			if (mapping_can_writeback(mapping))
				wb_stat_mod(mapping_wb(mapping), WB_WRITEBACK, -nr);
		}
		xa_unlock_irqrestore(&mapping->pages, flags);
	} else {
		ret = folio_test_clear_writeback(f);
	}
	if (ret) {
		mod_node_page_state(page_pgdat(f), NR_WRITEBACK, -nr);
		mod_zone_page_state(page_zone(f), NR_ZONE_WRITE_PENDING, -nr);
		mod_node_page_state(page_pgdat(f), NR_WRITTEN, nr);
	}
	return ret;
}

void __filemap_set_wb_err(address_space *mapping, int err)
{
	errseq_set(&mapping->error_seq, err);
}

void mapping_set_error(address_space *mapping, int error)
{
	if (likely(!error))
		return;
	__filemap_set_wb_err(mapping, error);
	if (mapping->owner_inode && mapping->owner_inode->sb)
		errseq_set(&mapping->owner_inode->sb->s_error_seq, error);
	mapping_set_flag(mapping, error == -ENOSPC ? MAPPING_ENOSPC : MAPPING_EIO);
}

static bool mapping_test_clear_flag(address_space *mapping, int bit)
{
	// A plain load first: the common case leaves the cache line clean.
	if (!mapping_flag(mapping, bit))
		return false;
	return __atomic_fetch_and(&mapping->mapping_flags, ~(1ul << bit), __ATOMIC_RELAXED) & (1ul << bit);
}

int filemap_check_errors(address_space *mapping)
{
	int ret = 0;
	if (mapping_test_clear_flag(mapping, MAPPING_ENOSPC))
		ret = -ENOSPC;
	if (mapping_test_clear_flag(mapping, MAPPING_EIO))
		ret = -EIO;
	return ret;
}

// ---- Starting and waiting for a mapping's writeback ---------------------------------

bool mapping_tagged(const address_space *mapping, unsigned int mark)
{
	return xa_marked(&mapping->pages, mark);
}

void tag_pages_for_writeback(address_space *mapping, unsigned long start, unsigned long end)
{
	XA_STATE(xas, &mapping->pages, start);
	unsigned int tagged = 0;
	void *entry;

	xas_lock_irq(&xas);
	xas_for_each_marked(&xas, entry, end, PCACHE_MARK_DIRTY) {
		xas_set_mark(&xas, PCACHE_MARK_TOWRITE);
		if (++tagged % 4096)
			continue;
		// Long ranges give the lock up now and then.
		xas_pause(&xas);
		xas_unlock_irq(&xas);
		cond_resched();
		xas_lock_irq(&xas);
	}
	xas_unlock_irq(&xas);
}

int write_cache_pages(address_space *mapping, writeback_params *wbc, writepage_t writepage, void *data)
{
	int ret = 0, error;
	bool done = false;
	folio_batch fbatch;
	unsigned long index, end, done_index;
	bool range_whole = false;
	xa_mark_t tag;

	folio_batch_init(&fbatch);
	if (wbc->flags & WBP_CYCLIC) {
		index = mapping->writeback_start;
		end = ~0ul;
	} else {
		index = (unsigned long)(wbc->range_from >> PAGE_SHIFT);
		end = (unsigned long)(wbc->range_to >> PAGE_SHIFT);
		if (wbc->range_from == 0 && wbc->range_to == WB_RANGE_END)
			range_whole = true;
	}
	if (wbc->mode == WRITEBACK_INTEGRITY || (wbc->flags & WBP_TAGGED)) {
		// Only what is dirty now: writers cannot starve the pass.
		tag_pages_for_writeback(mapping, index, end);
		tag = PCACHE_MARK_TOWRITE;
	} else {
		tag = PCACHE_MARK_DIRTY;
	}
	done_index = index;
	while (!done && index <= end) {
		unsigned int nr = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
		if (!nr)
			break;
		for (unsigned int i = 0; i < nr; i++) {
			folio *f = fbatch.folios[i];
			done_index = f->index;
			folio_lock(f);
			if (unlikely(f->mapping != mapping) || !folio_test_dirty(f)) {
				folio_unlock(f);
				continue;
			}
			if (folio_test_writeback(f)) {
				if (wbc->mode != WRITEBACK_INTEGRITY) {
					folio_unlock(f);
					continue;
				}
				folio_wait_writeback(f);
			}
			BUG_ON(folio_test_writeback(f));
			if (!folio_clear_dirty_for_io(f)) {
				folio_unlock(f);
				continue;
			}
			long nr_pages = folio_nr_pages(f);
			error = writepage(f, wbc, data);
			if (unlikely(error)) {
				if (error == RESULT_WRITEPAGE_ACTIVATE) {
					folio_unlock(f);
					error = 0;
				} else if (wbc->mode != WRITEBACK_INTEGRITY) {
					// The next cyclic pass starts past this folio.
					ret = error;
					done_index = f->index + (unsigned long)nr_pages;
					done = true;
					break;
				} else if (!ret) {
					ret = error;
				}
			}
			wbc->to_write -= nr_pages;
			if (wbc->to_write <= 0 && wbc->mode == WRITEBACK_ASYNC) {
				done = true;
				break;
			}
		}
		folio_batch_release(&fbatch);
		cond_resched();
	}
	if ((wbc->flags & WBP_CYCLIC) && !done)
		done_index = 0;
	if ((wbc->flags & WBP_CYCLIC) || (range_whole && wbc->to_write > 0))
		mapping->writeback_start = done_index;
	return ret;
}

// write_cache_pages' writer for a mapping with only a writepage slot.
static int writepage_cb(folio *f, writeback_params *wbc, void *data)
{
	address_space *mapping = (address_space *)data;
	int ret = mapping->ops->writepage(f, wbc);
	if (ret < 0 && ret != RESULT_WRITEPAGE_ACTIVATE)
		mapping_set_error(mapping, ret);
	return ret;
}

int do_writepages(address_space *mapping, writeback_params *wbp)
{
	if (wbp->to_write <= 0)
		return 0;
	for (;;) {
		int ret;
		if (mapping->ops && mapping->ops->writepages)
			ret = mapping->ops->writepages(mapping, wbp);
		else if (mapping->ops && mapping->ops->writepage)
			ret = write_cache_pages(mapping, wbp, writepage_cb, mapping);
		else
			ret = 0;
		if (ret != -ENOMEM || wbp->mode != WRITEBACK_INTEGRITY)
			return ret;
		// Integrity writeback may not give up: wait for memory.
		reclaim_throttle(&contig_page_data, THROTTLE_WRITEBACK);
	}
}

int __filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end,
			       writeback_sync_modes mode)
{
	if (!mapping_can_writeback(mapping) || !mapping_tagged(mapping, PCACHE_MARK_DIRTY))
		return 0;
	writeback_params wbp = {};
	wbp.to_write = WB_PAGES_ALL;
	wbp.range_from = start;
	wbp.range_to = end;
	wbp.mode = mode;
	wbp.inode = mapping->owner_inode;
	return do_writepages(mapping, &wbp);
}

int filemap_fdatawrite_range(address_space *mapping, loff_t start, loff_t end)
{
	return __filemap_fdatawrite_range(mapping, start, end, WRITEBACK_INTEGRITY);
}

int filemap_fdatawrite(address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, WB_RANGE_END, WRITEBACK_INTEGRITY);
}

int filemap_flush(address_space *mapping)
{
	return __filemap_fdatawrite_range(mapping, 0, WB_RANGE_END, WRITEBACK_ASYNC);
}

int file_write_and_wait_range(file *f, loff_t start, loff_t end)
{
	int err = 0, err2;
	address_space *mapping = f->mapping;
	if (end < start)
		return 0;
	if (mapping && mapping->page_count) {
		err = __filemap_fdatawrite_range(mapping, start, end, WRITEBACK_INTEGRITY);
		if (err != -EIO)
			(void)filemap_fdatawait_range(mapping, start, end);
	}
	err2 = file_check_and_advance_wb_err(f);
	return err ? err : err2;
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
	if (!mapping)
		return 0;
	int err = 0;
	if (errseq_check(&mapping->error_seq, READ_ONCE(f->wb_err_seen))) {
		spin_lock_guard g(&f->state_lock);
		err = errseq_check_and_advance(&mapping->error_seq, &f->wb_err_seen);
	}
	// The legacy flags would report the same error a second time.
	mapping_test_clear_flag(mapping, MAPPING_EIO);
	mapping_test_clear_flag(mapping, MAPPING_ENOSPC);
	return err;
}

int file_fdatawait_range(file *f, loff_t start, loff_t end)
{
	int err = filemap_fdatawait_range(f->mapping, start, end);
	int err2 = file_check_and_advance_wb_err(f);
	return err ? err : err2;
}


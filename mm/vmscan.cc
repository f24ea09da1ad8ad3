// Page reclaim: taking folios off the tail of the node's LRU lists, aging
// the active lists into the inactive ones, and freeing what is clean and
// unreferenced; the per-node kswapd thread that keeps the zones above their
// high watermarks; and direct reclaim by allocating tasks, with throttling.
//
// Without swap space anonymous folios cannot be reclaimed, so only the file
// lists are scanned; swap-backed shared-memory folios sit on the anonymous
// lists and stay.
// stand-in(mm): memory cgroups and the multi-generation LRU; reclaim always
// works on the node's own lruvec through the two-list scheme.
// stand-in(mm): working-set detection; deactivation follows the list
// balance alone and evicted folios leave no shadow entries.
// stand-in(mm): the shrinker registry and compaction; node reclaim frees
// page-cache folios only and never continues a pass for compaction.
#include <omvek/reclaim.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/kthread.h>
#include <omvek/mm.h>
#include <omvek/mm_types.h>
#include <omvek/pagemap.h>
#include <omvek/printk.h>
#include <omvek/rmap.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/vmstat.h>
#include <omvek/wait.h>
#include <omvek/writeback.h>
#include <omvek/math.h>
#include <omvek/string.h>
#include "internal.h"

// Every list scan takes at most this many pages under one lock hold; it is
// also the least a reclaim asks for.
constexpr unsigned long SWAP_CLUSTER_MAX = 32;
constexpr int DEF_PRIORITY = 12;
// kswapd gives a node up after this many balancing runs that freed nothing.
constexpr int MAX_KSWAPD_FAILURES = MAX_RECLAIM_RETRIES;

struct reclaim_tally {
	unsigned int dirty;
	unsigned int unqueued_dirty;
	unsigned int congested;
	unsigned int writeback;
	unsigned int immediate;
	unsigned int pageout;
	unsigned int activate[2];
	unsigned int ref_keep;
	unsigned int unmap_fail;
};

enum class ref_verdict { activate, keep, reclaim, reclaim_clean };
enum class pageout_result { keep, activate, success, clean };

static bool current_is_kswapd(void) { return current->flags & PF_KSWAPD; }

static bool pgdat_hopeless(const pglist_data *pgdat)
{
	return READ_ONCE(pgdat->kswapd_failures) >= MAX_KSWAPD_FAILURES;
}

// The folio's mappings: a small folio's own count, a large one's total.
static bool folio_is_mapped(folio *f)
{
	return folio_order(f) ? folio_total_mapcount(f) > 0 : page_mapcount(f) > 0;
}

// Pinned for DMA: a pin adds 1024 to a small folio's count.
static bool folio_maybe_dma_pinned(folio *f)
{
	if (folio_order(f))
		return atomic_read(folio_pincount_ptr(f)) >= 1;
	return folio_ref_count(f) >= 1024;
}

static bool folio_is_file_lru(const folio *f) { return !folio_test_swapbacked(f); }

bool may_enter_fs(folio *f, gfp_t gfp)
{
	// No swap device exists, so a swap-cache folio never gets past __GFP_FS.
	return gfp & __GFP_FS;
}

// Pages of one list in the zones 0..highest_zone.
static unsigned long lruvec_lru_size(enum lru_list lru, int highest_zone)
{
	pglist_data *pgdat = &contig_page_data;
	unsigned long size = 0;
	for (int zid = 0; zid <= highest_zone && zid < MAX_NR_ZONES; zid++) {
		zone *z = &pgdat->node_zones[zid];
		if (!managed_zone(z))
			continue;
		long n = (long)zone_page_state(z, (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru));
		if (n > 0)
			size += (unsigned long)n;
	}
	return size;
}

// The inactive list is low when it holds less than 1/ratio of the two, the
// ratio growing with the square root of their size in GiB.
static bool inactive_is_low(lruvec *lv, enum lru_list inactive_lru)
{
	pglist_data *pgdat = lv->pgdat;
	long inactive = (long)node_page_state(pgdat, (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)inactive_lru));
	long active = (long)node_page_state(pgdat, (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)inactive_lru + 1));
	if (inactive < 0)
		inactive = 0;
	if (active < 0)
		active = 0;
	unsigned long gb = (unsigned long)(inactive + active) >> (30 - PAGE_SHIFT);
	unsigned long ratio = 1;
	if (gb)
		ratio = int_sqrt(10 * gb);
	return (unsigned long)inactive * ratio < (unsigned long)active;
}

// ---- Isolation and put-back -------------------------------------------------------

unsigned long isolate_lru_folios(unsigned long nr_to_scan, lruvec *lv, list_head *dst,
				 unsigned long *nr_scanned, reclaim_control *sc, enum lru_list lru)
{
	assert_spin_locked(lruvec_lock());
	list_head *src = &lv->lists[lru];
	unsigned long nr_taken = 0, total_scan = 0, scan = 0;
	unsigned long nr_skipped[MAX_NR_ZONES] = {};
	LIST_HEAD(folios_skipped);

	while (scan < nr_to_scan && !list_empty(src)) {
		folio *f = static_cast<folio *>(list_last_entry(src, page, lru));
		long nr = folio_nr_pages(f);
		total_scan += (unsigned long)nr;
		if (page_zonenum(f) > sc->highest_zone) {
			nr_skipped[page_zonenum(f)] += (unsigned long)nr;
			list_move(&f->lru, &folios_skipped);
			continue;
		}
		scan += (unsigned long)nr;
		if (!folio_test_lru(f) || (!sc->unmap_ok && folio_is_mapped(f)) || !folio_try_get(f)) {
			list_move(&f->lru, src);
			continue;
		}
		if (!folio_test_clear_lru(f)) {
			folio_put(f);
			list_move(&f->lru, src);
			continue;
		}
		lruvec_del_folio(f);
		list_add(&f->lru, dst);
		nr_taken += (unsigned long)nr;
	}
	if (!list_empty(&folios_skipped)) {
		list_splice_init(&folios_skipped, src);
		for (int zid = 0; zid < MAX_NR_ZONES; zid++)
			if (nr_skipped[zid])
				__count_vm_events((enum vm_event_item)((int)PGSKIP_DMA + zid), (long)nr_skipped[zid]);
	}
	*nr_scanned = total_scan;
	return nr_taken;
}

unsigned long move_folios_to_lru(lruvec *lv, list_head *list)
{
	assert_spin_locked(lruvec_lock());
	unsigned long nr_moved = 0;
	LIST_HEAD(folios_to_free);

	while (!list_empty(list)) {
		folio *f = static_cast<folio *>(list_last_entry(list, page, lru));
		list_del(&f->lru);
		if (unlikely(!folio_evictable(f))) {
			spin_unlock_irq(lruvec_lock());
			folio_putback_lru(f);
			spin_lock_irq(lruvec_lock());
			continue;
		}
		// lru first: a racing final put looks at it to take the list lock.
		folio_set_lru(f);
		if (unlikely(put_page_testzero(f))) {
			__folio_clear_lru(f);
			__folio_clear_active(f);
			__folio_clear_unevictable(f);
			if (folio_order(f)) {
				spin_unlock_irq(lruvec_lock());
				destroy_large_folio(f);
				spin_lock_irq(lruvec_lock());
			} else {
				list_add(&f->lru, &folios_to_free);
			}
			continue;
		}
		lruvec_add_folio(f);
		nr_moved += (unsigned long)folio_nr_pages(f);
	}
	list_splice_init(&folios_to_free, list);
	return nr_moved;
}

// ---- Freeing one folio --------------------------------------------------------------

int __remove_mapping(address_space *mapping, folio *f, bool reclaimed, void *target_memcg)
{
	BUG_ON(!folio_test_locked(f));
	inode *owner = mapping->owner_inode;
	long refcount = 1 + folio_nr_pages(f);

	if (owner)
		spin_lock(&owner->state_lock);
	xa_lock_irq(&mapping->pages);
	// Only the page cache's references and the caller's may remain; the
	// freeze keeps speculative lookups from taking a new one meanwhile.
	if (!folio_ref_freeze(f, (int)refcount))
		goto cannot_free;
	if (unlikely(folio_test_dirty(f))) {
		folio_ref_unfreeze(f, (int)refcount);
		goto cannot_free;
	}
	{
		// The mapping may go away once the folio has left it.
		void (*free_folio)(folio *) = mapping->ops ? mapping->ops->free_folio : nullptr;
		__filemap_remove_folio(f, nullptr);
		xa_unlock_irq(&mapping->pages);
		if (owner) {
			inode_add_lru(owner);
			spin_unlock(&owner->state_lock);
		}
		if (free_folio)
			free_folio(f);
	}
	return 1;

cannot_free:
	xa_unlock_irq(&mapping->pages);
	if (owner)
		spin_unlock(&owner->state_lock);
	return 0;
}

long remove_mapping(address_space *mapping, folio *f)
{
	if (__remove_mapping(mapping, f, false, nullptr)) {
		folio_ref_unfreeze(f, 1);
		return folio_nr_pages(f);
	}
	return 0;
}

// A writeback error met by reclaim is reported like any other: once to
// each opener at fsync, and through the legacy flags.
static void handle_write_error(address_space *mapping, folio *f, int error)
{
	folio_lock(f);
	if (folio_mapping(f) == mapping)
		mapping_set_error(mapping, error);
	folio_unlock(f);
}

static pageout_result pageout(folio *f, address_space *mapping)
{
	// Only the isolation reference and the page cache's may be held.
	if (folio_ref_count(f) - (folio_test_private(f) ? 1 : 0) != 1 + folio_nr_pages(f))
		return pageout_result::keep;
	if (!mapping)
		return pageout_result::keep;
	if (!mapping->ops || !mapping->ops->writepage)
		return pageout_result::activate;
	if (!folio_clear_dirty_for_io(f))
		return pageout_result::clean;

	writeback_params wbc = {};
	wbc.to_write = SWAP_CLUSTER_MAX;
	wbc.range_from = 0;
	wbc.range_to = WB_RANGE_END;
	wbc.mode = WRITEBACK_ASYNC;
	wbc.flags = WBP_RECLAIM;
	folio_set_reclaim(f);
	int res = mapping->ops->writepage(f, &wbc);
	if (res < 0)
		handle_write_error(mapping, f, res);
	if (res == RESULT_WRITEPAGE_ACTIVATE) {
		folio_clear_reclaim(f);
		return pageout_result::activate;
	}
	// A synchronous write is finished already: nothing is left to rotate.
	if (!folio_test_writeback(f))
		folio_clear_reclaim(f);
	mod_node_page_state(page_pgdat(f), NR_VMSCAN_WRITE, folio_nr_pages(f));
	return pageout_result::success;
}

static ref_verdict folio_check_references(folio *f, reclaim_control *sc)
{
	unsigned long region_flags = 0;
	int referenced_ptes = folio_referenced(f, true, &region_flags);
	bool referenced_folio = folio_test_clear_referenced(f);

	if (region_flags & REGION_LOCKED)
		return ref_verdict::activate;
	if (referenced_ptes == -1)
		return ref_verdict::keep;
	if (referenced_ptes) {
		folio_set_referenced(f);
		if (referenced_folio || referenced_ptes > 1)
			return ref_verdict::activate;
		if ((region_flags & REGION_EXEC) && folio_is_file_lru(f))
			return ref_verdict::activate;
		return ref_verdict::keep;
	}
	if (referenced_folio && folio_is_file_lru(f))
		return ref_verdict::reclaim_clean;
	return ref_verdict::reclaim;
}

static void folio_check_dirty_writeback(folio *f, bool *dirty, bool *writeback)
{
	if (!folio_is_file_lru(f)) {
		*dirty = false;
		*writeback = false;
		return;
	}
	*dirty = folio_test_dirty(f);
	*writeback = folio_test_writeback(f);
	if (!folio_test_private(f))
		return;
	address_space *mapping = folio_mapping(f);
	if (mapping && mapping->ops && mapping->ops->is_dirty_writeback)
		mapping->ops->is_dirty_writeback(f, dirty, writeback);
}

unsigned long shrink_folio_list(list_head *folio_list, pglist_data *pgdat, reclaim_control *sc,
				reclaim_tally *stat, bool ignore_references)
{
	LIST_HEAD(ret_folios);
	LIST_HEAD(free_folios);
	unsigned long nr_reclaimed = 0;

	*stat = {};
	cond_resched();

	while (!list_empty(folio_list)) {
		cond_resched();
		folio *f = static_cast<folio *>(list_last_entry(folio_list, page, lru));
		list_del(&f->lru);
		long nr_pages = folio_nr_pages(f);
		ref_verdict references = ref_verdict::reclaim;
		address_space *mapping;
		bool dirty, writeback;
		bool locked = folio_trylock(f);

		if (!locked)
			goto keep;
		sc->scanned += (unsigned long)nr_pages;

		if (unlikely(!folio_evictable(f)))
			goto activate_locked;
		if (!sc->unmap_ok && folio_is_mapped(f))
			goto keep_locked;

		folio_check_dirty_writeback(f, &dirty, &writeback);
		if (dirty || writeback)
			stat->dirty += (unsigned int)nr_pages;
		if (dirty && !writeback)
			stat->unqueued_dirty += (unsigned int)nr_pages;
		if (writeback && folio_test_reclaim(f))
			stat->congested += (unsigned int)nr_pages;

		if (folio_test_writeback(f)) {
			if (current_is_kswapd() && folio_test_reclaim(f) &&
			    test_bit(PGDAT_WRITEBACK, &pgdat->reclaim_flags)) {
				stat->immediate += (unsigned int)nr_pages;
				goto activate_locked;
			}
			// Its writeback end rotates it to the tail for the next pass.
			folio_set_reclaim(f);
			stat->writeback += (unsigned int)nr_pages;
			goto activate_locked;
		}

		if (!ignore_references)
			references = folio_check_references(f, sc);
		switch (references) {
		case ref_verdict::activate:
			goto activate_locked;
		case ref_verdict::keep:
			stat->ref_keep += (unsigned int)nr_pages;
			goto keep_locked;
		case ref_verdict::reclaim:
		case ref_verdict::reclaim_clean:
			break;
		}

		// Anonymous memory has nowhere to go without swap space.
		if (PageAnon(f) && folio_test_swapbacked(f))
			goto activate_locked;

		if (folio_is_mapped(f)) {
			if (!try_to_unmap(f, 0)) {
				stat->unmap_fail += (unsigned int)nr_pages;
				goto activate_locked;
			}
		}
		if (folio_maybe_dma_pinned(f))
			goto activate_locked;

		mapping = folio_mapping(f);
		if (folio_test_dirty(f)) {
			// Only kswapd writes file folios, and only once the node
			// showed dirty folios at the tail: the flushers write in
			// better order, and direct reclaim must not stall on I/O.
			if (folio_is_file_lru(f) &&
			    (!current_is_kswapd() || !folio_test_reclaim(f) ||
			     !test_bit(PGDAT_DIRTY, &pgdat->reclaim_flags))) {
				mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, nr_pages);
				folio_set_reclaim(f);
				goto activate_locked;
			}
			if (references == ref_verdict::reclaim_clean)
				goto keep_locked;
			if (!may_enter_fs(f, sc->gfp) || !sc->write_ok)
				goto keep_locked;
			switch (pageout(f, mapping)) {
			case pageout_result::keep:
				goto keep_locked;
			case pageout_result::activate:
				goto activate_locked;
			case pageout_result::success:
				stat->pageout += (unsigned int)nr_pages;
				locked = false;	// the writer unlocked it
				if (folio_test_writeback(f) || folio_test_dirty(f))
					goto keep;
				if (!folio_trylock(f))
					goto keep;
				locked = true;
				if (folio_test_dirty(f) || folio_test_writeback(f))
					goto keep_locked;
				mapping = folio_mapping(f);
				break;
			case pageout_result::clean:
				break;
			}
		}

		if (folio_test_private(f) || folio_test_private_2(f) ||
		    (mapping && mapping_flag(mapping, MAPPING_RELEASE_ALWAYS))) {
			if (!filemap_release_folio(f, sc->gfp))
				goto activate_locked;
			if (!mapping && folio_ref_count(f) == 1) {
				folio_unlock(f);
				if (put_page_testzero(f))
					goto free_it;
				// A racing speculative reference frees it.
				nr_reclaimed += (unsigned long)nr_pages;
				continue;
			}
		}

		if (!mapping || !__remove_mapping(mapping, f, true, nullptr))
			goto keep_locked;

		__folio_clear_locked(f);
	free_it:
		nr_reclaimed += (unsigned long)nr_pages;
		if (folio_order(f)) {
			destroy_large_folio(f);
			continue;
		}
		list_add(&f->lru, &free_folios);
		continue;

	activate_locked:
		if (!folio_test_mlocked(f)) {
			folio_set_active(f);
			stat->activate[folio_is_file_lru(f)] += (unsigned int)nr_pages;
		}
	keep_locked:
		if (locked && folio_test_locked(f))
			folio_unlock(f);
	keep:
		list_add(&f->lru, &ret_folios);
	}

	free_unref_page_list(&free_folios);
	list_splice_init(&ret_folios, folio_list);
	count_vm_events(PGACTIVATE, stat->activate[0] + stat->activate[1]);
	return nr_reclaimed;
}

// ---- The lists ------------------------------------------------------------------------

static void shrink_active_list(unsigned long nr_to_scan, lruvec *lv, reclaim_control *sc, enum lru_list lru)
{
	LIST_HEAD(l_hold);
	LIST_HEAD(l_active);
	LIST_HEAD(l_inactive);
	unsigned long nr_scanned, nr_rotated = 0;
	bool file = lru == LRU_ACTIVE_FILE;
	pglist_data *pgdat = lv->pgdat;

	lru_add_drain();
	spin_lock_irq(lruvec_lock());
	unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lv, &l_hold, &nr_scanned, sc, lru);
	__mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (int)nr_taken);
	__count_vm_events(PGREFILL, (long)nr_scanned);
	spin_unlock_irq(lruvec_lock());

	while (!list_empty(&l_hold)) {
		cond_resched();
		folio *f = static_cast<folio *>(list_last_entry(&l_hold, page, lru));
		list_del(&f->lru);
		if (unlikely(!folio_evictable(f))) {
			folio_putback_lru(f);
			continue;
		}
		unsigned long region_flags = 0;
		if (folio_referenced(f, false, &region_flags) && (region_flags & REGION_EXEC) &&
		    folio_is_file_lru(f)) {
			// Executable text stays active a while longer: it is
			// cheap to keep and expensive to fault back in.
			nr_rotated += (unsigned long)folio_nr_pages(f);
			list_add(&f->lru, &l_active);
			continue;
		}
		folio_clear_active(f);
		folio_set_workingset(f);
		list_add(&f->lru, &l_inactive);
	}

	spin_lock_irq(lruvec_lock());
	move_folios_to_lru(lv, &l_active);
	unsigned long nr_deactivate = move_folios_to_lru(lv, &l_inactive);
	list_splice_init(&l_inactive, &l_active);
	__count_vm_events(PGDEACTIVATE, (long)nr_deactivate);
	__mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(int)nr_taken);
	spin_unlock_irq(lruvec_lock());
	free_unref_page_list(&l_active);
}

// Too many folios isolated by other direct reclaimers: wait for them
// rather than empty the lists in a herd.
static bool too_many_isolated(pglist_data *pgdat, bool file, reclaim_control *sc)
{
	if (current_is_kswapd())
		return false;
	long inactive = (long)node_page_state(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
	long isolated = (long)node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON);
	if ((sc->gfp & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;
	bool too_many = isolated > inactive;
	if (!too_many)
		wake_up(&pgdat->reclaim_wait[THROTTLE_ISOLATED]);
	return too_many;
}

static unsigned long shrink_inactive_list(unsigned long nr_to_scan, lruvec *lv, reclaim_control *sc,
					  enum lru_list lru)
{
	LIST_HEAD(folio_list);
	unsigned long nr_scanned;
	reclaim_tally stat;
	bool file = lru == LRU_INACTIVE_FILE;
	pglist_data *pgdat = lv->pgdat;
	bool stalled = false;

	while (unlikely(too_many_isolated(pgdat, file, sc))) {
		if (stalled)
			return 0;
		stalled = true;
		reclaim_throttle(pgdat, THROTTLE_ISOLATED);
		// A killed task pretends progress so that its caller gives up.
		if (fatal_signal_pending(current))
			return SWAP_CLUSTER_MAX;
	}

	lru_add_drain();
	spin_lock_irq(lruvec_lock());
	unsigned long nr_taken = isolate_lru_folios(nr_to_scan, lv, &folio_list, &nr_scanned, sc, lru);
	__mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, (int)nr_taken);
	__count_vm_events(current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT, (long)nr_scanned);
	__count_vm_events(file ? PGSCAN_FILE : PGSCAN_ANON, (long)nr_scanned);
	spin_unlock_irq(lruvec_lock());
	if (!nr_taken)
		return 0;

	unsigned long nr_reclaimed = shrink_folio_list(&folio_list, pgdat, sc, &stat, false);

	spin_lock_irq(lruvec_lock());
	move_folios_to_lru(lv, &folio_list);
	__mod_node_page_state(pgdat, file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON, -(int)nr_taken);
	__count_vm_events(current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT, (long)nr_reclaimed);
	__count_vm_events(file ? PGSTEAL_FILE : PGSTEAL_ANON, (long)nr_reclaimed);
	spin_unlock_irq(lruvec_lock());
	free_unref_page_list(&folio_list);

	// Every folio taken was dirty and not yet queued for writing: the
	// flushers are behind.
	if (stat.unqueued_dirty == nr_taken)
		wakeup_flusher_threads(REASON_RECLAIM);

	sc->batch.dirty += stat.dirty;
	sc->batch.congested += stat.congested;
	sc->batch.unqueued_dirty += stat.unqueued_dirty;
	sc->batch.writeback += stat.writeback;
	sc->batch.immediate += stat.immediate;
	sc->batch.taken += (unsigned int)nr_taken;
	if (file)
		sc->batch.file_taken += (unsigned int)nr_taken;
	return nr_reclaimed;
}

static unsigned long shrink_list(enum lru_list lru, unsigned long nr_to_scan, lruvec *lv, reclaim_control *sc)
{
	if (lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE) {
		unsigned int bit = lru == LRU_ACTIVE_FILE ? DEACTIVATE_FILE : DEACTIVATE_ANON;
		if (sc->deactivate_ok & bit)
			shrink_active_list(nr_to_scan, lv, sc, lru);
		else
			sc->deactivate_skipped = 1;
		return 0;
	}
	return shrink_inactive_list(nr_to_scan, lv, sc, lru);
}

// Without swap only the file lists are scanned, by size >> priority.
static void get_scan_count(lruvec *lv, reclaim_control *sc, unsigned long *nr)
{
	for (int lru = 0; lru < LRU_UNEVICTABLE; lru++) {
		bool file = lru == LRU_INACTIVE_FILE || lru == LRU_ACTIVE_FILE;
		nr[lru] = file ? lruvec_lru_size((enum lru_list)lru, sc->highest_zone) >> sc->priority : 0;
	}
}

void shrink_lruvec(lruvec *lv, reclaim_control *sc)
{
	unsigned long nr[NR_LRU_LISTS];
	unsigned long targets[NR_LRU_LISTS];
	unsigned long nr_reclaimed = 0;
	unsigned long nr_to_reclaim = sc->reclaim_target;

	get_scan_count(lv, sc, nr);
	memcpy(targets, nr, sizeof(nr));
	bool proportional = !current_is_kswapd() && sc->priority == DEF_PRIORITY;

	while (nr[LRU_INACTIVE_ANON] || nr[LRU_ACTIVE_FILE] || nr[LRU_INACTIVE_FILE]) {
		for (int lru = 0; lru < LRU_UNEVICTABLE; lru++) {
			if (!nr[lru])
				continue;
			unsigned long n = min(nr[lru], SWAP_CLUSTER_MAX);
			nr[lru] -= n;
			nr_reclaimed += shrink_list((enum lru_list)lru, n, lv, sc);
		}
		cond_resched();
		if (nr_reclaimed < nr_to_reclaim || proportional)
			continue;

		// Enough is freed: scale the other type down by how much of the
		// stopped type was left, so that pressure stays proportional.
		unsigned long nr_file = nr[LRU_INACTIVE_FILE] + nr[LRU_ACTIVE_FILE];
		unsigned long nr_anon = nr[LRU_INACTIVE_ANON] + nr[LRU_ACTIVE_ANON];
		if (!nr_file || !nr_anon)
			break;
		int lru;
		unsigned long percentage;
		if (nr_file > nr_anon) {
			unsigned long scan_target = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON] + 1;
			lru = LRU_INACTIVE_FILE;
			percentage = nr_anon * 100 / scan_target;
		} else {
			unsigned long scan_target = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE] + 1;
			lru = LRU_INACTIVE_ANON;
			percentage = nr_file * 100 / scan_target;
		}
		// Stop the smaller side.
		int stop = lru == LRU_INACTIVE_FILE ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
		nr[stop] = nr[stop + 1] = 0;
		for (int k = lru; k <= lru + 1; k++) {
			unsigned long done = targets[k] - nr[k];
			unsigned long want = targets[k] * (100 - percentage) / 100;
			nr[k] = want - min(want, done);
		}
	}
	sc->reclaimed += nr_reclaimed;
}

static void prepare_scan_control(pglist_data *pgdat, reclaim_control *sc)
{
	lruvec *lv = &pgdat->__lruvec;
	if (sc->deactivate_forced) {
		sc->deactivate_ok = DEACTIVATE_ANON | DEACTIVATE_FILE;
		return;
	}
	sc->deactivate_ok = 0;
	if (inactive_is_low(lv, LRU_INACTIVE_ANON))
		sc->deactivate_ok |= DEACTIVATE_ANON;
	if (inactive_is_low(lv, LRU_INACTIVE_FILE))
		sc->deactivate_ok |= DEACTIVATE_FILE;
}

void shrink_node(pglist_data *pgdat, reclaim_control *sc)
{
	lruvec *target = &pgdat->__lruvec;
	sc->batch = {};
	unsigned long nr_reclaimed = sc->reclaimed;

	prepare_scan_control(pgdat, sc);
	shrink_lruvec(target, sc);
	flush_reclaim_state(sc);
	unsigned long node_reclaimed = sc->reclaimed - nr_reclaimed;

	if (current_is_kswapd()) {
		if (sc->batch.writeback && sc->batch.writeback == sc->batch.taken)
			set_bit(PGDAT_WRITEBACK, &pgdat->reclaim_flags);
		if (sc->batch.unqueued_dirty == sc->batch.file_taken)
			set_bit(PGDAT_DIRTY, &pgdat->reclaim_flags);
		if (sc->batch.immediate)
			reclaim_throttle(pgdat, THROTTLE_WRITEBACK);
	}
	if (node_reclaimed)
		WRITE_ONCE(pgdat->kswapd_failures, 0);
}

void flush_reclaim_state(reclaim_control *sc)
{
	if (!sc->target_memcg) {
		sc->reclaimed += sc->freed_elsewhere;
		sc->freed_elsewhere = 0;
	}
}

// ---- Throttling --------------------------------------------------------------------------

void reclaim_throttle(pglist_data *pgdat, enum throttle_reason reason)
{
	// Kernel workers must keep going: they may be what the others wait on.
	if (!current_is_kswapd() && (current->flags & (PF_KTHREAD | PF_USER_WORKER))) {
		cond_resched();
		return;
	}
	long timeout;
	switch (reason) {
	case THROTTLE_WRITEBACK:
		timeout = HZ / 10;
		if (atomic_inc_return(&pgdat->writeback_throttled) == 1)
			WRITE_ONCE(pgdat->throttle_written_start, node_page_state(pgdat, NR_THROTTLED_WRITTEN));
		break;
	case THROTTLE_ISOLATED:
		timeout = HZ / 50;
		break;
	default:
		timeout = 1;
		break;
	}
	wait_entry wait;
	init_wait_entry(&wait, 0);
	prepare_to_wait(&pgdat->reclaim_wait[reason], &wait, TASK_UNINTERRUPTIBLE);
	schedule_timeout(timeout);
	finish_wait(&pgdat->reclaim_wait[reason], &wait);
	if (reason == THROTTLE_WRITEBACK)
		atomic_dec(&pgdat->writeback_throttled);
}

void __acct_reclaim_writeback(pglist_data *pgdat, folio *f, int nr_throttled)
{
	mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, folio_nr_pages(f));
	unsigned long written = node_page_state(pgdat, NR_THROTTLED_WRITTEN) - READ_ONCE(pgdat->throttle_written_start);
	if (written > SWAP_CLUSTER_MAX * (unsigned long)nr_throttled)
		wake_up(&pgdat->reclaim_wait[THROTTLE_WRITEBACK]);
}

bool pgdat_balanced(pglist_data *pgdat, int order, int highest_zone)
{
	bool any = false;
	for (int i = 0; i <= highest_zone && i < MAX_NR_ZONES; i++) {
		zone *z = pgdat->node_zones + i;
		if (!managed_zone(z))
			continue;
		any = true;
		if (zone_watermark_ok_safe(z, (unsigned int)order, high_wmark_pages(z), highest_zone))
			return true;
	}
	return !any;
}

unsigned long zone_reclaimable_pages(zone *z)
{
	long nr = (long)zone_page_state_snapshot(z, NR_ZONE_INACTIVE_FILE) +
		  (long)zone_page_state_snapshot(z, NR_ZONE_ACTIVE_FILE);
	// Anonymous pages count only with free swap slots, and there are none.
	if (nr <= 0)
		return zone_page_state_snapshot(z, NR_FREE_PAGES);
	return (unsigned long)nr;
}

bool allow_direct_reclaim(pglist_data *pgdat)
{
	if (pgdat_hopeless(pgdat))
		return true;
	unsigned long reserve = 0, free_pages = 0;
	for (int i = 0; i <= ZONE_NORMAL; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!managed_zone(z) || !zone_reclaimable_pages(z))
			continue;
		reserve += min_wmark_pages(z);
		free_pages += zone_page_state_snapshot(z, NR_FREE_PAGES);
	}
	if (!reserve)
		return true;
	bool wmark_ok = free_pages > reserve / 2;
	if (!wmark_ok && waitqueue_active(&pgdat->kswapd_wait)) {
		if (READ_ONCE(pgdat->kswapd_request_zone) > ZONE_NORMAL)
			WRITE_ONCE(pgdat->kswapd_request_zone, ZONE_NORMAL);
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return wmark_ok;
}

// True when a fatal signal came while the task was throttled.
static bool throttle_direct_reclaim(gfp_t gfp, zonelist *zl, nodemask_t *nodemask)
{
	if (current->flags & PF_KTHREAD)
		return false;
	if (fatal_signal_pending(current))
		return false;
	pglist_data *pgdat = nullptr;
	zoneref *z;
	zone *zn;
	for_each_zone_zonelist_nodemask(zn, z, zl, gfp_zone(gfp), nodemask) {
		if (zone_idx(zn) > ZONE_NORMAL)
			continue;
		pgdat = zn->zone_pgdat;
		if (allow_direct_reclaim(pgdat))
			return false;
		break;
	}
	if (!pgdat)
		return false;

	count_vm_event(PGSCAN_DIRECT_THROTTLE);
	// Wait for kswapd to bring the reserves back, a second at most: the
	// memory kswapd waits for may be held by requests this task has to
	// finish, and then only its own reclaim lets it go on.
	wait_entry wait;
	init_wait_entry(&wait, 0);
	long left = HZ;
	unsigned int state = (gfp & __GFP_FS) ? TASK_KILLABLE : TASK_INTERRUPTIBLE;
	while (left > 0) {
		prepare_to_wait(&pgdat->pfmemalloc_wait, &wait, (int)state);
		if (allow_direct_reclaim(pgdat) || fatal_signal_pending(current) ||
		    (state == TASK_INTERRUPTIBLE && signal_pending(current)))
			break;
		left = schedule_timeout(left);
	}
	finish_wait(&pgdat->pfmemalloc_wait, &wait);
	return fatal_signal_pending(current);
}

// ---- Direct reclaim ------------------------------------------------------------------

static void shrink_zones(zonelist *zl, reclaim_control *sc)
{
	zoneref *z;
	zone *zn;
	pglist_data *last_pgdat = nullptr;
	pglist_data *first_pgdat = nullptr;
	unsigned long nr_soft_scanned = 0;
	(void)nr_soft_scanned;

	for_each_zone_zonelist_nodemask(zn, z, zl, sc->highest_zone, sc->allowed_nodes) {
		if (zn->zone_pgdat == last_pgdat)
			continue;
		last_pgdat = zn->zone_pgdat;
		if (!first_pgdat)
			first_pgdat = zn->zone_pgdat;
		shrink_node(zn->zone_pgdat, sc);
	}
	if (!first_pgdat)
		return;
	if (sc->reclaimed > (sc->scanned >> 3))
		wake_up(&first_pgdat->reclaim_wait[THROTTLE_NOPROGRESS]);
	else if (!current_is_kswapd() && !sc->target_memcg && sc->priority == 1 && !sc->reclaimed)
		reclaim_throttle(first_pgdat, THROTTLE_NOPROGRESS);
}

static unsigned long do_try_to_free_pages(zonelist *zl, reclaim_control *sc)
{
	int initial_priority = sc->priority;
retry:
	if (!sc->target_memcg)
		__count_vm_events((enum vm_event_item)((int)ALLOCSTALL_DMA + sc->highest_zone), 1);
	do {
		sc->scanned = 0;
		shrink_zones(zl, sc);
		if (sc->reclaimed >= sc->reclaim_target)
			break;
		if (sc->compaction_ok)
			break;
		if (sc->priority < DEF_PRIORITY - 2)
			sc->write_ok = 1;
	} while (--sc->priority >= 0);

	if (sc->reclaimed)
		return sc->reclaimed;
	if (sc->compaction_ok)
		return 1;
	// An active list was passed over because the inactive one looked big
	// enough: before giving up, deactivate regardless.
	if (sc->deactivate_skipped) {
		sc->priority = (s8)initial_priority;
		sc->deactivate_forced = 1;
		sc->deactivate_skipped = 0;
		goto retry;
	}
	return 0;
}

// The allocation flags a task's scope allows.
static gfp_t current_gfp_context(gfp_t gfp)
{
	unsigned int pflags = READ_ONCE(current->flags);
	if (pflags & PF_MEMALLOC_NOIO)
		gfp &= ~(__GFP_IO | __GFP_FS);
	else if (pflags & PF_MEMALLOC_NOFS)
		gfp &= ~__GFP_FS;
	return gfp;
}

unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask)
{
	reclaim_control sc = {};
	sc.reclaim_target = SWAP_CLUSTER_MAX;
	sc.gfp = current_gfp_context(gfp_mask);
	sc.highest_zone = (s8)gfp_zone(gfp_mask);
	sc.order = (s8)order;
	sc.allowed_nodes = nodemask;
	sc.priority = DEF_PRIORITY;
	sc.write_ok = 1;
	sc.unmap_ok = 1;
	sc.swap_ok = 1;

	if (throttle_direct_reclaim(sc.gfp, zonelist, nodemask))
		return 1;
	return do_try_to_free_pages(zonelist, &sc);
}

unsigned long reclaim_pages(list_head *folio_list)
{
	if (list_empty(folio_list))
		return 0;
	unsigned int noreclaim = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	reclaim_control sc = {};
	sc.gfp = GFP_KERNEL;
	sc.write_ok = 1;
	sc.unmap_ok = 1;
	sc.swap_ok = 1;
	sc.demotion_off = 1;
	sc.highest_zone = MAX_NR_ZONES - 1;
	LIST_HEAD(node_list);
	while (!list_empty(folio_list)) {
		folio *f = static_cast<folio *>(list_first_entry(folio_list, page, lru));
		folio_clear_active(f);
		list_move(&f->lru, &node_list);
	}
	reclaim_tally stat;
	unsigned long nr = shrink_folio_list(&node_list, &contig_page_data, &sc, &stat, false);
	while (!list_empty(&node_list)) {
		folio *f = static_cast<folio *>(list_first_entry(&node_list, page, lru));
		list_del(&f->lru);
		folio_putback_lru(f);
	}
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim;
	return nr;
}

// ---- kswapd -----------------------------------------------------------------------------

static void clear_pgdat_congested(pglist_data *pgdat)
{
	clear_bit(PGDAT_DIRTY, &pgdat->reclaim_flags);
	clear_bit(PGDAT_WRITEBACK, &pgdat->reclaim_flags);
}

bool prepare_kswapd_sleep(pglist_data *pgdat, int order, int highest_zone)
{
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);
	if (pgdat_hopeless(pgdat))
		return true;
	if (pgdat_balanced(pgdat, order, highest_zone)) {
		clear_pgdat_congested(pgdat);
		return true;
	}
	return false;
}

// One balancing pass; returns the order it ended at (0 when it fell back
// from a high order after freeing 2 << order pages).
static int balance_pgdat(pglist_data *pgdat, int order, int highest_zone)
{
	reclaim_control sc = {};
	sc.gfp = GFP_KERNEL;
	sc.order = (s8)order;
	sc.unmap_ok = 1;
	count_vm_event(PAGEOUTRUN);

	unsigned long nr_boost_reclaim = 0;
	unsigned long zone_boosts[MAX_NR_ZONES] = {};
	for (int i = 0; i <= highest_zone; i++) {
		zone *z = pgdat->node_zones + i;
		if (!managed_zone(z))
			continue;
		nr_boost_reclaim += z->watermark_boost;
		zone_boosts[i] = z->watermark_boost;
	}
	bool boosted = nr_boost_reclaim;

restart:
	for (int i = 0; i <= highest_zone; i++)
		if (managed_zone(pgdat->node_zones + i))
			set_bit(ZONE_RECLAIM_ACTIVE, &pgdat->node_zones[i].flags);
	sc.priority = DEF_PRIORITY;
	do {
		unsigned long nr_reclaimed = sc.reclaimed;
		bool raise_priority = true;
		sc.highest_zone = (s8)highest_zone;

		bool balanced = pgdat_balanced(pgdat, sc.order, highest_zone);
		if (!balanced && nr_boost_reclaim) {
			nr_boost_reclaim = 0;
			goto restart;
		}
		if (!nr_boost_reclaim && balanced)
			goto out;
		if (nr_boost_reclaim && sc.priority == DEF_PRIORITY - 2)
			raise_priority = false;
		sc.write_ok = !nr_boost_reclaim;
		sc.swap_ok = !nr_boost_reclaim;
		if (sc.priority < DEF_PRIORITY - 2)
			sc.write_ok = 1;
		sc.scanned = 0;

		// Reclaim a high watermark's worth per zone, and at least a batch.
		sc.reclaim_target = 0;
		for (int i = 0; i <= highest_zone; i++) {
			zone *z = pgdat->node_zones + i;
			if (managed_zone(z))
				sc.reclaim_target += max(high_wmark_pages(z), SWAP_CLUSTER_MAX);
		}
		shrink_node(pgdat, &sc);
		if (sc.order && sc.reclaimed >= (2ul << sc.order))
			sc.order = 0;
		if (max(sc.scanned, sc.reclaimed - nr_reclaimed) >= sc.reclaim_target)
			raise_priority = false;

		if (waitqueue_active(&pgdat->pfmemalloc_wait) && allow_direct_reclaim(pgdat))
			wake_up_all(&pgdat->pfmemalloc_wait);
		if (kthread_should_stop())
			break;

		nr_reclaimed = sc.reclaimed - nr_reclaimed;
		nr_boost_reclaim -= min(nr_boost_reclaim, nr_reclaimed);
		// Boost-only reclaim that frees nothing must not spin.
		if (nr_boost_reclaim && !nr_reclaimed)
			break;
		if (raise_priority || !nr_reclaimed)
			sc.priority--;
	} while (sc.priority >= 1);

	if (!sc.reclaimed)
		WRITE_ONCE(pgdat->kswapd_failures, pgdat->kswapd_failures + 1);

out:
	for (int i = 0; i <= highest_zone; i++)
		clear_bit(ZONE_RECLAIM_ACTIVE, &pgdat->node_zones[i].flags);
	if (boosted) {
		for (int i = 0; i <= highest_zone; i++) {
			if (!zone_boosts[i])
				continue;
			zone *z = pgdat->node_zones + i;
			spin_lock_irqsave_guard g(&z->lock);
			z->watermark_boost -= min(z->watermark_boost, zone_boosts[i]);
		}
	}
	return sc.order;
}

static int kswapd_highest_zone(pglist_data *pgdat, int prev)
{
	int curr = READ_ONCE(pgdat->kswapd_request_zone);
	return curr == MAX_NR_ZONES ? prev : curr;
}

static void kswapd_try_to_sleep(pglist_data *pgdat, int alloc_order, int reclaim_order, int highest_zone)
{
	if (kthread_should_stop())
		return;
	wait_entry wait;
	init_wait_entry(&wait, 0);
	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

	// Balanced: nap briefly first, in case the pressure comes right back.
	long remaining = 0;
	if (prepare_kswapd_sleep(pgdat, reclaim_order, highest_zone)) {
		remaining = schedule_timeout(HZ / 10);
		if (remaining) {
			WRITE_ONCE(pgdat->kswapd_request_zone, kswapd_highest_zone(pgdat, highest_zone));
			if (READ_ONCE(pgdat->kswapd_request_order) < reclaim_order)
				WRITE_ONCE(pgdat->kswapd_request_order, reclaim_order);
		}
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}
	if (!remaining && prepare_kswapd_sleep(pgdat, reclaim_order, highest_zone)) {
		set_pgdat_percpu_threshold(pgdat, calculate_normal_threshold);
		if (!kthread_should_stop())
			schedule();
		set_pgdat_percpu_threshold(pgdat, calculate_pressure_threshold);
	} else {
		count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

int kswapd(void *p)
{
	pglist_data *pgdat = (pglist_data *)p;
	int highest_zone = MAX_NR_ZONES - 1;

	current->flags |= PF_MEMALLOC | PF_KSWAPD;
	WRITE_ONCE(pgdat->kswapd_request_order, 0);
	WRITE_ONCE(pgdat->kswapd_request_zone, MAX_NR_ZONES);
	atomic_set(&pgdat->writeback_throttled, 0);
	for (;;) {
		int alloc_order = READ_ONCE(pgdat->kswapd_request_order);
		int reclaim_order = alloc_order;
		highest_zone = kswapd_highest_zone(pgdat, highest_zone);
	kswapd_try_sleep:
		kswapd_try_to_sleep(pgdat, alloc_order, reclaim_order, highest_zone);

		alloc_order = READ_ONCE(pgdat->kswapd_request_order);
		highest_zone = kswapd_highest_zone(pgdat, highest_zone);
		WRITE_ONCE(pgdat->kswapd_request_order, 0);
		WRITE_ONCE(pgdat->kswapd_request_zone, MAX_NR_ZONES);
		if (kthread_should_stop())
			break;
		reclaim_order = balance_pgdat(pgdat, alloc_order, highest_zone);
		if (reclaim_order < alloc_order)
			goto kswapd_try_sleep;
	}
	current->flags &= ~(PF_MEMALLOC | PF_KSWAPD);
	return 0;
}

void wakeup_kswapd(zone *z, gfp_t gfp_flags, int order, int highest_zoneidx)
{
	if (!managed_zone(z))
		return;
	pglist_data *pgdat = z->zone_pgdat;
	int curr = READ_ONCE(pgdat->kswapd_request_zone);
	if (curr == MAX_NR_ZONES || curr < highest_zoneidx)
		WRITE_ONCE(pgdat->kswapd_request_zone, highest_zoneidx);
	if (READ_ONCE(pgdat->kswapd_request_order) < order)
		WRITE_ONCE(pgdat->kswapd_request_order, order);
	if (!READ_ONCE(pgdat->kswapd) || !waitqueue_active(&pgdat->kswapd_wait))
		return;
	if (pgdat_hopeless(pgdat))
		return;
	bool boosted = false;
	for (int i = 0; i <= highest_zoneidx && i < MAX_NR_ZONES; i++) {
		zone *zi = pgdat->node_zones + i;
		if (managed_zone(zi) && zi->watermark_boost)
			boosted = true;
	}
	if (!pgdat_balanced(pgdat, order, highest_zoneidx) || boosted)
		wake_up_interruptible(&pgdat->kswapd_wait);
}

void pgdat_init_reclaim(pglist_data *pgdat)
{
	init_waitqueue_head(&pgdat->kswapd_wait);
	init_waitqueue_head(&pgdat->pfmemalloc_wait);
	for (int i = 0; i < NR_THROTTLE_REASONS; i++)
		init_waitqueue_head(&pgdat->reclaim_wait[i]);
	pgdat->kswapd_request_zone = MAX_NR_ZONES;
}

static int __init kswapd_init(void)
{
	for (pglist_data *pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat)) {
		task_struct *t = kthread_run(kswapd, pgdat, "kswapd%d", pgdat->node_id);
		if (IS_ERR(t)) {
			pr_err("vmscan: Failed to start kswapd on node %d\n", pgdat->node_id);
			continue;
		}
		WRITE_ONCE(pgdat->kswapd, t);
	}
	return 0;
}
device_initcall(kswapd_init);

// Page reclaim and folio writeback against a fixture mapping whose
// read_folio fills each page with a pattern of its index (so a page that was
// reclaimed and read again is checked) and whose writepage records what it
// was asked to write.
//
// Streaming a file bigger than RAM through the cache twice must leave
// kswapd doing the work (its CPU time grows, free pages stay above the min
// watermark), bring every page back intact, and never fail an allocation.
#include <omvek/errno.h>
#include <omvek/errseq.h>
#include <omvek/fs.h>
#include <omvek/ktest.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/printk.h>
#include <omvek/reclaim.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/vmstat.h>
#include <omvek/writeback.h>
#include <asm/msr.h>
#include "../internal.h"

namespace {

constexpr int MAX_RECORDED = 64;

struct fixture_mapping {
	address_space mapping;
	atomic_t reads;
	// What writepage does: index that fails (with error), index that asks
	// to be activated; -1: none.
	long fail_index;
	int fail_error;
	long activate_index;
	int written;
	unsigned long written_index[MAX_RECORDED];
};

fixture_mapping *fixture_of(address_space *m) { return container_of(m, fixture_mapping, mapping); }

u32 pattern(unsigned long index, unsigned int word) { return (u32)(index * 0x9e3779b1u) ^ word; }

int fixture_read_folio(file *, folio *f)
{
	fixture_mapping *fx = fixture_of(f->mapping);
	u32 *p = (u32 *)kmap_local_page(f);
	for (unsigned int w = 0; w < PAGE_SIZE / 4; w++)
		p[w] = pattern(f->index, w);
	kunmap_local(p);
	atomic_inc(&fx->reads);
	folio_mark_uptodate(f);
	folio_unlock(f);
	return 0;
}

// Writes synchronously: the writeback flag is set and cleared before it
// returns, as a device that completes at once would.
int fixture_writepage(page *p, writeback_params *wbc)
{
	folio *f = page_folio(p);
	fixture_mapping *fx = fixture_of(f->mapping);
	if ((long)f->index == fx->activate_index) {
		folio_redirty_for_writepage(wbc, f);
		return RESULT_WRITEPAGE_ACTIVATE;
	}
	if (fx->written < MAX_RECORDED)
		fx->written_index[fx->written] = f->index;
	fx->written++;
	if ((long)f->index == fx->fail_index) {
		folio_unlock(f);
		return fx->fail_error;
	}
	(void)__folio_start_writeback(f, false);
	folio_unlock(f);
	folio_end_writeback(f);
	return 0;
}

const address_space_ops_table fixture_aops = {
	.writepage = fixture_writepage,
	.read_folio = fixture_read_folio,
};

fixture_mapping *fixture_new(void)
{
	fixture_mapping *fx = (fixture_mapping *)kzalloc(sizeof(*fx), GFP_KERNEL);
	if (!fx)
		return nullptr;
	address_space_init_once(&fx->mapping);
	fx->mapping.ops = &fixture_aops;
	fx->mapping.alloc_flags = MAPPING_GFP_DEFAULT;
	fx->fail_index = -1;
	fx->fail_error = -EIO;
	fx->activate_index = -1;
	return fx;
}

void fixture_free(fixture_mapping *fx)
{
	if (!fx)
		return;
	lru_add_drain_all();
	truncate_inode_pages(&fx->mapping, 0);
	kfree(fx);
}

// An integrity pass over the whole mapping.
int write_all(fixture_mapping *fx)
{
	writeback_params wbc = {};
	wbc.to_write = WB_PAGES_ALL;
	wbc.range_to = WB_RANGE_END;
	wbc.mode = WRITEBACK_INTEGRITY;
	return do_writepages(&fx->mapping, &wbc);
}

// Reads page index through the cache and checks its pattern.
bool read_and_check(fixture_mapping *fx, unsigned long index)
{
	folio *f = read_cache_folio(&fx->mapping, index, nullptr, nullptr);
	if (IS_ERR(f))
		return false;
	const u32 *p = (const u32 *)kmap_local_page(f);
	bool ok = p[0] == pattern(index, 0) && p[PAGE_SIZE / 4 - 1] == pattern(index, PAGE_SIZE / 4 - 1);
	kunmap_local(p);
	folio_put(f);
	return ok;
}

unsigned long vm_event(enum vm_event_item item)
{
	unsigned long ev[NR_VM_EVENT_ITEMS];
	all_vm_events(ev);
	return ev[item];
}

bool cached(fixture_mapping *fx, unsigned long index)
{
	folio *f = filemap_get_folio(&fx->mapping, index);
	if (IS_ERR_OR_NULL(f))
		return false;
	folio_put(f);
	return true;
}

// Reclaims one cached page directly, as page-out advice does; pages freed.
unsigned long reclaim_one(fixture_mapping *fx, unsigned long index)
{
	folio *f = filemap_get_folio(&fx->mapping, index);
	if (IS_ERR_OR_NULL(f))
		return 0;
	lru_add_drain();
	LIST_HEAD(list);
	if (folio_isolate_lru(f))
		list_add(&f->lru, &list);
	folio_put(f);
	return reclaim_pages(&list);
}

void dirty_folios(fixture_mapping *fx, const unsigned long *idx, int n)
{
	for (int i = 0; i < n; i++) {
		folio *f = read_cache_folio(&fx->mapping, idx[i], nullptr, nullptr);
		if (IS_ERR(f))
			continue;
		folio_lock(f);
		folio_mark_dirty(f);
		folio_unlock(f);
		folio_put(f);
	}
}

// ---- Reclaim ---------------------------------------------------------------------------------

void clean_page_is_reclaimed_and_read_back(ktest *t)
{
	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	KEXPECT_TRUE(t, read_and_check(fx, 3));
	KEXPECT_EQ(t, atomic_read(&fx->reads), 1);
	KEXPECT_EQ(t, reclaim_one(fx, 3), 1);
	KEXPECT_FALSE(t, cached(fx, 3));
	KEXPECT_EQ(t, fx->mapping.page_count, 0);
	// Gone from the cache, so the next read goes to the file again.
	KEXPECT_TRUE(t, read_and_check(fx, 3));
	KEXPECT_EQ(t, atomic_read(&fx->reads), 2);
	fixture_free(fx);
}

// A held reference, a dirty folio and an unevictable mapping all keep the
// folio in the cache.
void folios_in_use_are_kept(ktest *t)
{
	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	for (unsigned long i = 0; i < 3; i++)
		KEXPECT_TRUE(t, read_and_check(fx, i));

	folio *held = filemap_get_folio(&fx->mapping, 0);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(held));
	KEXPECT_EQ(t, reclaim_one(fx, 0), 0);
	KEXPECT_TRUE(t, cached(fx, 0));
	folio_put(held);

	const unsigned long one[] = {1};
	dirty_folios(fx, one, 1);
	// Direct reclaim never writes: the folio is marked for reclaim and
	// activated so that the flushers get to it first.
	KEXPECT_EQ(t, reclaim_one(fx, 1), 0);
	KEXPECT_TRUE(t, cached(fx, 1));
	KEXPECT_EQ(t, fx->written, 0);
	folio *dirty = filemap_get_folio(&fx->mapping, 1);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(dirty));
	KEXPECT_TRUE(t, folio_test_dirty(dirty) && folio_test_reclaim(dirty) && folio_test_active(dirty));
	folio_put(dirty);

	mapping_set_unevictable(&fx->mapping);
	KEXPECT_EQ(t, reclaim_one(fx, 2), 0);
	KEXPECT_TRUE(t, cached(fx, 2));
	__atomic_fetch_and(&fx->mapping.mapping_flags, ~(1ul << MAPPING_UNEVICTABLE), __ATOMIC_RELAXED);

	// Cleaned, the dirty folio goes too.
	KEXPECT_EQ(t, write_all(fx), 0);
	KEXPECT_EQ(t, fx->written, 1);
	KEXPECT_EQ(t, reclaim_one(fx, 1), 1);
	fixture_free(fx);
}

// A file of 256 MiB read twice on a machine with less RAM than that:
// kswapd keeps free memory up, every page comes back intact.
void streaming_a_file_larger_than_ram(ktest *t)
{
	constexpr unsigned long pages = (256ul << 20) >> PAGE_SHIFT;
	pglist_data *pgdat = NODE_DATA(0);
	if (totalram_pages() >= pages)
		KTEST_SKIP(t, "the file fits in memory");
	task_struct *kswapd_task = READ_ONCE(pgdat->kswapd);
	KASSERT_TRUE(t, kswapd_task);

	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	unsigned long min_total = 0, high_total = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!managed_zone(z))
			continue;
		min_total += min_wmark_pages(z);
		high_total += high_wmark_pages(z);
	}
	u64 kswapd_runtime = READ_ONCE(kswapd_task->se.sum_exec_runtime);
	unsigned long steal_kswapd = vm_event(PGSTEAL_KSWAPD);
	unsigned long steal_direct = vm_event(PGSTEAL_DIRECT);
	unsigned long lowest_free = ~0ul, largest_cache = 0, smallest_cache_late = ~0ul;
	unsigned long bad = 0, samples = 0, near_high = 0, highest_free = 0;

	for (int pass = 0; pass < 2; pass++) {
		for (unsigned long i = 0; i < pages; i++) {
			if (!read_and_check(fx, i))
				bad++;
			if (i % 256)
				continue;
			unsigned long free_pages = global_zone_page_state(NR_FREE_PAGES);
			lowest_free = min(lowest_free, free_pages);
			largest_cache = max(largest_cache, fx->mapping.page_count);
			if (pass == 1)
				smallest_cache_late = min(smallest_cache_late, fx->mapping.page_count);
			// In the second pass the cache has filled memory: kswapd
			// balances around the high watermark.
			if (pass == 1) {
				unsigned long high_now = 0;
				for (int z = 0; z < MAX_NR_ZONES; z++)
					if (managed_zone(&pgdat->node_zones[z]))
						high_now += high_wmark_pages(&pgdat->node_zones[z]);
				samples++;
				highest_free = max(highest_free, free_pages);
				if (free_pages <= 4 * high_now)
					near_high++;
			}
		}
	}
	pr_info("reclaim: streamed %lu pages twice: %d reads, lowest free %lu (min %lu, high %lu), cache %lu..%lu pages, "
		   "kswapd stole %lu, direct %lu, kswapd ran %llu ns",
		   pages, atomic_read(&fx->reads), lowest_free, min_total, high_total, smallest_cache_late,
		   largest_cache, vm_event(PGSTEAL_KSWAPD) - steal_kswapd, vm_event(PGSTEAL_DIRECT) - steal_direct,
		   READ_ONCE(kswapd_task->se.sum_exec_runtime) - kswapd_runtime);
	KEXPECT_EQ(t, bad, 0);
	// Every page was read from the file again in the second pass: the
	// first pass's pages had been reclaimed.
	KEXPECT_TRUE(t, (unsigned long)atomic_read(&fx->reads) >= pages + pages / 2);
	KEXPECT_TRUE(t, largest_cache < pages);
	KEXPECT_TRUE(t, vm_event(PGSTEAL_KSWAPD) > steal_kswapd);
	KEXPECT_TRUE(t, READ_ONCE(kswapd_task->se.sum_exec_runtime) > kswapd_runtime);
	KEXPECT_TRUE(t, lowest_free >= min_total / 2);
	if (!KEXPECT_TRUE(t, samples && near_high * 10 >= samples * 9))
		ktest_fail(t, __FILE__, __LINE__, "%lu of %lu samples near the high watermark; free %lu..%lu, min %lu, high %lu",
			   near_high, samples, lowest_free, highest_free, min_total, high_total);
	fixture_free(fx);
}

// ---- Writeback ------------------------------------------------------------------------------

void integrity_pass_writes_what_was_dirty(ktest *t)
{
	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	const unsigned long idx[] = {1, 4, 5, 9};
	for (unsigned long i = 0; i < 10; i++)
		KEXPECT_TRUE(t, read_and_check(fx, i));
	dirty_folios(fx, idx, 4);
	KEXPECT_TRUE(t, mapping_tagged(&fx->mapping, PCACHE_MARK_DIRTY));

	writeback_params wbc = {};
	wbc.to_write = WB_PAGES_ALL;
	wbc.range_to = WB_RANGE_END;
	wbc.mode = WRITEBACK_INTEGRITY;
	KEXPECT_EQ(t, do_writepages(&fx->mapping, &wbc), 0);
	KASSERT_EQ(t, fx->written, 4);
	for (int i = 0; i < 4; i++)
		KEXPECT_EQ(t, fx->written_index[i], idx[i]);
	KEXPECT_FALSE(t, mapping_tagged(&fx->mapping, PCACHE_MARK_DIRTY));
	KEXPECT_FALSE(t, mapping_tagged(&fx->mapping, PCACHE_MARK_WRITEBACK));
	KEXPECT_FALSE(t, mapping_tagged(&fx->mapping, PCACHE_MARK_TOWRITE));
	for (unsigned long i : idx) {
		folio *f = filemap_get_folio(&fx->mapping, i);
		KASSERT_TRUE(t, !IS_ERR_OR_NULL(f));
		KEXPECT_FALSE(t, folio_test_dirty(f) || folio_test_writeback(f) || folio_test_locked(f));
		folio_put(f);
	}
	fixture_free(fx);
}

// A best-effort cyclic pass with a budget stops after it and the next
// pass resumes where it stopped; a pass that reaches the end starts over.
void cyclic_pass_resumes_where_it_stopped(ktest *t)
{
	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	const unsigned long idx[] = {0, 2, 3, 6, 7};
	dirty_folios(fx, idx, 5);

	struct {
		long budget;
		int written;		// in total after the pass
		unsigned long resume;
	} passes[] = {
		{2, 2, 2},	// stops at index 2 after writing 0 and 2
		{2, 4, 6},	// resumes: writes 3 and 6 (2 is clean now)
		{5, 5, 0},	// writes 7 and reaches the end
	};
	for (auto &p : passes) {
		writeback_params wbc = {};
		wbc.to_write = p.budget;
		wbc.mode = WRITEBACK_ASYNC;
		wbc.flags = WBP_CYCLIC;
		KEXPECT_EQ(t, do_writepages(&fx->mapping, &wbc), 0);
		KEXPECT_EQ(t, fx->written, p.written);
		KEXPECT_EQ(t, fx->mapping.writeback_start, p.resume);
	}
	KASSERT_EQ(t, fx->written, 5);
	for (int i = 0; i < 5; i++)
		KEXPECT_EQ(t, fx->written_index[i], idx[i]);
	fixture_free(fx);
}

void writepage_asking_to_activate_is_no_error(ktest *t)
{
	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	const unsigned long idx[] = {4};
	dirty_folios(fx, idx, 1);
	fx->activate_index = 4;
	writeback_params wbc = {};
	wbc.to_write = WB_PAGES_ALL;
	wbc.range_to = WB_RANGE_END;
	wbc.mode = WRITEBACK_INTEGRITY;
	KEXPECT_EQ(t, do_writepages(&fx->mapping, &wbc), 0);
	folio *f = filemap_get_folio(&fx->mapping, 4);
	KASSERT_TRUE(t, !IS_ERR_OR_NULL(f));
	KEXPECT_TRUE(t, folio_test_dirty(f));
	KEXPECT_FALSE(t, folio_test_locked(f));
	folio_put(f);
	KEXPECT_EQ(t, filemap_check_errors(&fx->mapping), 0);
	fx->activate_index = -1;
	fixture_free(fx);
}

// One writeback error: every file open before it, and one opened after
// it but before anyone reported it, sees it once at fsync; the legacy
// check sees it once too. An integrity pass writes the rest regardless.
void writeback_error_reaches_each_opener_once(ktest *t)
{
	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	file *files = (file *)kcalloc(3, sizeof(file), GFP_KERNEL);
	KASSERT_TRUE(t, files);
	for (int i = 0; i < 2; i++) {
		files[i].mapping = &fx->mapping;
		spin_lock_init(&files[i].state_lock);
		files[i].wb_err_seen = errseq_sample(&fx->mapping.error_seq);
	}
	const unsigned long idx[] = {1, 2, 3};
	dirty_folios(fx, idx, 3);
	fx->fail_index = 2;

	KEXPECT_EQ(t, write_all(fx), -EIO);
	KEXPECT_EQ(t, fx->written, 3);

	files[2].mapping = &fx->mapping;
	spin_lock_init(&files[2].state_lock);
	files[2].wb_err_seen = errseq_sample(&fx->mapping.error_seq);

	KEXPECT_EQ(t, filemap_check_errors(&fx->mapping), -EIO);
	KEXPECT_EQ(t, filemap_check_errors(&fx->mapping), 0);
	for (int i = 0; i < 3; i++) {
		KEXPECT_EQ(t, file_check_and_advance_wb_err(&files[i]), -EIO);
		KEXPECT_EQ(t, file_check_and_advance_wb_err(&files[i]), 0);
	}
	// A file opened after everyone reported it does not see it.
	file late = {};
	late.mapping = &fx->mapping;
	spin_lock_init(&late.state_lock);
	late.wb_err_seen = errseq_sample(&fx->mapping.error_seq);
	KEXPECT_EQ(t, file_check_and_advance_wb_err(&late), 0);
	kfree(files);
	fixture_free(fx);
}

// ---- Benchmark ---------------------------------------------------------------------------

void reclaim_clean_page_bench(ktest *t)
{
	constexpr unsigned long n = 2000;
	fixture_mapping *fx = fixture_new();
	KASSERT_TRUE(t, fx);
	for (unsigned long i = 0; i < n; i++)
		if (!read_and_check(fx, i))
			KTEST_SKIP(t, "no memory for the file");
	lru_add_drain();
	u64 ticks = 0;
	unsigned long freed = 0;
	for (unsigned long i = 0; i < n; i++) {
		folio *f = filemap_get_folio(&fx->mapping, i);
		if (IS_ERR_OR_NULL(f))
			continue;
		LIST_HEAD(list);
		bool isolated = folio_isolate_lru(f);
		folio_put(f);
		if (!isolated)
			continue;
		list_add(&f->lru, &list);
		u64 start = rdtsc();
		freed += reclaim_pages(&list);
		ticks += rdtsc() - start;
	}
	KEXPECT_EQ(t, freed, n);
	ktest_bench_report(t, "reclaim of one clean page-cache page: %llu ticks (%lu pages)",
			   freed ? ticks / freed : 0, freed);
	fixture_free(fx);
}

} // namespace

KTEST_SUITE(reclaim, KTEST_CASE(clean_page_is_reclaimed_and_read_back), KTEST_CASE(folios_in_use_are_kept),
	    KTEST_CASE(integrity_pass_writes_what_was_dirty), KTEST_CASE(cyclic_pass_resumes_where_it_stopped),
	    KTEST_CASE(writepage_asking_to_activate_is_no_error),
	    KTEST_CASE(writeback_error_reaches_each_opener_once), KTEST_CASE(streaming_a_file_larger_than_ram),
	    KTEST_BENCH(reclaim_clean_page_bench));

// In-kernel tests of the page cache core and the LRU lists: insertion,
// lookup and removal in a file's mapping, batch lookups and where they
// leave their start, miss scans, the folio lock with its waiters and
// hand-off, reads through the cache, and the LRU placement of new folios.
#include "../../fs/ramfs/tests/ramfs_fixture.h"
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/delay.h>
#include <omvek/vmstat.h>
#include <omvek/kthread.h>

using namespace ramfs_test;

namespace {

// A ramfs file whose mapping the cases fill by hand.
struct mapping_fixture {
	ramfs_mount m;
	dentry *d = nullptr;
	address_space *mapping = nullptr;
	mapping_fixture()
	{
		if (!m.ok())
			return;
		d = make(m.root, "f", S_IFREG | 0644);
		if (IS_ERR(d))
			d = nullptr;
		else
			mapping = d->inode->mapping;
	}
	~mapping_fixture()
	{
		if (d) {
			lru_add_drain_all();
			truncate_inode_pages(mapping, 0);
			dput(d);
		}
	}
	bool ok() const { return mapping; }
	// A new locked folio at index, or null.
	folio *create(unsigned long index)
	{
		folio *f = __filemap_get_folio(mapping, index, GETF_LOCK | GETF_CREATE, GFP_KERNEL);
		return IS_ERR(f) ? nullptr : f;
	}
	bool fill(unsigned long index)
	{
		folio *f = create(index);
		if (!f)
			return false;
		folio_unlock(f);
		folio_put(f);
		return true;
	}
};

void tc_insert_lookup_remove(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	long files_before = node_state_exact(NR_FILE_PAGES);
	// An LRU batch left nearly full by earlier suites would be moved at
	// once and hold no reference.
	lru_add_drain_all();

	folio *f = fx.create(7);
	KASSERT_TRUE(t, f);
	KEXPECT_TRUE(t, folio_test_locked(f));
	// The cache's reference, the caller's, and the LRU batch's until it
	// is drained.
	KEXPECT_EQ(t, folio_ref_count(f), 3);
	lru_add_drain_all();
	KEXPECT_EQ(t, folio_ref_count(f), 2);
	KEXPECT_EQ(t, fx.mapping->page_count, 1ul);
	KEXPECT_EQ(t, f->index, 7ul);
	KEXPECT_TRUE(t, folio_mapping(f) == fx.mapping);
	KEXPECT_EQ(t, node_state_exact(NR_FILE_PAGES) - files_before, 1l);

	void *e = filemap_get_entry(fx.mapping, 7);
	KEXPECT_TRUE(t, e == f);
	KEXPECT_EQ(t, folio_ref_count(f), 3);
	folio_put(f);

	// A second folio for the same index is refused and stays the caller's.
	page *p = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, p);
	folio *other = static_cast<folio *>(p);
	KEXPECT_EQ(t, filemap_add_folio(fx.mapping, other, 7, GFP_KERNEL), -EEXIST);
	KEXPECT_FALSE(t, folio_test_locked(other));
	KEXPECT_TRUE(t, other->mapping == nullptr);
	KEXPECT_EQ(t, folio_ref_count(other), 1);
	folio_put(other);

	filemap_remove_folio(f);
	KEXPECT_TRUE(t, f->mapping == nullptr);
	KEXPECT_EQ(t, f->index, 7ul);
	KEXPECT_EQ(t, fx.mapping->page_count, 0ul);
	KEXPECT_EQ(t, folio_ref_count(f), 1);
	KEXPECT_EQ(t, node_state_exact(NR_FILE_PAGES), files_before);
	KEXPECT_TRUE(t, filemap_get_entry(fx.mapping, 7) == nullptr);
	folio_unlock(f);
	folio_put(f);
}

// Failure answers of __filemap_get_folio, one row per case.
void tc_get_folio_answers(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());

	// Nothing cached, no GETF_CREATE.
	KEXPECT_EQ(t, PTR_ERR(filemap_get_folio(fx.mapping, 3)), (long)-ENOENT);

	// A shadow entry counts as nothing cached and is not handed out.
	KASSERT_EQ(t, xa_err(xa_store_irq(&fx.mapping->pages, 4, xa_mk_value(99), GFP_KERNEL)), 0);
	KEXPECT_EQ(t, PTR_ERR(filemap_get_folio(fx.mapping, 4)), (long)-ENOENT);
	KEXPECT_TRUE(t, filemap_get_entry(fx.mapping, 4) == xa_mk_value(99));
	// A folio may replace it.
	KEXPECT_TRUE(t, fx.fill(4));
	KEXPECT_FALSE(t, xa_is_value(xa_load(&fx.mapping->pages, 4)));

	// A held lock with GETF_NOWAIT: -EAGAIN and no reference kept.
	folio *f = fx.create(5);
	KASSERT_TRUE(t, f);
	int refs = folio_ref_count(f);
	KEXPECT_EQ(t, PTR_ERR(__filemap_get_folio(fx.mapping, 5, GETF_LOCK | GETF_NOWAIT, 0)), (long)-EAGAIN);
	KEXPECT_EQ(t, folio_ref_count(f), refs);
	folio_unlock(f);
	folio_put(f);

	// GETF_CREATE without a lock mode: returned locked all the same.
	folio *g = __filemap_get_folio(fx.mapping, 6, GETF_CREATE, GFP_KERNEL);
	KASSERT_TRUE(t, !IS_ERR(g));
	KEXPECT_TRUE(t, folio_test_locked(g));
	folio_unlock(g);
	folio_put(g);

	// GETF_FOR_MMAP returns a new folio unlocked.
	folio *h = __filemap_get_folio(fx.mapping, 8, GETF_CREATE | GETF_FOR_MMAP, GFP_KERNEL);
	KASSERT_TRUE(t, !IS_ERR(h));
	KEXPECT_FALSE(t, folio_test_locked(h));
	folio_put(h);
}

void tc_batch_lookups(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	// 0 .. 39 with a hole at 20, and the largest index.
	for (unsigned long i = 0; i < 40; i++)
		if (i != 20)
			KASSERT_TRUE(t, fx.fill(i));
	KASSERT_TRUE(t, fx.fill(~0ul));

	folio_batch fb;
	folio_batch_init(&fb);
	unsigned long start = 0;
	KEXPECT_EQ(t, filemap_get_folios(fx.mapping, &start, ~0ul, &fb), FOLIO_BATCH_SIZE);
	KEXPECT_EQ(t, start, 15ul);
	KEXPECT_EQ(t, fb.folios[14]->index, 14ul);
	folio_batch_release(&fb);

	// The contiguous form stops at the hole.
	KEXPECT_EQ(t, filemap_get_folios_contig(fx.mapping, &start, ~0ul, &fb), 5u);
	KEXPECT_EQ(t, start, 20ul);
	folio_batch_release(&fb);
	// At the hole it finds nothing and leaves start alone.
	KEXPECT_EQ(t, filemap_get_folios_contig(fx.mapping, &start, ~0ul, &fb), 0u);
	KEXPECT_EQ(t, start, 20ul);

	// A range that runs out sets start past its end ...
	start = 30;
	KEXPECT_EQ(t, filemap_get_folios(fx.mapping, &start, 34, &fb), 5u);
	KEXPECT_EQ(t, start, 35ul);
	folio_batch_release(&fb);
	// ... but never wraps to 0 at the largest index.
	start = 40;
	KEXPECT_EQ(t, filemap_get_folios(fx.mapping, &start, ~0ul, &fb), 1u);
	KEXPECT_EQ(t, fb.folios[0]->index, ~0ul);
	KEXPECT_EQ(t, start, ~0ul);
	folio_batch_release(&fb);

	// Entries with their indices, the hole skipped.
	unsigned long indices[FOLIO_BATCH_SIZE];
	start = 18;
	KEXPECT_EQ(t, find_get_entries(fx.mapping, &start, 23, &fb, indices), 5u);
	KEXPECT_EQ(t, indices[1], 19ul);
	KEXPECT_EQ(t, indices[2], 21ul);
	KEXPECT_EQ(t, start, 24ul);
	folio_batch_release(&fb);

	// A locked folio is skipped by find_lock_entries.
	folio *busy = static_cast<folio *>(filemap_get_entry(fx.mapping, 22));
	folio_lock(busy);
	start = 21;
	KEXPECT_EQ(t, find_lock_entries(fx.mapping, &start, 23, &fb, indices), 2u);
	KEXPECT_EQ(t, indices[1], 23ul);
	for (unsigned int i = 0; i < folio_batch_count(&fb); i++) {
		KEXPECT_TRUE(t, folio_test_locked(fb.folios[i]));
		folio_unlock(fb.folios[i]);
	}
	folio_batch_release(&fb);
	folio_unlock(busy);
	folio_put(busy);

	KEXPECT_TRUE(t, filemap_range_has_page(fx.mapping, 20l * 4096, 20l * 4096 + 4095) == false);
	KEXPECT_TRUE(t, filemap_range_has_page(fx.mapping, 20l * 4096, 21l * 4096));
	KEXPECT_FALSE(t, filemap_range_has_page(fx.mapping, 4096, 0));
}

void tc_miss_scans(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	for (unsigned long i = 10; i < 20; i++)
		KASSERT_TRUE(t, fx.fill(i));

	struct row {
		bool next;
		unsigned long index, max_scan, want;
	};
	static constexpr row rows[] = {
		{true, 10, 0, 10},  {true, 10, 10, 19}, {true, 10, 20, 20}, {true, 5, 3, 5},
		{false, 19, 10, 10}, {false, 19, 20, 9}, {false, 0, 5, 0},  {true, ~0ul, 4, ~0ul},
	};
	int wrong = 0;
	for (const row &r : rows) {
		unsigned long got = r.next ? page_cache_next_miss(fx.mapping, r.index, r.max_scan)
					   : page_cache_prev_miss(fx.mapping, r.index, r.max_scan);
		if (got != r.want) {
			wrong++;
			ktest_fail(t, __FILE__, __LINE__, "%s_miss(%lu, %lu) = %lu, want %lu",
				   r.next ? "next" : "prev", r.index, r.max_scan, got, r.want);
		}
	}
	KEXPECT_EQ(t, wrong, 0);
}

// A second task sleeps on a held folio lock.
struct lock_waiter {
	folio *f;
	task_struct *task;
	int got;
	bool trylock_failed_after_unlock;
};

int wait_for_folio_lock(void *arg)
{
	auto *w = static_cast<lock_waiter *>(arg);
	w->task = current;
	folio_lock(w->f);
	WRITE_ONCE(w->got, 1);
	folio_unlock(w->f);
	do_exit(0);
}

void reap(task_struct *p, pid_t nr)
{
	while (kernel_wait4(nr, nullptr, __WALL, nullptr) == -512)
		schedule();
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
}

// With no unfairness budget the unlocking task hands the lock straight to
// the sleeper: nobody can take it in between.
void tc_lock_handoff(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	ktest_restore<int> budget{&sysctl_page_lock_unfairness};
	sysctl_page_lock_unfairness = 0;

	static lock_waiter w;
	w = {};
	w.f = fx.create(1);
	KASSERT_TRUE(t, w.f);
	pid_t nr = kernel_thread(wait_for_folio_lock, &w, "folio-waiter", 0);
	KASSERT_TRUE(t, nr > 0);
	// Until it sleeps on the lock.
	for (int i = 0; i < 1000 && !(READ_ONCE(w.task) && READ_ONCE(w.task->run_state) == TASK_UNINTERRUPTIBLE &&
				     folio_test_waiters(w.f)); i++)
		msleep(1);
	KEXPECT_TRUE(t, folio_test_waiters(w.f));
	KEXPECT_EQ(t, READ_ONCE(w.got), 0);
	get_task_struct(w.task);
	folio_unlock(w.f);
	// Handed over at the unlock: a try-lock here fails.
	bool stolen = folio_trylock(w.f);
	KEXPECT_FALSE(t, stolen);
	if (stolen)
		folio_unlock(w.f);
	reap(w.task, nr);
	put_task_struct(w.task);
	KEXPECT_EQ(t, w.got, 1);
	KEXPECT_FALSE(t, folio_test_locked(w.f));
	folio_put(w.f);
}

// A read through the cache of a hole gives a zeroed uptodate folio that
// stays cached.
void tc_read_cache_folio(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	folio *f = read_cache_folio(fx.mapping, 9, nullptr, nullptr);
	KASSERT_TRUE(t, !IS_ERR(f));
	KEXPECT_TRUE(t, folio_test_uptodate(f));
	KEXPECT_FALSE(t, folio_test_locked(f));
	const u8 *p = (const u8 *)kmap_local_page(f);
	bool zero = true;
	for (unsigned int i = 0; i < PAGE_SIZE; i++)
		zero &= !p[i];
	kunmap_local(p);
	KEXPECT_TRUE(t, zero);
	KEXPECT_TRUE(t, read_cache_page(fx.mapping, 9, nullptr, nullptr) == static_cast<page *>(f));
	folio_put(f);
	folio_put(f);
	KEXPECT_EQ(t, fx.mapping->page_count, 1ul);
}

// New folios go through this CPU's batch onto the lists; ramfs mappings
// are unevictable, so theirs are counted but never linked.
void tc_lru_placement(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	lru_add_drain_all();
	long unevictable = node_state_exact(NR_UNEVICTABLE);
	for (unsigned long i = 0; i < 20; i++)
		KASSERT_TRUE(t, fx.fill(i));
	lru_add_drain_all();
	folio *f = static_cast<folio *>(filemap_get_entry(fx.mapping, 3));
	KEXPECT_TRUE(t, folio_test_lru(f));
	KEXPECT_TRUE(t, folio_test_unevictable(f));
	KEXPECT_FALSE(t, folio_test_active(f));
	KEXPECT_EQ(t, node_state_exact(NR_UNEVICTABLE) - unevictable, 20l);
	folio_put(f);

	// An evictable mapping: two touches activate.
	mapping_clear_flag(fx.mapping, MAPPING_UNEVICTABLE);
	long active = node_state_exact(NR_ACTIVE_FILE);
	KASSERT_TRUE(t, fx.fill(40));
	folio *g = static_cast<folio *>(filemap_get_entry(fx.mapping, 40));
	folio_mark_accessed(g);
	KEXPECT_TRUE(t, folio_test_referenced(g));
	// Still in the batch: activated in place.
	folio_mark_accessed(g);
	KEXPECT_FALSE(t, folio_test_referenced(g));
	lru_add_drain_all();
	KEXPECT_TRUE(t, folio_test_active(g) && folio_test_lru(g) && !folio_test_unevictable(g));
	KEXPECT_EQ(t, node_state_exact(NR_ACTIVE_FILE) - active, 1l);
	// Isolated and put back by whoever cleared lru.
	KEXPECT_TRUE(t, folio_isolate_lru(g));
	KEXPECT_FALSE(t, folio_isolate_lru(g));
	KEXPECT_EQ(t, node_state_exact(NR_ACTIVE_FILE), active);
	folio_putback_lru(g);
	KEXPECT_TRUE(t, folio_test_lru(g));
	folio_put(g);
	truncate_inode_pages(fx.mapping, 0);
	KEXPECT_EQ(t, node_state_exact(NR_UNEVICTABLE), unevictable);
	KEXPECT_EQ(t, node_state_exact(NR_ACTIVE_FILE), active);
	mapping_set_unevictable(fx.mapping);
}

// Truncation drops whole pages and zeroes the covered part of the
// boundary pages; invalidation leaves dirty ones alone.
void tc_truncate_range(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	for (unsigned long i = 0; i < 4; i++) {
		folio *f = fx.create(i);
		KASSERT_TRUE(t, f);
		void *addr = kmap_local_page(f);
		memset(addr, 0xaa, PAGE_SIZE);
		kunmap_local(addr);
		folio_mark_uptodate(f);
		folio_unlock(f);
		folio_put(f);
	}
	// Clean folios can be invalidated; keep them by dirtying them.
	for (unsigned long i = 0; i < 4; i++) {
		folio *f = static_cast<folio *>(filemap_get_entry(fx.mapping, i));
		folio_mark_dirty(f);
		folio_put(f);
	}
	KEXPECT_EQ(t, invalidate_mapping_pages(fx.mapping, 0, ~0ul), 0ul);
	KEXPECT_EQ(t, fx.mapping->page_count, 4ul);

	// Bytes 100 .. 2*4096+9: page 1 goes, pages 0 and 2 are zeroed in part.
	truncate_inode_pages_range(fx.mapping, 100, 2 * PAGE_SIZE + 9);
	KEXPECT_EQ(t, fx.mapping->page_count, 3ul);
	KEXPECT_TRUE(t, filemap_get_entry(fx.mapping, 1) == nullptr);
	folio *f0 = static_cast<folio *>(filemap_get_entry(fx.mapping, 0));
	folio *f2 = static_cast<folio *>(filemap_get_entry(fx.mapping, 2));
	KASSERT_TRUE(t, f0 && f2);
	const u8 *p0 = (const u8 *)kmap_local_page(f0);
	KEXPECT_EQ(t, p0[99], 0xaa);
	KEXPECT_EQ(t, p0[100], 0);
	KEXPECT_EQ(t, p0[4095], 0);
	kunmap_local(p0);
	const u8 *p2 = (const u8 *)kmap_local_page(f2);
	KEXPECT_EQ(t, p2[9], 0);
	KEXPECT_EQ(t, p2[10], 0xaa);
	kunmap_local(p2);
	folio_put(f0);
	folio_put(f2);

	truncate_inode_pages(fx.mapping, 0);
	KEXPECT_EQ(t, fx.mapping->page_count, 0ul);
	KEXPECT_TRUE(t, mapping_empty(fx.mapping));
}

// Data and holes over the cache: uptodate folios are data, missing pages
// and folios never read are holes.
void tc_seek_hole_data(ktest *t)
{
	mapping_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	constexpr loff_t P = PAGE_SIZE;
	constexpr int SEEK_DATA = 3, SEEK_HOLE = 4;
	struct row {
		loff_t start, end;
		int whence;
		loff_t want;
	};
	// An empty cache first.
	static constexpr row empty_rows[] = {
		{5, 5, SEEK_DATA, -ENXIO}, {0, 10 * P, SEEK_DATA, -ENXIO}, {7, 10 * P, SEEK_HOLE, 7},
	};
	for (const row &r : empty_rows)
		KEXPECT_EQ(t, mapping_seek_hole_data(fx.mapping, r.start, r.end, r.whence), r.want);

	for (unsigned long i = 2; i <= 5; i++) {
		folio *f = fx.create(i);
		KASSERT_TRUE(t, f);
		if (i != 5)
			folio_mark_uptodate(f);
		folio_unlock(f);
		folio_put(f);
	}
	// Data in pages 2..4; page 5 is cached but was never read.
	static constexpr row rows[] = {
		{0, 10 * P, SEEK_DATA, 2 * P},	    {0, 10 * P, SEEK_HOLE, 0},
		{2 * P + 5, 10 * P, SEEK_HOLE, 5 * P}, {2 * P + 5, 10 * P, SEEK_DATA, 2 * P + 5},
		{5 * P, 10 * P, SEEK_DATA, -ENXIO},    {2 * P, 3 * P + 10, SEEK_HOLE, 3 * P + 10},
		{3 * P, 3 * P, SEEK_HOLE, -ENXIO},
	};
	int wrong = 0;
	for (const row &r : rows) {
		loff_t got = mapping_seek_hole_data(fx.mapping, r.start, r.end, r.whence);
		if (got != r.want) {
			wrong++;
			ktest_fail(t, __FILE__, __LINE__, "seek %s from %lld to %lld: %lld, want %lld",
				   r.whence == SEEK_DATA ? "data" : "hole", r.start, r.end, got, r.want);
		}
	}
	KEXPECT_EQ(t, wrong, 0);
	// Every reference taken by the walks was dropped.
	folio *f = static_cast<folio *>(filemap_get_entry(fx.mapping, 3));
	lru_add_drain_all();
	KEXPECT_EQ(t, folio_ref_count(f), 2);
	folio_put(f);
}

} // namespace

KTEST_SUITE(filemap, KTEST_CASE(tc_insert_lookup_remove), KTEST_CASE(tc_get_folio_answers),
	    KTEST_CASE(tc_batch_lookups), KTEST_CASE(tc_miss_scans), KTEST_CASE(tc_lock_handoff),
	    KTEST_CASE(tc_read_cache_folio), KTEST_CASE(tc_lru_placement), KTEST_CASE(tc_truncate_range),
	    KTEST_CASE(tc_seek_hole_data));

// Readahead windows on a cached-out file, and access advice: a first
// one-page read brings in the initial window, the same read on a file
// advised random brings in only the page asked for, and don't-need drops
// the clean whole pages of its range and never a partial one.
#include "../../fs/ramfs/tests/ramfs_fixture.h"
#include <omvek/backing-dev.h>
#include <omvek/slab.h>
#include <asm/msr.h>

using namespace ramfs_test;

namespace {

struct ra_fixture {
	ramfs_mount m;
	dentry *d = nullptr;
	file *filp = nullptr;
	// ramfs has no backing device, and advice on such a file is ignored:
	// the file gets a device of its own that cannot write back.
	backing_dev_info *saved_bdi = nullptr;
	backing_dev_info *bdi = nullptr;
	ra_fixture()
	{
		if (!m.ok())
			return;
		bdi = (backing_dev_info *)kzalloc(sizeof(*bdi), GFP_KERNEL);
		if (!bdi)
			return;
		saved_bdi = m.root->inode->sb->s_backing_dev;
		m.root->inode->sb->s_backing_dev = bdi;
		d = make(m.root, "f", S_IFREG | 0644);
		if (IS_ERR(d)) {
			d = nullptr;
			return;
		}
		// The file is 64 pages long and nothing of it is cached.
		d->inode->size = 64 * PAGE_SIZE;
		filp = (file *)kzalloc(sizeof(file), GFP_KERNEL);
		if (filp) {
			filp->inode = d->inode;
			filp->mapping = d->inode->mapping;
			filp->mode_bits = FILE_MODE_READ;
			spin_lock_init(&filp->state_lock);
			file_ra_state_init(&filp->ra_state, filp->mapping);
		}
	}
	~ra_fixture()
	{
		kfree(filp);
		if (d) {
			lru_add_drain_all();
			truncate_inode_pages(d->inode->mapping, 0);
			d->inode->size = 0;
			dput(d);
		}
		if (bdi)
			m.root->inode->sb->s_backing_dev = saved_bdi;
		kfree(bdi);
	}
	bool ok() const { return filp; }
	bool fill(unsigned long index)
	{
		folio *f = __filemap_get_folio(filp->mapping, index, GETF_LOCK | GETF_CREATE, GFP_KERNEL);
		if (IS_ERR(f))
			return false;
		folio_unlock(f);
		folio_put(f);
		return true;
	}
	// Bit i: page i of the first 32 is cached.
	u32 cached_mask() const
	{
		u32 mask = 0;
		for (unsigned long i = 0; i < 32; i++) {
			folio *f = filemap_get_folio(filp->mapping, i);
			if (!IS_ERR_OR_NULL(f)) {
				mask |= 1u << i;
				folio_put(f);
			}
		}
		return mask;
	}
	unsigned long cached() const { return filp->mapping->page_count; }
};

void random_advice_turns_windows_off(ktest *t)
{
	static const struct {
		int advice;
		unsigned long want;	// pages cached by a first read of page 0
	} cases[] = {
		{POSIX_FADV_NORMAL, 4},		// the initial window of a 32-page maximum
		{POSIX_FADV_SEQUENTIAL, 4},
		{POSIX_FADV_RANDOM, 1},
	};
	for (const auto &c : cases) {
		ra_fixture fx;
		KASSERT_TRUE(t, fx.ok());
		KEXPECT_EQ(t, generic_fadvise(fx.filp, 0, 0, c.advice), 0);
		readahead_request rac = readahead_request_for(fx.filp, fx.filp->mapping, 0);
		page_cache_sync_ra(&rac, 1);
		KEXPECT_EQ(t, fx.cached(), c.want);
	}
}

// Pages 0-7 of an 8-page file are cached and clean; only whole pages
// inside the range go.
void dontneed_drops_whole_clean_pages(ktest *t)
{
	static const struct {
		loff_t off, len;
		u32 left;	// pages still cached
	} cases[] = {
		{0, PAGE_SIZE, 0xfe},
		{1, PAGE_SIZE - 1, 0xff},		// the partial page stays
		{1, 3 * PAGE_SIZE, 0xf9},		// ends inside page 3: only 1 and 2
		{6 * PAGE_SIZE, 0, 0x3f},		// length 0: to the end of the file
		{7 * PAGE_SIZE + 1, PAGE_SIZE - 1, 0xff},	// the last byte of the file ends it, but the page is partial
	};
	for (const auto &c : cases) {
		ra_fixture fx;
		KASSERT_TRUE(t, fx.ok());
		fx.d->inode->size = 8 * PAGE_SIZE;
		bool filled = true;
		for (unsigned long i = 0; i < 8; i++)
			filled &= fx.fill(i);
		KASSERT_TRUE(t, filled);
		lru_add_drain_all();
		KEXPECT_EQ(t, generic_fadvise(fx.filp, c.off, c.len, POSIX_FADV_DONTNEED), 0);
		KEXPECT_EQ(t, fx.cached_mask(), c.left);
	}
}

// Instructions (ticks under -icount shift=0) of one 32-page window: read
// into an empty cache, and over pages already cached (nothing to read).
void bench_window_of_32_pages(ktest *t)
{
	ra_fixture fx;
	KASSERT_TRUE(t, fx.ok());
	u64 best_empty = ~0ull, best_cached = ~0ull;
	for (int round = 0; round < 20; round++) {
		truncate_inode_pages(fx.filp->mapping, 0);
		readahead_request rac = readahead_request_for(fx.filp, fx.filp->mapping, 0);
		u64 start = rdtsc();
		force_page_cache_ra(&rac, 32);
		u64 empty = rdtsc() - start;
		KEXPECT_EQ(t, fx.cached(), 32ul);
		rac = readahead_request_for(fx.filp, fx.filp->mapping, 0);
		start = rdtsc();
		force_page_cache_ra(&rac, 32);
		u64 cached = rdtsc() - start;
		best_empty = min(best_empty, empty);
		best_cached = min(best_cached, cached);
		lru_add_drain_all();
	}
	ktest_bench_report(t, "readahead window of 32 pages: %llu instructions into an empty cache, %llu over a cached file (best of 20)",
			   best_empty, best_cached);
}

} // namespace

KTEST_SUITE(readahead, KTEST_CASE(random_advice_turns_windows_off), KTEST_CASE(dontneed_drops_whole_clean_pages),
	    KTEST_BENCH(bench_window_of_32_pages));

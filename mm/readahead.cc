// Readahead: reading file pages before they are asked for, in windows
// that grow while access stays sequential. One page of each window carries
// the readahead marker; a read reaching it starts the next window.
#include <omvek/pagemap.h>
#include <omvek/err.h>
#include <omvek/kernel.h>
#include <omvek/sched.h>

// Readahead may fail quietly: no hard retries, no warnings.
static gfp_t readahead_gfp_mask(address_space *mapping)
{
	return mapping_gfp_mask(mapping) | __GFP_NORETRY | __GFP_NOWARN;
}

void file_ra_state_init(readahead_state *ra, address_space *)
{
	// stand-in(mm): the backing device's readahead size ("read_ahead_kb")
	// comes with backing devices.
	ra->max_pages = DEFAULT_READAHEAD_PAGES;
	ra->last_pos = -1;
}

// Hands the queued pages to the file system. Pages its readahead slot left
// unread are unlocked; those of the asynchronous part leave the cache.
static void read_pages(readahead_request *rac)
{
	const address_space_ops_table *aops = rac->mapping->ops;
	if (!rac->nr_pages)
		return;
	// stand-in(kernel): block plugging comes with the block layer.
	if (aops->readahead) {
		aops->readahead(rac);
		folio *f;
		while ((f = readahead_folio(rac)) != nullptr) {
			folio_get(f);
			if (rac->ra) {
				rac->ra->window_pages -= (unsigned int)folio_nr_pages(f);
				if ((long)rac->ra->async_pages >= folio_nr_pages(f)) {
					rac->ra->async_pages -= (unsigned int)folio_nr_pages(f);
					filemap_remove_folio(f);
				}
			}
			folio_unlock(f);
			folio_put(f);
		}
	} else {
		folio *f;
		while ((f = readahead_folio(rac)) != nullptr)
			(void)aops->read_folio(rac->filp, f);
	}
	BUG_ON(rac->nr_pages);
	rac->batch_count = 0;
}

// stand-in(kernel/sched): the task's no-file-system-reclaim flag; the
// allocation mask leaves out __GFP_FS instead.
void page_cache_ra_unbounded(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead_size)
{
	address_space *mapping = rac->mapping;
	unsigned long index = rac->index;
	gfp_t gfp = readahead_gfp_mask(mapping) & ~__GFP_FS;

	filemap_invalidate_lock_shared(mapping);
	for (unsigned long i = 0; i < nr_to_read; i++) {
		void *entry = xa_load(&mapping->pages, index + i);
		if (entry && !xa_is_value(entry)) {
			// Already cached: submit what is queued and go on after it.
			read_pages(rac);
			rac->index++;
			i = rac->index + rac->nr_pages - index - 1;
			continue;
		}
		page *p = alloc_pages(gfp, 0);
		if (!p)
			break;
		folio *f = static_cast<folio *>(p);
		if (filemap_add_folio(mapping, f, index + i, gfp) < 0) {
			folio_put(f);
			read_pages(rac);
			rac->index++;
			i = rac->index + rac->nr_pages - index - 1;
			continue;
		}
		if (i == nr_to_read - lookahead_size)
			folio_set_readahead(f);
		rac->nr_pages++;
	}
	read_pages(rac);
	filemap_invalidate_unlock_shared(mapping);
}

void do_page_cache_ra(readahead_request *rac, unsigned long nr_to_read, unsigned long lookahead_size)
{
	inode *ino = rac->mapping->owner_inode;
	loff_t isize = i_size_read(ino);
	if (isize == 0)
		return;
	unsigned long end_index = (unsigned long)((isize - 1) >> PAGE_SHIFT);
	if (rac->index > end_index)
		return;
	if (nr_to_read > end_index - rac->index)
		nr_to_read = end_index - rac->index + 1;
	page_cache_ra_unbounded(rac, nr_to_read, lookahead_size);
}

void force_page_cache_ra(readahead_request *rac, unsigned long nr_to_read)
{
	address_space *mapping = rac->mapping;
	if (!mapping->ops->read_folio && !mapping->ops->readahead)
		return;
	// stand-in(mm): the device's optimal I/O size comes with backing
	// devices; the default readahead size stands for it.
	unsigned long max_pages = max(rac->ra ? (unsigned long)rac->ra->max_pages : 0ul,
				      (unsigned long)DEFAULT_READAHEAD_PAGES);
	nr_to_read = min(nr_to_read, max_pages);
	while (nr_to_read) {
		unsigned long this_chunk = min(512ul, nr_to_read);
		do_page_cache_ra(rac, this_chunk, 0);
		rac->index += this_chunk;
		nr_to_read -= this_chunk;
	}
}

// The first window for a request of size pages.
static unsigned long get_init_ra_size(unsigned long size, unsigned long max)
{
	unsigned long newsize = roundup_pow_of_two(size);
	if (newsize <= max / 32)
		newsize = newsize * 4;
	else if (newsize <= max / 4)
		newsize = newsize * 2;
	else
		newsize = max;
	return newsize;
}

// The window after one of cur pages: 4x while small, 2x up to half the
// maximum, then the maximum.
static unsigned long get_next_ra_size(const readahead_state *ra, unsigned long max)
{
	unsigned long cur = ra->window_pages;
	if (cur < max / 16)
		return 4 * cur;
	if (cur <= max / 2)
		return 2 * cur;
	return max;
}

static void ondemand_readahead(readahead_request *rac, folio *f, unsigned long req_size)
{
	readahead_state *ra = rac->ra;
	unsigned long max_pages = ra->max_pages;
	unsigned long index = rac->index;

	if (index == 0)
		goto initial_readahead;

	// The expected position: the marker of the current window or its end.
	if (index == ra->window_start + ra->window_pages - ra->async_pages ||
	    index == ra->window_start + ra->window_pages) {
		ra->window_start += ra->window_pages;
		ra->window_pages = (unsigned int)get_next_ra_size(ra, max_pages);
		ra->async_pages = ra->window_pages;
		goto readit;
	}

	// A marker the state does not know: another stream on this file.
	if (f) {
		unsigned long start = page_cache_next_miss(rac->mapping, index + 1, max_pages);
		if (!start || start - index > max_pages)
			return;
		ra->window_start = start;
		ra->window_pages = (unsigned int)(start - index + req_size);
		ra->window_pages = (unsigned int)get_next_ra_size(ra, max_pages);
		ra->async_pages = ra->window_pages;
		goto readit;
	}

	if (req_size > max_pages)
		goto initial_readahead;
	{
		unsigned long prev_index = (unsigned long)((unsigned long long)ra->last_pos >> PAGE_SHIFT);
		if (index - prev_index <= 1ul)
			goto initial_readahead;
	}

	// Context readahead: pages cached just before index tell a stream.
	{
		unsigned long head = page_cache_prev_miss(rac->mapping, index - 1, max_pages);
		unsigned long history = index - 1 - head;
		if (history <= req_size) {
			do_page_cache_ra(rac, req_size, 0);
			return;
		}
		if (history >= index)
			history *= 2;
		ra->window_start = index;
		ra->window_pages = (unsigned int)min(history + req_size, max_pages);
		ra->async_pages = 1;
		goto readit;
	}

initial_readahead:
	ra->window_start = index;
	ra->window_pages = (unsigned int)get_init_ra_size(req_size, max_pages);
	ra->async_pages = ra->window_pages > req_size ? ra->window_pages - (unsigned int)req_size
						      : ra->window_pages;

readit:
	// A window that would hit its own marker at once gets the next one now.
	if (index == ra->window_start && ra->window_pages == ra->async_pages) {
		unsigned long add = get_next_ra_size(ra, max_pages);
		if (ra->window_pages + add <= max_pages) {
			ra->async_pages = (unsigned int)add;
			ra->window_pages += (unsigned int)add;
		} else {
			ra->window_pages = (unsigned int)max_pages;
			ra->async_pages = (unsigned int)(max_pages >> 1);
		}
	}
	rac->index = ra->window_start;
	do_page_cache_ra(rac, ra->window_pages, ra->async_pages);
}

// stand-in(kernel): block-cgroup congestion comes with the block layer; no
// stream is ever held back by it.
void page_cache_sync_ra(readahead_request *rac, unsigned long req_count)
{
	// Random access advised: read only what was asked, with no window.
	if (rac->filp && (rac->filp->mode_bits & FILE_RANDOM)) {
		force_page_cache_ra(rac, req_count);
		return;
	}
	if (!rac->ra || !rac->ra->max_pages) {
		// Readahead off: a file still gets the one page it asked for.
		if (rac->filp)
			force_page_cache_ra(rac, 1);
		return;
	}
	ondemand_readahead(rac, nullptr, req_count);
}

void page_cache_async_ra(readahead_request *rac, folio *f, unsigned long req_count)
{
	if (!rac->ra || !rac->ra->max_pages)
		return;
	if (folio_test_writeback(f))
		return;
	folio_test_clear_readahead(f);
	ondemand_readahead(rac, f, req_count);
}

void readahead_expand(readahead_request *rac, loff_t new_start, size_t new_len)
{
	address_space *mapping = rac->mapping;
	readahead_state *ra = rac->ra;
	gfp_t gfp = readahead_gfp_mask(mapping);

	// Downwards first.
	unsigned long new_index = (unsigned long)(new_start >> PAGE_SHIFT);
	while (rac->index > new_index) {
		unsigned long index = rac->index - 1;
		void *entry = xa_load(&mapping->pages, index);
		if (entry && !xa_is_value(entry))
			return;
		page *p = alloc_pages(gfp, 0);
		if (!p)
			return;
		if (filemap_add_folio(mapping, static_cast<folio *>(p), index, gfp) < 0) {
			folio_put(static_cast<folio *>(p));
			return;
		}
		rac->nr_pages++;
		rac->index = index;
	}

	new_len += (size_t)(new_start - readahead_pos(rac));
	unsigned long new_nr_pages = (new_len + PAGE_SIZE - 1) >> PAGE_SHIFT;
	while (rac->nr_pages < new_nr_pages) {
		unsigned long index = rac->index + rac->nr_pages;
		void *entry = xa_load(&mapping->pages, index);
		if (entry && !xa_is_value(entry))
			return;
		page *p = alloc_pages(gfp, 0);
		if (!p)
			return;
		if (filemap_add_folio(mapping, static_cast<folio *>(p), index, gfp) < 0) {
			folio_put(static_cast<folio *>(p));
			return;
		}
		rac->nr_pages++;
		if (ra) {
			ra->window_pages++;
			ra->async_pages++;
		}
	}
}

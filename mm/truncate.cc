// Truncation and invalidation: dropping a byte range of a file from its
// page cache. Truncation removes every folio wholly inside the range and
// zeroes the parts of the boundary folios that it covers; invalidation only
// drops what is clean and unused.
#include <omvek/pagemap.h>
#include <omvek/reclaim.h>
#include <omvek/rmap.h>
#include <omvek/string.h>
#include <omvek/sched.h>

static void folio_zero_range(folio *f, size_t start, size_t len)
{
	for (long i = 0; i < folio_nr_pages(f) && len; i++) {
		size_t pstart = (size_t)i * PAGE_SIZE;
		if (start >= pstart + PAGE_SIZE)
			continue;
		size_t off = start > pstart ? start - pstart : 0;
		size_t n = min(PAGE_SIZE - off, len);
		char *addr = (char *)kmap_local_page(folio_page(f, (unsigned long)i));
		memset(addr + off, 0, n);
		kunmap_local(addr);
		start += n;
		len -= n;
	}
}

// Empties the slots of value entries (shadows) the batch found, unless a
// folio took their place meanwhile.
static void clear_shadow_entries(address_space *mapping, folio_batch *fbatch, const unsigned long *indices)
{
	bool any = false;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++)
		any |= xa_is_value(fbatch->folios[i]);
	if (!any)
		return;
	xa_lock_irq(&mapping->pages);
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		void *entry = fbatch->folios[i];
		if (!xa_is_value(entry))
			continue;
		XA_STATE(xas, &mapping->pages, indices[i]);
		if (xas_load(&xas) == entry)
			xas_store(&xas, nullptr);
	}
	xa_unlock_irq(&mapping->pages);
}

// Takes the value entries out of a batch, keeping its folios in order.
static void drop_value_entries(folio_batch *fbatch, unsigned long *indices)
{
	unsigned int j = 0;
	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		if (xa_is_value(fbatch->folios[i]))
			continue;
		indices[j] = indices[i];
		fbatch->folios[j++] = fbatch->folios[i];
	}
	fbatch->nr = (unsigned char)j;
}

static void folio_invalidate(folio *f, size_t offset, size_t length)
{
	address_space *m = f->mapping;
	if (m && m->ops && m->ops->invalidate_folio)
		m->ops->invalidate_folio(f, offset, length);
}

// Before a folio leaves the cache: the file system lets go of its private
// data, and a dirty folio is written no more.
static void truncate_cleanup_folio(folio *f)
{
	// A fault that raced with the unmapping of the whole range may have
	// mapped it again.
	if (page_mapcount(f) > 0)
		unmap_mapping_folio(f);
	if (folio_test_private(f))
		folio_invalidate(f, 0, folio_size(f));
	__folio_cancel_dirty(f);
}

static void truncate_inode_folio(address_space *mapping, folio *f)
{
	if (f->mapping != mapping)
		return;
	truncate_cleanup_folio(f);
	filemap_remove_folio(f);
}

// The part [start, end] (inclusive bytes) of a boundary folio is zeroed;
// the folio stays.
static void truncate_partial_folio(address_space *mapping, unsigned long index, loff_t start, loff_t end)
{
	folio *f = __filemap_get_folio(mapping, index, GETF_LOCK, 0);
	if (IS_ERR(f))
		return;
	folio_wait_writeback(f);
	if (f->mapping == mapping) {
		loff_t pos = folio_pos(f);
		size_t offset = start > pos ? (size_t)(start - pos) : 0;
		loff_t last = min_t(loff_t, end, pos + (loff_t)folio_size(f) - 1);
		size_t length = (size_t)(last - pos + 1) - offset;
		if (folio_test_private(f))
			folio_invalidate(f, offset, length);
		folio_zero_range(f, offset, length);
	}
	folio_unlock(f);
	folio_put(f);
}

void truncate_inode_pages_range(address_space *mapping, loff_t lstart, loff_t lend)
{
	if (mapping_empty(mapping))
		return;
	// Whole pages: those starting at or after lstart and ending at or
	// before lend (-1: the end of the file).
	unsigned long first = (unsigned long)((lstart + PAGE_SIZE - 1) >> PAGE_SHIFT);
	unsigned long last;
	bool whole = true;
	if (lend == -1) {
		last = ~0ul;
	} else {
		loff_t after = (lend + 1) >> PAGE_SHIFT;
		if (after == 0 || (unsigned long)after <= first)
			whole = false;
		last = (unsigned long)after - 1;
	}

	folio_batch fbatch;
	unsigned long indices[FOLIO_BATCH_SIZE];
	folio_batch_init(&fbatch);

	if (whole) {
		unsigned long index = first;
		while (index <= last && find_lock_entries(mapping, &index, last, &fbatch, indices)) {
			clear_shadow_entries(mapping, &fbatch, indices);
			drop_value_entries(&fbatch, indices);
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
				truncate_cleanup_folio(fbatch.folios[i]);
			delete_from_page_cache_batch(mapping, &fbatch);
			for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++)
				folio_unlock(fbatch.folios[i]);
			folio_batch_release(&fbatch);
			cond_resched();
			if (!index)
				break;
		}
	}

	// The boundary folios.
	unsigned long start_index = (unsigned long)(lstart >> PAGE_SHIFT);
	if (lstart & (PAGE_SIZE - 1))
		truncate_partial_folio(mapping, start_index, lstart, lend == -1 ? LLONG_MAX : lend);
	if (lend != -1 && ((lend + 1) & (PAGE_SIZE - 1))) {
		unsigned long end_index = (unsigned long)(lend >> PAGE_SHIFT);
		if (end_index != start_index || !(lstart & (PAGE_SIZE - 1)))
			truncate_partial_folio(mapping, end_index, lstart, lend);
	}

	if (!whole)
		return;
	// Second pass: folios that were locked or under writeback the first
	// time are waited for.
	unsigned long index = first;
	while (index <= last) {
		if (!find_get_entries(mapping, &index, last, &fbatch, indices)) {
			break;
		}
		clear_shadow_entries(mapping, &fbatch, indices);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio *f = fbatch.folios[i];
			if (xa_is_value(f))
				continue;
			folio_lock(f);
			folio_wait_writeback(f);
			truncate_inode_folio(mapping, f);
			folio_unlock(f);
		}
		drop_value_entries(&fbatch, indices);
		folio_batch_release(&fbatch);
		cond_resched();
		if (!index)
			break;
	}
}

void truncate_inode_pages(address_space *mapping, loff_t lstart)
{
	truncate_inode_pages_range(mapping, lstart, -1);
}

void truncate_inode_pages_final(address_space *mapping)
{
	mapping_set_exiting(mapping);
	if (!mapping_empty(mapping)) {
		// Whoever added a folio before the exiting flag was set has
		// released the array lock by the time this lock is taken.
		xa_lock_irq(&mapping->pages);
		xa_unlock_irq(&mapping->pages);
		truncate_inode_pages(mapping, 0);
	}
}

void truncate_pagecache(inode *ino, loff_t newsize)
{
	// Unmapping first lets most pages go without the per-folio unmap;
	// unmapping again afterwards removes private copies that a fault made
	// from a page while the pages were being removed.
	loff_t holebegin = (newsize + PAGE_SIZE - 1) & ~(loff_t)(PAGE_SIZE - 1);
	unmap_mapping_range(ino->mapping, holebegin, 0, 1);
	truncate_inode_pages(ino->mapping, newsize);
	unmap_mapping_range(ino->mapping, holebegin, 0, 1);
}

void truncate_setsize(inode *ino, loff_t newsize)
{
	i_size_write(ino, newsize);
	truncate_pagecache(ino, newsize);
}

// A clean, unused folio may leave the cache: the caller's and the cache's
// references are all there are.
static bool mapping_evict_folio(address_space *mapping, folio *f)
{
	if (folio_test_dirty(f) || folio_test_writeback(f))
		return false;
	if (folio_ref_count(f) > folio_nr_pages(f) + (folio_test_private(f) ? 1 : 0) + 1)
		return false;
	if (page_mapcount_raw(f) != -1)
		return false;
	if (!filemap_release_folio(f, 0))
		return false;
	// The freeze inside fails if a speculative lookup took a reference
	// after the count was checked.
	return remove_mapping(mapping, f) != 0;
}

unsigned long invalidate_mapping_pages(address_space *mapping, unsigned long start, unsigned long end)
{
	folio_batch fbatch;
	unsigned long indices[FOLIO_BATCH_SIZE];
	unsigned long count = 0;
	unsigned long index = start;

	folio_batch_init(&fbatch);
	while (index <= end && find_lock_entries(mapping, &index, end, &fbatch, indices)) {
		clear_shadow_entries(mapping, &fbatch, indices);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio *f = fbatch.folios[i];
			if (xa_is_value(f))
				continue;
			if (f->mapping == mapping && mapping_evict_folio(mapping, f))
				count++;
			folio_unlock(f);
		}
		drop_value_entries(&fbatch, indices);
		folio_batch_release(&fbatch);
		cond_resched();
		if (!index)
			break;
	}
	return count;
}

int invalidate_inode_pages2_range(address_space *mapping, unsigned long start, unsigned long end)
{
	folio_batch fbatch;
	unsigned long indices[FOLIO_BATCH_SIZE];
	unsigned long index = start;
	int ret = 0;

	if (mapping_empty(mapping))
		return 0;
	folio_batch_init(&fbatch);
	while (index <= end && find_get_entries(mapping, &index, end, &fbatch, indices)) {
		clear_shadow_entries(mapping, &fbatch, indices);
		for (unsigned int i = 0; i < folio_batch_count(&fbatch); i++) {
			folio *f = fbatch.folios[i];
			if (xa_is_value(f))
				continue;
			folio_lock(f);
			if (f->mapping != mapping) {
				folio_unlock(f);
				continue;
			}
			folio_wait_writeback(f);
			if (page_mapcount(f) > 0)
				unmap_mapping_folio(f);
			bool dropped = false;
			if (!folio_test_dirty(f) && filemap_release_folio(f, 0)) {
				filemap_remove_folio(f);
				dropped = true;
			} else if (folio_test_dirty(f) && mapping->ops && mapping->ops->launder_folio &&
				   !mapping->ops->launder_folio(f) && filemap_release_folio(f, 0)) {
				filemap_remove_folio(f);
				dropped = true;
			}
			if (!dropped)
				ret = -EBUSY;
			folio_unlock(f);
		}
		drop_value_entries(&fbatch, indices);
		folio_batch_release(&fbatch);
		cond_resched();
		if (!index)
			break;
	}
	return ret;
}

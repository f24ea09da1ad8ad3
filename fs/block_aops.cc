// Page-cache operations of files whose blocks a file system maps one at a
// time through a block_mapper: each folio carries a ring of buffer heads
// holding the mapping and state of its blocks, mapped lazily, read and
// written only where needed, and zeroed where a hole or new block must
// show zeros.
#include <omvek/buffer_head.h>
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/mm_types.h>
#include <omvek/writeback.h>
#include "buffer_internal.h"

static inline unsigned int i_blocksize(const inode *ino) { return 1u << ino->block_bits; }

// ---- Reading ------------------------------------------------------------------------------

int block_read_full_folio(folio *f, block_mapper get_block)
{
	BUG_ON(!folio_test_locked(f));
	inode *ino = f->mapping->owner_inode;
	loff_t limit = i_size_read(ino);
	buffer_head *head = folio_create_buffers(f, ino, 0);
	unsigned int bs = head->b_size;
	unsigned int bbits = (unsigned int)__builtin_ctz(bs);
	u64 iblock = (u64)f->index << (PAGE_SHIFT - bbits);
	u64 lblock = ((u64)limit + bs - 1) >> bbits;
	buffer_head *arr[PAGE_SIZE / 512];
	int nr = 0, i = 0;
	bool fully_mapped = true, page_error = false;
	buffer_head *bh = head;
	do {
		if (buffer_uptodate(bh))
			continue;
		if (!buffer_mapped(bh)) {
			int err = 0;
			fully_mapped = false;
			if (iblock < lblock) {
				WARN_ON(bh->b_size != bs);
				err = get_block(ino, iblock, bh, 0);
				if (err) {
					folio_set_error(f);
					page_error = true;
				}
			}
			if (!buffer_mapped(bh)) {
				folio_zero_bytes(f, (size_t)i * bs, bs);
				if (!err)
					set_buffer_uptodate(bh);
				continue;
			}
			// The mapper may have filled the block itself.
			if (buffer_uptodate(bh))
				continue;
		}
		arr[nr++] = bh;
	} while (i++, iblock++, (bh = bh->ring_next) != head);

	if (fully_mapped)
		folio_set_mappedtodisk(f);
	if (!nr) {
		if (!page_error)
			folio_mark_uptodate(f);
		folio_unlock(f);
		return 0;
	}
	for (i = 0; i < nr; i++) {
		lock_buffer(arr[i]);
		mark_buffer_async_read(arr[i]);
	}
	for (i = 0; i < nr; i++) {
		bh = arr[i];
		// Another reader of the device cache may have brought it in.
		if (buffer_uptodate(bh))
			end_buffer_async_read_io(bh, 1);
		else
			submit_bh(op_read, bh);
	}
	return 0;
}

// ---- Writing back -------------------------------------------------------------------------

static void clean_bdev_bh_alias(buffer_head *bh)
{
	clean_bdev_aliases(bh->block_dev, bh->b_blocknr, 1);
}

int __block_write_full_folio(inode *ino, folio *f, block_mapper get_block, writeback_params *wbp,
			     bh_end_io_t handler)
{
	u32 opf = op_write;
	if (wbp->mode == WRITEBACK_INTEGRITY)
		opf |= opf_sync;
	else if (wbp->flags & (WBP_PERIODIC | WBP_BACKGROUND))
		opf |= opf_background;

	buffer_head *head = folio_create_buffers(f, ino, (1ul << BH_Dirty) | (1ul << BH_Uptodate));
	unsigned int bs = head->b_size;
	unsigned int bbits = (unsigned int)__builtin_ctz(bs);
	u64 block = (u64)f->index << (PAGE_SHIFT - bbits);
	loff_t size = i_size_read(ino);
	// An empty file has no last block: nothing lies past it.
	u64 last_block = size ? ((u64)size - 1) >> bbits : ~0ull;
	int err = 0, nr_underway = 0;
	buffer_head *bh = head;

	// Map every dirty block that has no disk block yet.
	do {
		if (block > last_block) {
			// The folio straddles the end of file.
			clear_buffer_dirty(bh);
			set_buffer_uptodate(bh);
		} else if ((!buffer_mapped(bh) || buffer_delay(bh)) && buffer_dirty(bh)) {
			WARN_ON(bh->b_size != bs);
			err = get_block(ino, block, bh, 1);
			if (err)
				goto recover;
			clear_buffer_delay(bh);
			if (buffer_new(bh)) {
				clear_buffer_new(bh);
				clean_bdev_bh_alias(bh);
			}
		}
		bh = bh->ring_next;
		block++;
	} while (bh != head);

	do {
		if (!buffer_mapped(bh))
			continue;
		if (wbp->mode != WRITEBACK_INTEGRITY) {
			if (!trylock_buffer(bh)) {
				folio_redirty_for_writepage(wbp, f);
				continue;
			}
		} else {
			lock_buffer(bh);
		}
		if (test_clear_buffer_dirty(bh))
			mark_buffer_async_write_endio(bh, handler);
		else
			unlock_buffer(bh);
	} while ((bh = bh->ring_next) != head);

	BUG_ON(folio_test_writeback(f));
	folio_start_writeback(f);
	do {
		buffer_head *next = bh->ring_next;
		if (buffer_async_write(bh)) {
			submit_bh_wbc(opf, bh, wbp);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	folio_unlock(f);
	if (!nr_underway)
		folio_end_writeback(f);
	return 0;

recover:
	// Blocks already mapped are still written, so that newly allocated
	// ones never show stale disk contents.
	bh = head;
	do {
		if (buffer_mapped(bh) && buffer_dirty(bh) && !buffer_delay(bh)) {
			lock_buffer(bh);
			mark_buffer_async_write_endio(bh, handler);
		} else {
			clear_buffer_dirty(bh);
		}
	} while ((bh = bh->ring_next) != head);
	folio_set_error(f);
	BUG_ON(folio_test_writeback(f));
	mapping_set_error(f->mapping, err);
	folio_start_writeback(f);
	do {
		buffer_head *next = bh->ring_next;
		if (buffer_async_write(bh)) {
			clear_buffer_dirty(bh);
			submit_bh_wbc(opf, bh, wbp);
			nr_underway++;
		}
		bh = next;
	} while (bh != head);
	folio_unlock(f);
	if (!nr_underway)
		folio_end_writeback(f);
	return err;
}

int block_write_full_page(page *pg, block_mapper get_block, writeback_params *wbp)
{
	folio *f = page_folio(pg);
	inode *ino = f->mapping->owner_inode;
	loff_t size = i_size_read(ino);
	if (folio_pos(f) + (loff_t)folio_size(f) <= size)
		return __block_write_full_folio(ino, f, get_block, wbp, end_buffer_async_write);
	if (folio_pos(f) >= size) {
		folio_unlock(f);
		return 0;
	}
	// The part past the end of file may be mapped; it is written as zeros.
	size_t off = (size_t)(size & (loff_t)(folio_size(f) - 1));
	folio_zero_bytes(f, off, folio_size(f) - off);
	return __block_write_full_folio(ino, f, get_block, wbp, end_buffer_async_write);
}

// ---- Buffered writes ----------------------------------------------------------------------

void folio_zero_new_buffers(folio *f, size_t from, size_t to)
{
	BUG_ON(!folio_test_locked(f));
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	buffer_head *bh = head;
	size_t start = 0;
	do {
		size_t end = start + bh->b_size;
		if (buffer_new(bh) && end > from && start < to) {
			if (!folio_test_uptodate(f)) {
				size_t s = max(from, start), e = min(to, end);
				folio_zero_bytes(f, s, e - s);
				set_buffer_uptodate(bh);
			}
			clear_buffer_new(bh);
			mark_buffer_dirty(bh);
		}
		start = end;
		bh = bh->ring_next;
	} while (bh != head);
}

static int __block_write_begin_int(folio *f, loff_t pos, unsigned int len, block_mapper get_block)
{
	size_t from = (size_t)(pos & (PAGE_SIZE - 1));
	size_t to = from + len;
	inode *ino = f->mapping->owner_inode;
	BUG_ON(!folio_test_locked(f));
	BUG_ON(from > PAGE_SIZE || to > PAGE_SIZE || from > to);

	buffer_head *head = folio_create_buffers(f, ino, 0);
	unsigned int bs = head->b_size;
	unsigned int bbits = (unsigned int)__builtin_ctz(bs);
	u64 block = (u64)f->index << (PAGE_SHIFT - bbits);
	buffer_head *wait[2];
	int nwait = 0, err = 0;
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bs;
		if (end <= from || start >= to) {
			if (folio_test_uptodate(f))
				set_buffer_uptodate(bh);
			goto next;
		}
		clear_buffer_new(bh);
		if (!buffer_mapped(bh)) {
			WARN_ON(bh->b_size != bs);
			err = get_block(ino, block, bh, 1);
			if (err)
				break;
			if (buffer_new(bh)) {
				clean_bdev_bh_alias(bh);
				if (folio_test_uptodate(f)) {
					clear_buffer_new(bh);
					set_buffer_uptodate(bh);
					mark_buffer_dirty(bh);
					goto next;
				}
				if (end > to)
					folio_zero_bytes(f, to, end - to);
				if (start < from)
					folio_zero_bytes(f, start, from - start);
				goto next;
			}
		}
		if (folio_test_uptodate(f)) {
			set_buffer_uptodate(bh);
			goto next;
		}
		if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh) &&
		    (start < from || end > to)) {
			bh_readahead(bh, 0);
			wait[nwait++] = bh;
		}
	next:
		block++;
		start = end;
		bh = bh->ring_next;
	} while (bh != head);

	while (nwait > 0) {
		buffer_head *w = wait[--nwait];
		wait_on_buffer(w);
		if (!buffer_uptodate(w))
			err = -EIO;
	}
	if (err)
		folio_zero_new_buffers(f, from, to);
	return err;
}

int __block_write_begin(page *pg, loff_t pos, unsigned int len, block_mapper get_block)
{
	return __block_write_begin_int(page_folio(pg), pos, len, get_block);
}

int block_write_begin(address_space *mapping, loff_t pos, unsigned int len, page **pagep,
		      block_mapper get_block)
{
	folio *f = __filemap_get_folio(mapping, (unsigned long)(pos >> PAGE_SHIFT), GETF_WRITE_BEGIN,
				       mapping_gfp_mask(mapping));
	if (IS_ERR(f))
		return -ENOMEM;
	int err = __block_write_begin_int(f, pos, len, get_block);
	if (err) {
		folio_unlock(f);
		folio_put(f);
		*pagep = nullptr;
		return err;
	}
	*pagep = folio_page(f, 0);
	return 0;
}

static void __block_commit_write(folio *f, size_t from, size_t to)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	bool partial = false;
	size_t start = 0;
	buffer_head *bh = head;
	do {
		size_t end = start + bh->b_size;
		if (end <= from || start >= to) {
			if (!buffer_uptodate(bh))
				partial = true;
		} else {
			set_buffer_uptodate(bh);
			mark_buffer_dirty(bh);
		}
		clear_buffer_new(bh);
		start = end;
		bh = bh->ring_next;
	} while (bh != head);
	// A write that left no block stale spares the folio a later read.
	if (!partial)
		folio_mark_uptodate(f);
}

void block_commit_write(page *pg, unsigned int from, unsigned int to)
{
	__block_commit_write(page_folio(pg), from, to);
}

int block_write_end(file *, address_space *, loff_t pos, unsigned int len, unsigned int copied, page *pg,
		    void *)
{
	folio *f = page_folio(pg);
	size_t start = (size_t)(pos - folio_pos(f));
	if (copied < len) {
		// A short copy into a folio that is not up to date may have
		// left holes in blocks the commit would mark valid: the caller
		// repeats the whole write instead.
		if (!folio_test_uptodate(f))
			copied = 0;
		folio_zero_new_buffers(f, start + copied, start + len);
	}
	__block_commit_write(f, start, start + copied);
	return (int)copied;
}

int generic_write_end(file *file, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		      page *pg, void *fsdata)
{
	inode *ino = mapping->owner_inode;
	loff_t old_size = ino->size;
	bool i_size_changed = false;
	copied = (unsigned int)block_write_end(file, mapping, pos, len, copied, pg, fsdata);
	// Stored with the folio still locked, so a racing read of the folio
	// cannot see the new size before the bytes.
	if (pos + copied > ino->size) {
		i_size_write(ino, pos + copied);
		i_size_changed = true;
	}
	folio *f = page_folio(pg);
	folio_unlock(f);
	folio_put(f);
	// stand-in(mm): pagecache_isize_extended comes with the dirty-limit
	// and mmap write-protect handling of partial last pages.
	(void)old_size;
	if (i_size_changed)
		mark_inode_dirty(ino);
	return (int)copied;
}

// ---- Extending with zeros and write faults ------------------------------------------------

// Zeroes [from, from + len) of the file through the mapping's own write
// slots, as a write of zeros would.
static int cont_zero_range(file *f, address_space *mapping, loff_t from, unsigned int len)
{
	page *pg;
	void *fsdata = nullptr;
	const address_space_ops_table *aops = mapping->ops;
	int err = aops->write_begin(f, mapping, from, len, &pg, &fsdata);
	if (err)
		return err;
	folio_zero_bytes(page_folio(pg), (size_t)(from & (PAGE_SIZE - 1)), len);
	err = aops->write_end(f, mapping, from, len, len, pg, fsdata);
	if (err < 0)
		return err;
	BUG_ON(err != (int)len);
	return 0;
}

static void cont_round_up(loff_t *bytes, unsigned int blocksize)
{
	if (*bytes & (blocksize - 1))
		*bytes = (*bytes | (blocksize - 1)) + 1;
}

int cont_write_begin(file *f, address_space *mapping, loff_t pos, unsigned int len, page **pagep,
		     void **fsdata, block_mapper get_block, loff_t *bytes)
{
	inode *ino = mapping->owner_inode;
	unsigned int blocksize = i_blocksize(ino);
	unsigned long index = (unsigned long)(pos >> PAGE_SHIFT);
	size_t offset = (size_t)(pos & (PAGE_SIZE - 1));

	// Whole pages between the initialised size and the write. The file
	// system advances *bytes as it allocates; it is raised to a block
	// boundary first so that the partial block is not allocated twice.
	while (index > (unsigned long)(*bytes >> PAGE_SHIFT)) {
		loff_t cur = *bytes;
		size_t zerofrom = (size_t)(cur & (PAGE_SIZE - 1));
		if (zerofrom & (blocksize - 1))
			cont_round_up(bytes, blocksize);
		int err = cont_zero_range(f, mapping, cur, (unsigned int)(PAGE_SIZE - zerofrom));
		if (err)
			return err;
		// stand-in(mm): dirty throttling (balance_dirty_pages_ratelimited)
		// comes with the dirty limits.
		if (fatal_signal_pending(current))
			return -EINTR;
	}
	// The gap inside the page of the write.
	if (index == (unsigned long)(*bytes >> PAGE_SHIFT)) {
		loff_t cur = *bytes;
		size_t zerofrom = (size_t)(cur & (PAGE_SIZE - 1));
		if (offset > zerofrom) {
			if (zerofrom & (blocksize - 1))
				cont_round_up(bytes, blocksize);
			int err = cont_zero_range(f, mapping, cur, (unsigned int)(offset - zerofrom));
			if (err)
				return err;
		}
	}
	if (pos + len > *bytes && (*bytes & (blocksize - 1)))
		cont_round_up(bytes, blocksize);
	return block_write_begin(mapping, pos, len, pagep, get_block);
}

int generic_cont_expand_simple(inode *ino, loff_t size)
{
	address_space *mapping = ino->mapping;
	int err = inode_newsize_ok(ino, size);
	if (err)
		return err;
	page *pg;
	void *fsdata = nullptr;
	err = mapping->ops->write_begin(nullptr, mapping, size, 0, &pg, &fsdata);
	if (err)
		return err;
	err = mapping->ops->write_end(nullptr, mapping, size, 0, 0, pg, fsdata);
	BUG_ON(err > 0);
	return err;
}

int block_page_mkwrite(vm_area_struct *vma, fault_context *vmf, block_mapper get_block)
{
	folio *f = page_folio(vmf->page);
	inode *ino = file_inode(vma->file);
	folio_lock(f);
	loff_t size = i_size_read(ino);
	if (f->mapping != ino->mapping || folio_pos(f) >= size) {
		folio_unlock(f);
		return -EFAULT; // truncated meanwhile
	}
	size_t end = folio_size(f);
	if (folio_pos(f) + (loff_t)end > size)
		end = (size_t)(size - folio_pos(f));
	int err = __block_write_begin_int(f, folio_pos(f), (unsigned int)end, get_block);
	if (err) {
		folio_unlock(f);
		return err;
	}
	__block_commit_write(f, 0, end);
	folio_mark_dirty(f);
	folio_wait_stable(f);
	return 0;
}

// ---- Truncation, bmap ---------------------------------------------------------------------

int block_truncate_page(address_space *mapping, loff_t from, block_mapper get_block)
{
	inode *ino = mapping->owner_inode;
	unsigned int bs = i_blocksize(ino);
	size_t offset = (size_t)(from & (PAGE_SIZE - 1));
	size_t length = (size_t)(from & (bs - 1));
	if (!length)
		return 0;
	length = bs - length;
	u64 iblock = (u64)(from >> PAGE_SHIFT) << (PAGE_SHIFT - ino->block_bits);
	folio *f = __filemap_get_folio(mapping, (unsigned long)(from >> PAGE_SHIFT), GETF_LOCK | GETF_CREATE,
				       mapping_gfp_mask(mapping));
	if (IS_ERR(f))
		return PTR_ERR(f);
	buffer_head *bh = folio_create_buffers(f, ino, 0);
	size_t pos = bs;
	while (offset >= pos) {
		bh = bh->ring_next;
		iblock++;
		pos += bs;
	}
	int err = 0;
	if (!buffer_mapped(bh)) {
		WARN_ON(bh->b_size != bs);
		err = get_block(ino, iblock, bh, 0);
		if (err || !buffer_mapped(bh))
			goto unlock; // a hole reads as zeros already
	}
	if (folio_test_uptodate(f))
		set_buffer_uptodate(bh);
	if (!buffer_uptodate(bh) && !buffer_delay(bh) && !buffer_unwritten(bh)) {
		lock_buffer(bh);
		err = __bh_read(bh, 0, true);
		if (err)
			goto unlock;
	}
	folio_zero_bytes(f, offset, length);
	mark_buffer_dirty(bh);
unlock:
	folio_unlock(f);
	folio_put(f);
	return err;
}

u64 generic_block_bmap(address_space *mapping, u64 block, block_mapper get_block)
{
	inode *ino = mapping->owner_inode;
	buffer_head tmp = {};
	tmp.b_size = i_blocksize(ino);
	INIT_LIST_HEAD(&tmp.assoc_link);
	(void)get_block(ino, block, &tmp, 0);
	return buffer_mapped(&tmp) ? tmp.b_blocknr : 0;
}

// ---- Dirtying, invalidation and state tests -----------------------------------------------

bool block_dirty_folio(address_space *mapping, folio *f)
{
	spin_lock(&mapping->assoc_lock);
	buffer_head *head = folio_buffers(f);
	if (head) {
		buffer_head *bh = head;
		do {
			set_buffer_dirty(bh);
			bh = bh->ring_next;
		} while (bh != head);
	}
	// stand-in(mm): the folio's memory-cgroup lock comes with memory
	// cgroups.
	bool newly_dirty = !folio_test_set_dirty(f);
	spin_unlock(&mapping->assoc_lock);
	if (newly_dirty) {
		__folio_mark_dirty(f, mapping, 1);
		if (mapping->owner_inode)
			__mark_inode_dirty(mapping->owner_inode, (int)I_DIRTY_PAGES);
	}
	return newly_dirty;
}

static void discard_buffer(buffer_head *bh)
{
	lock_buffer(bh);
	clear_buffer_dirty(bh);
	bh->block_dev = nullptr;
	__atomic_fetch_and(&bh->b_state, ~0x938ul, __ATOMIC_SEQ_CST);
	unlock_buffer(bh);
}

void block_invalidate_folio(folio *f, size_t offset, size_t length)
{
	BUG_ON(!folio_test_locked(f));
	size_t stop = offset + length;
	BUG_ON(stop > folio_size(f) || stop < length);
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	buffer_head *bh = head;
	size_t curr = 0;
	do {
		size_t next_off = curr + bh->b_size;
		buffer_head *next = bh->ring_next;
		if (next_off > stop)
			break;
		if (offset <= curr)
			discard_buffer(bh);
		curr = next_off;
		bh = next;
	} while (bh != head);
	if (length == folio_size(f))
		(void)filemap_release_folio(f, 0);
}

bool block_is_partially_uptodate(folio *f, size_t from, size_t count)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return false;
	unsigned int bs = head->b_size;
	size_t to = from + min(folio_size(f) - from, count);
	if (from < bs && to > folio_size(f) - bs)
		return false;
	buffer_head *bh = head;
	size_t start = 0;
	do {
		size_t end = start + bs;
		if (end > from && start < to) {
			if (!buffer_uptodate(bh))
				return false;
			if (end >= to)
				break;
		}
		start = end;
		bh = bh->ring_next;
	} while (bh != head);
	return true;
}

void buffer_check_dirty_writeback(folio *f, bool *dirty, bool *writeback)
{
	*dirty = false;
	*writeback = false;
	BUG_ON(!folio_test_locked(f));
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	if (folio_test_writeback(f))
		*writeback = true;
	buffer_head *bh = head;
	do {
		if (buffer_locked(bh))
			*writeback = true;
		if (buffer_dirty(bh))
			*dirty = true;
		bh = bh->ring_next;
	} while (bh != head);
}

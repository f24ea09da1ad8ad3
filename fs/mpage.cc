// Multi-page block I/O: whole folios of files without buffers read and
// written with one bio over many consecutive folios, one mapper call per
// extent. Any folio that does not fit (buffers already attached, a hole in
// the middle, discontiguous blocks, a mapper error) goes through the
// buffer-head path on its own.
#include <omvek/mpage.h>
#include <omvek/bio.h>
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/writeback.h>
#include "buffer_internal.h"

constexpr unsigned int MAX_BUF_PER_PAGE = PAGE_SIZE / 512;

// ---- Reading ------------------------------------------------------------------------------

struct mpage_readpage_args {
	bio *b;
	folio *f;
	unsigned int nr_pages;
	bool is_readahead;
	u64 last_block_in_bio;
	buffer_head map_bh;
	u64 first_logical_block;
	block_mapper get_block;
};

// Calls fn with each folio of the bio once. Adjacent folios may share one
// vector when their pages are physically contiguous.
template <typename Fn> static void for_each_bio_folio(bio *b, Fn fn)
{
	for (unsigned int i = 0; i < b->vec_count; i++) {
		const bvec *bv = &b->vecs[i];
		folio *last = nullptr;
		for (u32 off = bv->offset; off < bv->offset + bv->length; off += PAGE_SIZE - off % PAGE_SIZE) {
			folio *f = page_folio(bv->page + off / PAGE_SIZE);
			if (f != last)
				fn(f);
			last = f;
		}
	}
}

static void mpage_read_end_io(bio *b)
{
	int err = blk_status_to_errno(b->status);
	for_each_bio_folio(b, [err](folio *f) {
		if (err)
			folio_set_error(f);
		else
			folio_mark_uptodate(f);
		folio_unlock(f);
	});
	bio_put(b);
}

static void mpage_write_end_io(bio *b)
{
	int err = blk_status_to_errno(b->status);
	for_each_bio_folio(b, [err](folio *f) {
		if (err) {
			folio_set_error(f);
			if (f->mapping)
				mapping_set_error(f->mapping, err);
		}
		folio_end_writeback(f);
	});
	bio_put(b);
}

static bio *mpage_bio_submit_read(bio *b)
{
	b->on_complete = mpage_read_end_io;
	guard_bio_eod(b);
	submit_bio(b);
	return nullptr;
}

static bio *mpage_bio_submit_write(bio *b)
{
	b->on_complete = mpage_write_end_io;
	guard_bio_eod(b);
	submit_bio(b);
	return nullptr;
}

// Hands an up-to-date mapping result to the folio's buffers so that the
// buffer-head path does not read it again.
static void map_buffer_to_folio(folio *f, buffer_head *bh, int page_block)
{
	inode *ino = f->mapping->owner_inode;
	buffer_head *head = folio_buffers(f);
	if (!head) {
		// A whole-page block already up to date needs no buffers.
		if (ino->block_bits == PAGE_SHIFT && buffer_uptodate(bh)) {
			folio_mark_uptodate(f);
			return;
		}
		head = folio_create_empty_buffers(f, 1ul << ino->block_bits, 0);
	}
	buffer_head *page_bh = head;
	for (int i = 0; i < page_block; i++)
		page_bh = page_bh->ring_next;
	page_bh->b_state = bh->b_state;
	page_bh->block_dev = bh->block_dev;
	page_bh->b_blocknr = bh->b_blocknr;
}

static void do_mpage_readpage(mpage_readpage_args *args)
{
	folio *f = args->f;
	inode *ino = f->mapping->owner_inode;
	const unsigned int blkbits = ino->block_bits;
	const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	const unsigned int blocksize = 1u << blkbits;
	buffer_head *map_bh = &args->map_bh;
	u64 blocks[MAX_BUF_PER_PAGE];
	unsigned int page_block = 0, first_hole = blocks_per_page;
	bdev *dev = nullptr;
	bool fully_mapped = true;
	u32 opf = op_read;
	gfp_t gfp = mapping_gfp_constraint(f->mapping, GFP_KERNEL);
	unsigned int nblocks;
	u64 block_in_file, last_block, last_block_in_file;
	unsigned int relative_block;

	if (args->is_readahead) {
		opf |= opf_readahead;
		gfp |= __GFP_NORETRY | __GFP_NOWARN;
	}
	if (folio_buffers(f))
		goto confused;

	block_in_file = (u64)f->index << (PAGE_SHIFT - blkbits);
	last_block = block_in_file + ((u64)args->nr_pages << (PAGE_SHIFT - blkbits));
	last_block_in_file = ((u64)i_size_read(ino) + blocksize - 1) >> blkbits;
	if (last_block > last_block_in_file)
		last_block = last_block_in_file;

	// The extent the previous folio's mapper call found may cover this one.
	nblocks = map_bh->b_size >> blkbits;
	if (buffer_mapped(map_bh) && block_in_file > args->first_logical_block &&
	    block_in_file < args->first_logical_block + nblocks) {
		unsigned int map_offset = (unsigned int)(block_in_file - args->first_logical_block);
		unsigned int last = nblocks - map_offset;
		for (relative_block = 0;; relative_block++) {
			if (relative_block == last) {
				clear_buffer_mapped(map_bh);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + map_offset + relative_block;
			page_block++;
			block_in_file++;
		}
		dev = map_bh->block_dev;
	}

	map_bh->owner_folio = f;
	while (page_block < blocks_per_page) {
		map_bh->b_state = 0;
		map_bh->b_size = 0;
		if (block_in_file < last_block) {
			map_bh->b_size = (u32)((last_block - block_in_file) << blkbits);
			if (args->get_block(ino, block_in_file, map_bh, 0))
				goto confused;
			args->first_logical_block = block_in_file;
		}
		if (!buffer_mapped(map_bh)) {
			fully_mapped = false;
			if (first_hole == blocks_per_page)
				first_hole = page_block;
			page_block++;
			block_in_file++;
			continue;
		}
		// The mapper filled the block itself: the buffer-head path keeps it.
		if (buffer_uptodate(map_bh)) {
			map_buffer_to_folio(f, map_bh, (int)page_block);
			goto confused;
		}
		if (first_hole != blocks_per_page)
			goto confused; // a mapped block after a hole
		if (page_block && blocks[page_block - 1] != map_bh->b_blocknr - 1)
			goto confused; // not contiguous on disk
		nblocks = map_bh->b_size >> blkbits;
		for (relative_block = 0;; relative_block++) {
			if (relative_block == nblocks) {
				clear_buffer_mapped(map_bh);
				break;
			}
			if (page_block == blocks_per_page)
				break;
			blocks[page_block] = map_bh->b_blocknr + relative_block;
			page_block++;
			block_in_file++;
		}
		dev = map_bh->block_dev;
	}

	if (first_hole != blocks_per_page) {
		folio_zero_bytes(f, first_hole << blkbits, PAGE_SIZE - (first_hole << blkbits));
		if (first_hole == 0) {
			folio_mark_uptodate(f);
			folio_unlock(f);
			return;
		}
	} else if (fully_mapped) {
		folio_set_mappedtodisk(f);
	}

	if (args->b && args->last_block_in_bio != blocks[0] - 1)
		args->b = mpage_bio_submit_read(args->b);
alloc_new:
	if (!args->b) {
		args->b = bio_alloc(dev, (unsigned short)min(args->nr_pages, BIO_MAX_VECS), opf, gfp);
		if (!args->b)
			goto confused;
		args->b->iter.sector = blocks[0] << (blkbits - 9);
	}
	if (!bio_add_folio(args->b, f, first_hole << blkbits, 0)) {
		args->b = mpage_bio_submit_read(args->b);
		goto alloc_new;
	}
	relative_block = (unsigned int)(block_in_file - args->first_logical_block);
	nblocks = map_bh->b_size >> blkbits;
	if ((buffer_boundary(map_bh) && relative_block == nblocks) || first_hole != blocks_per_page)
		args->b = mpage_bio_submit_read(args->b);
	else
		args->last_block_in_bio = blocks[blocks_per_page - 1];
	return;

confused:
	if (args->b)
		args->b = mpage_bio_submit_read(args->b);
	if (!folio_test_uptodate(f))
		(void)block_read_full_folio(f, args->get_block);
	else
		folio_unlock(f);
}

int mpage_read_folio(folio *f, block_mapper get_block)
{
	mpage_readpage_args args = {};
	args.f = f;
	args.nr_pages = 1;
	args.get_block = get_block;
	INIT_LIST_HEAD(&args.map_bh.assoc_link);
	do_mpage_readpage(&args);
	if (args.b)
		mpage_bio_submit_read(args.b);
	return 0;
}

void mpage_readahead(readahead_request *rac, block_mapper get_block)
{
	mpage_readpage_args args = {};
	args.is_readahead = true;
	args.get_block = get_block;
	INIT_LIST_HEAD(&args.map_bh.assoc_link);
	folio *f;
	while ((f = readahead_folio(rac))) {
		args.f = f;
		args.nr_pages = rac->nr_pages;
		do_mpage_readpage(&args);
	}
	if (args.b)
		mpage_bio_submit_read(args.b);
}

// ---- Writing ------------------------------------------------------------------------------

struct mpage_data {
	bio *b;
	u64 last_block_in_bio;
	block_mapper get_block;
};

static void clean_buffers(folio *f, unsigned int first_unmapped)
{
	buffer_head *head = folio_buffers(f);
	if (!head)
		return;
	buffer_head *bh = head;
	unsigned int i = 0;
	do {
		if (i++ >= first_unmapped)
			break;
		clear_buffer_dirty(bh);
		bh = bh->ring_next;
	} while (bh != head);
	// Buffers are only kept while the system is not holding too many.
	if (buffer_heads_excess && folio_test_uptodate(f))
		(void)try_to_free_buffers(f);
}

void clean_page_buffers(page *pg)
{
	clean_buffers(page_folio(pg), ~0u);
}

static int __mpage_writepage(folio *f, writeback_params *wbp, void *data)
{
	mpage_data *mpd = (mpage_data *)data;
	bio *b = mpd->b;
	address_space *mapping = f->mapping;
	inode *ino = mapping->owner_inode;
	const unsigned int blkbits = ino->block_bits;
	const unsigned int blocks_per_page = PAGE_SIZE >> blkbits;
	u64 blocks[MAX_BUF_PER_PAGE];
	unsigned int page_block = 0, first_unmapped = blocks_per_page;
	bdev *dev = nullptr;
	bool boundary = false;
	u64 boundary_block = 0;
	bdev *boundary_bdev = nullptr;
	loff_t i_size = i_size_read(ino);
	u64 last_block;
	u64 block_in_file;
	buffer_head map_bh;
	int ret = 0;
	u32 opf;
	buffer_head *head = folio_buffers(f);

	if (head) {
		buffer_head *bh = head;
		do {
			BUG_ON(buffer_locked(bh));
			if (!buffer_mapped(bh)) {
				if (buffer_dirty(bh))
					goto confused;
				if (first_unmapped == blocks_per_page)
					first_unmapped = page_block;
				goto next_bh;
			}
			if (first_unmapped != blocks_per_page)
				goto confused; // hole then mapped
			if (!buffer_dirty(bh) || !buffer_uptodate(bh))
				goto confused;
			if (page_block && bh->b_blocknr != blocks[page_block - 1] + 1)
				goto confused;
			blocks[page_block++] = bh->b_blocknr;
			boundary = buffer_boundary(bh);
			if (boundary) {
				boundary_block = bh->b_blocknr;
				boundary_bdev = bh->block_dev;
			}
			dev = bh->block_dev;
			continue;
		next_bh:
			page_block++;
		} while ((bh = bh->ring_next) != head);
		if (first_unmapped)
			goto page_is_mapped;
		// The first block is unmapped: the buffer-head path handles it.
		goto confused;
	}

	BUG_ON(!folio_test_uptodate(f));
	block_in_file = (u64)f->index << (PAGE_SHIFT - blkbits);
	// A folio wholly past the blocks the file needs has nothing to map.
	last_block = ((u64)i_size + (1u << blkbits) - 1) >> blkbits;
	if (block_in_file >= last_block)
		goto page_is_mapped;
	last_block = ((u64)i_size - 1) >> blkbits;
	map_bh = buffer_head{};
	INIT_LIST_HEAD(&map_bh.assoc_link);
	map_bh.owner_folio = f;
	for (page_block = 0; page_block < blocks_per_page;) {
		map_bh.b_state = 0;
		map_bh.b_size = 1u << blkbits;
		if (mpd->get_block(ino, block_in_file, &map_bh, 1))
			goto confused;
		if (!buffer_mapped(&map_bh))
			goto confused;
		if (buffer_new(&map_bh))
			clean_bdev_aliases(map_bh.block_dev, map_bh.b_blocknr, 1);
		if (buffer_boundary(&map_bh)) {
			boundary_block = map_bh.b_blocknr;
			boundary_bdev = map_bh.block_dev;
		}
		if (page_block && map_bh.b_blocknr != blocks[page_block - 1] + 1)
			goto confused;
		blocks[page_block++] = map_bh.b_blocknr;
		boundary = buffer_boundary(&map_bh);
		dev = map_bh.block_dev;
		if (block_in_file == last_block)
			break;
		block_in_file++;
	}
	BUG_ON(page_block == 0);
	first_unmapped = page_block;

page_is_mapped:
	if (folio_pos(f) >= i_size)
		goto confused;
	if (folio_pos(f) + (loff_t)PAGE_SIZE > i_size) {
		// The tail past the end of file may be mapped: it goes out as zeros.
		size_t off = (size_t)(i_size & (PAGE_SIZE - 1));
		folio_zero_bytes(f, off, PAGE_SIZE - off);
	}

	if (b && mpd->last_block_in_bio != blocks[0] - 1)
		b = mpage_bio_submit_write(b);
alloc_new:
	if (!b) {
		opf = op_write;
		if (wbp->mode == WRITEBACK_INTEGRITY)
			opf |= opf_sync;
		else if (wbp->flags & (WBP_PERIODIC | WBP_BACKGROUND))
			opf |= opf_background;
		b = bio_alloc(dev, BIO_MAX_VECS, opf, GFP_NOFS);
		b->iter.sector = blocks[0] << (blkbits - 9);
	}
	// stand-in(fs): per-cgroup write-back ownership accounting of the pass
	// comes with cgroup write-back.
	if (!bio_add_folio(b, f, first_unmapped << blkbits, 0)) {
		b = mpage_bio_submit_write(b);
		goto alloc_new;
	}
	clean_buffers(f, first_unmapped);
	BUG_ON(folio_test_writeback(f));
	folio_start_writeback(f);
	folio_unlock(f);
	if (boundary || first_unmapped != blocks_per_page) {
		b = mpage_bio_submit_write(b);
		if (boundary_block)
			write_boundary_block(boundary_bdev, boundary_block, 1u << blkbits);
	} else {
		mpd->last_block_in_bio = blocks[blocks_per_page - 1];
	}
	mpd->b = b;
	return 0;

confused:
	if (b)
		b = mpage_bio_submit_write(b);
	mpd->b = b;
	ret = block_write_full_page(folio_page(f, 0), mpd->get_block, wbp);
	if (ret)
		mapping_set_error(mapping, ret);
	return ret;
}

int mpage_writepages(address_space *mapping, writeback_params *wbp, block_mapper get_block)
{
	mpage_data mpd = {};
	mpd.get_block = get_block;
	blk_plug plug;
	blk_start_plug(&plug);
	int ret = write_cache_pages(mapping, wbp, __mpage_writepage, &mpd);
	if (mpd.b)
		mpage_bio_submit_write(mpd.b);
	blk_finish_plug(&plug);
	return ret;
}

// Block-device files and the page cache of block-device inodes.
#include <omvek/blkdev.h>
#include <omvek/bio.h>
#include <omvek/buffer_head.h>
#include <omvek/mpage.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/string.h>
#include "blk.h"

namespace {

// The device mapping is the device itself: file block n is device block n.
int blkdev_get_block(inode *ino, u64 block, buffer_head *bh, int create)
{
	bh->block_dev = I_BDEV(ino);
	bh->b_blocknr = block;
	set_buffer_mapped(bh);
	return 0;
}

int blkdev_writepage(page *pg, writeback_params *wbp)
{
	return block_write_full_page(pg, blkdev_get_block, wbp);
}

int blkdev_read_folio(file *, folio *f)
{
	return block_read_full_folio(f, blkdev_get_block);
}

void blkdev_readahead(readahead_request *rac)
{
	mpage_readahead(rac, blkdev_get_block);
}

int blkdev_write_begin(file *, address_space *mapping, loff_t pos, unsigned int len, page **pagep,
		       void **)
{
	return block_write_begin(mapping, pos, len, pagep, blkdev_get_block);
}

int blkdev_write_end(file *f, address_space *mapping, loff_t pos, unsigned int len, unsigned int copied,
		     page *pg, void *fsdata)
{
	int ret = block_write_end(f, mapping, pos, len, copied, pg, fsdata);
	folio *fo = page_folio(pg);
	folio_unlock(fo);
	folio_put(fo);
	return ret;
}

} // namespace

const address_space_ops_table def_blk_aops = {
	.writepage = blkdev_writepage,
	.read_folio = blkdev_read_folio,
	.dirty_folio = block_dirty_folio,
	.readahead = blkdev_readahead,
	.write_begin = blkdev_write_begin,
	.write_end = blkdev_write_end,
	.invalidate_folio = block_invalidate_folio,
	.is_partially_uptodate = block_is_partially_uptodate,
	.is_dirty_writeback = buffer_check_dirty_writeback,
};

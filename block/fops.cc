// Block-device files and the page cache of block-device inodes.
#include <omvek/blkdev.h>
#include <omvek/bio.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/string.h>
#include "blk.h"

namespace {

// stand-in(block): buffer-head reads of the device mapping; the whole
// folio is read with one bio, the part past the device end zeroed.
int blkdev_read_folio(file *, folio *f)
{
	bdev *b = I_BDEV(folio_mapping(f)->owner_inode);
	loff_t size = i_size_read(b->inode);
	loff_t pos = folio_pos(f);
	size_t len = folio_size(f);
	size_t valid = pos >= size ? 0 : (size_t)(size - pos < (loff_t)len ? size - pos : (loff_t)len);
	valid &= ~(size_t)(SECTOR_SIZE - 1);
	int err = 0;
	if (valid) {
		bvec vec;
		bio bi;
		bio_init(&bi, b, &vec, 1, op_read);
		bi.iter.sector = (sector_t)(pos >> SECTOR_SHIFT);
		__bio_add_page(&bi, f, (unsigned int)valid, 0);
		err = submit_bio_wait(&bi);
		bio_uninit(&bi);
	}
	if (!err) {
		if (valid < len) {
			char *p = (char *)kmap_local_page(f);
			memset(p + valid, 0, len - valid);
			kunmap_local(p);
		}
		folio_mark_uptodate(f);
	}
	folio_unlock(f);
	return err;
}

} // namespace

const address_space_ops_table def_blk_aops = {
	.read_folio = blkdev_read_folio,
};

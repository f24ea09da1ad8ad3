// Block devices.
//
// stand-in(block): a block device is a plain record of its disk, partition
// number, size and read-only policy; the "bdev" pseudo file system, opening,
// claiming and statistics come with block-device inodes.
#include <omvek/blkdev.h>
#include <omvek/slab.h>

bdev *bdev_alloc(gendisk *disk, u8 partno)
{
	bdev *b = (bdev *)kzalloc(sizeof(*b), GFP_KERNEL);
	if (!b)
		return nullptr;
	b->disk = disk;
	b->partition_number = partno;
	b->has_submit_bio = disk->ops && disk->ops->submit_bio;
	b->whole = partno ? disk->whole_bdev : b;
	return b;
}

void bdev_free(bdev *b)
{
	kfree(b);
}

void bdev_set_nr_sectors(bdev *b, sector_t sectors)
{
	b->sector_count = sectors;
}

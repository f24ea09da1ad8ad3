// Disks.
//
// stand-in(block): only what a queue needs of its disk: allocation, the
// whole-disk device, the split bio set, capacity and the read-only and dead
// states. Names, device numbers, registration, partitions and sysfs come
// with disks.
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/slab.h>

gendisk *__alloc_disk_node(request_queue *q, int node)
{
	gendisk *disk = (gendisk *)kzalloc_node(sizeof(*disk), GFP_KERNEL, node);
	if (!disk)
		return nullptr;
	if (bioset_init(&disk->split_bio_set, 2, 0, 0))
		goto out_free_disk;
	disk->whole_bdev = bdev_alloc(disk, 0);
	if (!disk->whole_bdev)
		goto out_bioset;
	disk->numa_node = node;
	disk->queue = q;
	q->disk = disk;
	return disk;
out_bioset:
	bioset_exit(&disk->split_bio_set);
out_free_disk:
	kfree(disk);
	return nullptr;
}

gendisk *__blk_alloc_disk(int node)
{
	request_queue *q = blk_alloc_queue(node);
	if (!q)
		return nullptr;
	gendisk *disk = __alloc_disk_node(q, node);
	if (!disk) {
		blk_put_queue(q);
		return nullptr;
	}
	set_bit(GD_OWNS_QUEUE, &disk->state);
	return disk;
}

void set_capacity(gendisk *disk, sector_t sectors)
{
	bdev_set_nr_sectors(disk->whole_bdev, sectors);
}

void set_disk_ro(gendisk *disk, bool read_only)
{
	if (read_only)
		set_bit(GD_READ_ONLY, &disk->state);
	else
		clear_bit(GD_READ_ONLY, &disk->state);
}

void put_disk(gendisk *disk)
{
	if (!disk)
		return;
	request_queue *q = disk->queue;
	bool owns = disk->state & (1ul << GD_OWNS_QUEUE);
	bioset_exit(&disk->split_bio_set);
	bdev_free(disk->whole_bdev);
	q->disk = nullptr;
	kfree(disk);
	if (owns) {
		if (queue_is_mq(q))
			blk_mq_destroy_queue(q);
		blk_put_queue(q);
	}
}

// stand-in(block): the block-major registry comes with disk registration;
// until a driver can register a major there is no line to print.
void blkdev_show(seq_file *, unsigned int) {}

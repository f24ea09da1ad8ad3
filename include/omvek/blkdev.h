// Disks and block devices.
//
// stand-in(block): the disk and block-device records beyond the name, disk link
// and partition number (queues, partitions table, holders, sizes) and all
// block-layer operations.
#pragma once

#include <omvek/types.h>

#define DISK_NAME_LEN 32

struct gendisk {
	char name[DISK_NAME_LEN]; // NUL-terminated
};

// One block device: a whole disk (partition 0) or one of its partitions.
struct bdev {
	gendisk *disk;
	u8 partition_number;
};

// Partitions: partition devices, rescanning a disk's table through the
// readers in order, and the add, delete and resize requests.
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/gfp.h>
#include <omvek/kobject.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>
#include <stdarg.h>
#include "check.h"
#include "../blk.h"

namespace {

int (*const partition_parser_table[])(scan_state *) = {
	efi_partition,
	msdos_partition,
	nullptr,
};

ssize_t partition_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_to_bdev(dev)->partition_number);
}
ssize_t start_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_bdev(dev)->start_sector);
}
ssize_t size_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}
ssize_t ro_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_read_only(dev_to_bdev(dev)) ? 1 : 0);
}
ssize_t alignment_offset_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", (unsigned int)bdev_alignment_offset(dev_to_bdev(dev)));
}
ssize_t discard_alignment_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", bdev_discard_alignment(dev_to_bdev(dev)));
}
ssize_t whole_disk_show(device *, device_attribute *, char *)
{
	return 0;
}

DEVICE_ATTR_RO(partition);
DEVICE_ATTR_RO(start);
DEVICE_ATTR_RO(size);
DEVICE_ATTR_RO(ro);
DEVICE_ATTR_RO(alignment_offset);
DEVICE_ATTR_RO(discard_alignment);
device_attribute dev_attr_stat = DEVICE_ATTR_INIT(stat, 0444, part_stat_show, nullptr);
device_attribute dev_attr_inflight = DEVICE_ATTR_INIT(inflight, 0444, part_inflight_show, nullptr);
const device_attribute dev_attr_whole_disk = DEVICE_ATTR_INIT(whole_disk, 0444, whole_disk_show, nullptr);

attribute *part_attrs[] = {
	&dev_attr_partition.attr, &dev_attr_start.attr,		 &dev_attr_size.attr,
	&dev_attr_ro.attr,	  &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
	&dev_attr_stat.attr,	  &dev_attr_inflight.attr,	 nullptr,
};
const attribute_group part_attr_group = {.attrs = part_attrs};
const attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

void part_release(device *dev)
{
	bdev *part = dev_to_bdev(dev);
	put_disk(part->disk);
	bdev_drop(part);
}

int part_uevent(const device *dev, kobj_uevent_env *env)
{
	const bdev *part = container_of(dev, bdev, dev);
	int ret = add_uevent_var(env, "PARTN=%u", part->partition_number);
	if (!ret && part->meta_info && part->meta_info->volume_name[0])
		ret = add_uevent_var(env, "PARTNAME=%s", part->meta_info->volume_name);
	return ret;
}

bool partition_overlaps(gendisk *disk, sector_t start, sector_t length, int skip_partno)
{
	unsigned long idx;
	bdev *part;
	disk_for_each_part(disk, idx, part, 1) {
		if ((int)part->partition_number != skip_partno && start < part->start_sector + bdev_nr_sectors(part) &&
		    start + length > part->start_sector)
			return true;
	}
	return false;
}

void free_scan_state(scan_state *state)
{
	kfree(state->entries);
	free_page((unsigned long)state->report_text);
	kfree(state);
}

scan_state *check_partition(gendisk *hd)
{
	scan_state *state = (scan_state *)kzalloc(sizeof(*state), GFP_KERNEL);
	if (!state)
		return nullptr;
	state->report_text = (char *)__get_free_page(GFP_KERNEL);
	state->limit = DISK_MAX_PARTS;
	state->entries = (scan_entry *)kcalloc((size_t)state->limit, sizeof(scan_entry), GFP_KERNEL);
	if (!state->report_text || !state->entries) {
		free_scan_state(state);
		return nullptr;
	}
	state->report_text[0] = 0;
	state->disk = hd;
	size_t n = strscpy(state->name, hd->name, sizeof(state->name));
	if ((ssize_t)n > 0 && state->name[n - 1] >= '0' && state->name[n - 1] <= '9')
		strscpy(state->name, "p", sizeof(state->name));
	scan_report(state, " %s:", hd->name);

	int err = 0, res = 0;
	for (int i = 0; !res && partition_parser_table[i]; i++) {
		memset(state->entries, 0, (size_t)state->limit * sizeof(scan_entry));
		res = partition_parser_table[i](state);
		if (res < 0) {
			err = res;
			res = 0;
		}
	}
	if (res > 0) {
		printk(KERN_INFO "%s", state->report_text);
		return state;
	}
	if (state->beyond_end)
		err = -ENOSPC;
	if (err) {
		scan_report(state, " unable to read partition table\n");
		printk(KERN_INFO "%s", state->report_text);
	}
	free_scan_state(state);
	return (scan_state *)ERR_PTR(err);
}

int blk_add_partitions(gendisk *disk)
{
	if (!disk_has_partscan(disk))
		return 0;
	scan_state *state = check_partition(disk);
	if (!state)
		return 0;
	if (IS_ERR(state)) {
		if (PTR_ERR(state) == -ENOSPC) {
			printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->name);
			if (disk_unlock_native_capacity(disk))
				return -EAGAIN;
		}
		return -EIO;
	}
	int ret = -EAGAIN;
	if (state->beyond_end) {
		printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->name);
		if (disk_unlock_native_capacity(disk))
			goto out_free_state;
	}
	kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	for (int p = 1; p < state->limit; p++) {
		sector_t size = state->entries[p].sector_count;
		sector_t from = state->entries[p].first_sector;
		if (!size)
			continue;
		if (from >= get_capacity(disk)) {
			printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->name, p,
			       (unsigned long long)from);
			if (disk_unlock_native_capacity(disk))
				goto out_free_state;
			continue;
		}
		if (from + size > get_capacity(disk)) {
			printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->name, p,
			       (unsigned long long)size);
			if (disk_unlock_native_capacity(disk))
				goto out_free_state;
			size = get_capacity(disk) - from;
		}
		bdev *part = add_partition(disk, p, from, size, state->entries[p].flags,
					   state->entries[p].has_info ? &state->entries[p].info : nullptr);
		if (IS_ERR(part) && PTR_ERR(part) != -ENXIO)
			printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->name, p, PTR_ERR(part));
	}
	ret = 0;
out_free_state:
	free_scan_state(state);
	return ret;
}

} // namespace

const device_type part_type = {
	.name = "partition",
	.groups = part_attr_groups,
	.uevent = part_uevent,
	.release = part_release,
};

void scan_report(scan_state *state, const char *fmt, ...)
{
	size_t len = strlen(state->report_text);
	if (len >= PAGE_SIZE - 1)
		return;
	va_list args;
	va_start(args, fmt);
	vsnprintf(state->report_text + len, PAGE_SIZE - len, fmt, args);
	va_end(args);
}

unsigned char *read_part_sector(scan_state *state, sector_t n, sector_handle *p)
{
	gendisk *disk = state->disk;
	p->pg = nullptr;
	if (n >= get_capacity(disk)) {
		state->beyond_end = true;
		return nullptr;
	}
	address_space *mapping = bdev_mapping(disk->whole_bdev);
	folio *f = read_cache_folio(mapping, (unsigned long)(n >> (PAGE_SHIFT - SECTOR_SHIFT)), nullptr, nullptr);
	if (IS_ERR(f))
		return nullptr;
	p->pg = f;
	return (unsigned char *)folio_address(f) + ((n & ((1u << (PAGE_SHIFT - SECTOR_SHIFT)) - 1)) << SECTOR_SHIFT);
}

void put_dev_sector(sector_handle p)
{
	if (p.pg)
		folio_put(p.pg);
}

bool disk_unlock_native_capacity(gendisk *disk)
{
	if (!disk->ops || !disk->ops->unlock_native_capacity || test_and_set_bit(GD_NATIVE_CAPACITY, &disk->state)) {
		printk(KERN_CONT "truncated\n");
		return false;
	}
	printk(KERN_CONT "enabling native capacity\n");
	disk->ops->unlock_native_capacity(disk);
	return true;
}

void drop_partition(bdev *part)
{
	lockdep_assert_held(&part->disk->open_mutex);
	xa_erase(&part->disk->partitions, part->partition_number);
	kobject_put(part->holder_dir);
	part->holder_dir = nullptr;
	device_del(&part->dev);
	put_device(&part->dev);
}

bdev *add_partition(gendisk *disk, int partno, sector_t start, sector_t len, int flags, partition_info *info)
{
	lockdep_assert_held(&disk->open_mutex);
	if (partno >= DISK_MAX_PARTS)
		return (bdev *)ERR_PTR(-EINVAL);
	if (xa_load(&disk->partitions, (unsigned long)partno))
		return (bdev *)ERR_PTR(-EBUSY);
	if (!get_device(disk_to_dev(disk)))
		return (bdev *)ERR_PTR(-ENXIO);
	int err = -ENOMEM;
	bdev *b = bdev_alloc(disk, (u8)partno);
	if (!b) {
		put_disk(disk);
		return (bdev *)ERR_PTR(err);
	}
	b->start_sector = start;
	bdev_set_nr_sectors(b, len);
	device *ddev = disk_to_dev(disk);
	device *pdev = &b->dev;
	const char *dname = dev_name(ddev);
	size_t dlen = strlen(dname);
	if (dlen && dname[dlen - 1] >= '0' && dname[dlen - 1] <= '9')
		err = dev_set_name(pdev, "%sp%d", dname, partno);
	else
		err = dev_set_name(pdev, "%s%d", dname, partno);
	pdev->class_ = &block_class;
	pdev->type = &part_type;
	pdev->parent = ddev;
	device_initialize(pdev);
	// From here on the device's release drops the disk reference and the inode.
	if (err)
		goto out_put;
	if (partno < disk->minor_count) {
		pdev->devt = MKDEV(disk->major, disk->base_minor + partno);
	} else {
		err = blk_alloc_ext_minor();
		if (err < 0)
			goto out_put;
		pdev->devt = MKDEV(BLOCK_EXT_MAJOR, err);
		// The inode's final free returns the number.
		b->devnum = pdev->devt;
	}
	if (info) {
		err = -ENOMEM;
		b->meta_info = (partition_info *)kmemdup(info, sizeof(*info), GFP_KERNEL);
		if (!b->meta_info)
			goto out_put;
	}
	// stand-in(block): firmware-node descriptions of partitions ("partitions"
	// child nodes) are matched once disks carry firmware nodes.
	pdev->kobj.uevent_suppress = 1;
	err = device_add(pdev);
	if (err)
		goto out_put;
	err = -ENOMEM;
	b->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
	if (!b->holder_dir)
		goto out_del;
	pdev->kobj.uevent_suppress = 0;
	if (flags & ADDPART_FLAG_WHOLEDISK) {
		err = device_create_file(pdev, &dev_attr_whole_disk);
		if (err)
			goto out_del;
	}
	if (flags & ADDPART_FLAG_READONLY)
		b->read_only_policy = true;
	err = xa_insert(&disk->partitions, (unsigned long)partno, b, GFP_KERNEL);
	if (err)
		goto out_del;
	bdev_add(b, pdev->devt);
	if (!ddev->kobj.uevent_suppress)
		kobject_uevent(&pdev->kobj, KOBJ_ADD);
	return b;

out_del:
	kobject_put(b->holder_dir);
	b->holder_dir = nullptr;
	device_del(pdev);
out_put:
	put_device(pdev);
	return (bdev *)ERR_PTR(err);
}

int bdev_disk_changed(gendisk *disk, bool invalidate)
{
	lockdep_assert_held(&disk->open_mutex);
	if (!disk_live(disk))
		return -ENXIO;
	int ret;
rescan:
	if (disk->open_partition_count)
		return -EBUSY;
	(void)sync_blockdev(disk->whole_bdev);
	invalidate_bdev(disk->whole_bdev);
	{
		unsigned long idx;
		bdev *part;
		disk_for_each_part(disk, idx, part, 1) {
			bdev_unhash(part);
			bdev_mark_dead(part, false);
			drop_partition(part);
		}
	}
	clear_bit(GD_NEED_PART_SCAN, &disk->state);
	if (invalidate && (!(disk->flags & GENHD_FL_NO_PART) || !(disk->flags & GENHD_FL_REMOVABLE)))
		set_capacity(disk, 0);
	ret = 0;
	if (get_capacity(disk)) {
		ret = blk_add_partitions(disk);
		if (ret == -EAGAIN)
			goto rescan;
	} else if (invalidate) {
		kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
	}
	return ret;
}

int bdev_add_partition(gendisk *disk, int partno, sector_t start, sector_t length)
{
	sector_t capacity = get_capacity(disk), end;
	if (__builtin_add_overflow(start, length, &end) || start >= capacity || end > capacity)
		return -EINVAL;
	mutex_guard g(&disk->open_mutex);
	if (!disk_live(disk))
		return -ENXIO;
	if (disk->flags & GENHD_FL_NO_PART)
		return -EINVAL;
	if (partition_overlaps(disk, start, length, -1))
		return -EBUSY;
	bdev *part = add_partition(disk, partno, start, length, 0, nullptr);
	return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
}

int bdev_del_partition(gendisk *disk, int partno)
{
	if (partno < 0 || partno >= DISK_MAX_PARTS)
		return -ENXIO;
	mutex_guard g(&disk->open_mutex);
	bdev *part = partno ? (bdev *)xa_load(&disk->partitions, (unsigned long)partno) : nullptr;
	if (!part)
		return -ENXIO;
	if (atomic_read(&part->openers))
		return -EBUSY;
	bdev_unhash(part);
	bdev_mark_dead(part, false);
	drop_partition(part);
	return 0;
}

int bdev_resize_partition(gendisk *disk, int partno, sector_t start, sector_t length)
{
	if (partno <= 0 || partno >= DISK_MAX_PARTS)
		return -ENXIO;
	mutex_guard g(&disk->open_mutex);
	bdev *part = (bdev *)xa_load(&disk->partitions, (unsigned long)partno);
	if (!part)
		return -ENXIO;
	if (start != part->start_sector)
		return -EINVAL;
	if (partition_overlaps(disk, start, length, partno))
		return -EBUSY;
	bdev_set_nr_sectors(part, length);
	return 0;
}

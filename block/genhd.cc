// Disks: allocation, registration with the device model and sysfs, the
// block major registry and extended minors, teardown, and the listings
// /proc/partitions and /proc/diskstats.
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/bug.h>
#include <asm/atomic64_32.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kmod.h>
#include <omvek/kobject.h>
#include <omvek/math64.h>
#include <omvek/percpu.h>
#include <omvek/proc_fs.h>
#include <omvek/seq_file.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>
#include "blk.h"

namespace {

// The block major registry: chains by major modulo 255.
constexpr unsigned int BLKDEV_MAJOR_HASH_SIZE = 255;
struct blk_major_name {
	blk_major_name *next;
	unsigned int major;
	char name[16];
	void (*probe)(u32 devt);
};
blk_major_name *major_names[BLKDEV_MAJOR_HASH_SIZE];
DEFINE_MUTEX(major_names_lock);
DEFINE_SPINLOCK(major_names_spinlock);

DEFINE_IDA(ext_devt_ida);
atomic64_t diskseq;
kobject *block_depr;

unsigned int major_to_index(unsigned int major)
{
	return major % BLKDEV_MAJOR_HASH_SIZE;
}

int block_uevent(const device *dev, kobj_uevent_env *env)
{
	const bdev *b = container_of(dev, bdev, dev);
	return add_uevent_var(env, "DISKSEQ=%llu", (unsigned long long)b->disk->diskseq);
}

gendisk *dev_to_disk(device *dev)
{
	return dev_to_bdev(dev)->disk;
}

void disk_release(device *dev);

} // namespace

const device_class block_class = {
	.name = "block",
	.dev_uevent = block_uevent,
};

// ---- Major numbers --------------------------------------------------------------------------

int __register_blkdev(unsigned int major, const char *name, void (*probe)(u32 devt))
{
	mutex_guard g(&major_names_lock);
	if (major >= BLKDEV_MAJOR_MAX) {
		pr_err("%s: major requested (%u) is greater than the maximum (%u) for %s\n",
		       "__register_blkdev", major, BLKDEV_MAJOR_MAX - 1, name);
		return -EINVAL;
	}
	int ret = 0;
	if (major == 0) {
		unsigned int index;
		for (index = BLKDEV_MAJOR_HASH_SIZE - 1; index > 0; index--)
			if (!major_names[index])
				break;
		if (index == 0) {
			printk("%s: failed to get major for %s\n", "__register_blkdev", name);
			return -EBUSY;
		}
		major = index;
		ret = (int)major;
	}
	blk_major_name *p = (blk_major_name *)kmalloc(sizeof(*p), GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	p->major = major;
	p->probe = probe;
	strscpy(p->name, name, sizeof(p->name));
	p->next = nullptr;
	unsigned int index = major_to_index(major);
	spin_lock(&major_names_spinlock);
	blk_major_name **n;
	for (n = &major_names[index]; *n; n = &(*n)->next)
		if ((*n)->major == major)
			break;
	if (!*n)
		*n = p;
	else
		ret = -EBUSY;
	spin_unlock(&major_names_spinlock);
	if (ret < 0) {
		printk("register_blkdev: cannot get major %u for %s\n", major, name);
		kfree(p);
	}
	return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
	unsigned int index = major_to_index(major);
	blk_major_name *p = nullptr;
	mutex_guard g(&major_names_lock);
	spin_lock(&major_names_spinlock);
	blk_major_name **n;
	for (n = &major_names[index]; *n; n = &(*n)->next)
		if ((*n)->major == major)
			break;
	if (!*n || strcmp((*n)->name, name)) {
		WARN_ON(1);
	} else {
		p = *n;
		*n = p->next;
	}
	spin_unlock(&major_names_spinlock);
	kfree(p);
}

void blkdev_show(seq_file *seqf, long offset)
{
	spin_lock_guard g(&major_names_spinlock);
	if (offset < (long)BLKDEV_MAJOR_HASH_SIZE)
		for (blk_major_name *dp = major_names[major_to_index((unsigned int)offset)]; dp; dp = dp->next)
			if (dp->major == (unsigned int)offset)
				seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
}

void blk_request_module(u32 devt)
{
	unsigned int major = MAJOR(devt);
	void (*probe)(u32) = nullptr;
	{
		mutex_guard g(&major_names_lock);
		for (blk_major_name *n = major_names[major_to_index(major)]; n; n = n->next)
			if (n->major == major && n->probe) {
				probe = n->probe;
				break;
			}
		if (probe) {
			probe(devt);
			return;
		}
	}
	if (request_module("block-major-%d-%d", MAJOR(devt), MINOR(devt)) > 0)
		if (request_module("block-major-%d", MAJOR(devt)) == 0)
			blk_request_module(devt);
}

int blk_alloc_ext_minor(void)
{
	int idx = ida_alloc_range(&ext_devt_ida, 0, MINORMASK, GFP_KERNEL);
	if (idx == -ENOSPC)
		return -EBUSY;
	return idx;
}

void blk_free_ext_minor(unsigned int minor)
{
	ida_free(&ext_devt_ida, minor);
}

void inc_diskseq(gendisk *disk)
{
	disk->diskseq = (u64)atomic64_add_return(1, &diskseq);
}

u32 part_devt(gendisk *disk, u8 partno)
{
	bdev *part = (bdev *)xa_load(&disk->partitions, partno);
	return part ? part->devnum : 0;
}

// ---- Statistics -----------------------------------------------------------------------------

unsigned int part_in_flight(bdev *b)
{
	disk_stats s;
	part_stat_read_all(b, &s);
	int inflight = s.in_flight[0] + s.in_flight[1];
	return inflight < 0 ? 0 : (unsigned int)inflight;
}

namespace {

void part_in_flight_rw(bdev *b, unsigned int inflight[2])
{
	disk_stats s;
	part_stat_read_all(b, &s);
	inflight[0] = s.in_flight[0] < 0 ? 0 : (unsigned int)s.in_flight[0];
	inflight[1] = s.in_flight[1] < 0 ? 0 : (unsigned int)s.in_flight[1];
}

unsigned int ns_to_ms(u64 ns)
{
	return (unsigned int)div_u64(ns, 1000000);
}

} // namespace

// ---- Allocation and release -----------------------------------------------------------------

gendisk *__alloc_disk_node(request_queue *q, int node)
{
	gendisk *disk = (gendisk *)kzalloc_node(sizeof(*disk), GFP_KERNEL, node);
	if (!disk)
		return nullptr;
	if (bioset_init(&disk->split_bio_set, 2, 0, 0))
		goto out_free_disk;
	disk->queue = q;
	disk->whole_bdev = bdev_alloc(disk, 0);
	if (!disk->whole_bdev)
		goto out_free_bioset;
	disk->numa_node = node;
	mutex_init(&disk->open_mutex);
	xa_init(&disk->partitions);
	if (xa_insert(&disk->partitions, 0, disk->whole_bdev, GFP_KERNEL))
		goto out_destroy_part_tbl;
	disk_to_dev(disk)->class_ = &block_class;
	disk_to_dev(disk)->type = &disk_type;
	device_initialize(disk_to_dev(disk));
	disk->diskseq = (u64)atomic64_add_return(1, &diskseq);
	q->disk = disk;
	INIT_LIST_HEAD(&disk->holder_links);
	return disk;

out_destroy_part_tbl:
	xa_destroy(&disk->partitions);
	// Not yet the disk's: the record is freed below, not with the inode.
	disk->whole_bdev->disk = nullptr;
	bdev_drop(disk->whole_bdev);
out_free_bioset:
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

namespace {

// The disk device's release: the last reference to the disk is gone.
void disk_release(device *dev)
{
	gendisk *disk = dev_to_disk(dev);
	WARN_ON_ONCE(disk_live(disk));
	request_queue *q = disk->queue;
	if (queue_is_mq(q) && test_bit(GD_OWNS_QUEUE, &disk->state) && !test_bit(GD_ADDED, &disk->state))
		blk_mq_destroy_queue(q);
	q->disk = nullptr;
	if (test_bit(GD_OWNS_QUEUE, &disk->state))
		blk_put_queue(q);
	if (test_bit(GD_ADDED, &disk->state) && disk->ops && disk->ops->free_disk)
		disk->ops->free_disk(disk);
	bioset_exit(&disk->split_bio_set);
	disk_release_events(disk);
	xa_destroy(&disk->partitions);
	// The inode's final free releases the record.
	bdev_drop(disk->whole_bdev);
}

} // namespace

void put_disk(gendisk *disk)
{
	if (disk)
		put_device(disk_to_dev(disk));
}

// ---- Registration ---------------------------------------------------------------------------

void disk_uevent(gendisk *disk, kobject_action action)
{
	unsigned long idx;
	bdev *part;
	disk_for_each_part(disk, idx, part, 0) {
		if (bdev_is_partition(part) && !bdev_nr_sectors(part))
			continue;
		if (!kobject_get_unless_zero(&part->dev.kobj))
			continue;
		kobject_uevent(&part->dev.kobj, action);
		put_device(&part->dev);
	}
}

int device_add_disk(device *parent, gendisk *disk, const attribute_group **groups)
{
	return add_disk_fwnode(parent, disk, groups, nullptr);
}

int add_disk_fwnode(device *parent, gendisk *disk, const attribute_group **groups, fwnode_handle *fwnode)
{
	device *ddev = disk_to_dev(disk);
	request_queue *q = disk->queue;
	int ret;

	if (queue_is_mq(q) && disk->ops && disk->ops->submit_bio)
		return -EINVAL;
	// stand-in(block): the queue's default I/O scheduler is chosen here
	// once the elevator core exists.
	disk->whole_bdev->has_submit_bio = disk->ops && disk->ops->submit_bio;

	if (disk->major) {
		if (WARN_ON(!disk->minor_count))
			return -EINVAL;
		if (disk->minor_count > DISK_MAX_PARTS) {
			pr_err("block: can't allocate more than %d partitions\n", DISK_MAX_PARTS);
			disk->minor_count = DISK_MAX_PARTS;
		}
		if (disk->base_minor > (int)MINORMASK || disk->minor_count > (int)MINORMASK + 1 ||
		    disk->base_minor + disk->minor_count > (int)MINORMASK + 1)
			return -EINVAL;
	} else {
		if (WARN_ON(disk->minor_count))
			return -EINVAL;
		ret = blk_alloc_ext_minor();
		if (ret < 0)
			return ret;
		disk->major = BLOCK_EXT_MAJOR;
		disk->base_minor = ret;
	}

	ddev->kobj.uevent_suppress = 1;
	ddev->parent = parent;
	ddev->groups = groups;
	ret = dev_set_name(ddev, "%s", disk->name);
	if (ret)
		goto out_free_ext_minor;
	if (fwnode)
		device_set_node(ddev, fwnode);
	if (!(disk->flags & GENHD_FL_HIDDEN))
		ddev->devt = MKDEV(disk->major, disk->base_minor);
	ret = device_add(ddev);
	if (ret)
		goto out_free_ext_minor;
	ret = disk_alloc_events(disk);
	if (ret)
		goto out_device_del;
	ret = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
	if (ret)
		goto out_device_del;

	ret = -ENOMEM;
	disk->whole_bdev->holder_dir = kobject_create_and_add("holders", &ddev->kobj);
	if (!disk->whole_bdev->holder_dir)
		goto out_del_block_link;
	disk->slaves_dir = kobject_create_and_add("slaves", &ddev->kobj);
	if (!disk->slaves_dir)
		goto out_put_holder_dir;

	ret = blk_register_queue(disk);
	if (ret)
		goto out_put_slaves_dir;

	// stand-in(block): the disk's own backing device, registered as
	// "major:minor" with its "bdi" link; disks write back through the
	// default one until then.
	if (!(disk->flags & GENHD_FL_HIDDEN)) {
		if (get_capacity(disk) && disk_has_partscan(disk))
			set_bit(GD_NEED_PART_SCAN, &disk->state);
		bdev_add(disk->whole_bdev, ddev->devt);
		if (get_capacity(disk))
			(void)disk_scan_partitions(disk, BLK_OPEN_READ);
		ddev->kobj.uevent_suppress = 0;
		disk_uevent(disk, KOBJ_ADD);
	} else {
		disk->whole_bdev->devnum = ddev->devt;
	}
	disk_add_events(disk);
	set_bit(GD_ADDED, &disk->state);
	return 0;

out_put_slaves_dir:
	kobject_put(disk->slaves_dir);
	disk->slaves_dir = nullptr;
out_put_holder_dir:
	kobject_put(disk->whole_bdev->holder_dir);
	disk->whole_bdev->holder_dir = nullptr;
out_del_block_link:
	sysfs_remove_link(block_depr, dev_name(ddev));
out_device_del:
	disk_release_events(disk);
	device_del(ddev);
out_free_ext_minor:
	if (disk->major == BLOCK_EXT_MAJOR) {
		blk_free_ext_minor((unsigned int)disk->base_minor);
		disk->major = 0;
		disk->base_minor = 0;
	}
	return ret;
}

namespace {

void __blk_mark_disk_dead(gendisk *disk)
{
	if (test_and_set_bit(GD_DEAD, &disk->state))
		return;
	if (test_bit(GD_OWNS_QUEUE, &disk->state))
		blk_queue_flag_set(queue_dying, disk->queue);
	set_capacity(disk, 0);
	blk_queue_start_drain(disk->queue);
}

void blk_report_disk_dead(gendisk *disk, bool surprise)
{
	unsigned long idx;
	bdev *b;
	disk_for_each_part(disk, idx, b, 0) {
		if (!kobject_get_unless_zero(&b->dev.kobj))
			continue;
		bdev_mark_dead(b, surprise);
		put_device(&b->dev);
	}
}

} // namespace

void blk_mark_disk_dead(gendisk *disk)
{
	blk_queue_flag_set(queue_dying, disk->queue);
	__blk_mark_disk_dead(disk);
	blk_report_disk_dead(disk, true);
}

void invalidate_disk(gendisk *disk)
{
	invalidate_bdev(disk->whole_bdev);
	disk->whole_bdev->inode->data.error_seq = 0;
	set_capacity(disk, 0);
}

void del_gendisk(gendisk *disk)
{
	request_queue *q = disk->queue;
	if (WARN_ON_ONCE(!disk_live(disk) && !(disk->flags & GENHD_FL_HIDDEN)))
		return;
	disk_del_events(disk);
	unsigned long idx;
	bdev *part;
	{
		mutex_guard g(&disk->open_mutex);
		disk_for_each_part(disk, idx, part, 0)
			bdev_unhash(part);
	}
	if (!test_bit(GD_DEAD, &disk->state))
		blk_report_disk_dead(disk, false);
	{
		mutex_guard g(&disk->open_mutex);
		__blk_mark_disk_dead(disk);
		disk_for_each_part(disk, idx, part, 1)
			drop_partition(part);
	}
	blk_unregister_queue(disk);
	kobject_put(disk->whole_bdev->holder_dir);
	disk->whole_bdev->holder_dir = nullptr;
	kobject_put(disk->slaves_dir);
	disk->slaves_dir = nullptr;
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		memset(per_cpu_ptr(disk->whole_bdev->stats, cpu), 0, sizeof(disk_stats));
	disk->whole_bdev->stamp = 0;
	sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
	device_del(disk_to_dev(disk));

	blk_mq_freeze_queue_wait(q);
	blk_sync_queue(q);
	if (queue_is_mq(q))
		blk_mq_cancel_work_sync(q);
	// stand-in(block): the scheduler and the QoS policies are taken off a
	// quiesced queue here once queues can have them.
	if (!test_bit(GD_OWNS_QUEUE, &disk->state)) {
		blk_mq_unfreeze_queue(q);
	} else if (queue_is_mq(q)) {
		blk_mq_exit_queue(q);
	}
}

// ---- Capacity and read-only state -----------------------------------------------------------

void set_capacity(gendisk *disk, sector_t sectors)
{
	bdev_set_nr_sectors(disk->whole_bdev, sectors);
}

bool set_capacity_and_notify(gendisk *disk, sector_t size)
{
	sector_t capacity = get_capacity(disk);
	set_capacity(disk, size);
	if (size == capacity || !disk_live(disk) || (disk->flags & GENHD_FL_HIDDEN))
		return false;
	pr_info("%s: detected capacity change from %lld to %lld\n", disk->name, (long long)capacity,
		(long long)size);
	if (!capacity || !size)
		return false;
	char event[] = "RESIZE=1";
	char *envp[] = {event, nullptr};
	kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
	return true;
}

void set_disk_ro(gendisk *disk, bool read_only)
{
	if (read_only) {
		if (test_and_set_bit(GD_READ_ONLY, &disk->state))
			return;
	} else {
		if (!test_and_clear_bit(GD_READ_ONLY, &disk->state))
			return;
	}
	char event[] = "DISK_RO=1";
	event[8] = read_only ? '1' : '0';
	char *envp[] = {event, nullptr};
	kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

// ---- Partition scans ------------------------------------------------------------------------

int disk_scan_partitions(gendisk *disk, blk_mode_t mode)
{
	if (!disk_has_partscan(disk))
		return -EINVAL;
	if (disk->open_partition_count)
		return -EBUSY;
	int ret;
	if (!(mode & BLK_OPEN_EXCL)) {
		ret = bd_prepare_to_claim(disk->whole_bdev, (void *)disk_scan_partitions, nullptr);
		if (ret)
			return ret;
	}
	set_bit(GD_NEED_PART_SCAN, &disk->state);
	bdev *b = blkdev_get_by_dev(disk_devt(disk), mode & ~BLK_OPEN_EXCL, nullptr, nullptr);
	if (IS_ERR(b))
		ret = (int)PTR_ERR(b);
	else {
		blkdev_put(b, nullptr);
		ret = 0;
	}
	clear_bit(GD_NEED_PART_SCAN, &disk->state);
	if (!(mode & BLK_OPEN_EXCL))
		bd_abort_claiming(disk->whole_bdev, (void *)disk_scan_partitions);
	return ret;
}

// ---- Attributes -----------------------------------------------------------------------------

namespace {

ssize_t part_stat_show_common(bdev *b, char *buf)
{
	disk_stats s;
	unsigned int inflight = part_in_flight(b);
	if (inflight)
		update_io_ticks(b, jiffies, true);
	part_stat_read_all(b, &s);
	return sysfs_emit(buf,
			  "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u %8lu %8lu %8llu %8u %8lu %8u\n",
			  s.ios[STAT_READ], s.merges[STAT_READ], (unsigned long long)s.sectors[STAT_READ],
			  ns_to_ms(s.nsecs[STAT_READ]), s.ios[STAT_WRITE], s.merges[STAT_WRITE],
			  (unsigned long long)s.sectors[STAT_WRITE], ns_to_ms(s.nsecs[STAT_WRITE]), inflight,
			  jiffies_to_msecs(s.io_ticks),
			  ns_to_ms(s.nsecs[STAT_READ] + s.nsecs[STAT_WRITE] + s.nsecs[STAT_DISCARD] +
				   s.nsecs[STAT_FLUSH]),
			  s.ios[STAT_DISCARD], s.merges[STAT_DISCARD], (unsigned long long)s.sectors[STAT_DISCARD],
			  ns_to_ms(s.nsecs[STAT_DISCARD]), s.ios[STAT_FLUSH], ns_to_ms(s.nsecs[STAT_FLUSH]));
}

ssize_t part_inflight_show_common(bdev *b, char *buf)
{
	unsigned int inflight[2];
	part_in_flight_rw(b, inflight);
	return sysfs_emit(buf, "%8u %8u\n", inflight[0], inflight[1]);
}

ssize_t range_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", dev_to_disk(dev)->minor_count);
}
ssize_t ext_range_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_NO_PART) ? 1 : DISK_MAX_PARTS);
}
ssize_t removable_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}
ssize_t hidden_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_HIDDEN) ? 1 : 0);
}
ssize_t ro_show(device *dev, device_attribute *, char *buf)
{
	gendisk *disk = dev_to_disk(dev);
	return sysfs_emit(buf, "%d\n", disk->whole_bdev->read_only_policy ? 1 : (int)get_disk_ro(disk));
}
ssize_t size_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)bdev_nr_sectors(dev_to_bdev(dev)));
}
ssize_t alignment_offset_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", bdev_alignment_offset(dev_to_disk(dev)->whole_bdev));
}
ssize_t discard_alignment_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%d\n", (int)bdev_discard_alignment(dev_to_disk(dev)->whole_bdev));
}
ssize_t capability_show(device *dev, device_attribute *, char *buf)
{
	static bool warned;
	if (!__atomic_exchange_n(&warned, true, __ATOMIC_RELAXED))
		dev_warn(dev, "the capability attribute has been deprecated.\n");
	return sysfs_emit(buf, "0\n");
}
ssize_t stat_show(device *dev, device_attribute *, char *buf)
{
	return part_stat_show_common(dev_to_bdev(dev), buf);
}
ssize_t inflight_show(device *dev, device_attribute *, char *buf)
{
	return part_inflight_show_common(dev_to_bdev(dev), buf);
}
ssize_t diskseq_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%llu\n", (unsigned long long)dev_to_disk(dev)->diskseq);
}
ssize_t partscan_show(device *dev, device_attribute *, char *buf)
{
	return sysfs_emit(buf, "%u\n", disk_has_partscan(dev_to_disk(dev)) ? 1u : 0u);
}

DEVICE_ATTR_RO(range);
DEVICE_ATTR_RO(ext_range);
DEVICE_ATTR_RO(removable);
DEVICE_ATTR_RO(hidden);
DEVICE_ATTR_RO(ro);
DEVICE_ATTR_RO(size);
DEVICE_ATTR_RO(alignment_offset);
DEVICE_ATTR_RO(discard_alignment);
DEVICE_ATTR_RO(capability);
DEVICE_ATTR_RO(stat);
DEVICE_ATTR_RO(inflight);
DEVICE_ATTR_RO(diskseq);
DEVICE_ATTR_RO(partscan);

device_attribute dev_attr_events = DEVICE_ATTR_INIT(events, 0444, disk_events_show, nullptr);
device_attribute dev_attr_events_async = DEVICE_ATTR_INIT(events_async, 0444, disk_events_async_show, nullptr);
device_attribute dev_attr_events_poll_msecs =
	DEVICE_ATTR_INIT(events_poll_msecs, 0644, disk_events_poll_msecs_show, disk_events_poll_msecs_store);

// stand-in(block): "badblocks" comes with bad-block lists.
attribute *disk_attrs[] = {
	&dev_attr_range.attr,
	&dev_attr_ext_range.attr,
	&dev_attr_removable.attr,
	&dev_attr_hidden.attr,
	&dev_attr_ro.attr,
	&dev_attr_size.attr,
	&dev_attr_alignment_offset.attr,
	&dev_attr_discard_alignment.attr,
	&dev_attr_capability.attr,
	&dev_attr_stat.attr,
	&dev_attr_inflight.attr,
	&dev_attr_events.attr,
	&dev_attr_events_async.attr,
	&dev_attr_events_poll_msecs.attr,
	&dev_attr_diskseq.attr,
	&dev_attr_partscan.attr,
	nullptr,
};

const attribute_group disk_attr_group = {.attrs = disk_attrs};
const attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

char *block_devnode(const device *dev, umode_t *mode, u32 *, u32 *)
{
	gendisk *disk = dev_to_disk((device *)dev);
	if (disk->ops && disk->ops->devnode)
		return disk->ops->devnode(disk, mode);
	return nullptr;
}

} // namespace

ssize_t part_stat_show(device *dev, device_attribute *, char *buf)
{
	return part_stat_show_common(dev_to_bdev(dev), buf);
}

ssize_t part_inflight_show(device *dev, device_attribute *, char *buf)
{
	return part_inflight_show_common(dev_to_bdev(dev), buf);
}

const device_type disk_type = {
	.name = "disk",
	.groups = disk_attr_groups,
	.devnode = block_devnode,
	.release = disk_release,
};

// ---- /proc/partitions and /proc/diskstats ---------------------------------------------------

namespace {

// Both listings walk the disks of the "block" class in class order.
void *disk_seqf_start(seq_file *seqf, loff_t *pos)
{
	class_dev_iter *iter = (class_dev_iter *)kmalloc(sizeof(*iter), GFP_KERNEL);
	if (!iter)
		return ERR_PTR(-ENOMEM);
	seqf->private_data = iter;
	class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
	device *dev;
	loff_t skip = *pos;
	do {
		dev = class_dev_iter_next(iter);
		if (!dev)
			return nullptr;
	} while (skip--);
	return dev_to_disk(dev);
}

void *disk_seqf_next(seq_file *seqf, void *, loff_t *pos)
{
	(*pos)++;
	device *dev = class_dev_iter_next((class_dev_iter *)seqf->private_data);
	return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seqf_stop(seq_file *seqf, void *)
{
	class_dev_iter *iter = (class_dev_iter *)seqf->private_data;
	if (iter) {
		class_dev_iter_exit(iter);
		kfree(iter);
		seqf->private_data = nullptr;
	}
}

void *show_partition_start(seq_file *seqf, loff_t *pos)
{
	void *p = disk_seqf_start(seqf, pos);
	if (!IS_ERR_OR_NULL(p) && !*pos)
		seq_puts(seqf, "major minor  #blocks  name\n\n");
	return p;
}

int show_partition(seq_file *seqf, void *v)
{
	gendisk *sgp = (gendisk *)v;
	if (!get_capacity(sgp) || (sgp->flags & GENHD_FL_HIDDEN))
		return 0;
	unsigned long idx;
	bdev *part;
	disk_for_each_part(sgp, idx, part, 0) {
		if (!bdev_nr_sectors(part))
			continue;
		seq_printf(seqf, "%4d  %7d %10llu %s\n", MAJOR(part->devnum), MINOR(part->devnum),
			   (unsigned long long)(bdev_nr_sectors(part) >> 1), dev_name(&part->dev));
	}
	return 0;
}

const seq_ops_table partitions_op = {
	.start = show_partition_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = show_partition,
};

int diskstats_show(seq_file *seqf, void *v)
{
	gendisk *gp = (gendisk *)v;
	unsigned long idx;
	bdev *hd;
	disk_for_each_part(gp, idx, hd, 0) {
		if (bdev_is_partition(hd) && !bdev_nr_sectors(hd))
			continue;
		unsigned int inflight = part_in_flight(hd);
		if (inflight)
			update_io_ticks(hd, jiffies, true);
		disk_stats s;
		part_stat_read_all(hd, &s);
		seq_printf(seqf,
			   "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u %lu %lu %lu %u %lu %u\n",
			   MAJOR(hd->devnum), MINOR(hd->devnum), dev_name(&hd->dev), s.ios[STAT_READ],
			   s.merges[STAT_READ], s.sectors[STAT_READ], ns_to_ms(s.nsecs[STAT_READ]),
			   s.ios[STAT_WRITE], s.merges[STAT_WRITE], s.sectors[STAT_WRITE],
			   ns_to_ms(s.nsecs[STAT_WRITE]), inflight, jiffies_to_msecs(s.io_ticks),
			   ns_to_ms(s.nsecs[STAT_READ] + s.nsecs[STAT_WRITE] + s.nsecs[STAT_DISCARD] +
				    s.nsecs[STAT_FLUSH]),
			   s.ios[STAT_DISCARD], s.merges[STAT_DISCARD], s.sectors[STAT_DISCARD],
			   ns_to_ms(s.nsecs[STAT_DISCARD]), s.ios[STAT_FLUSH], ns_to_ms(s.nsecs[STAT_FLUSH]));
	}
	return 0;
}

const seq_ops_table diskstats_op = {
	.start = disk_seqf_start,
	.stop = disk_seqf_stop,
	.next = disk_seqf_next,
	.show = diskstats_show,
};

int __init genhd_device_init(void)
{
	int error = class_register(&block_class);
	if (error)
		return error;
	(void)register_blkdev(BLOCK_EXT_MAJOR, "blkext");
	block_depr = kobject_create_and_add("block", nullptr);
	return 0;
}
subsys_initcall(genhd_device_init);

int __init proc_genhd_init(void)
{
	proc_create_seq("diskstats", 0, nullptr, &diskstats_op);
	proc_create_seq("partitions", 0, nullptr, &partitions_op);
	return 0;
}
device_initcall(proc_genhd_init);

} // namespace

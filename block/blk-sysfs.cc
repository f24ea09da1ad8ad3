// The "queue" directory of a registered disk: the queue's limits and flags
// for reading, and the few settings users may change.
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/kobject.h>
#include <omvek/kstrtox.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/string.h>
#include <omvek/sysfs.h>
#include "blk.h"

namespace {

struct queue_sysfs_entry {
	attribute attr;
	ssize_t (*show)(gendisk *disk, char *page);
	ssize_t (*store)(gendisk *disk, const char *page, size_t count);
};

ssize_t queue_var_show(unsigned long var, char *page)
{
	return sysfs_emit(page, "%lu\n", var);
}

// Parses an unsigned decimal number: the count taken or -EINVAL.
ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
	unsigned long v;
	if (kstrtoul(page, 10, &v))
		return -EINVAL;
	*var = v;
	return (ssize_t)count;
}

unsigned int lbs_of(const request_queue *q)
{
	return q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}

ssize_t queue_ra_show(gendisk *, char *page)
{
	// stand-in(block): a disk's read-ahead lives in its backing device,
	// which disks do not register yet; the default window is shown.
	return queue_var_show(128, page);
}

ssize_t queue_ra_store(gendisk *, const char *page, size_t count)
{
	// stand-in(block): the value goes to the disk's backing device once
	// disks register one; it is parsed and accepted.
	unsigned long ra_kb;
	return queue_var_store(&ra_kb, page, count);
}

ssize_t queue_max_hw_sectors_show(gendisk *disk, char *page)
{
	return queue_var_show(disk->queue->limits.max_hw_sectors >> 1, page);
}

ssize_t queue_max_sectors_show(gendisk *disk, char *page)
{
	return queue_var_show(disk->queue->limits.max_sectors >> 1, page);
}

ssize_t queue_max_sectors_store(gendisk *disk, const char *page, size_t count)
{
	request_queue *q = disk->queue;
	unsigned long v;
	ssize_t ret = queue_var_store(&v, page, count);
	if (ret < 0)
		return ret;
	unsigned long hw = q->limits.max_hw_sectors >> 1;
	unsigned long dev = q->limits.device_max_sectors >> 1;
	if (dev && dev < hw)
		hw = dev;
	if (!v) {
		q->limits.user_max_sectors = 0;
		v = hw < 1280 ? hw : 1280;
	} else {
		if (v > hw || v < (PAGE_SIZE >> 10))
			return -EINVAL;
		q->limits.user_max_sectors = (u32)(v << 1);
	}
	spin_lock_irq(&q->queue_lock);
	q->limits.max_sectors = (u32)(v << 1);
	spin_unlock_irq(&q->queue_lock);
	return ret;
}

#define QUEUE_LIMIT_SHOW(name, field) \
	ssize_t queue_##name##_show(gendisk *disk, char *page) \
	{ \
		return queue_var_show(disk->queue->limits.field, page); \
	}
QUEUE_LIMIT_SHOW(max_segments, max_segments)
QUEUE_LIMIT_SHOW(max_discard_segments, max_discard_segments)
QUEUE_LIMIT_SHOW(max_integrity_segments, max_integrity_segments)
QUEUE_LIMIT_SHOW(max_segment_size, max_segment_size)
QUEUE_LIMIT_SHOW(physical_block_size, physical_block_size)
QUEUE_LIMIT_SHOW(chunk_sectors, chunk_sectors)
QUEUE_LIMIT_SHOW(io_min, io_min)
QUEUE_LIMIT_SHOW(io_opt, io_opt)
QUEUE_LIMIT_SHOW(discard_granularity, discard_granularity)
QUEUE_LIMIT_SHOW(zone_write_granularity, zone_write_granularity)
QUEUE_LIMIT_SHOW(virt_boundary_mask, virt_boundary_mask)
QUEUE_LIMIT_SHOW(dma_alignment, dma_alignment)

#define QUEUE_BYTES_SHOW(name, field) \
	ssize_t queue_##name##_show(gendisk *disk, char *page) \
	{ \
		return sysfs_emit(page, "%llu\n", (unsigned long long)disk->queue->limits.field << SECTOR_SHIFT); \
	}
QUEUE_BYTES_SHOW(discard_max, max_discard_sectors)
QUEUE_BYTES_SHOW(discard_max_hw, hw_max_discard_sectors)
QUEUE_BYTES_SHOW(write_zeroes_max, max_write_zeroes_sectors)
QUEUE_BYTES_SHOW(zone_append_max, max_zone_append_sectors)

ssize_t queue_logical_block_size_show(gendisk *disk, char *page)
{
	return queue_var_show(lbs_of(disk->queue), page);
}

ssize_t queue_discard_max_store(gendisk *disk, const char *page, size_t count)
{
	request_queue *q = disk->queue;
	unsigned long max_discard;
	ssize_t ret = queue_var_store(&max_discard, page, count);
	if (ret < 0)
		return ret;
	if (q->limits.discard_granularity && max_discard & (q->limits.discard_granularity - 1))
		return -EINVAL;
	max_discard >>= SECTOR_SHIFT;
	if (max_discard > q->limits.hw_max_discard_sectors)
		max_discard = q->limits.hw_max_discard_sectors;
	q->limits.max_discard_sectors = (u32)max_discard;
	return ret;
}

ssize_t queue_zero_show(gendisk *, char *page)
{
	return queue_var_show(0, page);
}

ssize_t queue_zoned_show(gendisk *, char *page)
{
	return sysfs_emit(page, "none\n");
}

// A flag shown as 0/1 and set by any non-zero value.
template <unsigned int bit, bool inverted = false>
ssize_t queue_flag_show(gendisk *disk, char *page)
{
	bool v = blk_queue_flag_test(bit, disk->queue);
	return queue_var_show(v != inverted, page);
}

template <unsigned int bit, bool inverted = false>
ssize_t queue_flag_store(gendisk *disk, const char *page, size_t count)
{
	unsigned long v;
	ssize_t ret = queue_var_store(&v, page, count);
	if (ret < 0)
		return ret;
	if ((v != 0) != inverted)
		blk_queue_flag_set(bit, disk->queue);
	else
		blk_queue_flag_clear(bit, disk->queue);
	return ret;
}

ssize_t queue_nomerges_show(gendisk *disk, char *page)
{
	request_queue *q = disk->queue;
	return queue_var_show((blk_queue_nomerges(q) << 1) | blk_queue_noxmerges(q), page);
}

ssize_t queue_nomerges_store(gendisk *disk, const char *page, size_t count)
{
	request_queue *q = disk->queue;
	unsigned long nm;
	ssize_t ret = queue_var_store(&nm, page, count);
	if (ret < 0)
		return ret;
	blk_queue_flag_clear(queue_nomerges, q);
	blk_queue_flag_clear(queue_noxmerges, q);
	if (nm == 2)
		blk_queue_flag_set(queue_nomerges, q);
	else if (nm)
		blk_queue_flag_set(queue_noxmerges, q);
	return ret;
}

ssize_t queue_poll_store(gendisk *disk, const char *page, size_t count)
{
	if (!blk_queue_flag_test(queue_poll, disk->queue))
		return -EINVAL;
	static DEFINE_RATELIMIT_STATE(rs1, 5 * HZ, 10);
	static DEFINE_RATELIMIT_STATE(rs2, 5 * HZ, 10);
	if (__ratelimit(&rs1))
		pr_info("writes to the poll attribute are ignored.\n");
	if (__ratelimit(&rs2))
		pr_info("please use driver specific parameters instead.\n");
	return (ssize_t)count;
}

ssize_t queue_wc_show(gendisk *disk, char *page)
{
	if (blk_queue_flag_test(queue_wc, disk->queue))
		return sysfs_emit(page, "write back\n");
	return sysfs_emit(page, "write through\n");
}

ssize_t queue_wc_store(gendisk *disk, const char *page, size_t count)
{
	request_queue *q = disk->queue;
	if (!strncmp(page, "write back", 10)) {
		if (!blk_queue_flag_test(queue_hw_wc, q))
			return -EINVAL;
		blk_queue_flag_set(queue_wc, q);
	} else if (!strncmp(page, "write through", 13) || !strncmp(page, "none", 4)) {
		blk_queue_flag_clear(queue_wc, q);
	} else {
		return -EINVAL;
	}
	return (ssize_t)count;
}

ssize_t queue_fua_show(gendisk *disk, char *page)
{
	return sysfs_emit(page, "%u\n", blk_queue_flag_test(queue_fua, disk->queue) ? 1u : 0u);
}

ssize_t queue_poll_delay_show(gendisk *, char *page)
{
	return sysfs_emit(page, "%d\n", -1);
}

ssize_t queue_poll_delay_store(gendisk *, const char *, size_t count)
{
	return (ssize_t)count;
}

ssize_t queue_requests_show(gendisk *disk, char *page)
{
	return queue_var_show(disk->queue->nr_requests, page);
}

ssize_t queue_requests_store(gendisk *disk, const char *page, size_t count)
{
	request_queue *q = disk->queue;
	if (!queue_is_mq(q))
		return -EINVAL;
	unsigned long nr;
	ssize_t ret = queue_var_store(&nr, page, count);
	if (ret < 0)
		return ret;
	// Fewer requests than this could not make progress with merging.
	if (nr < 4)
		nr = 4;
	int err = blk_mq_update_nr_requests(q, (unsigned int)nr);
	return err ? err : ret;
}

ssize_t queue_scheduler_show(gendisk *, char *page)
{
	// No scheduler kind is registered: every queue runs without one.
	return sysfs_emit(page, "[none] \n");
}

ssize_t queue_scheduler_store(gendisk *, const char *page, size_t count)
{
	// stand-in(block): switching schedulers comes with the elevator core;
	// "none" is the only kind there is.
	size_t n = strcspn(page, "\n");
	if (n == 4 && !strncmp(page, "none", 4))
		return (ssize_t)count;
	return -EINVAL;
}

ssize_t queue_rq_affinity_show(gendisk *disk, char *page)
{
	request_queue *q = disk->queue;
	bool set = blk_queue_flag_test(queue_same_comp, q);
	bool force = blk_queue_flag_test(queue_same_force, q);
	return queue_var_show(set << force, page);
}

ssize_t queue_rq_affinity_store(gendisk *disk, const char *page, size_t count)
{
	request_queue *q = disk->queue;
	unsigned long val;
	ssize_t ret = queue_var_store(&val, page, count);
	if (ret < 0)
		return ret;
	if (val == 2) {
		blk_queue_flag_set(queue_same_comp, q);
		blk_queue_flag_set(queue_same_force, q);
	} else if (val == 1) {
		blk_queue_flag_set(queue_same_comp, q);
		blk_queue_flag_clear(queue_same_force, q);
	} else if (val == 0) {
		blk_queue_flag_clear(queue_same_comp, q);
		blk_queue_flag_clear(queue_same_force, q);
	}
	return ret;
}

ssize_t queue_io_timeout_show(gendisk *disk, char *page)
{
	return sysfs_emit(page, "%u\n", jiffies_to_msecs(disk->queue->io_timeout));
}

ssize_t queue_io_timeout_store(gendisk *disk, const char *page, size_t count)
{
	unsigned int val;
	int err = kstrtou32(page, 10, &val);
	if (err || val == 0)
		return -EINVAL;
	blk_queue_rq_timeout(disk->queue, (unsigned int)msecs_to_jiffies(val));
	return (ssize_t)count;
}

#define QUEUE_RO_ENTRY(_prefix, _name) \
	queue_sysfs_entry _prefix##_entry = {{_name, 0444}, _prefix##_show, nullptr}
#define QUEUE_RW_ENTRY(_prefix, _name) \
	queue_sysfs_entry _prefix##_entry = {{_name, 0644}, _prefix##_show, _prefix##_store}

QUEUE_RW_ENTRY(queue_ra, "read_ahead_kb");
QUEUE_RO_ENTRY(queue_max_hw_sectors, "max_hw_sectors_kb");
QUEUE_RW_ENTRY(queue_max_sectors, "max_sectors_kb");
QUEUE_RO_ENTRY(queue_max_segments, "max_segments");
QUEUE_RO_ENTRY(queue_max_discard_segments, "max_discard_segments");
QUEUE_RO_ENTRY(queue_max_integrity_segments, "max_integrity_segments");
QUEUE_RO_ENTRY(queue_max_segment_size, "max_segment_size");
queue_sysfs_entry queue_hw_sector_size_entry = {{"hw_sector_size", 0444}, queue_logical_block_size_show, nullptr};
QUEUE_RO_ENTRY(queue_logical_block_size, "logical_block_size");
QUEUE_RO_ENTRY(queue_physical_block_size, "physical_block_size");
QUEUE_RO_ENTRY(queue_chunk_sectors, "chunk_sectors");
QUEUE_RO_ENTRY(queue_io_min, "minimum_io_size");
QUEUE_RO_ENTRY(queue_io_opt, "optimal_io_size");
QUEUE_RO_ENTRY(queue_discard_granularity, "discard_granularity");
QUEUE_RW_ENTRY(queue_discard_max, "discard_max_bytes");
QUEUE_RO_ENTRY(queue_discard_max_hw, "discard_max_hw_bytes");
queue_sysfs_entry queue_discard_zeroes_data_entry = {{"discard_zeroes_data", 0444}, queue_zero_show, nullptr};
queue_sysfs_entry queue_write_same_max_entry = {{"write_same_max_bytes", 0444}, queue_zero_show, nullptr};
QUEUE_RO_ENTRY(queue_write_zeroes_max, "write_zeroes_max_bytes");
QUEUE_RO_ENTRY(queue_zone_append_max, "zone_append_max_bytes");
QUEUE_RO_ENTRY(queue_zone_write_granularity, "zone_write_granularity");
queue_sysfs_entry queue_rotational_entry = {{"rotational", 0644}, queue_flag_show<queue_nonrot, true>,
					    queue_flag_store<queue_nonrot, true>};
QUEUE_RO_ENTRY(queue_zoned, "zoned");
queue_sysfs_entry queue_nr_zones_entry = {{"nr_zones", 0444}, queue_zero_show, nullptr};
queue_sysfs_entry queue_max_open_zones_entry = {{"max_open_zones", 0444}, queue_zero_show, nullptr};
queue_sysfs_entry queue_max_active_zones_entry = {{"max_active_zones", 0444}, queue_zero_show, nullptr};
QUEUE_RW_ENTRY(queue_nomerges, "nomerges");
queue_sysfs_entry queue_iostats_entry = {{"iostats", 0644}, queue_flag_show<queue_io_stat>,
					 queue_flag_store<queue_io_stat>};
queue_sysfs_entry queue_stable_writes_entry = {{"stable_writes", 0644}, queue_flag_show<queue_stable_writes>,
					       queue_flag_store<queue_stable_writes>};
queue_sysfs_entry queue_random_entry = {{"add_random", 0644}, queue_flag_show<queue_add_random>,
					queue_flag_store<queue_add_random>};
queue_sysfs_entry queue_poll_entry = {{"io_poll", 0644}, queue_flag_show<queue_poll>, queue_poll_store};
QUEUE_RW_ENTRY(queue_wc, "write_cache");
QUEUE_RO_ENTRY(queue_fua, "fua");
queue_sysfs_entry queue_dax_entry = {{"dax", 0444}, queue_flag_show<queue_dax>, nullptr};
QUEUE_RW_ENTRY(queue_poll_delay, "io_poll_delay");
QUEUE_RO_ENTRY(queue_virt_boundary_mask, "virt_boundary_mask");
QUEUE_RO_ENTRY(queue_dma_alignment, "dma_alignment");

QUEUE_RW_ENTRY(queue_requests, "nr_requests");
QUEUE_RW_ENTRY(queue_scheduler, "scheduler");
QUEUE_RW_ENTRY(queue_rq_affinity, "rq_affinity");
QUEUE_RW_ENTRY(queue_io_timeout, "io_timeout");

attribute *queue_attrs[] = {
	&queue_ra_entry.attr,
	&queue_max_hw_sectors_entry.attr,
	&queue_max_sectors_entry.attr,
	&queue_max_segments_entry.attr,
	&queue_max_discard_segments_entry.attr,
	&queue_max_integrity_segments_entry.attr,
	&queue_max_segment_size_entry.attr,
	&queue_hw_sector_size_entry.attr,
	&queue_logical_block_size_entry.attr,
	&queue_physical_block_size_entry.attr,
	&queue_chunk_sectors_entry.attr,
	&queue_io_min_entry.attr,
	&queue_io_opt_entry.attr,
	&queue_discard_granularity_entry.attr,
	&queue_discard_max_entry.attr,
	&queue_discard_max_hw_entry.attr,
	&queue_discard_zeroes_data_entry.attr,
	&queue_write_same_max_entry.attr,
	&queue_write_zeroes_max_entry.attr,
	&queue_zone_append_max_entry.attr,
	&queue_zone_write_granularity_entry.attr,
	&queue_rotational_entry.attr,
	&queue_zoned_entry.attr,
	&queue_nr_zones_entry.attr,
	&queue_max_open_zones_entry.attr,
	&queue_max_active_zones_entry.attr,
	&queue_nomerges_entry.attr,
	&queue_iostats_entry.attr,
	&queue_stable_writes_entry.attr,
	&queue_random_entry.attr,
	&queue_poll_entry.attr,
	&queue_wc_entry.attr,
	&queue_fua_entry.attr,
	&queue_dax_entry.attr,
	&queue_poll_delay_entry.attr,
	&queue_virt_boundary_mask_entry.attr,
	&queue_dma_alignment_entry.attr,
	nullptr,
};

attribute *blk_mq_queue_attrs[] = {
	&queue_requests_entry.attr,
	&queue_scheduler_entry.attr,
	&queue_rq_affinity_entry.attr,
	&queue_io_timeout_entry.attr,
	nullptr,
};

umode_t queue_attr_visible(kobject *, attribute *attr, int)
{
	if (attr == &queue_max_open_zones_entry.attr || attr == &queue_max_active_zones_entry.attr)
		return 0;
	return attr->mode;
}

umode_t blk_mq_queue_attr_visible(kobject *kobj, attribute *attr, int)
{
	gendisk *disk = container_of(kobj, gendisk, queue_kobj);
	request_queue *q = disk->queue;
	if (!queue_is_mq(q))
		return 0;
	if (attr == &queue_io_timeout_entry.attr && !q->mq_ops->timeout)
		return 0;
	return attr->mode;
}

const attribute_group queue_attr_group = {.is_visible = queue_attr_visible, .attrs = queue_attrs};
const attribute_group blk_mq_queue_attr_group = {.is_visible = blk_mq_queue_attr_visible,
						 .attrs = blk_mq_queue_attrs};
const attribute_group *blk_queue_attr_groups[] = {&queue_attr_group, &blk_mq_queue_attr_group, nullptr};

ssize_t queue_attr_show(kobject *kobj, attribute *attr, char *page)
{
	queue_sysfs_entry *entry = container_of(attr, queue_sysfs_entry, attr);
	gendisk *disk = container_of(kobj, gendisk, queue_kobj);
	if (!entry->show)
		return -EIO;
	mutex_guard g(&disk->queue->sysfs_lock);
	return entry->show(disk, page);
}

ssize_t queue_attr_store(kobject *kobj, attribute *attr, const char *page, size_t length)
{
	queue_sysfs_entry *entry = container_of(attr, queue_sysfs_entry, attr);
	gendisk *disk = container_of(kobj, gendisk, queue_kobj);
	if (!entry->store)
		return -EIO;
	mutex_guard g(&disk->queue->sysfs_lock);
	return entry->store(disk, page, length);
}

const sysfs_ops queue_sysfs_ops = {
	.show = queue_attr_show,
	.store = queue_attr_store,
};

// The queue's life follows its own reference count, not the directory's.
void blk_queue_release(kobject *) {}

const kobj_type blk_queue_ktype = {
	.release = blk_queue_release,
	.sysfs_ops = &queue_sysfs_ops,
	.default_groups = blk_queue_attr_groups,
};

} // namespace

int blk_register_queue(gendisk *disk)
{
	request_queue *q = disk->queue;
	mutex_guard g(&q->sysfs_dir_lock);
	kobject_init(&disk->queue_kobj, &blk_queue_ktype);
	int ret = kobject_add(&disk->queue_kobj, &disk_to_dev(disk)->kobj, "queue");
	if (ret) {
		kobject_put(&disk->queue_kobj);
		return ret;
	}
	if (queue_is_mq(q)) {
		ret = blk_mq_sysfs_register(disk);
		if (ret) {
			kobject_del(&disk->queue_kobj);
			kobject_put(&disk->queue_kobj);
			return ret;
		}
	}
	// stand-in(block): the per-queue debugfs directory, independent access
	// ranges, the scheduler's directory and the throttler come with their
	// owners.
	{
		mutex_guard s(&q->sysfs_lock);
		blk_queue_flag_set(queue_registered, q);
		kobject_uevent(&disk->queue_kobj, KOBJ_ADD);
	}
	blk_queue_flag_set(queue_init_done, q);
	percpu_ref_switch_to_percpu(&q->usage_counter);
	return 0;
}

void blk_unregister_queue(gendisk *disk)
{
	request_queue *q = disk->queue;
	if (WARN_ON(!q))
		return;
	if (!blk_queue_flag_test(queue_registered, q))
		return;
	{
		mutex_guard s(&q->sysfs_lock);
		blk_queue_flag_clear(queue_registered, q);
	}
	mutex_guard g(&q->sysfs_dir_lock);
	if (queue_is_mq(q))
		blk_mq_sysfs_unregister(disk);
	kobject_uevent(&disk->queue_kobj, KOBJ_REMOVE);
	kobject_del(&disk->queue_kobj);
	kobject_put(&disk->queue_kobj);
}

// Media events of removable disks: the driver's check_events is polled,
// events are kept until cleared, user space hears of them by uevent, and
// opens and closes block and unblock the polling.
//
// Lock order: disk_events_mutex, then a record's block_mutex, then its lock.
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kobject.h>
#include <omvek/kstrtox.h>
#include <omvek/moduleparam.h>
#include <omvek/mutex.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/sysfs.h>
#include <omvek/workqueue.h>
#include "blk.h"

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "block."

namespace {

DEFINE_MUTEX(disk_events_mutex);
LIST_HEAD(disk_events);

// The default polling interval for disks that ask for it; 0: none.
unsigned long disk_events_dfl_poll_msecs;

unsigned long disk_events_poll_jiffies(gendisk *disk)
{
	disk_event_state *ev = disk->event_state;
	long intv_msecs = 0;
	if (ev->poll_interval_ms >= 0)
		intv_msecs = ev->poll_interval_ms;
	else if (disk->event_options & DISK_EVENT_FLAG_POLL)
		intv_msecs = (long)disk_events_dfl_poll_msecs;
	return msecs_to_jiffies((unsigned int)intv_msecs);
}

void __disk_unblock_events(gendisk *disk, bool check_now)
{
	disk_event_state *ev = disk->event_state;
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	if (WARN_ON_ONCE(ev->block_count <= 0))
		goto out_unlock;
	if (--ev->block_count)
		goto out_unlock;
	{
		unsigned long intv = disk_events_poll_jiffies(disk);
		if (check_now)
			queue_delayed_work(system_freezable_power_efficient_wq, &ev->poll_work, 0);
		else if (intv)
			queue_delayed_work(system_freezable_power_efficient_wq, &ev->poll_work, intv);
	}
out_unlock:
	spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_event_uevent(gendisk *disk, unsigned int events)
{
	char media[] = "DISK_MEDIA_CHANGE=1";
	char eject[] = "DISK_EJECT_REQUEST=1";
	char *envp[3];
	int nr = 0;
	if (events & disk->event_mask & DISK_EVENT_MEDIA_CHANGE)
		envp[nr++] = media;
	if (events & disk->event_mask & DISK_EVENT_EJECT_REQUEST)
		envp[nr++] = eject;
	envp[nr] = nullptr;
	if (nr)
		kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_check_events(disk_event_state *ev, unsigned int *clearing_ptr)
{
	gendisk *disk = ev->disk;
	unsigned int clearing = *clearing_ptr;
	unsigned int events = disk->ops->check_events(disk, clearing);
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	events &= ~ev->pending_events;
	ev->pending_events |= events;
	*clearing_ptr &= ~clearing;
	unsigned long intv = disk_events_poll_jiffies(disk);
	if (!ev->block_count && intv)
		queue_delayed_work(system_freezable_power_efficient_wq, &ev->poll_work, intv);
	spin_unlock_irqrestore(&ev->lock, flags);
	if (events & DISK_EVENT_MEDIA_CHANGE)
		inc_diskseq(disk);
	if (disk->event_options & DISK_EVENT_FLAG_UEVENT)
		disk_event_uevent(disk, events);
}

void disk_events_workfn(work_struct *work)
{
	delayed_work *dwork = to_delayed_work(work);
	disk_event_state *ev = container_of(dwork, disk_event_state, poll_work);
	disk_check_events(ev, &ev->clear_request);
}

} // namespace

void disk_block_events(gendisk *disk)
{
	disk_event_state *ev = disk->event_state;
	if (!ev)
		return;
	// The first blocker must have cancelled the work before others go on.
	mutex_lock(&ev->block_mutex);
	unsigned long flags;
	spin_lock_irqsave(&ev->lock, flags);
	bool cancel = !ev->block_count++;
	spin_unlock_irqrestore(&ev->lock, flags);
	if (cancel)
		cancel_delayed_work_sync(&disk->event_state->poll_work);
	mutex_unlock(&ev->block_mutex);
}

void disk_unblock_events(gendisk *disk)
{
	if (disk->event_state)
		__disk_unblock_events(disk, false);
}

void disk_flush_events(gendisk *disk, unsigned int mask)
{
	disk_event_state *ev = disk->event_state;
	if (!ev)
		return;
	spin_lock_irq(&ev->lock);
	ev->clear_request |= mask;
	if (!ev->block_count)
		mod_delayed_work(system_freezable_power_efficient_wq, &ev->poll_work, 0);
	spin_unlock_irq(&ev->lock);
}

bool disk_check_media_change(gendisk *disk)
{
	disk_event_state *ev = disk->event_state;
	if (!ev)
		return false;
	disk_block_events(disk);
	unsigned int events;
	spin_lock_irq(&ev->lock);
	events = ev->clear_request | DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST;
	unsigned int request = events;
	ev->clear_request = 0;
	spin_unlock_irq(&ev->lock);
	disk_check_events(ev, &events);
	spin_lock_irq(&ev->lock);
	bool recheck = ev->clear_request != 0;
	spin_unlock_irq(&ev->lock);
	__disk_unblock_events(disk, recheck);
	spin_lock_irq(&ev->lock);
	unsigned int pending = ev->pending_events & request;
	ev->pending_events &= ~request;
	spin_unlock_irq(&ev->lock);
	WARN_ON_ONCE(events & request & (DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST));
	if (!(pending & DISK_EVENT_MEDIA_CHANGE))
		return false;
	bdev_mark_dead(disk->whole_bdev, true);
	set_bit(GD_NEED_PART_SCAN, &disk->state);
	return true;
}

void disk_force_media_change(gendisk *disk)
{
	char media[] = "DISK_MEDIA_CHANGE=1";
	char *envp[] = {media, nullptr};
	kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
	inc_diskseq(disk);
	bdev_mark_dead(disk->whole_bdev, true);
	set_bit(GD_NEED_PART_SCAN, &disk->state);
}

int disk_alloc_events(gendisk *disk)
{
	if (!disk->ops || !disk->ops->check_events || !disk->event_mask)
		return 0;
	disk_event_state *ev = (disk_event_state *)kzalloc(sizeof(*ev), GFP_KERNEL);
	if (!ev) {
		pr_warn("%s: failed to initialize events\n", disk->name);
		return -ENOMEM;
	}
	INIT_LIST_HEAD(&ev->list_node);
	ev->disk = disk;
	spin_lock_init(&ev->lock);
	mutex_init(&ev->block_mutex);
	ev->block_count = 1;
	ev->poll_interval_ms = -1;
	INIT_DELAYED_WORK(&ev->poll_work, disk_events_workfn);
	disk->event_state = ev;
	return 0;
}

void disk_add_events(gendisk *disk)
{
	if (!disk->event_state)
		return;
	mutex_lock(&disk_events_mutex);
	list_add_tail(&disk->event_state->list_node, &disk_events);
	mutex_unlock(&disk_events_mutex);
	// The record was created blocked; this starts the polling.
	__disk_unblock_events(disk, true);
}

void disk_del_events(gendisk *disk)
{
	if (!disk->event_state)
		return;
	disk_block_events(disk);
	mutex_lock(&disk_events_mutex);
	list_del_init(&disk->event_state->list_node);
	mutex_unlock(&disk_events_mutex);
}

void disk_release_events(gendisk *disk)
{
	if (!disk->event_state)
		return;
	WARN_ON_ONCE(disk->event_state->block_count != 1);
	kfree(disk->event_state);
	disk->event_state = nullptr;
}

// ---- Attributes and the default interval ---------------------------------------------------

namespace {

const char *const disk_events_strs[] = {"media_change", "eject_request"};

ssize_t __disk_events_show(unsigned int events, char *buf)
{
	const char *delim = "";
	ssize_t pos = 0;
	for (unsigned int i = 0; i < sizeof(disk_events_strs) / sizeof(disk_events_strs[0]); i++)
		if (events & (1u << i)) {
			pos += sysfs_emit_at(buf, (int)pos, "%s%s", delim, disk_events_strs[i]);
			delim = " ";
		}
	if (pos)
		pos += sysfs_emit_at(buf, (int)pos, "\n");
	return pos;
}

gendisk *dev_to_disk_of(device *dev)
{
	return dev_to_bdev(dev)->disk;
}

} // namespace

ssize_t disk_events_show(device *dev, device_attribute *, char *buf)
{
	gendisk *disk = dev_to_disk_of(dev);
	if (!(disk->event_options & DISK_EVENT_FLAG_UEVENT))
		return 0;
	return __disk_events_show(disk->event_mask, buf);
}

ssize_t disk_events_async_show(device *, device_attribute *, char *)
{
	return 0;
}

ssize_t disk_events_poll_msecs_show(device *dev, device_attribute *, char *buf)
{
	gendisk *disk = dev_to_disk_of(dev);
	if (!disk->event_state)
		return sysfs_emit(buf, "-1\n");
	return sysfs_emit(buf, "%ld\n", disk->event_state->poll_interval_ms);
}

ssize_t disk_events_poll_msecs_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	gendisk *disk = dev_to_disk_of(dev);
	long intv;
	if (!count || kstrtol(buf, 10, &intv) || intv < -1)
		return -EINVAL;
	if (!disk->event_state)
		return -ENODEV;
	disk_block_events(disk);
	disk->event_state->poll_interval_ms = intv;
	__disk_unblock_events(disk, true);
	return (ssize_t)count;
}

namespace {

int disk_events_set_dfl_poll_msecs(const char *val, const kernel_param *kp)
{
	int ret = param_set_ulong(val, kp);
	if (ret < 0)
		return ret;
	mutex_lock(&disk_events_mutex);
	disk_event_state *ev;
	list_for_each_entry(ev, &disk_events, list_node)
		disk_flush_events(ev->disk, 0);
	mutex_unlock(&disk_events_mutex);
	return 0;
}

const kernel_param_ops_table disk_events_dfl_poll_msecs_param_ops = {
	.set = disk_events_set_dfl_poll_msecs,
	.get = param_get_ulong,
};

} // namespace

module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs, 0644);

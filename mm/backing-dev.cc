// Backing devices and their root writeback owners: set-up, registration,
// the "writeback" workqueue their flushers run on, and the delayed wake-up.
//
// stand-in(mm): memory-cgroup owners (wb_get_create, wb_get_lookup), the
// bandwidth estimate and the device's sysfs files come with cgroup
// writeback; every device has its root owner only.
#include <omvek/backing-dev.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/fs.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/mm.h>
#include <omvek/rculist.h>
#include <omvek/rcupdate.h>
#include <omvek/string.h>
#include <omvek/writeback.h>

backing_dev_info noop_backing_dev_info;
workqueue_struct *bdi_wq;
LIST_HEAD(bdi_list);
// Guards bdi_list for writers.
static DEFINE_SPINLOCK(bdi_lock);

// The estimate a new owner starts from: 100 MiB/s in pages.
constexpr unsigned long INIT_BW = (100 << 20) / PAGE_SIZE;

static void wb_init(writeback_owner *wb, backing_dev_info *bdi)
{
	memset(wb, 0, sizeof(*wb));
	wb->device = bdi;
	wb->last_periodic = jiffies;
	spin_lock_init(&wb->list_lock);
	INIT_LIST_HEAD(&wb->dirty_list);
	INIT_LIST_HEAD(&wb->io_list);
	INIT_LIST_HEAD(&wb->more_io_list);
	INIT_LIST_HEAD(&wb->dirty_time_list);
	INIT_LIST_HEAD(&wb->attached_list);
	INIT_LIST_HEAD(&wb->owner_link);
	wb->avg_write_bandwidth = INIT_BW;
	spin_lock_init(&wb->work_lock);
	INIT_LIST_HEAD(&wb->work_list);
	INIT_DELAYED_WORK(&wb->flusher_work, wb_workfn);
}

void bdi_init(backing_dev_info *bdi)
{
	INIT_LIST_HEAD(&bdi->bdi_list);
	atomic_long_set(&bdi->tot_write_bandwidth, 0);
	INIT_LIST_HEAD(&bdi->wb_list);
	__init_waitqueue_head(&bdi->wb_waitq, "&bdi->wb_waitq", nullptr);
	init_rwsem(&bdi->wb_switch_rwsem);
	wb_init(&bdi->wb, bdi);
	list_add_tail(&bdi->wb.owner_link, &bdi->wb_list);
}

int bdi_register(backing_dev_info *bdi, const char *name)
{
	spin_lock_guard g(&bdi_lock);
	if (test_bit(OWNER_REGISTERED, &bdi->wb.state))
		return -EBUSY;
	strscpy(bdi->dev_name, name, sizeof(bdi->dev_name));
	set_bit(OWNER_REGISTERED, &bdi->wb.state);
	list_add_tail_rcu(&bdi->bdi_list, &bdi_list);
	return 0;
}

void bdi_unregister(backing_dev_info *bdi)
{
	writeback_owner *wb = &bdi->wb;
	{
		spin_lock_guard g(&bdi_lock);
		if (!test_bit(OWNER_REGISTERED, &wb->state))
			return;
		list_del_rcu(&bdi->bdi_list);
	}
	synchronize_rcu();
	{
		spin_lock_irqsave_guard g(&wb->work_lock);
		clear_bit(OWNER_REGISTERED, &wb->state);
	}
	// Run what was queued before the owner stopped taking work, then
	// make sure no flusher run is left.
	mod_delayed_work(bdi_wq, &wb->flusher_work, 0);
	flush_delayed_work(&wb->flusher_work);
	WARN_ON(!list_empty(&wb->work_list));
	INIT_LIST_HEAD(&bdi->bdi_list);
}

backing_dev_info *inode_to_bdi(const inode *inode)
{
	superblock *sb = inode->sb;
	if (!sb || !sb->s_backing_dev)
		return &noop_backing_dev_info;
	return sb->s_backing_dev;
}

void wb_wakeup_delayed(writeback_owner *wb)
{
	if (!dirty_writeback_interval)
		return;
	unsigned long timeout = msecs_to_jiffies(dirty_writeback_interval * 10);
	spin_lock_irqsave_guard g(&wb->work_lock);
	if (test_bit(OWNER_REGISTERED, &wb->state))
		queue_delayed_work(bdi_wq, &wb->flusher_work, timeout);
}

// The no-op device owns every super block without one of its own; it is
// set up before the first inode can be dirtied.
void __init bdi_init_noop(void)
{
	bdi_init(&noop_backing_dev_info);
	strscpy(noop_backing_dev_info.dev_name, "noop", sizeof(noop_backing_dev_info.dev_name));
}

static int __init default_bdi_init(void)
{
	bdi_wq = alloc_workqueue("writeback", WQ_MEM_RECLAIM | WQ_UNBOUND | WQ_SYSFS, 0);
	BUG_ON(!bdi_wq);
	return 0;
}
subsys_initcall(default_bdi_init);

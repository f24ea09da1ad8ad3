// Request queues and bio submission: queue allocation and references,
// entering and leaving a queue, the checks of submit_bio_noacct, turning
// recursive submission into a loop, per-task plugging, and "kblockd".
#include <omvek/blkdev.h>
#include <omvek/blk-stat.h>
#include <omvek/blk-mq.h>
#include <omvek/bug.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/idr.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/printk.h>
#include <omvek/ratelimit.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/timekeeping.h>
#include <omvek/vmstat.h>

workqueue_struct *kblockd_workqueue;

namespace {

DEFINE_IDA(blk_queue_ida);
kmem_cache *blk_requestq_cachep;

constexpr const char *blk_op_name[] = {
	[op_read] = "READ",
	[op_write] = "WRITE",
	[op_flush] = "FLUSH",
	[op_discard] = "DISCARD",
	[4] = nullptr,
	[op_secure_erase] = "SECURE_ERASE",
	[6] = nullptr,
	[op_zone_append] = "ZONE_APPEND",
	[8] = nullptr,
	[op_write_zeroes] = "WRITE_ZEROES",
	[10] = nullptr,
	[op_zone_open] = "ZONE_OPEN",
	[12] = nullptr,
	[op_zone_close] = "ZONE_CLOSE",
	[14] = nullptr,
	[op_zone_finish] = "ZONE_FINISH",
	[16] = nullptr,
	[op_zone_reset] = "ZONE_RESET",
	[18] = nullptr,
	[op_zone_reset_all] = "ZONE_RESET_ALL",
	[20] = nullptr, [21] = nullptr, [22] = nullptr, [23] = nullptr, [24] = nullptr, [25] = nullptr,
	[26] = nullptr, [27] = nullptr, [28] = nullptr, [29] = nullptr, [30] = nullptr, [31] = nullptr,
	[32] = nullptr, [33] = nullptr,
	[op_drv_in] = "DRV_IN",
	[op_drv_out] = "DRV_OUT",
};

void blk_queue_usage_counter_release(percpu_ref *ref)
{
	request_queue *q = container_of(ref, request_queue, usage_counter);
	wake_up_all(&q->mq_freeze_wq);
}

void blk_rq_timed_out_timer(timer_list *t)
{
	request_queue *q = container_of(t, request_queue, timeout_timer);
	(void)kblockd_schedule_work(&q->timeout_work);
}

void blk_timeout_work(work_struct *) {}

void blk_free_queue_rcu(rcu_head *rcu)
{
	request_queue *q = container_of(rcu, request_queue, rcu);
	percpu_ref_exit(&q->usage_counter);
	kmem_cache_free(blk_requestq_cachep, q);
}

bool blk_try_enter_queue(request_queue *q, bool pm)
{
	rcu_read_lock();
	if (!percpu_ref_tryget_live(&q->usage_counter))
		goto fail;
	// While suspending, only power-management requests may go in.
	if (atomic_read(&q->pm_only_count) && !pm) {
		percpu_ref_put(&q->usage_counter);
		goto fail;
	}
	rcu_read_unlock();
	return true;
fail:
	rcu_read_unlock();
	return false;
}

bool queue_entry_allowed(request_queue *q, bool pm)
{
	// stand-in(block): runtime power management of queues; a queue has no
	// power-management device, so only the pm-only count matters.
	return !atomic_read(&q->pm_only_count) || pm;
}

bool disk_dead(const gendisk *disk)
{
	return disk && (READ_ONCE(disk->state) & (1ul << GD_DEAD));
}

// ---- The checks of submission -------------------------------------------------------------

DEFINE_RATELIMIT_STATE(eod_ratelimit, 5 * HZ, 10);

// Logs a write to a read-only device once per device and fails it: letting
// it through would change a device its user asked to keep unchanged.
bool bio_check_ro(bio *b)
{
	if (!op_is_write(b->op_flags) || !bdev_read_only(b->bdev))
		return false;
	if (op_is_flush(b->op_flags) && !bio_sectors(b))
		return false;
	if (!b->bdev->warned_read_only) {
		b->bdev->warned_read_only = true;
		pr_warn("Trying to write to read-only block-device %pg\n", b->bdev);
	}
	return true;
}

bool bio_check_eod(bio *b)
{
	sector_t maxsector = bdev_nr_sectors(b->bdev);
	unsigned int nr_sectors = bio_sectors(b);
	if (nr_sectors && (nr_sectors > maxsector || b->iter.sector > maxsector - nr_sectors)) {
		if (__ratelimit(&eod_ratelimit))
			pr_info("%s: attempt to access beyond end of device\n"
				"%pg: rw=%d, sector=%llu, nr_sectors = %u limit=%llu\n",
				current->comm, b->bdev, (int)b->op_flags, (unsigned long long)b->iter.sector,
				nr_sectors, (unsigned long long)maxsector);
		return true;
	}
	return false;
}

void blk_partition_remap(bio *b)
{
	bdev *p = b->bdev;
	if (bio_sectors(b))
		b->iter.sector += p->start_sector;
	bio_set_flag(b, bio_flag::remapped);
}

void bio_set_issue_stamp(bio *b)
{
	u64 now = ktime_get_ns() & ((1ull << 51) - 1);
	u64 size = (u64)(bio_sectors(b) & 0xfff) << 51;
	b->issue_stamp = (b->issue_stamp & (1ull << 63)) | size | now;
}

void __submit_bio(bio *b)
{
	gendisk *disk = b->bdev->disk;
	if (!disk->ops || !disk->ops->submit_bio) {
		blk_mq_submit_bio(b);
		return;
	}
	if (likely(bio_queue_enter(b) == 0)) {
		disk->ops->submit_bio(b);
		blk_queue_exit(disk->queue);
	}
}

// Bio-based disks: a stacking driver's children are processed depth-first,
// lowest device first, and never recursively.
void __submit_bio_noacct(bio *b)
{
	bio_list bio_list_on_stack[2];
	BUG_ON(b->next);
	bio_list_init(&bio_list_on_stack[0]);
	current->bio_list = bio_list_on_stack;
	do {
		request_queue *q = bdev_get_queue(b->bdev);
		bio_list lower, same;
		bio_list_on_stack[1] = bio_list_on_stack[0];
		bio_list_init(&bio_list_on_stack[0]);
		__submit_bio(b);
		bio_list_init(&lower);
		bio_list_init(&same);
		while ((b = bio_list_pop(&bio_list_on_stack[0])) != nullptr)
			bio_list_add(bdev_get_queue(b->bdev) == q ? &same : &lower, b);
		bio_list_merge(&bio_list_on_stack[0], &lower);
		bio_list_merge(&bio_list_on_stack[0], &same);
		bio_list_merge(&bio_list_on_stack[0], &bio_list_on_stack[1]);
	} while ((b = bio_list_pop(&bio_list_on_stack[0])));
	current->bio_list = nullptr;
}

void __submit_bio_noacct_mq(bio *b)
{
	bio_list bio_list_on_stack[2];
	bio_list_init(&bio_list_on_stack[0]);
	bio_list_init(&bio_list_on_stack[1]);
	current->bio_list = bio_list_on_stack;
	do {
		__submit_bio(b);
	} while ((b = bio_list_pop(&bio_list_on_stack[0])));
	current->bio_list = nullptr;
}

} // namespace

// ---- Queues -------------------------------------------------------------------------------

request_queue *blk_alloc_queue(int node)
{
	request_queue *q = (request_queue *)kmem_cache_alloc_node(blk_requestq_cachep, GFP_KERNEL | __GFP_ZERO, node);
	if (!q)
		return nullptr;
	q->last_merge = nullptr;
	q->id = ida_alloc(&blk_queue_ida, GFP_KERNEL);
	if (q->id < 0)
		goto fail_q;
	q->numa_node = node;
	timer_setup(&q->timeout_timer, blk_rq_timed_out_timer, 0);
	INIT_WORK(&q->timeout_work, blk_timeout_work);
	atomic_set(&q->refcount, 1);
	mutex_init(&q->debugfs_mutex);
	mutex_init(&q->sysfs_lock);
	mutex_init(&q->sysfs_dir_lock);
	mutex_init(&q->rq_qos_mutex);
	spin_lock_init(&q->queue_lock);
	init_waitqueue_head(&q->mq_freeze_wq);
	mutex_init(&q->mq_freeze_lock);
	INIT_LIST_HEAD(&q->tag_set_link);
	INIT_LIST_HEAD(&q->requeue_list);
	INIT_LIST_HEAD(&q->requeue_flush_list);
	INIT_LIST_HEAD(&q->spare_hctxs);
	spin_lock_init(&q->requeue_lock);
	spin_lock_init(&q->spare_hctx_lock);
	// Atomic until the disk is registered: switching costs an RCU grace
	// period, which set-up and early teardown should not pay.
	q->stats = blk_alloc_queue_stats();
	if (!q->stats)
		goto fail_id;
	if (percpu_ref_init(&q->usage_counter, blk_queue_usage_counter_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL))
		goto fail_stats;
	blk_set_default_limits(&q->limits);
	q->nr_requests = 128;
	return q;
fail_stats:
	blk_free_queue_stats(q->stats);
fail_id:
	ida_free(&blk_queue_ida, (unsigned int)q->id);
fail_q:
	kmem_cache_free(blk_requestq_cachep, q);
	return nullptr;
}

bool blk_get_queue(request_queue *q)
{
	if (unlikely(blk_queue_dying(q)))
		return false;
	atomic_inc(&q->refcount);
	return true;
}

void blk_put_queue(request_queue *q)
{
	if (!atomic_dec_and_test(&q->refcount))
		return;
	if (queue_is_mq(q))
		blk_mq_release(q);
	blk_free_queue_stats(q->stats);
	q->stats = nullptr;
	ida_free(&blk_queue_ida, (unsigned int)q->id);
	call_rcu(&q->rcu, blk_free_queue_rcu);
}

void blk_queue_flag_set(unsigned int bit, request_queue *q) { set_bit(bit, &q->flags); }
void blk_queue_flag_clear(unsigned int bit, request_queue *q) { clear_bit(bit, &q->flags); }
bool blk_queue_flag_test_and_set(unsigned int bit, request_queue *q) { return test_and_set_bit(bit, &q->flags); }

int blk_queue_enter(request_queue *q, unsigned int flags)
{
	bool pm = flags & BLK_MQ_REQ_PM;
	while (!blk_try_enter_queue(q, pm)) {
		if (flags & BLK_MQ_REQ_NOWAIT)
			return -EAGAIN;
		// Pairs with the barrier of the freeze: either the unfreeze's wake-up
		// is seen or the new depth.
		smp_rmb();
		wait_event(q->mq_freeze_wq, (!READ_ONCE(q->freeze_depth) && queue_entry_allowed(q, pm)) ||
						    blk_queue_dying(q));
		if (blk_queue_dying(q))
			return -ENODEV;
	}
	return 0;
}

int __bio_queue_enter(request_queue *q, bio *b)
{
	while (!blk_try_enter_queue(q, false)) {
		gendisk *disk = b->bdev->disk;
		if (b->op_flags & opf_nowait) {
			if (disk_dead(disk)) {
				bio_io_error(b);
				return -ENODEV;
			}
			bio_set_flag(b, bio_flag::quiet);
			b->status = sts_again;
			bio_endio(b);
			return -EAGAIN;
		}
		smp_rmb();
		wait_event(q->mq_freeze_wq,
			   (!READ_ONCE(q->freeze_depth) && queue_entry_allowed(q, false)) || disk_dead(disk));
		if (disk_dead(disk)) {
			bio_io_error(b);
			return -ENODEV;
		}
	}
	return 0;
}

void blk_queue_exit(request_queue *q)
{
	percpu_ref_put(&q->usage_counter);
}

void blk_set_pm_only(request_queue *q)
{
	atomic_inc(&q->pm_only_count);
}

void blk_clear_pm_only(request_queue *q)
{
	int pm_only = atomic_dec_return(&q->pm_only_count);
	WARN_ON_ONCE(pm_only < 0);
	if (pm_only == 0)
		wake_up_all(&q->mq_freeze_wq);
}

void blk_queue_start_drain(request_queue *q)
{
	blk_freeze_queue_start(q);
	if (queue_is_mq(q))
		blk_mq_wake_waiters(q);
	wake_up_all(&q->mq_freeze_wq);
}

void blk_sync_queue(request_queue *q)
{
	timer_delete_sync(&q->timeout_timer);
	cancel_work_sync(&q->timeout_work);
}

bool blk_lld_busy(request_queue *q)
{
	if (queue_is_mq(q) && q->mq_ops->busy)
		return q->mq_ops->busy(q);
	return false;
}

const char *blk_op_str(u32 op)
{
	if (op < ARRAY_SIZE(blk_op_name) && blk_op_name[op])
		return blk_op_name[op];
	return "UNKNOWN";
}

// ---- Submission ---------------------------------------------------------------------------

void submit_bio_noacct_nocheck(bio *b)
{
	// stand-in(block): block control groups; there is no per-cgroup accounting to start.
	bio_set_issue_stamp(b);
	if (!bio_flagged(b, bio_flag::trace_completion))
		bio_set_flag(b, bio_flag::trace_completion);
	if (current->bio_list)
		bio_list_add(&current->bio_list[0], b);
	else if (b->bdev->disk->ops && b->bdev->disk->ops->submit_bio)
		__submit_bio_noacct(b);
	else
		__submit_bio_noacct_mq(b);
}

void submit_bio_noacct(bio *b)
{
	bdev *bd = b->bdev;
	request_queue *q = bdev_get_queue(bd);
	blk_status_t status = sts_io_error;

	if ((b->op_flags & opf_nowait) && !blk_queue_flag_test(queue_nowait, q))
		goto not_supported;
	if (bio_check_ro(b))
		goto end_io;
	if (!bio_flagged(b, bio_flag::remapped)) {
		if (unlikely(bio_check_eod(b)))
			goto end_io;
		if (bdev_is_partition(bd))
			blk_partition_remap(b);
	}
	if (op_is_flush(b->op_flags)) {
		if (WARN_ON_ONCE(bio_op(b) != op_write && bio_op(b) != op_zone_append))
			goto end_io;
		if (!blk_queue_flag_test(queue_wc, q)) {
			b->op_flags &= ~(opf_preflush | opf_fua);
			if (!bio_sectors(b)) {
				status = sts_ok;
				goto end_io;
			}
		}
	}
	if (!blk_queue_flag_test(queue_poll, q))
		b->op_flags &= ~opf_polled;
	switch (bio_op(b)) {
	case op_read:
	case op_write:
		break;
	case op_discard:
		if (!q->limits.max_discard_sectors)
			goto not_supported;
		break;
	case op_secure_erase:
		if (!q->limits.max_secure_erase_sectors)
			goto not_supported;
		break;
	case op_write_zeroes:
		if (!q->limits.max_write_zeroes_sectors)
			goto not_supported;
		break;
	default:
		goto not_supported;
	}
	// stand-in(block): block throttling; no cgroup has a rate rule.
	submit_bio_noacct_nocheck(b);
	return;

not_supported:
	status = sts_not_supported;
end_io:
	b->status = status;
	bio_endio(b);
}

void submit_bio(bio *b)
{
	if (bio_op(b) == op_read)
		count_vm_events(PGPGIN, bio_sectors(b));
	else if (bio_op(b) == op_write)
		count_vm_events(PGPGOUT, bio_sectors(b));
	// stand-in(block): I/O priorities of tasks; a bio without a class keeps none.
	submit_bio_noacct(b);
}

// ---- Plugging -----------------------------------------------------------------------------

void blk_start_plug_nr_ios(blk_plug *plug, unsigned short nr_ios)
{
	task_struct *tsk = current;
	// An outer plug stays in charge.
	if (tsk->plug)
		return;
	plug->requests.head = nullptr;
	plug->cached_requests.head = nullptr;
	plug->nr_ios = nr_ios < BLK_MAX_REQUEST_COUNT ? nr_ios : BLK_MAX_REQUEST_COUNT;
	plug->request_count = 0;
	plug->multiple_queues = false;
	plug->has_elevator = false;
	INIT_LIST_HEAD(&plug->callbacks);
	tsk->plug = plug;
}

void blk_start_plug(blk_plug *plug)
{
	blk_start_plug_nr_ios(plug, 1);
}

void __blk_flush_plug(blk_plug *plug, bool from_schedule)
{
	while (!list_empty(&plug->callbacks)) {
		LIST_HEAD(callbacks);
		list_splice_init(&plug->callbacks, &callbacks);
		while (!list_empty(&callbacks)) {
			blk_plug_cb *cb = list_first_entry(&callbacks, blk_plug_cb, list);
			list_del(&cb->list);
			cb->callback(cb, from_schedule);
		}
	}
	if (!rq_list_empty(&plug->requests))
		blk_mq_flush_plug_list(plug, from_schedule);
	// Cached requests hold tags and queue references: give them back even
	// when the task only goes to sleep.
	if (unlikely(!rq_list_empty(&plug->cached_requests)))
		blk_mq_free_plug_rqs(plug);
}

void blk_finish_plug(blk_plug *plug)
{
	if (plug == current->plug) {
		__blk_flush_plug(plug, false);
		current->plug = nullptr;
	}
}

blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size)
{
	blk_plug *plug = current->plug;
	if (!plug)
		return nullptr;
	blk_plug_cb *cb;
	list_for_each_entry(cb, &plug->callbacks, list)
		if (cb->callback == unplug && cb->data == data)
			return cb;
	BUG_ON(size < (int)sizeof(*cb));
	cb = (blk_plug_cb *)kzalloc((size_t)size, GFP_ATOMIC);
	if (cb) {
		cb->data = data;
		cb->callback = unplug;
		list_add(&cb->list, &plug->callbacks);
	}
	return cb;
}

// ---- kblockd ------------------------------------------------------------------------------

bool kblockd_schedule_work(work_struct *work)
{
	return queue_work(kblockd_workqueue, work);
}

bool kblockd_mod_delayed_work_on(int cpu, delayed_work *dwork, unsigned long delay)
{
	return mod_delayed_work_on(cpu, kblockd_workqueue, dwork, delay);
}

void blk_io_schedule(void)
{
	// A hung-task check would want a timeout; there is none to feed yet.
	io_schedule();
}

namespace {

int __init blk_dev_init(void)
{
	kblockd_workqueue = alloc_workqueue("kblockd", WQ_MEM_RECLAIM | WQ_HIGHPRI, 0);
	if (!kblockd_workqueue)
		panic("Failed to create kblockd\n");
	blk_requestq_cachep = kmem_cache_create("request_queue", sizeof(request_queue), 0, SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(blk_dev_init);

int __init elevator_setup(char *)
{
	pr_warn("Kernel parameter elevator= does not have any effect anymore.\n"
		"Please use sysfs to set IO scheduler for individual devices.\n");
	return 1;
}
__setup("elevator=", elevator_setup);

} // namespace

// ---- I/O accounting -----------------------------------------------------------------------

void update_io_ticks(bdev *part, unsigned long now, bool end)
{
	for (;;) {
		unsigned long stamp = READ_ONCE(part->stamp);
		if (time_after(now, stamp) && __atomic_compare_exchange_n(&part->stamp, &stamp, now, false,
									  __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
			if (end || part_in_flight(part))
				this_cpu_ptr(part->stats)->io_ticks += now - stamp;
		}
		if (!bdev_is_partition(part))
			return;
		part = part->whole;
	}
}

unsigned long bdev_start_io_acct(bdev *b, u32 op, unsigned long start_time)
{
	unsigned long flags;
	local_irq_save(flags);
	update_io_ticks(b, start_time, false);
	this_cpu_ptr(b->stats)->in_flight[op & 1]++;
	local_irq_restore(flags);
	return start_time;
}

void bdev_end_io_acct(bdev *b, u32 op, unsigned int sectors, unsigned long start_time)
{
	int sgrp = op_stat_group(op);
	unsigned long now = jiffies;
	u64 duration = (u64)jiffies_to_msecs(now - start_time) * 1000000;
	unsigned long flags;
	local_irq_save(flags);
	update_io_ticks(b, now, true);
	for (bdev *p = b;; p = p->whole) {
		disk_stats *s = this_cpu_ptr(p->stats);
		s->ios[sgrp]++;
		s->sectors[sgrp] += sectors;
		s->nsecs[sgrp] += duration;
		if (!bdev_is_partition(p))
			break;
	}
	this_cpu_ptr(b->stats)->in_flight[op & 1]--;
	local_irq_restore(flags);
}

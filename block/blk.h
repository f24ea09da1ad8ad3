// Block-layer internals shared by the files of block/ and nothing else.
#pragma once

#include <omvek/blk-mq.h>
#include <omvek/fs.h>

// The context's driver tags (or its scheduler tags for scheduler requests).
static inline blk_mq_tags *blk_mq_tags_from_data(rq_alloc_params *data)
{
	return (data->req_flags & rq_sched_tag) ? data->hctx->sched_tags : data->hctx->driver_tags;
}

// The active-request count fair sharing compares with its share.
static inline atomic_t *blk_mq_active_count(::hctx *h)
{
	if (blk_mq_is_shared_tags(h->flags))
		return &h->queue->shared_active;
	return &h->active_count;
}

static inline bool blk_mq_tag_active(::hctx *h)
{
	if (blk_mq_is_shared_tags(h->flags))
		return blk_queue_flag_test(queue_hctx_active, h->queue);
	return (READ_ONCE(h->state_bits) >> hs_tag_active) & 1;
}

static inline void blk_mq_add_active_requests(::hctx *h, int val)
{
	if (h->flags & mq_queue_shared)
		atomic_add(val, blk_mq_active_count(h));
}

static inline void __blk_mq_sub_active(::hctx *h)
{
	atomic_dec(blk_mq_active_count(h));
}

// Driver tags: a fast path when the request has one and the space is not shared.
static inline bool blk_mq_get_driver_tag(request *rq)
{
	::hctx *h = rq->hctx;
	if (rq->tag != BLK_MQ_NO_TAG && !(h->flags & mq_queue_shared)) {
		h->driver_tags->owner_rqs[rq->tag] = rq;
		return true;
	}
	return __blk_mq_get_driver_tag(h, rq);
}

void blk_mq_put_driver_tag(request *rq);
void __blk_mq_requeue_request(request *rq);
void blk_mq_update_dispatch_busy(::hctx *h, bool busy);
void blk_mq_sched_restart(::hctx *h);
void blk_mq_release_budgets(request_queue *q, list_head *list);
// Whether any request of the context is still allocated: a processor going
// offline waits for its contexts to drain.
bool blk_mq_hctx_has_requests(::hctx *h);
void blk_mq_map_swqueue(request_queue *q);
void blk_mq_realloc_hw_ctxs(blk_mq_tag_set *set, request_queue *q);
void blk_mq_update_queue_map(blk_mq_tag_set *set);
void blk_mq_free_map_and_rqs_at(blk_mq_tag_set *set, unsigned int hctx_idx);
bool __blk_mq_alloc_map_and_rqs(blk_mq_tag_set *set, int hctx_idx);
void blk_mq_hctx_register_hooks(request_queue *q);
void blk_mq_remove_hw_queues_cpuhp(request_queue *q);
void blk_mq_free_hctx(::hctx *h);
void blk_mq_requeue_work(work_struct *work);
int blk_mq_dispatch_wake(wait_entry *wait, unsigned int mode, int flags, void *key);
void blk_mq_run_work_fn(work_struct *work);
// Runs the queue's hardware contexts through their dispatch in a read section.
void blk_mq_run_dispatch_ops(::hctx *h);

// Page-cache operations of block-device inodes.
extern const address_space_ops_table def_blk_aops;

// The "stat" and "inflight" files, shared by disks and partitions.
ssize_t part_stat_show(device *dev, device_attribute *attr, char *buf);
ssize_t part_inflight_show(device *dev, device_attribute *attr, char *buf);

// The media-event files of a disk.
ssize_t disk_events_show(device *dev, device_attribute *attr, char *buf);
ssize_t disk_events_async_show(device *dev, device_attribute *attr, char *buf);
ssize_t disk_events_poll_msecs_show(device *dev, device_attribute *attr, char *buf);
ssize_t disk_events_poll_msecs_store(device *dev, device_attribute *attr, const char *buf, size_t count);

// The media-event record of a disk that can report events.
struct disk_event_state {
	list_head list_node;	// in disk_events, under disk_events_mutex
	gendisk *disk;
	spinlock_t lock;	// interrupts off; guards the counters below
	mutex block_mutex;
	int block_count;	// holders blocking the polling
	unsigned int pending_events;
	unsigned int clear_request;
	long poll_interval_ms;	// -1: the default interval, 0: no polling
	delayed_work poll_work;
};

// blk-mq tags: getting and putting tags, fair sharing of a tag space among
// active queues, busy iteration over the requests that hold tags, and
// resizing.
#include "blk.h"
#include <omvek/bug.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/smp.h>

namespace {

int bt_get(rq_alloc_params *data, sbitmap_queue *bt)
{
	if (!data->q->elevator && !(data->flags & alloc_reserved) && !hctx_may_queue(data->hctx, bt))
		return -1;
	if (data->shallow_depth)
		return sbitmap_queue_get_shallow(bt, data->shallow_depth);
	return __sbitmap_queue_get(bt);
}

sbitmap_queue *bt_of(blk_mq_tags *tags, unsigned int flags)
{
	return (flags & alloc_reserved) ? &tags->reserved_bitmap : &tags->normal_bitmap;
}

request *blk_mq_find_and_get_req(blk_mq_tags *tags, unsigned int bitnr)
{
	request *rq;
	unsigned long flags;
	spin_lock_irqsave(&tags->lock, flags);
	rq = tags->owner_rqs[bitnr];
	if (!rq || rq->tag != (int)bitnr || !atomic_inc_not_zero(&rq->refcount))
		rq = nullptr;
	spin_unlock_irqrestore(&tags->lock, flags);
	return rq;
}

// Walk options.
constexpr unsigned int bt_tag_iter_reserved = 1;
constexpr unsigned int bt_tag_iter_started = 2;
constexpr unsigned int bt_tag_iter_static_rqs = 4;

// Walks the set bits of one bitmap; false when the callback stopped it.
// With a queue, only its requests (and, with a context, only that
// context's) are passed.
bool bt_walk(blk_mq_tags *tags, sbitmap_queue *bt, unsigned int iter_flags, busy_tag_iter_fn *fn, void *data,
	     request_queue *q, ::hctx *h)
{
	bool reserved = iter_flags & bt_tag_iter_reserved;
	unsigned int off = reserved ? 0 : tags->nr_reserved_tags;
	for (unsigned int bit = 0; bit < bt->sb.depth; bit++) {
		// A bit that is set in word but also in cleared is free.
		sbitmap_cell *cell = &bt->sb.map[bit >> bt->sb.shift];
		unsigned long mask = 1ul << (bit & ((1u << bt->sb.shift) - 1));
		if (!(READ_ONCE(cell->word) & mask) || (READ_ONCE(cell->cleared) & mask))
			continue;
		unsigned int tag = bit + off;
		request *rq;
		if (iter_flags & bt_tag_iter_static_rqs)
			rq = tags->static_rqs[tag];
		else
			rq = blk_mq_find_and_get_req(tags, tag);
		if (!rq)
			continue;
		bool ok = true;
		bool pass = true;
		if ((iter_flags & bt_tag_iter_started) && READ_ONCE(rq->state) == MQ_RQ_IDLE)
			pass = false;
		if (q && (rq->queue != q || (h && rq->hctx != h)))
			pass = false;
		if (pass)
			ok = fn(rq, data);
		if (!(iter_flags & bt_tag_iter_static_rqs))
			blk_mq_put_rq_ref(rq);
		if (!ok)
			return false;
	}
	return true;
}

void bt_tags_for_each(blk_mq_tags *tags, unsigned int iter_flags, busy_tag_iter_fn *fn, void *data,
		      request_queue *q, ::hctx *h)
{
	if (tags->nr_reserved_tags &&
	    !bt_walk(tags, &tags->reserved_bitmap, iter_flags | bt_tag_iter_reserved, fn, data, q, h))
		return;
	bt_walk(tags, &tags->normal_bitmap, iter_flags, fn, data, q, h);
}

bool blk_mq_tagset_count_completed_rqs(request *rq, void *data)
{
	unsigned int *count = (unsigned int *)data;
	if (READ_ONCE(rq->state) == MQ_RQ_COMPLETE)
		(*count)++;
	return true;
}

bool blk_mq_rq_inflight(request *rq, void *priv)
{
	bool *busy = (bool *)priv;
	if (READ_ONCE(rq->state) != MQ_RQ_IDLE) {
		if (blk_queue_quiesced(rq->queue) && (rq->req_flags & rq_in_flush_seq) &&
		    READ_ONCE(rq->state) == MQ_RQ_COMPLETE)
			return true;
		*busy = true;
		return false;
	}
	return true;
}

} // namespace

bool hctx_may_queue(::hctx *h, sbitmap_queue *bt)
{
	if (!h || !(h->flags & mq_queue_shared))
		return true;
	if (bt->sb.depth == 1)
		return true;
	if (!blk_mq_tag_active(h))
		return true;
	unsigned int users = (unsigned int)atomic_read(&h->driver_tags->active_users);
	if (!users)
		return true;
	return (unsigned int)atomic_read(blk_mq_active_count(h)) < blk_mq_fair_share(bt->sb.depth, users);
}

unsigned int blk_mq_get_tag(rq_alloc_params *data)
{
	blk_mq_tags *tags = blk_mq_tags_from_data(data);
	unsigned int tag_offset;
	if (data->flags & alloc_reserved) {
		if (unlikely(!tags->nr_reserved_tags)) {
			WARN_ON_ONCE(1);
			return (unsigned int)BLK_MQ_NO_TAG;
		}
		tag_offset = 0;
	} else {
		tag_offset = tags->nr_reserved_tags;
	}
	sbitmap_queue *bt = bt_of(tags, data->flags);
	int tag = bt_get(data, bt);
	if (tag != -1)
		goto found;
	if (data->flags & alloc_nowait)
		return (unsigned int)BLK_MQ_NO_TAG;

	{
		sbq_wait_state *ws = sbq_wait_ptr(bt, &data->hctx->next_wait_queue);
		DEFINE_SBQ_WAIT(wait);
		do {
			// Pending submissions may free tags once the queue runs.
			blk_mq_run_hw_queue(data->hctx, false);
			tag = bt_get(data, bt);
			if (tag != -1)
				break;
			sbitmap_prepare_to_wait(bt, ws, &wait, TASK_UNINTERRUPTIBLE);
			tag = bt_get(data, bt);
			if (tag != -1)
				break;
			io_schedule();
			sbitmap_finish_wait(bt, ws, &wait);

			sbitmap_queue *bt_prev = bt;
			data->ctx = blk_mq_get_ctx_of(data->q, smp_processor_id());
			data->hctx = blk_mq_map_queue(data->op_flags, data->ctx);
			tags = blk_mq_tags_from_data(data);
			bt = bt_of(tags, data->flags);
			// The wake-up went to the old bitmap; hand it on so it is not lost.
			if (bt != bt_prev)
				sbitmap_queue_wake_up(bt_prev, 1);
			ws = sbq_wait_ptr(bt, &data->hctx->next_wait_queue);
		} while (1);
		sbitmap_finish_wait(bt, ws, &wait);
	}
found:
	// The context's last processor is going away: let the caller choose again.
	if (unlikely((READ_ONCE(data->hctx->state_bits) >> hs_inactive) & 1)) {
		blk_mq_put_tag(tags, data->ctx, (unsigned int)tag + tag_offset);
		return (unsigned int)BLK_MQ_NO_TAG;
	}
	return (unsigned int)tag + tag_offset;
}

unsigned long blk_mq_get_tags(rq_alloc_params *data, int nr_tags, unsigned int *offset)
{
	blk_mq_tags *tags = blk_mq_tags_from_data(data);
	if (data->shallow_depth || (data->flags & alloc_reserved) || (data->hctx->flags & mq_queue_shared))
		return 0;
	unsigned long ret = __sbitmap_queue_get_batch(&tags->normal_bitmap, nr_tags, offset);
	*offset += tags->nr_reserved_tags;
	return ret;
}

void blk_mq_put_tag(blk_mq_tags *tags, blk_mq_ctx *ctx, unsigned int tag)
{
	if (!blk_mq_tag_is_reserved(tags, tag)) {
		unsigned int real = tag - tags->nr_reserved_tags;
		BUG_ON(real >= tags->normal_bitmap.sb.depth);
		sbitmap_queue_clear(&tags->normal_bitmap, real, ctx->cpu);
	} else {
		sbitmap_queue_clear(&tags->reserved_bitmap, tag, ctx->cpu);
	}
}

void blk_mq_put_tags(blk_mq_tags *tags, int *tag_array, int nr_tags)
{
	sbitmap_queue_clear_batch(&tags->normal_bitmap, (int)tags->nr_reserved_tags, tag_array, nr_tags);
}

void __blk_mq_tag_busy(::hctx *h)
{
	request_queue *q = h->queue;
	if (blk_mq_is_shared_tags(h->flags)) {
		if (blk_queue_flag_test(queue_hctx_active, q) || test_and_set_bit(queue_hctx_active, &q->flags))
			return;
	} else {
		if (((READ_ONCE(h->state_bits) >> hs_tag_active) & 1) ||
		    test_and_set_bit(hs_tag_active, &h->state_bits))
			return;
	}
	blk_mq_tags *tags = h->driver_tags;
	unsigned long flags;
	spin_lock_irqsave(&tags->lock, flags);
	unsigned int users = (unsigned int)atomic_read(&tags->active_users) + 1;
	atomic_set(&tags->active_users, (int)users);
	sbitmap_queue_recalculate_wake_batch(&tags->normal_bitmap, users);
	if (tags->nr_reserved_tags)
		sbitmap_queue_recalculate_wake_batch(&tags->reserved_bitmap, users);
	spin_unlock_irqrestore(&tags->lock, flags);
}

void __blk_mq_tag_idle(::hctx *h)
{
	blk_mq_tags *tags = h->driver_tags;
	request_queue *q = h->queue;
	if (blk_mq_is_shared_tags(h->flags)) {
		if (!test_and_clear_bit(queue_hctx_active, &q->flags))
			return;
	} else {
		if (!test_and_clear_bit(hs_tag_active, &h->state_bits))
			return;
	}
	unsigned long flags;
	spin_lock_irqsave(&tags->lock, flags);
	int users = atomic_read(&tags->active_users) - 1;
	atomic_set(&tags->active_users, users);
	if (users > 0) {
		sbitmap_queue_recalculate_wake_batch(&tags->normal_bitmap, (unsigned int)users);
		if (tags->nr_reserved_tags)
			sbitmap_queue_recalculate_wake_batch(&tags->reserved_bitmap, (unsigned int)users);
	}
	spin_unlock_irqrestore(&tags->lock, flags);
	blk_mq_tag_wakeup_all(tags, false);
}

void blk_mq_tag_wakeup_all(blk_mq_tags *tags, bool include_reserve)
{
	sbitmap_queue_wake_all(&tags->normal_bitmap);
	if (include_reserve && tags->nr_reserved_tags)
		sbitmap_queue_wake_all(&tags->reserved_bitmap);
}

void blk_mq_wake_waiters(request_queue *q)
{
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		if (blk_mq_hw_queue_mapped(h))
			blk_mq_tag_wakeup_all(h->driver_tags, true);
}

void blk_mq_all_tag_iter(blk_mq_tags *tags, busy_tag_iter_fn *fn, void *data)
{
	bt_tags_for_each(tags, bt_tag_iter_static_rqs, fn, data, nullptr, nullptr);
}

void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn *fn, void *data)
{
	unsigned int n = blk_mq_is_shared_tags(set->flags) ? 1 : set->nr_hw_queues;
	for (unsigned int i = 0; i < n; i++) {
		blk_mq_tags *tags = blk_mq_is_shared_tags(set->flags) ? set->shared_tags : set->tags[i];
		if (tags)
			bt_tags_for_each(tags, bt_tag_iter_started, fn, data, nullptr, nullptr);
	}
}

void blk_mq_queue_tag_busy_iter(request_queue *q, busy_tag_iter_fn *fn, void *data)
{
	// A fully frozen queue has no requests, and its context table may be
	// changing.
	if (!percpu_ref_tryget(&q->usage_counter))
		return;
	if (blk_mq_is_shared_tags(q->tag_set->flags)) {
		bt_tags_for_each(q->tag_set->shared_tags, 0, fn, data, q, nullptr);
	} else {
		::hctx *h;
		unsigned int i;
		queue_for_each_hw_ctx(q, h, i) {
			if (!blk_mq_hw_queue_mapped(h))
				continue;
			bt_tags_for_each(h->driver_tags, 0, fn, data, q, h);
		}
	}
	blk_queue_exit(q);
}

void blk_mq_tagset_wait_completed_request(blk_mq_tag_set *set)
{
	for (;;) {
		unsigned int count = 0;
		blk_mq_tagset_busy_iter(set, blk_mq_tagset_count_completed_rqs, &count);
		if (!count)
			break;
		msleep(5);
	}
}

bool blk_mq_queue_inflight(request_queue *q)
{
	bool busy = false;
	blk_mq_queue_tag_busy_iter(q, blk_mq_rq_inflight, &busy);
	return busy;
}

int blk_mq_init_bitmaps(sbitmap_queue *normal, sbitmap_queue *reserved, unsigned int depth,
			unsigned int reserved_tags, int node, int alloc_policy)
{
	bool round_robin = alloc_policy == 1;
	if (sbitmap_queue_init_node(normal, depth - reserved_tags, -1, round_robin, GFP_KERNEL, node))
		return -ENOMEM;
	if (sbitmap_queue_init_node(reserved, reserved_tags, -1, round_robin, GFP_KERNEL, node)) {
		sbitmap_queue_free(normal);
		return -ENOMEM;
	}
	return 0;
}

blk_mq_tags *blk_mq_init_tags(unsigned int total, unsigned int reserved, int node, int alloc_policy)
{
	if (total > 4294967294u) {
		pr_err("blk-mq: tag depth too large\n");
		return nullptr;
	}
	blk_mq_tags *tags = (blk_mq_tags *)kzalloc_node(sizeof(*tags), GFP_KERNEL, node);
	if (!tags)
		return nullptr;
	tags->nr_tags = total;
	tags->nr_reserved_tags = reserved;
	spin_lock_init(&tags->lock);
	INIT_LIST_HEAD(&tags->page_chunks);
	if (blk_mq_init_bitmaps(&tags->normal_bitmap, &tags->reserved_bitmap, total, reserved, node, alloc_policy)) {
		kfree(tags);
		return nullptr;
	}
	return tags;
}

void blk_mq_free_tags(blk_mq_tags *tags)
{
	sbitmap_queue_free(&tags->normal_bitmap);
	sbitmap_queue_free(&tags->reserved_bitmap);
	kfree(tags);
}

int blk_mq_tag_update_depth(::hctx *h, blk_mq_tags **tagsptr, unsigned int tdepth, bool can_grow)
{
	blk_mq_tags *tags = *tagsptr;
	if (tdepth <= tags->nr_reserved_tags)
		return -EINVAL;
	if (tdepth > tags->nr_tags) {
		blk_mq_tag_set *set = h->queue->tag_set;
		if (!can_grow || tdepth > BLK_MQ_TAG_MAX)
			return -EINVAL;
		if (blk_mq_is_shared_tags(set->flags))
			return 0;
		blk_mq_tags *new_tags = blk_mq_alloc_map_and_rqs(set, h->index, tdepth);
		if (!new_tags)
			return -ENOMEM;
		blk_mq_free_map_and_rqs(set, *tagsptr, h->index);
		*tagsptr = new_tags;
	} else {
		sbitmap_queue_resize(&tags->normal_bitmap, tdepth - tags->nr_reserved_tags);
	}
	return 0;
}

void blk_mq_tag_resize_shared_tags(blk_mq_tag_set *set, unsigned int size)
{
	sbitmap_queue_resize(&set->shared_tags->normal_bitmap, size - set->reserved_tags);
}

u32 blk_mq_unique_tag(request *rq)
{
	return (rq->hctx->index << 16) | ((u32)rq->tag & 0xffff);
}

// blk-mq requests, insertion and dispatch, bio submission with plugging and
// direct issue, and the end of requests.
#include "blk.h"
#include <omvek/blk-stat.h>
#include <omvek/bug.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/completion.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/timekeeping.h>

namespace {

bool blk_mq_need_time_stamp(const request *rq)
{
	return rq->req_flags & (rq_account | rq_stats | rq_use_sched);
}

void blk_mq_rq_time_init(request *rq)
{
	rq->start_ns = blk_mq_need_time_stamp(rq) ? ktime_get_ns() : 0;
}

request *blk_mq_rq_ctx_init(rq_alloc_params *data, blk_mq_tags *tags, unsigned int tag)
{
	request_queue *q = data->q;
	request *rq = tags->static_rqs[tag];
	rq->queue = q;
	rq->sw_ctx = data->ctx;
	rq->hctx = data->hctx;
	rq->op_flags = data->op_flags;
	if (data->flags & alloc_pm)
		data->req_flags |= rq_pm;
	if (blk_queue_flag_test(queue_io_stat, q))
		data->req_flags |= rq_account;
	rq->req_flags = data->req_flags;
	if (data->req_flags & rq_sched_tag) {
		rq->sched_tag = (int)tag;
		rq->tag = BLK_MQ_NO_TAG;
	} else {
		rq->sched_tag = BLK_MQ_NO_TAG;
		rq->tag = (int)tag;
	}
	rq->timeout = 0;
	rq->acct_bdev = nullptr;
	rq->issue_ns = 0;
	rq->stat_sectors = 0;
	rq->nr_segments = 0;
	rq->end_hook = nullptr;
	rq->end_hook_data = nullptr;
	INIT_LIST_HEAD(&rq->list_node);
	rq->deadline = 0;
	atomic_set(&rq->refcount, 1);
	return rq;
}

request *__blk_mq_alloc_requests_batch(rq_alloc_params *data)
{
	unsigned int tag_offset, i;
	blk_mq_tags *tags = blk_mq_tags_from_data(data);
	unsigned long tag_mask = blk_mq_get_tags(data, (int)data->nr_tags, &tag_offset);
	if (!tag_mask)
		return nullptr;
	unsigned int nr = 0;
	for (i = 0; tag_mask; i++) {
		if (!(tag_mask & (1ul << i)))
			continue;
		tag_mask &= ~(1ul << i);
		request *rq = blk_mq_rq_ctx_init(data, tags, tag_offset + i);
		rq_list_add(data->cached_rq, rq);
		nr++;
	}
	// The caller entered the queue once; every request holds its own reference.
	if (nr > 1)
		percpu_ref_get_many(&data->q->usage_counter, nr - 1);
	data->nr_tags -= nr;
	request *rq = rq_list_pop(data->cached_rq);
	blk_mq_rq_time_init(rq);
	return rq;
}

request *__blk_mq_alloc_requests(rq_alloc_params *data)
{
	request_queue *q = data->q;
	if (data->op_flags & opf_nowait)
		data->flags |= alloc_nowait;
retry:
	data->ctx = blk_mq_get_ctx_of(q, smp_processor_id());
	data->hctx = blk_mq_map_queue(data->op_flags, data->ctx);
	// stand-in(block): I/O schedulers; a queue has none, so requests take
	// driver tags directly.
	blk_mq_tag_busy(data->hctx);
	if (data->flags & alloc_reserved)
		data->req_flags |= rq_reserved;
	if (data->nr_tags > 1) {
		request *rq = __blk_mq_alloc_requests_batch(data);
		if (rq)
			return rq;
		data->nr_tags = 1;
	}
	unsigned int tag = blk_mq_get_tag(data);
	if (tag == (unsigned int)BLK_MQ_NO_TAG) {
		if (data->flags & alloc_nowait)
			return nullptr;
		// Only a context whose last processor went away fails a waiting
		// caller; a moment later the map sends it elsewhere.
		msleep(3);
		goto retry;
	}
	request *rq = blk_mq_rq_ctx_init(data, blk_mq_tags_from_data(data), tag);
	blk_mq_rq_time_init(rq);
	return rq;
}

request *blk_mq_rq_cache_fill(request_queue *q, blk_plug *plug, u32 op_flags, unsigned int flags)
{
	rq_alloc_params data = {
		.q = q,
		.flags = flags,
		.shallow_depth = 0,
		.op_flags = op_flags,
		.req_flags = 0,
		.nr_tags = plug->nr_ios,
		.cached_rq = &plug->cached_requests,
		.ctx = nullptr,
		.hctx = nullptr,
	};
	if (blk_queue_enter(q, flags))
		return nullptr;
	plug->nr_ios = 1;
	request *rq = __blk_mq_alloc_requests(&data);
	if (unlikely(!rq))
		blk_queue_exit(q);
	return rq;
}

bool blk_mq_cached_fits(request *rq, u32 op_flags)
{
	hctx_type type = blk_mq_get_hctx_type(op_flags);
	hctx_type hctx_type_of = (hctx_type)rq->hctx->type;
	if (type != hctx_type_of && !(type == HCTX_TYPE_READ && hctx_type_of == HCTX_TYPE_DEFAULT))
		return false;
	return op_is_flush(rq->op_flags) == op_is_flush(op_flags);
}

request *blk_mq_alloc_cached_request(request_queue *q, u32 op_flags, unsigned int flags)
{
	blk_plug *plug = current->plug;
	if (!plug)
		return nullptr;
	request *rq;
	if (rq_list_empty(&plug->cached_requests)) {
		if (plug->nr_ios == 1)
			return nullptr;
		rq = blk_mq_rq_cache_fill(q, plug, op_flags, flags);
		if (!rq)
			return nullptr;
	} else {
		rq = plug->cached_requests.head;
		if (!rq || rq->queue != q || !blk_mq_cached_fits(rq, op_flags) ||
		    blk_mq_get_hctx_type(op_flags) != (hctx_type)rq->hctx->type)
			return nullptr;
		(void)rq_list_pop(&plug->cached_requests);
		blk_mq_rq_time_init(rq);
	}
	rq->op_flags = op_flags;
	INIT_LIST_HEAD(&rq->list_node);
	return rq;
}

void __blk_mq_free_request(request *rq)
{
	request_queue *q = rq->queue;
	blk_mq_ctx *ctx = rq->sw_ctx;
	::hctx *h = rq->hctx;
	int sched_tag = rq->sched_tag;
	rq->hctx = nullptr;
	if (rq->req_flags & rq_counted_active) {
		rq->req_flags &= ~rq_counted_active;
		__blk_mq_sub_active(h);
	}
	if (rq->tag != BLK_MQ_NO_TAG)
		blk_mq_put_tag(h->driver_tags, ctx, (unsigned int)rq->tag);
	if (sched_tag != BLK_MQ_NO_TAG)
		blk_mq_put_tag(h->sched_tags, ctx, (unsigned int)sched_tag);
	blk_mq_sched_restart(h);
	blk_queue_exit(q);
}

blk_status_t __blk_mq_issue_directly(::hctx *h, request *rq, bool last)
{
	queue_rq_args args = {.rq = rq, .last = last};
	blk_status_t ret = rq->queue->mq_ops->queue_rq(h, &args);
	switch (ret) {
	case sts_ok:
		blk_mq_update_dispatch_busy(h, false);
		break;
	case sts_resource:
	case sts_device_resource:
		blk_mq_update_dispatch_busy(h, true);
		__blk_mq_requeue_request(rq);
		break;
	default:
		blk_mq_update_dispatch_busy(h, false);
		break;
	}
	return ret;
}

int blk_mq_get_budget_and_tag(request_queue *q, request *rq, bool *ok)
{
	int budget_token = -1;
	*ok = false;
	if (q->mq_ops->get_budget) {
		budget_token = q->mq_ops->get_budget(q);
		if (budget_token < 0)
			return budget_token;
		if (q->mq_ops->set_rq_budget_token)
			q->mq_ops->set_rq_budget_token(rq, budget_token);
	}
	if (!blk_mq_get_driver_tag(rq)) {
		if (q->mq_ops->put_budget)
			q->mq_ops->put_budget(q, budget_token);
		return -1;
	}
	*ok = true;
	return budget_token;
}

void blk_mq_try_issue_directly(::hctx *h, request *rq)
{
	if (blk_mq_hctx_stopped(h) || blk_queue_quiesced(rq->queue)) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(h, false);
		return;
	}
	bool ok;
	if ((rq->req_flags & rq_use_sched) || (blk_mq_get_budget_and_tag(rq->queue, rq, &ok), !ok)) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(h, rq->op_flags & opf_nowait);
		return;
	}
	blk_status_t ret = __blk_mq_issue_directly(h, rq, true);
	switch (ret) {
	case sts_ok:
		break;
	case sts_resource:
	case sts_device_resource:
		blk_mq_request_bypass_insert(rq, 0);
		blk_mq_run_hw_queue(h, false);
		break;
	default:
		blk_mq_end_request(rq, ret);
		break;
	}
}

blk_status_t blk_mq_request_issue_directly(request *rq, bool last)
{
	::hctx *h = rq->hctx;
	if (blk_mq_hctx_stopped(h) || blk_queue_quiesced(rq->queue)) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(h, false);
		return sts_ok;
	}
	bool ok;
	blk_mq_get_budget_and_tag(rq->queue, rq, &ok);
	if (!ok)
		return sts_resource;
	return __blk_mq_issue_directly(h, rq, last);
}

void blk_mq_commit_rqs(::hctx *h, int queued)
{
	if (h->queue->mq_ops->commit_rqs && queued)
		h->queue->mq_ops->commit_rqs(h);
}

void blk_mq_plug_issue_direct(blk_plug *plug)
{
	::hctx *h = nullptr;
	int queued = 0;
	blk_status_t ret = sts_ok;
	request *rq;
	while ((rq = rq_list_pop(&plug->requests))) {
		bool last = rq_list_empty(&plug->requests);
		if (h != rq->hctx) {
			if (h) {
				blk_mq_commit_rqs(h, queued);
				queued = 0;
			}
			h = rq->hctx;
		}
		ret = blk_mq_request_issue_directly(rq, last);
		switch (ret) {
		case sts_ok:
			queued++;
			break;
		case sts_resource:
		case sts_device_resource:
			blk_mq_request_bypass_insert(rq, 0);
			blk_mq_run_hw_queue(h, false);
			goto out;
		default:
			blk_mq_end_request(rq, ret);
			break;
		}
	}
out:
	if (ret != sts_ok)
		blk_mq_commit_rqs(h, queued);
}

void blk_mq_try_issue_list_directly(::hctx *h, list_head *list)
{
	int queued = 0;
	blk_status_t ret = sts_ok;
	while (!list_empty(list)) {
		request *rq = list_first_entry(list, request, list_node);
		list_del_init(&rq->list_node);
		ret = blk_mq_request_issue_directly(rq, list_empty(list));
		switch (ret) {
		case sts_ok:
			queued++;
			break;
		case sts_resource:
		case sts_device_resource:
			blk_mq_request_bypass_insert(rq, 0);
			if (list_empty(list))
				blk_mq_run_hw_queue(h, false);
			goto out;
		default:
			blk_mq_end_request(rq, ret);
			break;
		}
	}
out:
	if (ret != sts_ok)
		blk_mq_commit_rqs(h, queued);
}

void blk_mq_insert_requests(::hctx *h, blk_mq_ctx *ctx, list_head *list, bool run_queue_async)
{
	request *rq;
	list_for_each_entry(rq, list, list_node)
		BUG_ON(rq->sw_ctx != ctx);
	{
		spin_lock_guard g(&ctx->lock);
		list_splice_tail_init(list, &ctx->pending[h->type]);
		blk_mq_hctx_mark_pending(h, ctx);
	}
	blk_mq_run_hw_queue(h, run_queue_async);
}

// Takes one group (same context, software queue and passthrough-ness) off
// the plug list, in submission order, and sends it on.
void blk_mq_dispatch_plug_list(blk_plug *plug, bool from_sched)
{
	::hctx *this_hctx = nullptr;
	blk_mq_ctx *this_ctx = nullptr;
	rq_list requeue = {nullptr};
	request **requeue_lastp = &requeue.head;
	unsigned int depth = 0;
	bool is_passthrough = false;
	LIST_HEAD(list);

	do {
		request *rq = rq_list_pop(&plug->requests);
		if (!this_hctx) {
			this_hctx = rq->hctx;
			this_ctx = rq->sw_ctx;
			is_passthrough = blk_rq_is_passthrough(rq);
		} else if (this_hctx != rq->hctx || this_ctx != rq->sw_ctx ||
			   is_passthrough != blk_rq_is_passthrough(rq)) {
			rq->list_node.next = nullptr;
			*requeue_lastp = rq;
			requeue_lastp = (request **)&rq->list_node.next;
			continue;
		}
		// The plug list is newest first: adding at the head restores order.
		list_add(&rq->list_node, &list);
		depth++;
	} while (!rq_list_empty(&plug->requests));
	plug->requests = requeue;

	request_queue *q = this_hctx->queue;
	percpu_ref_get(&q->usage_counter);
	if (is_passthrough) {
		{
			spin_lock_guard g(&this_hctx->lock);
			list_splice_tail_init(&list, &this_hctx->dispatch_list);
		}
		blk_mq_run_hw_queue(this_hctx, from_sched);
	} else {
		bool async = from_sched;
		if (!READ_ONCE(this_hctx->busy_ewma) && !from_sched) {
			int idx = blk_mq_dispatch_lock(this_hctx);
			blk_mq_try_issue_list_directly(this_hctx, &list);
			blk_mq_dispatch_unlock(this_hctx, idx);
			if (list_empty(&list)) {
				blk_mq_run_hw_queue(this_hctx, false);
				goto out;
			}
		}
		request *rq;
		list_for_each_entry(rq, &list, list_node)
			if (rq->op_flags & opf_nowait)
				async = true;
		blk_mq_insert_requests(this_hctx, this_ctx, &list, async);
	}
out:
	percpu_ref_put(&q->usage_counter);
	(void)depth;
}

bool blk_mq_attempt_bio_merge(request_queue *q, bio *b, unsigned int nr_segs)
{
	if (blk_queue_nomerges(q) || (b->op_flags & opf_nomerge_flags))
		return false;
	if (blk_attempt_plug_merge(q, b, nr_segs))
		return true;
	// Without a scheduler, the software queue of this processor.
	blk_mq_ctx *ctx = blk_mq_get_ctx_of(q, smp_processor_id());
	::hctx *h = blk_mq_map_queue(b->op_flags, ctx);
	if (!(h->flags & mq_should_merge))
		return false;
	bool merged;
	{
		spin_lock_guard g(&ctx->lock);
		merged = blk_bio_list_merge(q, &ctx->pending[h->type], b, nr_segs);
	}
	return merged;
}

void blk_mq_bio_to_request(request *rq, bio *b, unsigned int nr_segs)
{
	if (b->op_flags & opf_readahead)
		rq->op_flags |= opf_failfast_mask;
	rq->sector = b->iter.sector;
	rq->data_len = b->iter.bytes_left;
	rq->nr_segments = (u16)nr_segs;
	rq->io_priority = b->io_priority;
	rq->bio = rq->biotail = b;
	b->next = nullptr;
	if ((rq->req_flags & rq_account) && !blk_rq_is_passthrough(rq)) {
		rq->acct_bdev = b->bdev;
		(void)bdev_start_io_acct(rq->acct_bdev, rq->op_flags, jiffies);
	}
}

request *blk_mq_get_new_requests(request_queue *q, blk_plug *plug, bio *b)
{
	rq_alloc_params data = {
		.q = q,
		.flags = 0,
		.shallow_depth = 0,
		.op_flags = b->op_flags,
		.req_flags = 0,
		.nr_tags = 1,
		.cached_rq = nullptr,
		.ctx = nullptr,
		.hctx = nullptr,
	};
	if (plug) {
		data.nr_tags = plug->nr_ios;
		plug->nr_ios = 1;
		data.cached_rq = &plug->cached_requests;
	}
	request *rq = __blk_mq_alloc_requests(&data);
	if (!rq && (b->op_flags & opf_nowait)) {
		bio_set_flag(b, bio_flag::quiet);
		b->status = sts_again;
		bio_endio(b);
	}
	return rq;
}

request *blk_mq_peek_cached_request(blk_plug *plug, request_queue *q, u32 op_flags)
{
	if (!plug)
		return nullptr;
	request *rq = plug->cached_requests.head;
	if (!rq || rq->queue != q)
		return nullptr;
	if (!blk_mq_cached_fits(rq, op_flags))
		return nullptr;
	return rq;
}

} // namespace

void blk_mq_update_dispatch_busy(::hctx *h, bool busy)
{
	unsigned int ewma = READ_ONCE(h->busy_ewma);
	if (!ewma && !busy)
		return;
	ewma *= 7;
	if (busy)
		ewma += 16;
	ewma /= 8;
	WRITE_ONCE(h->busy_ewma, ewma);
}

void blk_mq_sched_restart(::hctx *h)
{
	if (!((READ_ONCE(h->state_bits) >> hs_sched_restart) & 1))
		return;
	clear_bit(hs_sched_restart, &h->state_bits);
	// Pairs with the barrier after the dispatch list was filled: either the
	// run sees the request, or the flag was set before this test.
	smp_mb();
	blk_mq_run_hw_queue(h, true);
}

// ---- Requests -----------------------------------------------------------------------------

request *blk_mq_alloc_request(request_queue *q, u32 op_flags, unsigned int flags)
{
	request *rq = blk_mq_alloc_cached_request(q, op_flags, flags);
	if (!rq) {
		rq_alloc_params data = {
			.q = q,
			.flags = flags,
			.shallow_depth = 0,
			.op_flags = op_flags,
			.req_flags = 0,
			.nr_tags = 1,
			.cached_rq = nullptr,
			.ctx = nullptr,
			.hctx = nullptr,
		};
		int ret = blk_queue_enter(q, flags);
		if (ret)
			return (request *)ERR_PTR(ret);
		rq = __blk_mq_alloc_requests(&data);
		if (!rq) {
			blk_queue_exit(q);
			return (request *)ERR_PTR(-EWOULDBLOCK);
		}
	}
	rq->data_len = 0;
	rq->sector = ~0ull;
	rq->bio = rq->biotail = nullptr;
	return rq;
}

request *blk_mq_alloc_request_hctx(request_queue *q, u32 op_flags, unsigned int flags, unsigned int hctx_idx)
{
	rq_alloc_params data = {
		.q = q,
		.flags = flags,
		.shallow_depth = 0,
		.op_flags = op_flags,
		.req_flags = 0,
		.nr_tags = 1,
		.cached_rq = nullptr,
		.ctx = nullptr,
		.hctx = nullptr,
	};
	// Waiting could sleep on a context no processor serves.
	if (WARN_ON_ONCE(!(flags & alloc_nowait)) || WARN_ON_ONCE(!(flags & alloc_reserved)))
		return (request *)ERR_PTR(-EINVAL);
	if (hctx_idx >= q->nr_hw_queues)
		return (request *)ERR_PTR(-EIO);
	int ret = blk_queue_enter(q, flags);
	if (ret)
		return (request *)ERR_PTR(ret);
	ret = -EXDEV;
	data.hctx = q->hctx_table[hctx_idx];
	if (!blk_mq_hw_queue_mapped(data.hctx))
		goto out_queue_exit;
	{
		unsigned int cpu;
		bool found = false;
		for_each_cpu(cpu, &data.hctx->cpu_set) {
			if (cpu_online(cpu)) {
				found = true;
				break;
			}
		}
		if (!found)
			goto out_queue_exit;
		data.ctx = blk_mq_get_ctx_of(q, cpu);
	}
	blk_mq_tag_busy(data.hctx);
	data.req_flags |= rq_reserved;
	ret = -EWOULDBLOCK;
	{
		unsigned int tag = blk_mq_get_tag(&data);
		if (tag == (unsigned int)BLK_MQ_NO_TAG)
			goto out_queue_exit;
		request *rq = blk_mq_rq_ctx_init(&data, blk_mq_tags_from_data(&data), tag);
		blk_mq_rq_time_init(rq);
		rq->data_len = 0;
		rq->sector = ~0ull;
		rq->bio = rq->biotail = nullptr;
		return rq;
	}
out_queue_exit:
	blk_queue_exit(q);
	return (request *)ERR_PTR(ret);
}

void blk_mq_free_request(request *rq)
{
	if (rq->req_flags & rq_use_sched)
		rq->req_flags &= ~rq_use_sched;
	WRITE_ONCE(rq->state, MQ_RQ_IDLE);
	if (atomic_dec_and_test(&rq->refcount))
		__blk_mq_free_request(rq);
}

void blk_mq_free_plug_rqs(blk_plug *plug)
{
	request *rq;
	while ((rq = rq_list_pop(&plug->cached_requests)))
		blk_mq_free_request(rq);
}

void blk_mq_put_rq_ref(request *rq)
{
	if (atomic_dec_and_test(&rq->refcount))
		__blk_mq_free_request(rq);
}

void blk_mq_start_request(request *rq)
{
	request_queue *q = rq->queue;
	if (blk_queue_flag_test(queue_stats, q)) {
		rq->issue_ns = ktime_get_ns();
		rq->stat_sectors = (u16)blk_rq_sectors(rq);
		rq->req_flags |= rq_stats;
	}
	WARN_ON_ONCE(READ_ONCE(rq->state) != MQ_RQ_IDLE);
	// stand-in(block): request timeouts; the deadline is recorded, no timer
	// scans for it yet.
	rq->deadline = jiffies + (rq->timeout ? rq->timeout : q->io_timeout);
	WRITE_ONCE(rq->state, MQ_RQ_IN_FLIGHT);
	if (rq->bio && (rq->bio->op_flags & opf_polled))
		rq->bio->poll_cookie = rq->hctx->index;
}

void blk_rq_init(request_queue *q, request *rq)
{
	memset(rq, 0, sizeof(*rq));
	rq->queue = q;
	INIT_LIST_HEAD(&rq->list_node);
	rq->sector = ~0ull;
	rq->tag = BLK_MQ_NO_TAG;
	rq->sched_tag = BLK_MQ_NO_TAG;
	rq->start_ns = ktime_get_ns();
}

namespace {

struct blk_rq_wait {
	completion done;
	blk_status_t ret;
};

rq_end_io_ret blk_end_sync_rq(request *rq, blk_status_t ret)
{
	blk_rq_wait *wait = (blk_rq_wait *)rq->end_hook_data;
	wait->ret = ret;
	complete(&wait->done);
	return end_keep;
}

} // namespace

void blk_execute_rq_nowait(request *rq, bool at_head)
{
	WARN_ON(irqs_disabled());
	WARN_ON(!blk_rq_is_passthrough(rq));
	::hctx *h = rq->hctx;
	if (current->plug && !at_head) {
		blk_add_rq_to_plug(current->plug, rq);
		return;
	}
	blk_mq_insert_request(rq, at_head ? insert_at_head : 0);
	blk_mq_run_hw_queue(h, h->flags & mq_blocking);
}

blk_status_t blk_execute_rq(request *rq, bool at_head)
{
	WARN_ON(irqs_disabled());
	WARN_ON(!blk_rq_is_passthrough(rq));
	blk_rq_wait wait;
	init_completion(&wait.done);
	wait.ret = sts_ok;
	rq->end_hook_data = &wait;
	rq->end_hook = blk_end_sync_rq;
	::hctx *h = rq->hctx;
	blk_mq_insert_request(rq, at_head ? insert_at_head : 0);
	blk_mq_run_hw_queue(h, false);
	wait_for_completion_io(&wait.done);
	return wait.ret;
}

void blk_steal_bios(bio_list *list, request *rq)
{
	if (rq->bio) {
		if (list->tail)
			list->tail->next = rq->bio;
		else
			list->head = rq->bio;
		list->tail = rq->biotail;
		rq->bio = nullptr;
		rq->biotail = nullptr;
	}
	rq->data_len = 0;
}

unsigned int blk_mq_rq_cpu(request *rq)
{
	return rq->sw_ctx->cpu;
}

void blk_dump_rq_flags(request *rq, const char *msg)
{
	gendisk *disk = rq->queue->disk;
	unsigned int cur = 0;
	if (rq->bio) {
		if (op_has_no_data(rq->bio->op_flags)) {
			cur = rq->bio->iter.bytes_left;
		} else {
			const bvec *bv = &rq->bio->vecs[rq->bio->iter.index];
			unsigned int off = (bv->offset + rq->bio->iter.index_done) % PAGE_SIZE;
			cur = min(bv->length - rq->bio->iter.index_done, rq->bio->iter.bytes_left);
			cur = min(cur, (unsigned int)PAGE_SIZE - off);
		}
	}
	pr_info("%s: dev %s: flags=%llx\n", msg, disk ? disk->name : "?", (unsigned long long)rq->op_flags);
	pr_info("  sector %llu, nr/cnr %u/%u\n", (unsigned long long)rq->sector, blk_rq_sectors(rq),
		cur >> SECTOR_SHIFT);
	pr_info("  bio %p, biotail %p, len %u\n", rq->bio, rq->biotail, rq->data_len);
}

// ---- Completion ---------------------------------------------------------------------------

bool blk_update_request(request *rq, blk_status_t error, unsigned int nr_bytes)
{
	if (!rq->bio)
		return false;
	if ((rq->req_flags & rq_account) && rq->acct_bdev && !blk_rq_is_passthrough(rq)) {
		unsigned long flags;
		local_irq_save(flags);
		int sgrp = op_stat_group(rq->op_flags);
		for (bdev *p = rq->acct_bdev;; p = p->whole) {
			this_cpu_ptr(p->stats)->sectors[sgrp] += nr_bytes >> SECTOR_SHIFT;
			if (!bdev_is_partition(p))
				break;
		}
		local_irq_restore(flags);
	}
	unsigned int total = 0;
	while (rq->bio) {
		bio *b = rq->bio;
		unsigned int bio_bytes = min(b->iter.bytes_left, nr_bytes - total);
		if (unlikely(error))
			b->status = error;
		if (bio_bytes == b->iter.bytes_left) {
			rq->bio = b->next;
			b->next = nullptr;
		}
		if (op_has_no_data(b->op_flags))
			b->iter.bytes_left -= bio_bytes;
		else
			__bio_advance(b, bio_bytes);
		if (!b->iter.bytes_left)
			bio_endio(b);
		total += bio_bytes;
		if (total >= nr_bytes)
			break;
	}
	if (!rq->bio) {
		rq->data_len = 0;
		rq->biotail = nullptr;
		return false;
	}
	rq->data_len -= total;
	if (!blk_rq_is_passthrough(rq))
		rq->sector += total >> SECTOR_SHIFT;
	return true;
}

// Ends the statistics of an accounted request: its I/O, its time and its
// place among the requests in flight.
static void blk_account_io_done(request *rq, u64 now)
{
	if (!(rq->req_flags & rq_account) || !rq->acct_bdev || blk_rq_is_passthrough(rq) ||
	    (rq->req_flags & rq_in_flush_seq))
		return;
	int sgrp = op_stat_group(rq->op_flags);
	unsigned long flags;
	local_irq_save(flags);
	update_io_ticks(rq->acct_bdev, jiffies, true);
	for (bdev *p = rq->acct_bdev;; p = p->whole) {
		disk_stats *s = this_cpu_ptr(p->stats);
		s->ios[sgrp]++;
		s->nsecs[sgrp] += now - rq->start_ns;
		if (!bdev_is_partition(p))
			break;
	}
	this_cpu_ptr(rq->acct_bdev->stats)->in_flight[rq->op_flags & 1]--;
	local_irq_restore(flags);
}

void __blk_mq_end_request(request *rq, blk_status_t error)
{
	if (blk_mq_need_time_stamp(rq)) {
		u64 now = ktime_get_ns();
		if (rq->req_flags & rq_stats)
			blk_stat_add(rq, now);
		blk_account_io_done(rq, now);
	}
	if (rq->end_hook) {
		if (rq->end_hook(rq, error) == end_free)
			blk_mq_free_request(rq);
	} else {
		blk_mq_free_request(rq);
	}
}

void blk_mq_end_request(request *rq, blk_status_t error)
{
	if (blk_update_request(rq, error, rq->data_len))
		BUG();
	__blk_mq_end_request(rq, error);
}

bool blk_mq_complete_request_remote(request *rq)
{
	WRITE_ONCE(rq->state, MQ_RQ_COMPLETE);
	return false;
}

void blk_mq_complete_request(request *rq)
{
	// stand-in(block): completion on the submitting processor (an
	// inter-processor call or the BLOCK softirq); the driver's complete
	// operation runs here, on the completing processor.
	if (!blk_mq_complete_request_remote(rq))
		rq->queue->mq_ops->complete(rq);
}

// ---- Insertion ----------------------------------------------------------------------------

void blk_mq_request_bypass_insert(request *rq, unsigned int flags)
{
	::hctx *h = rq->hctx;
	spin_lock_guard g(&h->lock);
	if (flags & insert_at_head)
		list_add(&rq->list_node, &h->dispatch_list);
	else
		list_add_tail(&rq->list_node, &h->dispatch_list);
}

void blk_mq_insert_request(request *rq, unsigned int flags)
{
	::hctx *h = rq->hctx;
	blk_mq_ctx *ctx = rq->sw_ctx;
	if (blk_rq_is_passthrough(rq)) {
		// A device that refuses file-system I/O must still see the command
		// that unblocks it.
		blk_mq_request_bypass_insert(rq, flags);
	} else if (req_op(rq) == op_flush) {
		blk_mq_request_bypass_insert(rq, insert_at_head);
	} else {
		spin_lock_guard g(&ctx->lock);
		if (flags & insert_at_head)
			list_add(&rq->list_node, &ctx->pending[h->type]);
		else
			list_add_tail(&rq->list_node, &ctx->pending[h->type]);
		blk_mq_hctx_mark_pending(h, ctx);
	}
}

void blk_mq_hctx_mark_pending(::hctx *h, blk_mq_ctx *ctx)
{
	unsigned int bit = ctx->map_index[h->type];
	if (!sbitmap_test_bit(&h->pending_map, bit))
		sbitmap_set_bit(&h->pending_map, bit);
}

void blk_mq_flush_busy_ctxs(::hctx *h, list_head *list)
{
	for (unsigned int bit = sbitmap_find_set(&h->pending_map, 0); bit < h->pending_map.depth;
	     bit = sbitmap_find_set(&h->pending_map, bit + 1)) {
		blk_mq_ctx *ctx = h->sw_ctxs[bit];
		spin_lock_guard g(&ctx->lock);
		list_splice_tail_init(&ctx->pending[h->type], list);
		sbitmap_clear_bit(&h->pending_map, bit);
	}
}

request *blk_mq_dequeue_from_ctx(::hctx *h, blk_mq_ctx *start)
{
	unsigned int depth = h->pending_map.depth;
	if (!depth)
		return nullptr;
	unsigned int off = start ? start->map_index[h->type] : 0;
	if (off >= depth)
		off = 0;
	for (unsigned int n = 0; n < depth; n++) {
		unsigned int bit = (off + n) % depth;
		if (!sbitmap_test_bit(&h->pending_map, bit))
			continue;
		blk_mq_ctx *ctx = h->sw_ctxs[bit];
		spin_lock_guard g(&ctx->lock);
		list_head *l = &ctx->pending[h->type];
		if (!list_empty(l)) {
			request *rq = list_first_entry(l, request, list_node);
			list_del_init(&rq->list_node);
			if (list_empty(l))
				sbitmap_clear_bit(&h->pending_map, bit);
			return rq;
		}
	}
	return nullptr;
}

// ---- Running queues -----------------------------------------------------------------------

namespace {

bool blk_mq_hctx_has_pending(::hctx *h)
{
	return !list_empty(&h->dispatch_list) || sbitmap_any_bit_set(&h->pending_map);
}

bool blk_mq_run_needed(::hctx *h)
{
	return !blk_queue_quiesced(h->queue) && blk_mq_hctx_has_pending(h);
}

int blk_mq_first_mapped_cpu(::hctx *h)
{
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, &h->cpu_set) && cpu_online(cpu))
			return (int)cpu;
	for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, &h->cpu_set))
			return (int)cpu;
	return 0;
}

int blk_mq_next_online_cpu(::hctx *h, int after)
{
	for (unsigned int cpu = (unsigned int)after + 1; cpu < NR_CPUS; cpu++)
		if (cpumask_test_cpu(cpu, &h->cpu_set) && cpu_online(cpu))
			return (int)cpu;
	return blk_mq_first_mapped_cpu(h);
}

// The processor for a delayed run: the context's online processors in
// turn, eight runs each.
int blk_mq_hctx_next_cpu(::hctx *h)
{
	if (h->queue->nr_hw_queues == 1)
		return WORK_CPU_UNBOUND;
	bool tried = false;
	int next_cpu = h->next_run_cpu;
select_cpu:
	if (--h->run_cpu_budget <= 0) {
		next_cpu = blk_mq_next_online_cpu(h, next_cpu);
		h->run_cpu_budget = 8;
	}
	if (!cpu_online((unsigned int)next_cpu)) {
		if (!tried) {
			tried = true;
			h->run_cpu_budget = 0;
			goto select_cpu;
		}
		h->next_run_cpu = next_cpu;
		h->run_cpu_budget = 1;
		return WORK_CPU_UNBOUND;
	}
	h->next_run_cpu = next_cpu;
	return next_cpu;
}

} // namespace

void blk_mq_run_work_fn(work_struct *work)
{
	::hctx *h = container_of(work, ::hctx, run_work.work);
	blk_mq_run_dispatch_ops(h);
}

void blk_mq_run_dispatch_ops(::hctx *h)
{
	int idx = blk_mq_dispatch_lock(h);
	blk_mq_sched_dispatch_requests(h);
	blk_mq_dispatch_unlock(h, idx);
}

void blk_mq_run_hw_queue(::hctx *h, bool async)
{
	WARN_ON_ONCE(!async && in_interrupt());
	int idx = blk_mq_dispatch_lock(h);
	bool need_run = blk_mq_run_needed(h);
	blk_mq_dispatch_unlock(h, idx);
	if (!need_run) {
		// Pairs with unquiescing, which clears the flag under the same lock.
		unsigned long flags;
		spin_lock_irqsave(&h->queue->queue_lock, flags);
		need_run = blk_mq_run_needed(h);
		spin_unlock_irqrestore(&h->queue->queue_lock, flags);
		if (!need_run)
			return;
	}
	if (async || !cpumask_test_cpu(smp_processor_id(), &h->cpu_set)) {
		blk_mq_delay_run_hw_queue(h, 0);
		return;
	}
	blk_mq_run_dispatch_ops(h);
}

void blk_mq_delay_run_hw_queue(::hctx *h, unsigned long msecs)
{
	if (unlikely(blk_mq_hctx_stopped(h)))
		return;
	kblockd_mod_delayed_work_on(blk_mq_hctx_next_cpu(h), &h->run_work, msecs_to_jiffies((unsigned int)msecs));
}

namespace {

::hctx *blk_mq_get_sq_hctx(request_queue *q)
{
	::hctx *h = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, smp_processor_id());
	return blk_mq_hctx_stopped(h) ? nullptr : h;
}

} // namespace

void blk_mq_run_hw_queues(request_queue *q, bool async)
{
	::hctx *h, *sq_hctx = nullptr;
	unsigned int i;
	if (blk_queue_flag_test(queue_sq_sched, q))
		sq_hctx = blk_mq_get_sq_hctx(q);
	queue_for_each_hw_ctx(q, h, i) {
		if (blk_mq_hctx_stopped(h))
			continue;
		if (!sq_hctx || sq_hctx == h || !list_empty(&h->dispatch_list))
			blk_mq_run_hw_queue(h, async);
	}
}

void blk_mq_delay_run_hw_queues(request_queue *q, unsigned long msecs)
{
	::hctx *h, *sq_hctx = nullptr;
	unsigned int i;
	if (blk_queue_flag_test(queue_sq_sched, q))
		sq_hctx = blk_mq_get_sq_hctx(q);
	queue_for_each_hw_ctx(q, h, i) {
		if (blk_mq_hctx_stopped(h))
			continue;
		// A run already pending is neither shortened nor postponed.
		if (delayed_work_pending(&h->run_work))
			continue;
		if (!sq_hctx || sq_hctx == h || !list_empty(&h->dispatch_list))
			blk_mq_delay_run_hw_queue(h, msecs);
	}
}

void blk_mq_stop_hw_queue(::hctx *h)
{
	cancel_delayed_work(&h->run_work);
	set_bit(hs_stopped, &h->state_bits);
}

void blk_mq_stop_hw_queues(request_queue *q)
{
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		blk_mq_stop_hw_queue(h);
}

void blk_mq_start_hw_queue(::hctx *h)
{
	clear_bit(hs_stopped, &h->state_bits);
	blk_mq_run_hw_queue(h, h->flags & mq_blocking);
}

void blk_mq_start_hw_queues(request_queue *q)
{
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		blk_mq_start_hw_queue(h);
}

void blk_mq_start_stopped_hw_queue(::hctx *h, bool async)
{
	if (!blk_mq_hctx_stopped(h))
		return;
	clear_bit(hs_stopped, &h->state_bits);
	blk_mq_run_hw_queue(h, async || (h->flags & mq_blocking));
}

void blk_mq_start_stopped_hw_queues(request_queue *q, bool async)
{
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		blk_mq_start_stopped_hw_queue(h, async);
}

// ---- Driver tags and budgets --------------------------------------------------------------

bool __blk_mq_get_driver_tag(::hctx *h, request *rq)
{
	if (rq->tag == BLK_MQ_NO_TAG) {
		blk_mq_tags *tags = h->driver_tags;
		blk_mq_tag_busy(h);
		int tag;
		if (rq->sched_tag != BLK_MQ_NO_TAG && blk_mq_tag_is_reserved(h->sched_tags, (unsigned int)rq->sched_tag)) {
			tag = __sbitmap_queue_get(&tags->reserved_bitmap);
		} else {
			if (!hctx_may_queue(h, &tags->normal_bitmap))
				return false;
			tag = __sbitmap_queue_get(&tags->normal_bitmap);
			if (tag != -1)
				tag += (int)tags->nr_reserved_tags;
		}
		if (tag == -1)
			return false;
		rq->tag = tag;
	}
	if ((h->flags & mq_queue_shared) && !(rq->req_flags & rq_counted_active)) {
		rq->req_flags |= rq_counted_active;
		atomic_inc(blk_mq_active_count(h));
	}
	h->driver_tags->owner_rqs[rq->tag] = rq;
	return true;
}

int blk_mq_dispatch_wake(wait_entry *wait, unsigned int, int, void *)
{
	::hctx *h = container_of(wait, ::hctx, tag_wait);
	{
		spin_lock_guard g(&h->tag_wait_lock);
		if (!list_empty(&wait->entry)) {
			list_del_init(&wait->entry);
			atomic_dec(&h->driver_tags->normal_bitmap.ws_active);
		}
	}
	blk_mq_run_hw_queue(h, true);
	return 1;
}

void blk_mq_put_driver_tag(request *rq)
{
	::hctx *h = rq->hctx;
	if (rq->tag == BLK_MQ_NO_TAG || rq->sched_tag == BLK_MQ_NO_TAG)
		return;
	blk_mq_put_tag(h->driver_tags, rq->sw_ctx, (unsigned int)rq->tag);
	rq->tag = BLK_MQ_NO_TAG;
	if (rq->req_flags & rq_counted_active) {
		rq->req_flags &= ~rq_counted_active;
		__blk_mq_sub_active(h);
	}
}

namespace {

// After a failed driver-tag attempt: true when a second try got a tag.
bool blk_mq_mark_tag_wait(::hctx *h, request *rq)
{
	if (!(h->flags & mq_queue_shared) && !blk_mq_is_shared_tags(h->flags)) {
		if (!((READ_ONCE(h->state_bits) >> hs_sched_restart) & 1))
			set_bit(hs_sched_restart, &h->state_bits);
		// Any release reruns the queue from here on.
		return blk_mq_get_driver_tag(rq);
	}
	wait_entry *wait = &h->tag_wait;
	if (!list_empty(&wait->entry))
		return false;
	sbitmap_queue *sbq = (rq->sched_tag != BLK_MQ_NO_TAG && h->sched_tags &&
			      blk_mq_tag_is_reserved(h->sched_tags, (unsigned int)rq->sched_tag))
				     ? &h->driver_tags->reserved_bitmap
				     : &h->driver_tags->normal_bitmap;
	waitqueue_head *wq = &sbq_wait_ptr(sbq, &h->next_wait_queue)->wait;
	spin_lock_irq(&wq->lock);
	spin_lock(&h->tag_wait_lock);
	if (!list_empty(&wait->entry)) {
		spin_unlock(&h->tag_wait_lock);
		spin_unlock_irq(&wq->lock);
		return false;
	}
	atomic_inc(&sbq->ws_active);
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	list_add(&wait->entry, &wq->head);
	// A release that frees a tag now sees the waiter.
	smp_mb();
	bool ret = blk_mq_get_driver_tag(rq);
	if (ret) {
		list_del_init(&wait->entry);
		atomic_dec(&sbq->ws_active);
	}
	spin_unlock(&h->tag_wait_lock);
	spin_unlock_irq(&wq->lock);
	return ret;
}

enum prep_dispatch { PREP_DISPATCH_OK, PREP_DISPATCH_NO_TAG, PREP_DISPATCH_NO_BUDGET };

int blk_mq_get_dispatch_budget(request_queue *q)
{
	if (q->mq_ops->get_budget)
		return q->mq_ops->get_budget(q);
	return 0;
}

void blk_mq_put_dispatch_budget(request_queue *q, int token)
{
	if (q->mq_ops->put_budget)
		q->mq_ops->put_budget(q, token);
}

prep_dispatch blk_mq_prep_dispatch_rq(request *rq, bool need_budget)
{
	request_queue *q = rq->queue;
	int budget_token = -1;
	if (need_budget) {
		budget_token = blk_mq_get_dispatch_budget(q);
		if (budget_token < 0) {
			blk_mq_put_driver_tag(rq);
			return PREP_DISPATCH_NO_BUDGET;
		}
		if (q->mq_ops->set_rq_budget_token)
			q->mq_ops->set_rq_budget_token(rq, budget_token);
	}
	if (!blk_mq_get_driver_tag(rq) && !blk_mq_mark_tag_wait(rq->hctx, rq)) {
		if (need_budget)
			blk_mq_put_dispatch_budget(q, budget_token);
		return PREP_DISPATCH_NO_TAG;
	}
	return PREP_DISPATCH_OK;
}

} // namespace

void blk_mq_release_budgets(request_queue *q, list_head *list)
{
	if (!q->mq_ops->get_rq_budget_token)
		return;
	request *rq;
	list_for_each_entry(rq, list, list_node) {
		int token = q->mq_ops->get_rq_budget_token(rq);
		if (token >= 0)
			blk_mq_put_dispatch_budget(q, token);
	}
}

// ---- Dispatch -----------------------------------------------------------------------------

bool blk_mq_dispatch_rq_list(::hctx *h, list_head *list, unsigned int nr_budgets)
{
	request_queue *q = h->queue;
	blk_status_t ret = sts_ok;
	prep_dispatch prep = PREP_DISPATCH_OK;
	LIST_HEAD(zone_list);
	bool needs_resource = false;
	int queued = 0;
	if (list_empty(list))
		return false;
	do {
		request *rq = list_first_entry(list, request, list_node);
		WARN_ON_ONCE(h != rq->hctx);
		prep = blk_mq_prep_dispatch_rq(rq, !nr_budgets);
		if (prep != PREP_DISPATCH_OK)
			break;
		list_del_init(&rq->list_node);
		queue_rq_args args = {.rq = rq, .last = list_empty(list)};
		if (nr_budgets)
			nr_budgets--;
		ret = q->mq_ops->queue_rq(h, &args);
		switch (ret) {
		case sts_ok:
			queued++;
			break;
		case sts_resource:
			needs_resource = true;
			[[fallthrough]];
		case sts_device_resource:
			list_add(&rq->list_node, list);
			__blk_mq_requeue_request(rq);
			goto out;
		case sts_zone_resource:
			list_add(&rq->list_node, &zone_list);
			__blk_mq_requeue_request(rq);
			needs_resource = true;
			break;
		default:
			blk_mq_end_request(rq, ret);
		}
	} while (!list_empty(list));
out:
	if (!list_empty(&zone_list))
		list_splice_tail_init(&zone_list, list);
	if ((!list_empty(list) || ret != sts_ok) && queued)
		blk_mq_commit_rqs(h, queued);
	if (!list_empty(list)) {
		bool no_tag = prep == PREP_DISPATCH_NO_TAG && ((h->flags & mq_queue_shared) ||
							       blk_mq_is_shared_tags(h->flags));
		if (nr_budgets)
			blk_mq_release_budgets(q, list);
		{
			spin_lock_guard g(&h->lock);
			list_splice_tail_init(list, &h->dispatch_list);
		}
		// Pairs with blk_mq_sched_restart: the list is seen or the flag was set.
		smp_mb();
		bool no_budget_avail = prep == PREP_DISPATCH_NO_BUDGET;
		if (no_budget_avail)
			needs_resource = true;
		bool restart = (READ_ONCE(h->state_bits) >> hs_sched_restart) & 1;
		if (!restart || (no_tag && list_empty(&h->tag_wait.entry)))
			blk_mq_run_hw_queue(h, true);
		else if (needs_resource)
			blk_mq_delay_run_hw_queue(h, 3);
		blk_mq_update_dispatch_busy(h, true);
		return false;
	}
	blk_mq_update_dispatch_busy(h, false);
	return true;
}

namespace {

// While the device pushes back, take one request at a time, rotating over
// the software queues, so that merges keep happening in them.
bool blk_mq_do_dispatch_ctx(::hctx *h)
{
	request_queue *q = h->queue;
	LIST_HEAD(rq_list);
	blk_mq_ctx *ctx = READ_ONCE(h->dispatch_cursor);
	bool ret = false;
	do {
		if (!list_empty(&h->dispatch_list)) {
			ret = true;
			break;
		}
		if (!sbitmap_any_bit_set(&h->pending_map))
			break;
		int budget_token = blk_mq_get_dispatch_budget(q);
		if (budget_token < 0)
			break;
		request *rq = blk_mq_dequeue_from_ctx(h, ctx);
		if (!rq) {
			blk_mq_put_dispatch_budget(q, budget_token);
			// The queue runs again when a request of this context is
			// released; without it, rerun after a short delay.
			blk_mq_delay_run_hw_queues(q, 3);
			ret = true;
			break;
		}
		if (q->mq_ops->set_rq_budget_token)
			q->mq_ops->set_rq_budget_token(rq, budget_token);
		list_add(&rq->list_node, &rq_list);
		unsigned int next = rq->sw_ctx->map_index[h->type] + 1;
		ctx = h->sw_ctxs[next < h->nr_sw_ctx ? next : 0];
	} while (blk_mq_dispatch_rq_list(h, &rq_list, 1));
	WRITE_ONCE(h->dispatch_cursor, ctx);
	return ret;
}

} // namespace

void blk_mq_sched_dispatch_requests(::hctx *h)
{
	request_queue *q = h->queue;
	if (unlikely(blk_mq_hctx_stopped(h) || blk_queue_quiesced(q)))
		return;
	LIST_HEAD(rq_list);
	if (!list_empty(&h->dispatch_list)) {
		spin_lock_guard g(&h->lock);
		list_splice_init(&h->dispatch_list, &rq_list);
	}
	// What the driver handed back goes first; if it does not all go, the
	// rest waits.
	if (!list_empty(&rq_list)) {
		set_bit(hs_sched_restart, &h->state_bits);
		if (!blk_mq_dispatch_rq_list(h, &rq_list, 0))
			return;
		clear_bit(hs_sched_restart, &h->state_bits);
	}
	if (READ_ONCE(h->busy_ewma)) {
		blk_mq_do_dispatch_ctx(h);
	} else {
		blk_mq_flush_busy_ctxs(h, &rq_list);
		blk_mq_dispatch_rq_list(h, &rq_list, 0);
	}
}

// ---- Requeue ------------------------------------------------------------------------------

void blk_mq_requeue_work(work_struct *work)
{
	request_queue *q = container_of(work, request_queue, requeue_work.work);
	LIST_HEAD(rq_list);
	LIST_HEAD(flush_list);
	{
		spin_lock_irqsave_guard g(&q->requeue_lock);
		list_splice_init(&q->requeue_list, &rq_list);
		list_splice_init(&q->requeue_flush_list, &flush_list);
	}
	while (!list_empty(&rq_list)) {
		request *rq = list_first_entry(&rq_list, request, list_node);
		list_del_init(&rq->list_node);
		// A prepared request goes straight to the driver, unmerged.
		if (rq->req_flags & rq_driver_prepped)
			blk_mq_request_bypass_insert(rq, 0);
		else
			blk_mq_insert_request(rq, insert_at_head);
	}
	while (!list_empty(&flush_list)) {
		request *rq = list_first_entry(&flush_list, request, list_node);
		list_del_init(&rq->list_node);
		blk_mq_insert_request(rq, 0);
	}
	blk_mq_run_hw_queues(q, false);
}


void __blk_mq_requeue_request(request *rq)
{
	blk_mq_put_driver_tag(rq);
	if (READ_ONCE(rq->state) != MQ_RQ_IDLE) {
		WRITE_ONCE(rq->state, MQ_RQ_IDLE);
		rq->req_flags &= ~rq_timed_out;
	}
}

void blk_mq_requeue_request(request *rq, bool kick_requeue_list)
{
	request_queue *q = rq->queue;
	__blk_mq_requeue_request(rq);
	{
		spin_lock_irqsave_guard g(&q->requeue_lock);
		list_add_tail(&rq->list_node, &q->requeue_list);
	}
	if (kick_requeue_list)
		blk_mq_kick_requeue_list(q);
}

void blk_mq_kick_requeue_list(request_queue *q)
{
	kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, 0);
}

void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs)
{
	kblockd_mod_delayed_work_on(WORK_CPU_UNBOUND, &q->requeue_work, msecs_to_jiffies((unsigned int)msecs));
}

// ---- Submission ---------------------------------------------------------------------------

void blk_add_rq_to_plug(blk_plug *plug, request *rq)
{
	request *last = plug->requests.head;
	if (last && (plug->request_count >= (plug->multiple_queues ? 2 * BLK_MAX_REQUEST_COUNT : BLK_MAX_REQUEST_COUNT) ||
		     (!blk_queue_nomerges(rq->queue) && last->data_len >= BLK_PLUG_FLUSH_SIZE))) {
		blk_mq_flush_plug_list(plug, false);
		last = nullptr;
	}
	if (!plug->multiple_queues && last && last->queue != rq->queue)
		plug->multiple_queues = true;
	if (!plug->has_elevator && (rq->req_flags & rq_sched_tag))
		plug->has_elevator = true;
	rq_list_add(&plug->requests, rq);
	plug->request_count++;
}

void blk_mq_flush_plug_list(blk_plug *plug, bool from_schedule)
{
	if (plug->request_count == 0)
		return;
	unsigned int depth = plug->request_count;
	plug->request_count = 0;
	if (!plug->multiple_queues && !plug->has_elevator && !from_schedule) {
		request *rq = plug->requests.head;
		request_queue *q = rq->queue;
		if (q->mq_ops->queue_rqs && !(rq->hctx->flags & mq_queue_shared)) {
			int idx = blk_mq_dispatch_lock(rq->hctx);
			if (!blk_queue_quiesced(q))
				q->mq_ops->queue_rqs(&plug->requests);
			blk_mq_dispatch_unlock(rq->hctx, idx);
			if (rq_list_empty(&plug->requests))
				return;
		}
		::hctx *h = plug->requests.head->hctx;
		int idx = blk_mq_dispatch_lock(h);
		blk_mq_plug_issue_direct(plug);
		blk_mq_dispatch_unlock(h, idx);
		if (rq_list_empty(&plug->requests))
			return;
	}
	do {
		blk_mq_dispatch_plug_list(plug, from_schedule);
	} while (!rq_list_empty(&plug->requests));
	(void)depth;
}

void blk_mq_submit_bio(bio *b)
{
	request_queue *q = bdev_get_queue(b->bdev);
	blk_plug *plug = current->plug;
	unsigned int nr_segs = 1;
	// stand-in(block): bounce buffers; no queue bounces high-memory pages.
	request *rq = blk_mq_peek_cached_request(plug, q, b->op_flags);
	if (rq) {
		if (bio_may_exceed_limits(b, &q->limits)) {
			b = __bio_split_to_limits(b, &q->limits, &nr_segs);
			if (!b)
				return;
		}
		if (blk_mq_attempt_bio_merge(q, b, nr_segs))
			return;
		if (blk_mq_cached_fits(rq, b->op_flags) && rq == plug->cached_requests.head) {
			(void)rq_list_pop(&plug->cached_requests);
			blk_mq_rq_time_init(rq);
			rq->op_flags = b->op_flags;
			INIT_LIST_HEAD(&rq->list_node);
			goto prepared;
		}
		percpu_ref_get(&q->usage_counter);
	} else {
		if (unlikely(bio_queue_enter(b)))
			return;
		if (bio_may_exceed_limits(b, &q->limits)) {
			b = __bio_split_to_limits(b, &q->limits, &nr_segs);
			if (!b) {
				blk_queue_exit(q);
				return;
			}
		}
	}
	if (blk_mq_attempt_bio_merge(q, b, nr_segs)) {
		blk_queue_exit(q);
		return;
	}
	rq = blk_mq_get_new_requests(q, plug, b);
	if (unlikely(!rq)) {
		blk_queue_exit(q);
		return;
	}
prepared:
	blk_mq_bio_to_request(rq, b, nr_segs);
	// stand-in(block): flush sequencing; a queue without a volatile cache
	// never sees flush flags here, others are issued as they come.
	if (plug) {
		blk_add_rq_to_plug(plug, rq);
		return;
	}
	::hctx *h = rq->hctx;
	if ((rq->req_flags & rq_use_sched) ||
	    (READ_ONCE(h->busy_ewma) && (q->nr_hw_queues == 1 || !op_is_sync(b->op_flags)))) {
		blk_mq_insert_request(rq, 0);
		blk_mq_run_hw_queue(h, true);
	} else {
		int idx = blk_mq_dispatch_lock(h);
		blk_mq_try_issue_directly(h, rq);
		blk_mq_dispatch_unlock(h, idx);
	}
}

// ---- Request clones -----------------------------------------------------------------------

void blk_rq_unprep_clone(request *rq)
{
	bio *b;
	while ((b = rq->bio) != nullptr) {
		rq->bio = b->next;
		bio_put(b);
	}
	rq->biotail = nullptr;
}

int blk_rq_prep_clone(request *rq, request *rq_src, bioset *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(bio *, bio *, void *), void *data)
{
	if (!bs)
		bs = &fs_bio_set;
	for (bio *bio_src = rq_src->bio; bio_src; bio_src = bio_src->next) {
		bio *b = bio_alloc_clone(rq->queue->disk ? rq->queue->disk->whole_bdev : nullptr, bio_src, gfp_mask, bs);
		if (!b)
			goto free_and_out;
		if (bio_ctr && bio_ctr(b, bio_src, data)) {
			bio_put(b);
			goto free_and_out;
		}
		b->next = nullptr;
		if (rq->bio) {
			rq->biotail->next = b;
			rq->biotail = b;
		} else {
			rq->bio = rq->biotail = b;
		}
	}
	rq->sector = rq_src->sector;
	rq->data_len = rq_src->data_len;
	if (rq_src->req_flags & rq_special_payload) {
		rq->req_flags |= rq_special_payload;
		memcpy(rq->special_seg, rq_src->special_seg, sizeof(rq->special_seg));
	}
	rq->nr_segments = rq_src->nr_segments;
	rq->io_priority = rq_src->io_priority;
	return 0;
free_and_out:
	blk_rq_unprep_clone(rq);
	return -ENOMEM;
}

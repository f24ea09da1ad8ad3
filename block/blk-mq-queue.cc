// blk-mq queue set-up on a tag set: software queues, hardware contexts and
// the map between them, membership in the tag set (which switches fair tag
// sharing), CPU hot-plug, and changing the number of hardware queues and
// the request depth of live queues.
#include "blk.h"
#include <omvek/bug.h>
#include <omvek/cpuhotplug.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/panic.h>
#include <omvek/printk.h>
#include <omvek/rculist.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/smp.h>
#include <omvek/string.h>

namespace {

// Serialises adding contexts to and removing them from the hot-plug lists;
// the hot-plug callbacks walk the lists under it.
DEFINE_MUTEX(cpuhp_registration_lock);
LIST_HEAD(blk_mq_online_hctxs);
LIST_HEAD(blk_mq_dead_hctxs);

bool hook_registered(const list_head *hook)
{
	return !list_empty(hook);
}

void __blk_mq_remove_cpuhp(::hctx *h)
{
	if (hook_registered(&h->online_hook))
		list_del_init(&h->online_hook);
	if (hook_registered(&h->dead_hook))
		list_del_init(&h->dead_hook);
}

void __blk_mq_add_cpuhp(::hctx *h)
{
	if (!(h->flags & mq_stacking) && !hook_registered(&h->online_hook))
		list_add_tail(&h->online_hook, &blk_mq_online_hctxs);
	if (!hook_registered(&h->dead_hook))
		list_add_tail(&h->dead_hook, &blk_mq_dead_hctxs);
}

void blk_mq_remove_cpuhp(::hctx *h)
{
	mutex_guard g(&cpuhp_registration_lock);
	__blk_mq_remove_cpuhp(h);
}

// ---- Contexts -----------------------------------------------------------------------------

::hctx *blk_mq_alloc_hctx(request_queue *q, blk_mq_tag_set *set, int node)
{
	::hctx *h = (::hctx *)kzalloc_node(sizeof(*h), GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY, node);
	if (!h)
		return nullptr;
	atomic_set(&h->active_count, 0);
	h->numa_node = node == -1 ? set->numa_node : node;
	INIT_DELAYED_WORK(&h->run_work, blk_mq_run_work_fn);
	spin_lock_init(&h->lock);
	INIT_LIST_HEAD(&h->dispatch_list);
	h->queue = q;
	h->flags = set->flags & ~mq_queue_shared;
	INIT_LIST_HEAD(&h->online_hook);
	INIT_LIST_HEAD(&h->dead_hook);
	INIT_LIST_HEAD(&h->spare_link);
	h->sw_ctxs = (blk_mq_ctx **)kcalloc(nr_cpu_ids, sizeof(void *), GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY);
	if (!h->sw_ctxs)
		goto free_hctx;
	if (sbitmap_init_node(&h->pending_map, nr_cpu_ids, 3, GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY, node, false,
			      false))
		goto free_ctxs;
	h->nr_sw_ctx = 0;
	spin_lock_init(&h->tag_wait_lock);
	init_waitqueue_func_entry(&h->tag_wait, blk_mq_dispatch_wake);
	INIT_LIST_HEAD(&h->tag_wait.entry);
	// stand-in(block): flush sequencing gives every context a flush queue
	// with its flush request.
	return h;
free_ctxs:
	kfree(h->sw_ctxs);
free_hctx:
	kfree(h);
	return nullptr;
}

int blk_mq_init_hctx(request_queue *q, blk_mq_tag_set *set, ::hctx *h, unsigned int hctx_idx)
{
	h->index = hctx_idx;
	h->driver_tags = set->tags[hctx_idx];
	if (set->ops->init_hctx && set->ops->init_hctx(h, set->driver_data, hctx_idx))
		return -ENOMEM;
	q->hctx_table[hctx_idx] = h;
	return 0;
}

::hctx *blk_mq_alloc_and_init_hctx(blk_mq_tag_set *set, request_queue *q, unsigned int hctx_idx, int node)
{
	::hctx *h = nullptr, *tmp;
	{
		spin_lock_irqsave_guard g(&q->spare_hctx_lock);
		list_for_each_entry(tmp, &q->spare_hctxs, spare_link) {
			if (tmp->numa_node == node && !hook_registered(&tmp->online_hook) &&
			    !hook_registered(&tmp->dead_hook)) {
				h = tmp;
				list_del_init(&h->spare_link);
				break;
			}
		}
	}
	if (!h)
		h = blk_mq_alloc_hctx(q, set, node);
	if (!h)
		return nullptr;
	if (blk_mq_init_hctx(q, set, h, hctx_idx)) {
		blk_mq_free_hctx(h);
		return nullptr;
	}
	return h;
}

void blk_mq_exit_hctx(request_queue *q, blk_mq_tag_set *set, ::hctx *h, unsigned int hctx_idx)
{
	if (blk_mq_hw_queue_mapped(h))
		blk_mq_tag_idle(h);
	if (set->ops->exit_hctx)
		set->ops->exit_hctx(h, hctx_idx);
	q->hctx_table[hctx_idx] = nullptr;
	spin_lock_irqsave_guard g(&q->spare_hctx_lock);
	list_add(&h->spare_link, &q->spare_hctxs);
}

void blk_mq_exit_hw_queues(request_queue *q, blk_mq_tag_set *set, unsigned int nr_queue)
{
	for (unsigned int i = 0; i < nr_queue && i < q->nr_hw_queues; i++) {
		::hctx *h = q->hctx_table[i];
		if (!h)
			continue;
		blk_mq_remove_cpuhp(h);
		blk_mq_exit_hctx(q, set, h, i);
	}
}

// ---- Tag-set membership -------------------------------------------------------------------

void queue_set_hctx_shared(request_queue *q, bool shared)
{
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i) {
		if (shared) {
			h->flags |= mq_queue_shared;
		} else {
			blk_mq_tag_idle(h);
			h->flags &= ~mq_queue_shared;
		}
	}
}

void blk_mq_update_tag_set_shared(blk_mq_tag_set *set, bool shared)
{
	request_queue *q;
	list_for_each_entry(q, &set->tag_list, tag_set_link) {
		blk_mq_freeze_queue(q);
		queue_set_hctx_shared(q, shared);
		blk_mq_unfreeze_queue(q);
	}
}

void blk_mq_add_queue_tag_set(blk_mq_tag_set *set, request_queue *q)
{
	mutex_guard g(&set->tag_list_lock);
	if (!list_empty(&set->tag_list) && !(set->flags & mq_queue_shared)) {
		set->flags |= mq_queue_shared;
		blk_mq_update_tag_set_shared(set, true);
	}
	if (set->flags & mq_queue_shared)
		queue_set_hctx_shared(q, true);
	list_add_tail_rcu(&q->tag_set_link, &set->tag_list);
}

void blk_mq_del_queue_tag_set(request_queue *q)
{
	blk_mq_tag_set *set = q->tag_set;
	{
		mutex_guard g(&set->tag_list_lock);
		list_del_rcu(&q->tag_set_link);
		if (list_is_singular(&set->tag_list)) {
			set->flags &= ~mq_queue_shared;
			blk_mq_update_tag_set_shared(set, false);
		}
	}
	INIT_LIST_HEAD(&q->tag_set_link);
}

// ---- Hot-plug -----------------------------------------------------------------------------

int blk_mq_online_startup(unsigned int cpu)
{
	mutex_guard g(&cpuhp_registration_lock);
	::hctx *h;
	list_for_each_entry(h, &blk_mq_online_hctxs, online_hook)
		blk_mq_hctx_notify_online(cpu, h);
	return 0;
}

int blk_mq_online_teardown(unsigned int cpu)
{
	mutex_guard g(&cpuhp_registration_lock);
	::hctx *h;
	list_for_each_entry(h, &blk_mq_online_hctxs, online_hook) {
		int ret = blk_mq_hctx_notify_offline(cpu, h);
		if (ret)
			return ret;
	}
	return 0;
}

int blk_mq_dead_teardown(unsigned int cpu)
{
	mutex_guard g(&cpuhp_registration_lock);
	::hctx *h;
	list_for_each_entry(h, &blk_mq_dead_hctxs, dead_hook)
		blk_mq_hctx_notify_dead(cpu, h);
	return 0;
}

bool blk_mq_hctx_has_online_cpu(::hctx *h, unsigned int this_cpu)
{
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu == this_cpu)
			continue;
		if (blk_mq_map_queue_type(h->queue, (hctx_type)h->type, cpu) == h)
			return true;
	}
	return false;
}

struct rq_iter_data {
	::hctx *h;
	bool has_rq;
};

bool blk_mq_has_request(request *rq, void *data)
{
	rq_iter_data *iter = (rq_iter_data *)data;
	if (rq->hctx != iter->h)
		return true;
	iter->has_rq = true;
	return false;
}

} // namespace

void blk_mq_free_hctx(::hctx *h)
{
	sbitmap_free(&h->pending_map);
	kfree(h->sw_ctxs);
	kfree(h);
}

bool blk_mq_hctx_has_requests(::hctx *h)
{
	blk_mq_tags *tags = h->sched_tags ? h->sched_tags : h->driver_tags;
	rq_iter_data data = {.h = h, .has_rq = false};
	blk_mq_all_tag_iter(tags, blk_mq_has_request, &data);
	return data.has_rq;
}

int blk_mq_hctx_notify_online(unsigned int cpu, ::hctx *h)
{
	if (h->nr_sw_ctx && blk_mq_map_queue_type(h->queue, (hctx_type)h->type, cpu) == h)
		clear_bit(hs_inactive, &h->state_bits);
	return 0;
}

int blk_mq_hctx_notify_offline(unsigned int cpu, ::hctx *h)
{
	if (!h->nr_sw_ctx || !cpumask_test_cpu(cpu, &h->cpu_set))
		return 0;
	if (blk_mq_hctx_has_online_cpu(h, cpu))
		return 0;
	// From here on tag allocation fails on this context and goes elsewhere.
	set_bit(hs_inactive, &h->state_bits);
	smp_mb();
	// A queue frozen to zero has no request left, and taking a reference
	// must not wait for the freeze.
	if (percpu_ref_tryget(&h->queue->usage_counter)) {
		while (blk_mq_hctx_has_requests(h)) {
			// stand-in(block): a pending system-suspend wake-up would refuse
			// the unplug with -EBUSY; the device core has no wake-up events yet.
			msleep(5);
		}
		percpu_ref_put(&h->queue->usage_counter);
	}
	return 0;
}

int blk_mq_hctx_notify_dead(unsigned int cpu, ::hctx *h)
{
	if (!cpumask_test_cpu(cpu, &h->cpu_set))
		return 0;
	blk_mq_ctx *ctx = blk_mq_get_ctx_of(h->queue, cpu);
	hctx_type type = (hctx_type)h->type;
	LIST_HEAD(tmp);
	{
		spin_lock_guard g(&ctx->lock);
		if (!list_empty(&ctx->pending[type])) {
			list_splice_init(&ctx->pending[type], &tmp);
			sbitmap_clear_bit(&h->pending_map, ctx->map_index[type]);
		}
	}
	if (list_empty(&tmp))
		return 0;
	{
		spin_lock_guard g(&h->lock);
		list_splice_tail_init(&tmp, &h->dispatch_list);
	}
	blk_mq_run_hw_queue(h, true);
	return 0;
}

void blk_mq_remove_hw_queues_cpuhp(request_queue *q)
{
	mutex_guard g(&cpuhp_registration_lock);
	::hctx *h;
	{
		spin_lock_irqsave_guard sg(&q->spare_hctx_lock);
		list_for_each_entry(h, &q->spare_hctxs, spare_link)
			__blk_mq_remove_cpuhp(h);
	}
}

void blk_mq_hctx_register_hooks(request_queue *q)
{
	blk_mq_remove_hw_queues_cpuhp(q);
	mutex_guard g(&cpuhp_registration_lock);
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		__blk_mq_add_cpuhp(h);
}

// ---- Mapping ------------------------------------------------------------------------------

void blk_mq_map_swqueue(request_queue *q)
{
	blk_mq_tag_set *set = q->tag_set;
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i) {
		cpumask_clear(&h->cpu_set);
		h->nr_sw_ctx = 0;
		h->dispatch_cursor = nullptr;
	}
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		blk_mq_ctx *ctx = blk_mq_get_ctx_of(q, cpu);
		for (unsigned int j = 0; j < set->nr_maps; j++) {
			if (!set->maps[j].nr_queues) {
				ctx->hctx_by_type[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, cpu);
				continue;
			}
			unsigned int hctx_idx = set->maps[j].cpu_to_queue[cpu];
			// A context without tags (its allocation failed) falls back to queue 0.
			if (!set->tags[hctx_idx] && !__blk_mq_alloc_map_and_rqs(set, (int)hctx_idx))
				set->maps[j].cpu_to_queue[cpu] = 0;
			h = blk_mq_map_queue_type(q, (hctx_type)j, cpu);
			ctx->hctx_by_type[j] = h;
			if (cpumask_test_cpu(cpu, &h->cpu_set))
				continue;
			cpumask_set_cpu(cpu, &h->cpu_set);
			h->type = (u16)j;
			ctx->map_index[h->type] = h->nr_sw_ctx;
			h->sw_ctxs[h->nr_sw_ctx++] = ctx;
		}
		for (unsigned int j = set->nr_maps; j < HCTX_MAX_TYPES; j++)
			ctx->hctx_by_type[j] = blk_mq_map_queue_type(q, HCTX_TYPE_DEFAULT, cpu);
	}
	queue_for_each_hw_ctx(q, h, i) {
		if (!h->nr_sw_ctx) {
			// Queue 0 keeps its tags: it is every map's fallback.
			if (i)
				blk_mq_free_map_and_rqs_at(set, i);
			h->driver_tags = nullptr;
			continue;
		}
		h->driver_tags = set->tags[i];
		WARN_ON(!h->driver_tags);
		sbitmap_resize(&h->pending_map, h->nr_sw_ctx);
		int first = -1, first_online = -1;
		for (unsigned int c = 0; c < NR_CPUS; c++) {
			if (!cpumask_test_cpu(c, &h->cpu_set))
				continue;
			if (first < 0)
				first = (int)c;
			if (first_online < 0 && cpu_online(c))
				first_online = (int)c;
		}
		h->next_run_cpu = first_online >= 0 ? first_online : first;
		h->run_cpu_budget = 8;
	}
}

void blk_mq_realloc_hw_ctxs(blk_mq_tag_set *set, request_queue *q)
{
	{
		mutex_guard g(&q->sysfs_lock);
		unsigned int i;
		for (i = 0; i < set->nr_hw_queues && i < BLK_MQ_MAX_HCTX; i++) {
			int node = 0;	// one memory node
			int old_node = 0;
			::hctx *old_hctx = q->hctx_table[i];
			if (old_hctx) {
				old_node = old_hctx->numa_node;
				blk_mq_exit_hctx(q, set, old_hctx, i);
			}
			if (!blk_mq_alloc_and_init_hctx(set, q, i, node)) {
				if (!old_hctx)
					break;
				pr_warn("Allocate new hctx on node %d fails, fallback to previous one on node %d\n", node,
					old_node);
				if (!blk_mq_alloc_and_init_hctx(set, q, i, old_node)) {
					WARN_ON_ONCE(1);
					break;
				}
			}
		}
		if (i == set->nr_hw_queues)
			q->nr_hw_queues = set->nr_hw_queues;
		for (unsigned int j = q->nr_hw_queues; j < BLK_MQ_MAX_HCTX; j++) {
			::hctx *h = q->hctx_table[j];
			if (h)
				blk_mq_exit_hctx(q, set, h, j);
		}
	}
	blk_mq_hctx_register_hooks(q);
}

// ---- Queues -------------------------------------------------------------------------------

int blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q)
{
	q->mq_ops = set->ops;
	q->tag_set = set;
	q->sw_ctxs = (blk_mq_ctx *)__alloc_percpu(sizeof(blk_mq_ctx), SMP_CACHE_BYTES);
	if (!q->sw_ctxs)
		goto err_exit;
	// Room for every possible context index: the count may grow later.
	q->hctx_table = (::hctx **)kcalloc(BLK_MQ_MAX_HCTX, sizeof(::hctx *), GFP_KERNEL);
	if (!q->hctx_table)
		goto err_ctxs;
	{
		unsigned int cpu;
		for_each_possible_cpu(cpu) {
			blk_mq_ctx *ctx = blk_mq_get_ctx_of(q, cpu);
			memset((void *)ctx, 0, sizeof(*ctx));
			ctx->cpu = cpu;
			spin_lock_init(&ctx->lock);
			for (unsigned int k = 0; k < HCTX_MAX_TYPES; k++)
				INIT_LIST_HEAD(&ctx->pending[k]);
			ctx->queue = q;
		}
	}
	q->nr_hw_queues = 0;
	blk_mq_realloc_hw_ctxs(set, q);
	if (!q->nr_hw_queues)
		goto err_hctxs;
	q->io_timeout = set->timeout ? set->timeout : 30 * HZ;
	blk_queue_flag_set(queue_io_stat, q);
	blk_queue_flag_set(queue_same_comp, q);
	blk_queue_flag_set(queue_nowait, q);
	if (set->nr_maps > HCTX_TYPE_POLL && set->maps[HCTX_TYPE_POLL].nr_queues)
		blk_queue_flag_set(queue_poll, q);
	else
		blk_queue_flag_clear(queue_poll, q);
	INIT_DELAYED_WORK(&q->requeue_work, blk_mq_requeue_work);
	INIT_LIST_HEAD(&q->requeue_list);
	INIT_LIST_HEAD(&q->requeue_flush_list);
	spin_lock_init(&q->requeue_lock);
	q->nr_requests = set->queue_depth;
	blk_mq_add_queue_tag_set(set, q);
	blk_mq_map_swqueue(q);
	return 0;

err_hctxs:
	blk_mq_release(q);
	q->hctx_table = nullptr;
	q->sw_ctxs = nullptr;
	q->mq_ops = nullptr;
	return -ENOMEM;
err_ctxs:
	free_percpu(q->sw_ctxs);
	q->sw_ctxs = nullptr;
err_exit:
	q->mq_ops = nullptr;
	return -ENOMEM;
}

request_queue *blk_mq_init_queue(blk_mq_tag_set *set)
{
	request_queue *q = blk_alloc_queue(set->numa_node);
	if (!q)
		return (request_queue *)ERR_PTR(-ENOMEM);
	q->queuedata = nullptr;
	int ret = blk_mq_init_allocated_queue(set, q);
	if (ret) {
		blk_put_queue(q);
		return (request_queue *)ERR_PTR(ret);
	}
	return q;
}

gendisk *__blk_mq_alloc_disk(blk_mq_tag_set *set, void *queuedata)
{
	request_queue *q = blk_mq_init_queue(set);
	if (IS_ERR(q))
		return (gendisk *)q;
	q->queuedata = queuedata;
	gendisk *disk = __alloc_disk_node(q, set->numa_node);
	if (!disk) {
		blk_mq_destroy_queue(q);
		blk_put_queue(q);
		return (gendisk *)ERR_PTR(-ENOMEM);
	}
	set_bit(GD_OWNS_QUEUE, &disk->state);
	return disk;
}

void blk_mq_cancel_work_sync(request_queue *q)
{
	cancel_delayed_work_sync(&q->requeue_work);
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i)
		cancel_delayed_work_sync(&h->run_work);
}

void blk_mq_exit_queue(request_queue *q)
{
	blk_mq_tag_set *set = q->tag_set;
	blk_mq_exit_hw_queues(q, set, set->nr_hw_queues);
	blk_mq_del_queue_tag_set(q);
}

void blk_mq_destroy_queue(request_queue *q)
{
	WARN_ON_ONCE(!queue_is_mq(q));
	WARN_ON_ONCE(blk_queue_flag_test(queue_registered, q));
	blk_queue_flag_set(queue_dying, q);
	blk_queue_start_drain(q);
	blk_mq_freeze_queue_wait(q);
	blk_sync_queue(q);
	blk_mq_cancel_work_sync(q);
	blk_mq_exit_queue(q);
}

void blk_mq_release(request_queue *q)
{
	::hctx *h, *next;
	for (unsigned int i = 0; q->hctx_table && i < BLK_MQ_MAX_HCTX; i++)
		WARN_ON_ONCE(q->hctx_table[i] && list_empty(&q->hctx_table[i]->spare_link));
	blk_mq_remove_hw_queues_cpuhp(q);
	list_for_each_entry_safe(h, next, &q->spare_hctxs, spare_link) {
		list_del_init(&h->spare_link);
		blk_mq_free_hctx(h);
	}
	kfree(q->hctx_table);
	q->hctx_table = nullptr;
	if (q->sw_ctxs)
		free_percpu(q->sw_ctxs);
	q->sw_ctxs = nullptr;
}

// ---- Resizing -----------------------------------------------------------------------------

void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, int nr_hw_queues)
{
	mutex_guard g(&set->tag_list_lock);
	request_queue *q;
	unsigned int prev_nr = set->nr_hw_queues;
	if (set->nr_maps == 1 && (unsigned int)nr_hw_queues > nr_cpu_ids)
		nr_hw_queues = (int)nr_cpu_ids;
	if (nr_hw_queues < 1)
		return;
	if (set->nr_maps == 1 && (unsigned int)nr_hw_queues == set->nr_hw_queues)
		return;
	if ((unsigned int)nr_hw_queues > BLK_MQ_MAX_HCTX)
		return;
	list_for_each_entry(q, &set->tag_list, tag_set_link)
		blk_mq_freeze_queue(q);
	// The "mq" directories name the contexts, which are about to change.
	list_for_each_entry(q, &set->tag_list, tag_set_link)
		blk_mq_sysfs_unregister_hctxs(q);
	// stand-in(block): I/O schedulers are switched off and back on around
	// the change; no queue has one yet.
	if (set->nr_hw_queues < (unsigned int)nr_hw_queues) {
		blk_mq_tags **new_tags = (blk_mq_tags **)kcalloc((unsigned int)nr_hw_queues, sizeof(*new_tags), GFP_KERNEL);
		if (!new_tags)
			goto reregister;
		memcpy(new_tags, set->tags, set->nr_hw_queues * sizeof(*new_tags));
		blk_mq_tags **old = set->tags;
		set->tags = new_tags;
		unsigned int i;
		for (i = set->nr_hw_queues; i < (unsigned int)nr_hw_queues; i++) {
			if (!__blk_mq_alloc_map_and_rqs(set, (int)i)) {
				while (i-- > set->nr_hw_queues)
					blk_mq_free_map_and_rqs_at(set, i);
				set->tags = old;
				kfree(new_tags);
				goto reregister;
			}
			cond_resched();
		}
		kfree(old);
	}
	set->nr_hw_queues = (unsigned int)nr_hw_queues;
fallback:
	blk_mq_update_queue_map(set);
	list_for_each_entry(q, &set->tag_list, tag_set_link) {
		blk_mq_realloc_hw_ctxs(set, q);
		if (set->nr_maps > HCTX_TYPE_POLL && set->maps[HCTX_TYPE_POLL].nr_queues)
			blk_queue_flag_set(queue_poll, q);
		else
			blk_queue_flag_clear(queue_poll, q);
		if (q->nr_hw_queues != set->nr_hw_queues) {
			pr_warn("Increasing nr_hw_queues to %d fails, fallback to %d\n", nr_hw_queues, prev_nr);
			for (unsigned int i = prev_nr; i < set->nr_hw_queues; i++)
				blk_mq_free_map_and_rqs_at(set, i);
			set->nr_hw_queues = prev_nr;
			goto fallback;
		}
		blk_mq_map_swqueue(q);
	}
reregister:
	list_for_each_entry(q, &set->tag_list, tag_set_link)
		(void)blk_mq_sysfs_register_hctxs(q);
	list_for_each_entry(q, &set->tag_list, tag_set_link)
		blk_mq_unfreeze_queue(q);
	for (unsigned int i = set->nr_hw_queues; i < prev_nr; i++)
		blk_mq_free_map_and_rqs_at(set, i);
}

int blk_mq_update_nr_requests(request_queue *q, unsigned int nr)
{
	blk_mq_tag_set *set = q->tag_set;
	if (!set)
		return -EINVAL;
	if (q->nr_requests == nr)
		return 0;
	blk_mq_freeze_queue(q);
	blk_mq_quiesce_queue(q);
	int ret = 0;
	::hctx *h;
	unsigned int i;
	queue_for_each_hw_ctx(q, h, i) {
		if (!h->driver_tags)
			continue;
		if (h->sched_tags)
			ret = blk_mq_tag_update_depth(h, &h->sched_tags, nr, true);
		else
			ret = blk_mq_tag_update_depth(h, &h->driver_tags, nr, false);
		if (ret)
			break;
	}
	if (!ret) {
		q->nr_requests = nr;
		if (blk_mq_is_shared_tags(set->flags))
			blk_mq_tag_resize_shared_tags(set, nr);
	}
	blk_mq_unquiesce_queue(q);
	blk_mq_unfreeze_queue(q);
	return ret;
}

namespace {

int __init blk_mq_init(void)
{
	int ret = __cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "block/mq:online", false, blk_mq_online_startup,
				      blk_mq_online_teardown, true);
	if (ret < 0)
		panic("blk-mq: can't register the online state\n");
	ret = __cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "block/mq:dead", false, nullptr, blk_mq_dead_teardown, true);
	if (ret < 0)
		panic("blk-mq: can't register the dead state\n");
	return 0;
}
subsys_initcall(blk_mq_init);

} // namespace

// blk-mq tag sets: validating and allocating a driver's set, its maps, and
// the tags with the preallocated request of every tag.
#include "blk.h"
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/gfp.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/srcu.h>
#include <omvek/string.h>

namespace {

constexpr unsigned int rq_chunk_max_order = 4;

int blk_mq_get_hctx_node(blk_mq_tag_set *set, unsigned int index)
{
	int type;
	for (type = 0; type < (int)set->nr_maps; type++) {
		unsigned int start = set->maps[type].queue_offset;
		unsigned int end = start + set->maps[type].nr_queues;
		if (index >= start && index < end)
			break;
	}
	if (type >= (int)set->nr_maps)
		type = HCTX_TYPE_DEFAULT;
	int node = blk_mq_hw_queue_to_node(&set->maps[type], index);
	return node == -1 ? set->numa_node : node;
}

blk_mq_tags *blk_mq_alloc_rq_map(blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int nr_tags)
{
	int node = blk_mq_get_hctx_node(set, hctx_idx);
	blk_mq_tags *tags = blk_mq_init_tags(nr_tags, set->reserved_tags, node, (set->flags & mq_round_robin) ? 1 : 0);
	if (!tags)
		return nullptr;
	gfp_t gfp = GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY;
	tags->owner_rqs = (request **)kcalloc(nr_tags, sizeof(request *), gfp);
	tags->static_rqs = (request **)kcalloc(nr_tags, sizeof(request *), gfp);
	if (!tags->owner_rqs || !tags->static_rqs) {
		kfree(tags->owner_rqs);
		kfree(tags->static_rqs);
		blk_mq_free_tags(tags);
		return nullptr;
	}
	return tags;
}

// A page block of static requests, linked through its page's list entry.
struct rq_chunk {
	list_head link;
	page *pg;
	unsigned int order;
};

int blk_mq_alloc_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx, unsigned int depth)
{
	unsigned int rq_size = round_up((unsigned int)sizeof(request) + set->cmd_size, SMP_CACHE_BYTES);
	unsigned long left = (unsigned long)rq_size * depth;
	int node = blk_mq_get_hctx_node(set, hctx_idx);
	for (unsigned int i = 0; i < depth;) {
		unsigned int this_order = rq_chunk_max_order;
		while (this_order && left < (PAGE_SIZE << (this_order - 1)))
			this_order--;
		page *pg;
		do {
			pg = alloc_pages(GFP_NOIO | __GFP_NOWARN | __GFP_NORETRY | __GFP_ZERO, this_order);
			if (pg)
				break;
			if (!this_order--)
				break;
			if ((PAGE_SIZE << this_order) < rq_size)
				break;
		} while (1);
		if (!pg)
			goto fail;
		rq_chunk *chunk = (rq_chunk *)kzalloc(sizeof(*chunk), GFP_NOIO);
		if (!chunk) {
			__free_pages(pg, this_order);
			goto fail;
		}
		chunk->pg = pg;
		chunk->order = this_order;
		list_add_tail(&chunk->link, &tags->page_chunks);
		char *p = (char *)page_address(pg);
		unsigned int entries_per_page = (unsigned int)((PAGE_SIZE << this_order) / rq_size);
		unsigned int to_do = min(entries_per_page, depth - i);
		left -= (unsigned long)to_do * rq_size;
		for (unsigned int j = 0; j < to_do; j++) {
			request *rq = (request *)p;
			tags->static_rqs[i] = rq;
			if (set->ops->init_request && set->ops->init_request(set, rq, hctx_idx, node)) {
				tags->static_rqs[i] = nullptr;
				goto fail;
			}
			rq->state = MQ_RQ_IDLE;
			p += rq_size;
			i++;
		}
	}
	return 0;
fail:
	blk_mq_free_rqs(set, tags, hctx_idx);
	return -ENOMEM;
}

bool blk_mq_chunks_contain(blk_mq_tags *tags, request *rq)
{
	rq_chunk *chunk;
	list_for_each_entry(chunk, &tags->page_chunks, link) {
		char *start = (char *)page_address(chunk->pg);
		char *end = start + (PAGE_SIZE << chunk->order);
		if ((char *)rq >= start && (char *)rq < end)
			return true;
	}
	return false;
}

// Forgets owner entries of the driver tags that point into the blocks
// about to be freed, so that iterators do not follow them.
void blk_mq_clear_rq_mapping(blk_mq_tags *drv_tags, blk_mq_tags *tags)
{
	if (!drv_tags || drv_tags == tags)
		return;
	for (unsigned int i = 0; i < drv_tags->nr_tags; i++) {
		request *rq = drv_tags->owner_rqs[i];
		if (rq && blk_mq_chunks_contain(tags, rq)) {
			WARN_ON_ONCE(atomic_read(&rq->refcount) != 0);
			__atomic_compare_exchange_n(&drv_tags->owner_rqs[i], &rq, nullptr, false, __ATOMIC_SEQ_CST,
						    __ATOMIC_SEQ_CST);
		}
	}
	unsigned long flags;
	spin_lock_irqsave(&drv_tags->lock, flags);
	spin_unlock_irqrestore(&drv_tags->lock, flags);
}

bool blk_mq_alloc_set_map_and_rqs(blk_mq_tag_set *set)
{
	if (blk_mq_is_shared_tags(set->flags)) {
		set->shared_tags = blk_mq_alloc_map_and_rqs(set, (unsigned int)-1, set->queue_depth);
		if (!set->shared_tags)
			return false;
		for (unsigned int i = 0; i < set->nr_hw_queues; i++)
			set->tags[i] = set->shared_tags;
		return true;
	}
	for (unsigned int i = 0; i < set->nr_hw_queues; i++) {
		if (!__blk_mq_alloc_map_and_rqs(set, (int)i)) {
			while (i--)
				blk_mq_free_map_and_rqs_at(set, i);
			return false;
		}
		cond_resched();
	}
	return true;
}

int blk_mq_alloc_set_map_and_rqs_reduce(blk_mq_tag_set *set)
{
	unsigned int depth = set->queue_depth;
	do {
		if (blk_mq_alloc_set_map_and_rqs(set))
			break;
		set->queue_depth >>= 1;
		if (set->queue_depth < set->reserved_tags + 1)
			break;
	} while (set->queue_depth);
	if (!set->queue_depth || set->queue_depth < set->reserved_tags + 1) {
		pr_err("blk-mq: failed to allocate request map\n");
		return -ENOMEM;
	}
	if (depth != set->queue_depth)
		pr_info("blk-mq: reduced tag depth (%u -> %u)\n", depth, set->queue_depth);
	return 0;
}

} // namespace

void blk_mq_update_queue_map(blk_mq_tag_set *set)
{
	if (set->nr_maps == 1)
		set->maps[HCTX_TYPE_DEFAULT].nr_queues = set->nr_hw_queues;
	if (set->ops->map_queues) {
		for (unsigned int i = 0; i < set->nr_maps; i++) {
			blk_mq_queue_map *qmap = &set->maps[i];
			unsigned int cpu;
			for_each_possible_cpu(cpu)
				qmap->cpu_to_queue[cpu] = 0;
		}
		set->ops->map_queues(set);
	} else {
		BUG_ON(set->nr_maps > 1);
		blk_mq_map_queues(&set->maps[HCTX_TYPE_DEFAULT]);
	}
}

void blk_mq_free_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx)
{
	if (list_empty(&tags->page_chunks))
		return;
	blk_mq_tags *drv_tags = blk_mq_is_shared_tags(set->flags) ? set->shared_tags
			      : (hctx_idx < set->nr_hw_queues ? set->tags[hctx_idx] : nullptr);
	if (tags->static_rqs && set->ops->exit_request) {
		for (unsigned int i = 0; i < tags->nr_tags; i++) {
			request *rq = tags->static_rqs[i];
			if (!rq)
				continue;
			set->ops->exit_request(set, rq, hctx_idx);
			tags->static_rqs[i] = nullptr;
		}
	}
	blk_mq_clear_rq_mapping(drv_tags, tags);
	while (!list_empty(&tags->page_chunks)) {
		rq_chunk *chunk = list_first_entry(&tags->page_chunks, rq_chunk, link);
		list_del(&chunk->link);
		__free_pages(chunk->pg, chunk->order);
		kfree(chunk);
	}
}

blk_mq_tags *blk_mq_alloc_map_and_rqs(blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int depth)
{
	blk_mq_tags *tags = blk_mq_alloc_rq_map(set, hctx_idx, depth);
	if (!tags)
		return nullptr;
	if (blk_mq_alloc_rqs(set, tags, hctx_idx, depth)) {
		kfree(tags->owner_rqs);
		kfree(tags->static_rqs);
		blk_mq_free_tags(tags);
		return nullptr;
	}
	return tags;
}

void blk_mq_free_map_and_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx)
{
	if (!tags)
		return;
	blk_mq_free_rqs(set, tags, hctx_idx);
	kfree(tags->owner_rqs);
	kfree(tags->static_rqs);
	blk_mq_free_tags(tags);
}

bool __blk_mq_alloc_map_and_rqs(blk_mq_tag_set *set, int hctx_idx)
{
	if (blk_mq_is_shared_tags(set->flags)) {
		set->tags[hctx_idx] = set->shared_tags;
		return true;
	}
	set->tags[hctx_idx] = blk_mq_alloc_map_and_rqs(set, (unsigned int)hctx_idx, set->queue_depth);
	return set->tags[hctx_idx] != nullptr;
}

void blk_mq_free_map_and_rqs_at(blk_mq_tag_set *set, unsigned int hctx_idx)
{
	if (!blk_mq_is_shared_tags(set->flags)) {
		blk_mq_tags *tags = set->tags[hctx_idx];
		set->tags[hctx_idx] = nullptr;
		blk_mq_free_map_and_rqs(set, tags, hctx_idx);
		return;
	}
	set->tags[hctx_idx] = nullptr;
}

int blk_mq_alloc_tag_set(blk_mq_tag_set *set)
{
	if (!set->nr_hw_queues || !set->queue_depth || set->queue_depth < set->reserved_tags + 1 ||
	    !set->ops || !set->ops->queue_rq || !set->ops->get_budget != !set->ops->put_budget)
		return -EINVAL;
	if (set->queue_depth > BLK_MQ_MAX_DEPTH) {
		pr_info("blk-mq: reduced tag depth to %u\n", BLK_MQ_MAX_DEPTH);
		set->queue_depth = BLK_MQ_MAX_DEPTH;
	}
	if (!set->nr_maps)
		set->nr_maps = 1;
	else if (set->nr_maps > HCTX_MAX_TYPES)
		return -EINVAL;
	// stand-in(block): a crash-dump capture kernel would use one small queue.
	if (set->nr_maps == 1 && set->nr_hw_queues > nr_cpu_ids)
		set->nr_hw_queues = nr_cpu_ids;

	int ret = -ENOMEM;
	if (set->flags & mq_blocking) {
		set->srcu = (srcu_struct *)kmalloc(sizeof(*set->srcu), GFP_KERNEL);
		if (!set->srcu)
			return -ENOMEM;
		if (init_srcu_struct(set->srcu)) {
			kfree(set->srcu);
			set->srcu = nullptr;
			return -ENOMEM;
		}
	}
	set->tags = (blk_mq_tags **)kcalloc(set->nr_hw_queues, sizeof(blk_mq_tags *), GFP_KERNEL);
	if (!set->tags)
		goto out_cleanup_srcu;
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		set->maps[i].cpu_to_queue = (unsigned int *)kcalloc(nr_cpu_ids, sizeof(unsigned int), GFP_KERNEL);
		if (!set->maps[i].cpu_to_queue)
			goto out_free_mq_map;
		set->maps[i].nr_queues = set->nr_hw_queues;
	}
	blk_mq_update_queue_map(set);
	ret = blk_mq_alloc_set_map_and_rqs_reduce(set);
	if (ret)
		goto out_free_mq_map;
	mutex_init(&set->tag_list_lock);
	INIT_LIST_HEAD(&set->tag_list);
	return 0;

out_free_mq_map:
	for (unsigned int i = 0; i < set->nr_maps; i++) {
		kfree(set->maps[i].cpu_to_queue);
		set->maps[i].cpu_to_queue = nullptr;
	}
	kfree(set->tags);
	set->tags = nullptr;
out_cleanup_srcu:
	if (set->srcu) {
		cleanup_srcu_struct(set->srcu);
		kfree(set->srcu);
		set->srcu = nullptr;
	}
	return ret;
}

int blk_mq_alloc_sq_tag_set(blk_mq_tag_set *set, const blk_mq_ops_table *ops, unsigned int queue_depth,
			    unsigned int set_flags)
{
	memset(set, 0, sizeof(*set));
	set->ops = ops;
	set->nr_hw_queues = 1;
	set->nr_maps = 1;
	set->queue_depth = queue_depth;
	set->numa_node = -1;
	set->flags = set_flags;
	return blk_mq_alloc_tag_set(set);
}

void blk_mq_free_tag_set(blk_mq_tag_set *set)
{
	for (unsigned int i = 0; i < set->nr_hw_queues; i++)
		blk_mq_free_map_and_rqs_at(set, i);
	if (blk_mq_is_shared_tags(set->flags)) {
		blk_mq_free_map_and_rqs(set, set->shared_tags, (unsigned int)-1);
		set->shared_tags = nullptr;
	}
	for (unsigned int j = 0; j < set->nr_maps; j++) {
		kfree(set->maps[j].cpu_to_queue);
		set->maps[j].cpu_to_queue = nullptr;
	}
	kfree(set->tags);
	set->tags = nullptr;
	if (set->srcu) {
		cleanup_srcu_struct(set->srcu);
		kfree(set->srcu);
		set->srcu = nullptr;
	}
}

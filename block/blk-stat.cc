// Request latency statistics per queue: per-CPU buckets filled at request
// completion, folded by each callback's timer.
#include <omvek/blk-stat.h>
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/bug.h>
#include <omvek/irqflags.h>
#include <omvek/math64.h>
#include <omvek/percpu.h>
#include <omvek/rculist.h>
#include <omvek/slab.h>

void blk_rq_stat_init(rq_stat *stat)
{
	stat->min = ~0ull;
	stat->max = stat->nr_samples = stat->mean = 0;
	stat->batch = 0;
}

void blk_rq_stat_sum(rq_stat *dst, rq_stat *src)
{
	if (dst->nr_samples + src->nr_samples <= dst->nr_samples)
		return;
	dst->min = src->min < dst->min ? src->min : dst->min;
	dst->max = src->max > dst->max ? src->max : dst->max;
	dst->mean = div_u64(src->batch + dst->mean * dst->nr_samples, dst->nr_samples + src->nr_samples);
	dst->nr_samples += src->nr_samples;
}

void blk_rq_stat_add(rq_stat *stat, u64 value)
{
	if (value < stat->min)
		stat->min = value;
	if (value > stat->max)
		stat->max = value;
	stat->batch += value;
	stat->nr_samples++;
}

void blk_stat_add(request *rq, u64 now)
{
	request_queue *q = rq->queue;
	blk_queue_stats *stats = q->stats;
	if (!stats)
		return;
	u64 value = now >= rq->issue_ns ? now - rq->issue_ns : 0;
	rcu_read_lock();
	unsigned long flags;
	local_irq_save(flags);
	stat_callback *cb;
	list_for_each_entry_rcu(cb, &stats->callbacks, list) {
		if (!blk_stat_is_active(cb))
			continue;
		int bucket = cb->bucket_fn(rq);
		if (bucket < 0)
			continue;
		rq_stat *s = per_cpu_ptr(cb->cpu_stat, smp_processor_id());
		blk_rq_stat_add(&s[bucket], value);
	}
	local_irq_restore(flags);
	rcu_read_unlock();
}

namespace {

void blk_stat_timer_fn(timer_list *t)
{
	stat_callback *cb = from_timer(cb, t, timer);
	for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
		blk_rq_stat_init(&cb->stat[bucket]);
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
		for (unsigned int bucket = 0; bucket < cb->buckets; bucket++) {
			blk_rq_stat_sum(&cb->stat[bucket], &cpu_stat[bucket]);
			blk_rq_stat_init(&cpu_stat[bucket]);
		}
	}
	cb->timer_fn(cb);
}

void blk_stat_free_callback_rcu(rcu_head *head)
{
	stat_callback *cb = container_of(head, stat_callback, rcu);
	free_percpu(cb->cpu_stat);
	kfree(cb->stat);
	kfree(cb);
}

} // namespace

stat_callback *blk_stat_alloc_callback(void (*timer_fn)(stat_callback *), int (*bucket_fn)(const request *),
				       unsigned int buckets, void *data)
{
	if (!buckets || buckets > 0xffffffffu / sizeof(rq_stat))
		return nullptr;
	stat_callback *cb = (stat_callback *)kmalloc(sizeof(*cb), GFP_KERNEL);
	if (!cb)
		return nullptr;
	cb->stat = (rq_stat *)kmalloc_array(buckets, sizeof(rq_stat), GFP_KERNEL);
	if (!cb->stat) {
		kfree(cb);
		return nullptr;
	}
	cb->cpu_stat = (rq_stat *)__alloc_percpu(buckets * sizeof(rq_stat), __alignof__(rq_stat));
	if (!cb->cpu_stat) {
		kfree(cb->stat);
		kfree(cb);
		return nullptr;
	}
	cb->timer_fn = timer_fn;
	cb->bucket_fn = bucket_fn;
	cb->data = data;
	cb->buckets = buckets;
	timer_setup(&cb->timer, blk_stat_timer_fn, 0);
	return cb;
}

void blk_stat_add_callback(request_queue *q, stat_callback *cb)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		rq_stat *cpu_stat = per_cpu_ptr(cb->cpu_stat, cpu);
		for (unsigned int bucket = 0; bucket < cb->buckets; bucket++)
			blk_rq_stat_init(&cpu_stat[bucket]);
	}
	unsigned long flags;
	spin_lock_irqsave(&q->stats->lock, flags);
	list_add_tail_rcu(&cb->list, &q->stats->callbacks);
	blk_queue_flag_set(queue_stats, q);
	spin_unlock_irqrestore(&q->stats->lock, flags);
}

void blk_stat_remove_callback(request_queue *q, stat_callback *cb)
{
	unsigned long flags;
	spin_lock_irqsave(&q->stats->lock, flags);
	list_del_rcu(&cb->list);
	if (list_empty(&q->stats->callbacks) && !q->stats->accounting)
		blk_queue_flag_clear(queue_stats, q);
	spin_unlock_irqrestore(&q->stats->lock, flags);
	timer_delete_sync(&cb->timer);
}

void blk_stat_free_callback(stat_callback *cb)
{
	if (cb)
		call_rcu(&cb->rcu, blk_stat_free_callback_rcu);
}

void blk_stat_disable_accounting(request_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(&q->stats->lock, flags);
	if (!--q->stats->accounting && list_empty(&q->stats->callbacks))
		blk_queue_flag_clear(queue_stats, q);
	spin_unlock_irqrestore(&q->stats->lock, flags);
}

void blk_stat_enable_accounting(request_queue *q)
{
	unsigned long flags;
	spin_lock_irqsave(&q->stats->lock, flags);
	if (!q->stats->accounting++ && list_empty(&q->stats->callbacks))
		blk_queue_flag_set(queue_stats, q);
	spin_unlock_irqrestore(&q->stats->lock, flags);
}

blk_queue_stats *blk_alloc_queue_stats(void)
{
	blk_queue_stats *stats = (blk_queue_stats *)kmalloc(sizeof(*stats), GFP_KERNEL);
	if (!stats)
		return nullptr;
	INIT_LIST_HEAD(&stats->callbacks);
	spin_lock_init(&stats->lock);
	stats->accounting = 0;
	return stats;
}

void blk_free_queue_stats(blk_queue_stats *stats)
{
	if (!stats)
		return;
	WARN_ON(!list_empty(&stats->callbacks));
	kfree(stats);
}

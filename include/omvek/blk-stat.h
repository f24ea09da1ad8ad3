// Request latency statistics: while a queue has callbacks (or accounting
// users), every completed request adds its dispatch-to-completion time to the
// per-CPU buckets its callbacks choose, and each callback's timer folds
// them into totals for its owner.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>
#include <omvek/rcupdate.h>
#include <omvek/spinlock.h>
#include <omvek/jiffies.h>
#include <omvek/timer.h>

struct request;
struct request_queue;

struct rq_stat {
	u64 mean;
	u64 min;	// all ones while empty
	u64 max;
	u32 nr_samples;
	u64 batch;	// values not yet folded into mean
};

struct stat_callback {
	list_head list;		// in the queue's callbacks, RCU
	timer_list timer;
	rq_stat *cpu_stat;	// per-CPU arrays of buckets
	rq_stat *stat;		// the folded buckets
	unsigned int buckets;
	int (*bucket_fn)(const request *rq);	// negative: not counted
	void (*timer_fn)(stat_callback *cb);
	void *data;
	rcu_head rcu;
};

struct blk_queue_stats {
	list_head callbacks;
	spinlock_t lock;
	int accounting;		// users that want dispatch times without a callback
};

void blk_rq_stat_init(rq_stat *stat);
void blk_rq_stat_add(rq_stat *stat, u64 value);
void blk_rq_stat_sum(rq_stat *dst, rq_stat *src);
// Called at request end for requests with rq_stats.
void blk_stat_add(request *rq, u64 now);
stat_callback *blk_stat_alloc_callback(void (*timer_fn)(stat_callback *), int (*bucket_fn)(const request *),
				       unsigned int buckets, void *data);
void blk_stat_add_callback(request_queue *q, stat_callback *cb);
void blk_stat_remove_callback(request_queue *q, stat_callback *cb);
void blk_stat_free_callback(stat_callback *cb);
void blk_stat_enable_accounting(request_queue *q);
void blk_stat_disable_accounting(request_queue *q);
blk_queue_stats *blk_alloc_queue_stats(void);
void blk_free_queue_stats(blk_queue_stats *stats);

// Folds the timer's buckets now (or after msecs) and calls the owner.
static inline void blk_stat_activate_msecs(stat_callback *cb, unsigned int msecs)
{
	mod_timer(&cb->timer, jiffies + msecs_to_jiffies(msecs));
}
static inline bool blk_stat_is_active(stat_callback *cb)
{
	return timer_pending(&cb->timer);
}

// Request latency statistics: folding buckets, the accounting count, and a
// callback that sees every completed request of its queue in its bucket.
#include <omvek/ktest.h>
#include <omvek/blk-mq.h>
#include <omvek/blk-stat.h>
#include <omvek/delay.h>
#include <omvek/mm.h>
#include "ram_fixture.h"

using blk_fixture::ram_mq_dev;
using blk_fixture::ram_mq_tag_set;

namespace {

void rq_stat_folding(ktest *t)
{
	rq_stat a, b, empty;
	blk_rq_stat_init(&a);
	blk_rq_stat_init(&b);
	blk_rq_stat_init(&empty);
	KEXPECT_EQ(t, a.min, ~0ull);
	blk_rq_stat_add(&b, 10);
	blk_rq_stat_add(&b, 30);
	blk_rq_stat_sum(&a, &b);
	KEXPECT_EQ(t, a.nr_samples, 2u);
	KEXPECT_EQ(t, a.mean, 20ull);
	KEXPECT_EQ(t, a.min, 10ull);
	KEXPECT_EQ(t, a.max, 30ull);
	// An empty source changes nothing, the mean included.
	blk_rq_stat_sum(&a, &empty);
	KEXPECT_EQ(t, a.nr_samples, 2u);
	KEXPECT_EQ(t, a.mean, 20ull);
	rq_stat c;
	blk_rq_stat_init(&c);
	blk_rq_stat_add(&c, 50);
	blk_rq_stat_sum(&a, &c);
	KEXPECT_EQ(t, a.nr_samples, 3u);
	KEXPECT_EQ(t, a.mean, 30ull);
	KEXPECT_EQ(t, a.max, 50ull);
}

struct stat_result {
	atomic_t calls;
	u32 samples[2];
	u64 min[2], max[2];
};

int by_direction(const request *rq)
{
	return (int)(rq->op_flags & 1);
}

void collect(stat_callback *cb)
{
	stat_result *r = (stat_result *)cb->data;
	for (int i = 0; i < 2; i++) {
		r->samples[i] = cb->stat[i].nr_samples;
		r->min[i] = cb->stat[i].min;
		r->max[i] = cb->stat[i].max;
	}
	atomic_inc(&r->calls);
}

int sync_io(bdev *b, u32 op, sector_t sector, page *pg)
{
	bio *bi = bio_alloc(b, 1, op, GFP_KERNEL);
	if (!bi)
		return -ENOMEM;
	bi->iter.sector = sector;
	(void)bio_add_page(bi, pg, PAGE_SIZE, 0);
	int err = submit_bio_wait(bi);
	bio_put(bi);
	return err;
}

void callbacks_see_completed_requests(ktest *t)
{
	ram_mq_tag_set ts(1, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 256);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	// Accounting users and callbacks both keep the flag up.
	blk_stat_enable_accounting(q);
	blk_stat_enable_accounting(q);
	blk_stat_disable_accounting(q);
	KEXPECT_TRUE(t, blk_queue_flag_test(queue_stats, q));
	blk_stat_disable_accounting(q);
	KEXPECT_FALSE(t, blk_queue_flag_test(queue_stats, q));

	stat_result r = {};
	stat_callback *cb = blk_stat_alloc_callback(collect, by_direction, 2, &r);
	KASSERT_TRUE(t, cb);
	blk_stat_add_callback(q, cb);
	KEXPECT_TRUE(t, blk_queue_flag_test(queue_stats, q));
	page *pg = alloc_page(GFP_KERNEL);
	if (KEXPECT_TRUE(t, pg)) {
		blk_stat_activate_msecs(cb, 200);
		for (int i = 0; i < 3; i++)
			KEXPECT_EQ(t, sync_io(dev.bd(), op_read, (sector_t)(8 * i), pg), 0);
		for (int i = 0; i < 2; i++)
			KEXPECT_EQ(t, sync_io(dev.bd(), op_write, (sector_t)(8 * i), pg), 0);
		for (int i = 0; i < 100 && !atomic_read(&r.calls); i++)
			msleep(10);
		KEXPECT_EQ(t, atomic_read(&r.calls), 1);
		KEXPECT_EQ(t, r.samples[0], 3u);
		KEXPECT_EQ(t, r.samples[1], 2u);
		KEXPECT_TRUE(t, r.min[0] <= r.max[0] && r.max[0] > 0);
		// An inactive callback counts nothing.
		KEXPECT_EQ(t, sync_io(dev.bd(), op_read, 0, pg), 0);
		blk_stat_activate_msecs(cb, 10);
		msleep(100);
		KEXPECT_EQ(t, atomic_read(&r.calls), 2);
		KEXPECT_EQ(t, r.samples[0], 0u);
		__free_pages(pg, 0);
	}
	blk_stat_remove_callback(q, cb);
	KEXPECT_FALSE(t, blk_queue_flag_test(queue_stats, q));
	blk_stat_free_callback(cb);
}

} // namespace

KTEST_SUITE(blk_stat, KTEST_CASE(rq_stat_folding), KTEST_CASE(callbacks_see_completed_requests));

// blk-mq on a RAM driver: the CPU-to-queue map, requests from every
// processor, unique tags under a submission stress, plugging, fair sharing
// between two queues of one tag set, nested freezes, quiescing, driver
// refusals, resizing, and draining a hardware queue whose last processor
// goes offline.
#include <omvek/ktest.h>
#include <omvek/blk-mq.h>
#include <omvek/completion.h>
#include <omvek/cpu.h>
#include <omvek/delay.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/kstrtox.h>
#include <omvek/kthread.h>
#include <omvek/mm.h>
#include <omvek/scatterlist.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <asm/msr.h>
#include "ram_fixture.h"

using blk_fixture::ram_mq_dev;
using blk_fixture::ram_mq_tag_set;

namespace {

// Requests of the submission stress; "blk_mq_stress=1000000" asks for the
// full million (about a minute of emulated time).
unsigned int stress_requests = 100000;

int __init blk_mq_stress_setup(char *s)
{
	unsigned int n;
	if (!kstrtouint(s, 0, &n) && n)
		stress_requests = n;
	return 1;
}
__setup("blk_mq_stress=", blk_mq_stress_setup);

struct io_counter {
	atomic_t done;
	atomic_t errors;
};

void count_end_io(bio *b)
{
	io_counter *c = (io_counter *)b->owner_data;
	if (b->status)
		atomic_inc(&c->errors);
	page *pg = b->vecs[0].page;
	bio_put(b);
	__free_pages(pg, 0);
	atomic_inc(&c->done);
}

// Submits one 4 KiB bio that ends in count_end_io; false without memory.
bool submit_one(bdev *bd, u32 op, sector_t sector, io_counter *c)
{
	page *pg = alloc_page(GFP_KERNEL);
	if (!pg)
		return false;
	bio *b = bio_alloc(bd, 1, op, GFP_KERNEL);
	if (!b) {
		__free_pages(pg, 0);
		return false;
	}
	b->iter.sector = sector;
	(void)bio_add_page(b, pg, PAGE_SIZE, 0);
	b->owner_data = c;
	b->on_complete = count_end_io;
	submit_bio(b);
	return true;
}

bool wait_done(io_counter *c, int want, unsigned int ms)
{
	for (unsigned int i = 0; i < ms && atomic_read(&c->done) < want; i++)
		msleep(1);
	return atomic_read(&c->done) == want;
}

struct stress_worker {
	ram_mq_dev *dev;
	unsigned int count;
	unsigned int seed;
	io_counter io;
	completion finished;
};

// Submits in plugged batches of 16, reads and writes at random sectors.
int stress_fn(void *arg)
{
	stress_worker *w = (stress_worker *)arg;
	ktest_rng rng = {w->seed};
	unsigned int sent = 0;
	while (sent < w->count) {
		blk_plug plug;
		blk_start_plug_nr_ios(&plug, 16);
		for (unsigned int i = 0; i < 16 && sent < w->count; i++, sent++) {
			u32 op = rng.below(2) ? op_write : op_read;
			if (!submit_one(w->dev->bd(), op, (sector_t)rng.below(1024) * 8, &w->io))
				atomic_inc(&w->io.errors);
		}
		blk_finish_plug(&plug);
	}
	while (atomic_read(&w->io.done) + atomic_read(&w->io.errors) < (int)w->count)
		msleep(1);
	complete(&w->finished);
	return 0;
}

// Runs workers on every online processor (one when alone); total requests
// in all.
bool run_stress(ktest *t, ram_mq_dev *dev, unsigned int total)
{
	stress_worker w[NR_CPUS];
	unsigned int n = 0, cpu;
	unsigned int online = num_online_cpus();
	for_each_online_cpu(cpu) {
		stress_worker *s = &w[n];
		s->dev = dev;
		s->count = total / online;
		s->seed = 0x9e3779b9u * (cpu + 1);
		atomic_set(&s->io.done, 0);
		atomic_set(&s->io.errors, 0);
		init_completion(&s->finished);
		task_struct *k = kthread_create_on_cpu(stress_fn, s, cpu, "blk-stress/%u");
		if (IS_ERR(k))
			return false;
		wake_up_process(k);
		n++;
	}
	bool ok = true;
	for (unsigned int i = 0; i < n; i++) {
		wait_for_completion(&w[i].finished);
		ok &= KEXPECT_EQ(t, atomic_read(&w[i].io.errors), 0);
		ok &= KEXPECT_EQ(t, atomic_read(&w[i].io.done), (int)w[i].count);
	}
	return ok;
}

void blk_mq_tag_set_validation(ktest *t)
{
	struct {
		unsigned int nr_hw, depth, reserved;
		int err;
		unsigned int got_hw, got_depth;
	} cases[] = {
		{1, 20000, 0, 0, 1, BLK_MQ_MAX_DEPTH},
		{1, 2, 2, -EINVAL, 0, 0},
		{0, 8, 0, -EINVAL, 0, 0},
		{8, 8, 0, 0, nr_cpu_ids, 8},
	};
	for (auto &c : cases) {
		blk_mq_tag_set set;
		memset(&set, 0, sizeof(set));
		set.ops = &ram_mq_dev::ops;
		set.nr_hw_queues = c.nr_hw;
		set.queue_depth = c.depth;
		set.reserved_tags = c.reserved;
		set.numa_node = -1;
		int err = blk_mq_alloc_tag_set(&set);
		KEXPECT_EQ(t, err, c.err);
		if (err)
			continue;
		KEXPECT_EQ(t, set.nr_hw_queues, c.got_hw);
		KEXPECT_EQ(t, set.queue_depth, c.got_depth);
		blk_mq_free_tag_set(&set);
	}
	KEXPECT_EQ(t, blk_mq_fair_share(64, 3), 22u);
	KEXPECT_EQ(t, blk_mq_fair_share(8, 5), 4u);
	KEXPECT_EQ(t, blk_mq_fair_share(16, 10), 4u);
}

// Two hardware queues on four processors: each software queue goes to the
// queue of its processor's group, and requests from every processor land
// there.
void blk_mq_requests_reach_mapped_queue(ktest *t)
{
	ram_mq_tag_set ts(2, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	// A single-map set has at most one queue per processor id.
	KEXPECT_EQ(t, q->nr_hw_queues, min(2u, nr_cpu_ids));
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		blk_mq_ctx *ctx = blk_mq_get_ctx_of(q, cpu);
		unsigned int want = ts.rs.set.maps[0].cpu_to_queue[cpu];
		KEXPECT_TRUE(t, ctx->hctx_by_type[HCTX_TYPE_DEFAULT] == q->hctx_table[want]);
		KEXPECT_TRUE(t, cpumask_test_cpu(cpu, &q->hctx_table[want]->cpu_set));
	}
	if (num_possible_cpus() >= 4) {
		// Even groups of neighbours: 0-1 and 2-3.
		for (unsigned int c = 0; c < 4; c++)
			KEXPECT_EQ(t, ts.rs.set.maps[0].cpu_to_queue[c], c / 2);
	}
	KEXPECT_TRUE(t, run_stress(t, &dev, 64 * num_online_cpus()));
	for_each_online_cpu(cpu)
		KEXPECT_EQ(t, atomic_read(&ts.rs.cpu_hctx[cpu]), (int)ts.rs.set.maps[0].cpu_to_queue[cpu]);
	KEXPECT_EQ(t, atomic_read(&ts.rs.cpu_mismatch), 0);
	KEXPECT_EQ(t, atomic_read(&ts.rs.dup_tags), 0);
}

// Many requests from every processor through a shallow queue: no tag is
// ever handed out twice, and every request completes.
void blk_mq_tags_unique_under_stress(ktest *t)
{
	ram_mq_tag_set ts(2, 8);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	ram_mq_dev other(&ts.rs, 8192);	// a second queue: the tags are shared
	KASSERT_TRUE(t, other.ok());
	// One request per bio: neighbours would merge.
	blk_queue_flag_set(queue_nomerges, dev.q());
	KEXPECT_TRUE(t, run_stress(t, &dev, stress_requests));
	KEXPECT_EQ(t, atomic_read(&ts.rs.dup_tags), 0);
	KEXPECT_EQ(t, atomic_read(&ts.rs.queued), (int)(stress_requests / num_online_cpus() * num_online_cpus()));
}

void blk_mq_plug_batches_and_flushes(ktest *t)
{
	ram_mq_tag_set ts(1, 64);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	// One batch fills the plug's cache: one request and seven cached.
	blk_plug plug;
	blk_start_plug_nr_ios(&plug, 8);
	request *first = blk_mq_alloc_request(q, op_drv_in, 0);
	KASSERT_TRUE(t, !IS_ERR(first));
	unsigned int cached = 0;
	for (request *rq = plug.cached_requests.head; rq; rq = rq_list_next(rq))
		cached++;
	KEXPECT_EQ(t, cached, 7u);
	request *second = blk_mq_alloc_request(q, op_drv_in, 0);
	KEXPECT_TRUE(t, !IS_ERR(second) && second->tag != first->tag);
	KEXPECT_EQ(t, plug.nr_ios, 1);
	blk_mq_free_request(first);
	if (!IS_ERR(second))
		blk_mq_free_request(second);
	blk_finish_plug(&plug);
	KEXPECT_TRUE(t, rq_list_empty(&plug.cached_requests));

	// 33 requests in one plug: the plug is flushed once, before the 33rd.
	dev.hold = true;
	io_counter io = {};
	blk_start_plug(&plug);
	for (unsigned int i = 0; i < 33; i++)
		KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, (sector_t)i * 64, &io));
	KEXPECT_EQ(t, atomic_read(&dev.nheld), 32);
	KEXPECT_EQ(t, plug.request_count, 1);
	blk_finish_plug(&plug);
	KEXPECT_EQ(t, atomic_read(&dev.nheld), 33);
	dev.complete_held(~0u);
	KEXPECT_TRUE(t, wait_done(&io, 33, 1000));
	KEXPECT_EQ(t, atomic_read(&ts.rs.dup_tags), 0);
}

// Adjacent plugged bios merge into one request.
void blk_mq_plug_merges_adjacent(ktest *t)
{
	ram_mq_tag_set ts(1, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	io_counter io = {};
	blk_plug plug;
	blk_start_plug(&plug);
	for (unsigned int i = 0; i < 4; i++)
		KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, 100 + (sector_t)i * 8, &io));
	blk_finish_plug(&plug);
	KEXPECT_TRUE(t, wait_done(&io, 4, 1000));
	KEXPECT_EQ(t, atomic_read(&ts.rs.queued), 1);
}

// Two queues on one tag set: sharing switches on with the second and off
// with its destruction; while both are active, a queue holding its share
// of the tags gets no more.
void blk_mq_fair_sharing_two_queues(ktest *t)
{
	ram_mq_tag_set ts(1, 32);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev a(&ts.rs, 8192);
	KASSERT_TRUE(t, a.ok());
	::hctx *ha = a.q()->hctx_table[0];
	KEXPECT_FALSE(t, ha->flags & mq_queue_shared);
	{
		ram_mq_dev b(&ts.rs, 8192);
		KASSERT_TRUE(t, b.ok());
		KEXPECT_TRUE(t, ha->flags & mq_queue_shared);
		KEXPECT_TRUE(t, b.q()->hctx_table[0]->flags & mq_queue_shared);
		// b becomes an active user.
		request *rb = blk_mq_alloc_request(b.q(), op_drv_in, alloc_nowait);
		KASSERT_TRUE(t, !IS_ERR(rb));
		a.hold = true;
		io_counter io = {};
		for (unsigned int i = 0; i < 16; i++)
			KEXPECT_TRUE(t, submit_one(a.bd(), op_write, (sector_t)i * 64, &io));
		KEXPECT_EQ(t, atomic_read(&a.nheld), 16);
		KEXPECT_EQ(t, atomic_read(&ha->driver_tags->active_users), 2);
		request *ra = blk_mq_alloc_request(a.q(), op_drv_in, alloc_nowait);
		KEXPECT_TRUE(t, IS_ERR(ra) && PTR_ERR(ra) == -EAGAIN);
		if (!IS_ERR(ra))
			blk_mq_free_request(ra);
		request *rb2 = blk_mq_alloc_request(b.q(), op_drv_in, alloc_nowait);
		KEXPECT_TRUE(t, !IS_ERR(rb2));
		if (!IS_ERR(rb2))
			blk_mq_free_request(rb2);
		blk_mq_free_request(rb);
		a.complete_held(~0u);
		KEXPECT_TRUE(t, wait_done(&io, 16, 1000));
	}
	KEXPECT_FALSE(t, ha->flags & mq_queue_shared);
	request *ra = blk_mq_alloc_request(a.q(), op_drv_in, alloc_nowait);
	KEXPECT_TRUE(t, !IS_ERR(ra));
	if (!IS_ERR(ra))
		blk_mq_free_request(ra);
}

// With every tag taken, a no-wait allocation fails and leaves the queue's
// usage count as it was.
void blk_mq_nowait_alloc_when_full(ktest *t)
{
	ram_mq_tag_set ts(1, 4);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 64);
	KASSERT_TRUE(t, dev.ok());
	request *rqs[4];
	for (auto &rq : rqs) {
		rq = blk_mq_alloc_request(dev.q(), op_drv_in, alloc_nowait);
		KASSERT_TRUE(t, !IS_ERR(rq));
	}
	request *more = blk_mq_alloc_request(dev.q(), op_drv_in, alloc_nowait);
	KEXPECT_TRUE(t, IS_ERR(more) && PTR_ERR(more) == -EAGAIN);
	KEXPECT_EQ(t, blk_mq_unique_tag(rqs[1]) >> 16, 0u);
	for (auto &rq : rqs)
		blk_mq_free_request(rq);
	// Freed tags are free again.
	more = blk_mq_alloc_request(dev.q(), op_drv_in, alloc_nowait);
	KEXPECT_TRUE(t, !IS_ERR(more));
	if (!IS_ERR(more))
		blk_mq_free_request(more);
	KEXPECT_TRUE(t, IS_ERR(blk_mq_alloc_request_hctx(dev.q(), op_drv_in, alloc_nowait, 0)) &&
			      PTR_ERR(blk_mq_alloc_request_hctx(dev.q(), op_drv_in, alloc_nowait, 0)) == -EINVAL);
	request *bad = blk_mq_alloc_request_hctx(dev.q(), op_drv_in, alloc_nowait | alloc_reserved, 1);
	KEXPECT_TRUE(t, IS_ERR(bad) && PTR_ERR(bad) == -EIO);
}

// Nested freezes: the queue drains every request, stays closed until the
// second unfreeze, and the second freeze does not run the queues again.
void blk_mq_nested_freeze_drains(ktest *t)
{
	ram_mq_tag_set ts(2, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	dev.hold = true;
	io_counter io = {};
	for (unsigned int i = 0; i < 6; i++)
		KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, (sector_t)i * 64, &io));
	KEXPECT_EQ(t, atomic_read(&dev.nheld), 6);
	blk_freeze_queue_start(q);
	blk_freeze_queue_start(q);
	KEXPECT_EQ(t, q->freeze_depth, 2);
	// Requests are in flight: the wait times out.
	KEXPECT_EQ(t, blk_mq_freeze_queue_wait_timeout(q, 2), 0);
	dev.complete_held(~0u);
	KEXPECT_TRUE(t, blk_mq_freeze_queue_wait_timeout(q, HZ) > 0);
	KEXPECT_TRUE(t, wait_done(&io, 6, 1000));
	// Closed: a no-wait entry is refused.
	KEXPECT_EQ(t, blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
	blk_mq_unfreeze_queue(q);
	KEXPECT_EQ(t, blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), -EAGAIN);
	blk_mq_unfreeze_queue(q);
	KASSERT_EQ(t, blk_queue_enter(q, BLK_MQ_REQ_NOWAIT), 0);
	blk_queue_exit(q);
	dev.hold = false;
	KEXPECT_TRUE(t, submit_one(dev.bd(), op_read, 0, &io));
	KEXPECT_TRUE(t, wait_done(&io, 7, 1000));
}

// Submissions to a quiesced queue wait in the software queues and reach
// the driver right after the last unquiesce.
void blk_mq_quiesce_holds_dispatch(ktest *t)
{
	ram_mq_tag_set ts(1, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	blk_mq_quiesce_queue(q);
	blk_mq_quiesce_queue(q);
	io_counter io = {};
	for (unsigned int i = 0; i < 3; i++)
		KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, (sector_t)i * 64, &io));
	msleep(5);
	KEXPECT_EQ(t, atomic_read(&ts.rs.queued), 0);
	blk_mq_unquiesce_queue(q);
	msleep(5);
	KEXPECT_EQ(t, atomic_read(&ts.rs.queued), 0);
	blk_mq_unquiesce_queue(q);
	KEXPECT_TRUE(t, wait_done(&io, 3, 1000));
	KEXPECT_EQ(t, atomic_read(&ts.rs.queued), 3);
	u64 mark = ktest_log_mark();
	blk_mq_unquiesce_queue(q);
	KEXPECT_TRUE(t, ktest_log_count(mark, "WARNING") >= 1);
	KEXPECT_FALSE(t, blk_queue_quiesced(q));
}

// A driver that answers "resource busy" keeps its requests: they wait on
// the dispatch list and go out once it takes them.
void blk_mq_driver_busy_retries(ktest *t)
{
	ram_mq_tag_set ts(1, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	dev.answer = sts_resource;
	io_counter io = {};
	KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, 0, &io));
	KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, 512, &io));
	msleep(10);
	KEXPECT_EQ(t, atomic_read(&io.done), 0);
	KEXPECT_TRUE(t, atomic_read(&ts.rs.queue_rq_calls) >= 2);
	::hctx *h = dev.q()->hctx_table[0];
	KEXPECT_FALSE(t, list_empty(&h->dispatch_list));
	dev.answer = sts_ok;
	blk_mq_run_hw_queues(dev.q(), false);
	KEXPECT_TRUE(t, wait_done(&io, 2, 1000));
	KEXPECT_EQ(t, atomic_read(&io.errors), 0);
	// Other statuses end the request with them.
	dev.answer = sts_medium;
	KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, 0, &io));
	KEXPECT_TRUE(t, wait_done(&io, 3, 1000));
	KEXPECT_EQ(t, atomic_read(&io.errors), 1);
	dev.answer = sts_ok;
}

// A request the driver hands back through the requeue list is dispatched
// again: at the head of its software queue, or (prepared by the driver) at
// the tail of the dispatch list.
void blk_mq_requeue_redispatches(ktest *t)
{
	ram_mq_tag_set ts(1, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	const u32 prepared[] = {0, rq_driver_prepped};
	for (u32 prepped : prepared) {
		dev.hold = true;
		io_counter io = {};
		int calls = atomic_read(&ts.rs.queue_rq_calls);
		KEXPECT_TRUE(t, submit_one(dev.bd(), op_write, 8, &io));
		KASSERT_EQ(t, atomic_read(&dev.nheld), 1);
		blk_fixture::ram_mq_cmd *cmd;
		{
			spin_lock_irqsave_guard g(&dev.lock);
			cmd = list_first_entry(&dev.held, blk_fixture::ram_mq_cmd, link);
			list_del_init(&cmd->link);
			atomic_dec(&dev.nheld);
		}
		request *rq = blk_mq_rq_from_pdu(cmd);
		__atomic_store_n(&ts.rs.busy[rq->hctx->index][rq->tag], 0, __ATOMIC_SEQ_CST);
		rq->req_flags |= prepped;
		blk_mq_requeue_request(rq, true);
		for (int i = 0; i < 1000 && atomic_read(&dev.nheld) < 1; i++)
			msleep(1);
		KEXPECT_EQ(t, atomic_read(&dev.nheld), 1);
		KEXPECT_EQ(t, atomic_read(&ts.rs.queue_rq_calls), calls + 2);
		dev.complete_held(~0u);
		KEXPECT_TRUE(t, wait_done(&io, 1, 1000));
	}
	KEXPECT_EQ(t, atomic_read(&ts.rs.dup_tags), 0);
}

// Fewer and more hardware queues on a live set, with I/O before and after.
void blk_mq_resize_hw_queues(ktest *t)
{
	ram_mq_tag_set ts(2, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	unsigned int want_more = min(2u, nr_cpu_ids);
	blk_mq_update_nr_hw_queues(&ts.rs.set, 1);
	KEXPECT_EQ(t, dev.q()->nr_hw_queues, 1u);
	KEXPECT_TRUE(t, run_stress(t, &dev, 32 * num_online_cpus()));
	blk_mq_update_nr_hw_queues(&ts.rs.set, 2);
	KEXPECT_EQ(t, dev.q()->nr_hw_queues, want_more);
	KEXPECT_TRUE(t, run_stress(t, &dev, 32 * num_online_cpus()));
	KEXPECT_EQ(t, blk_mq_update_nr_requests(dev.q(), 8), 0);
	KEXPECT_EQ(t, dev.q()->nr_requests, 8u);
	KEXPECT_EQ(t, blk_mq_update_nr_requests(dev.q(), 4096), -EINVAL);
	KEXPECT_TRUE(t, run_stress(t, &dev, 32 * num_online_cpus()));
	KEXPECT_EQ(t, atomic_read(&ts.rs.dup_tags), 0);
}

// A request's data as scatter-gather entries: vectors cut at the segment
// size, and a following bio's vector joined to the last entry when it is
// physically contiguous and fits.
void blk_mq_map_sg_segments(ktest *t)
{
	ram_mq_tag_set ts(1, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	page *pg = alloc_pages(GFP_KERNEL, 2);
	KASSERT_TRUE(t, pg);
	struct {
		unsigned int max_segment_size;
		int entries;
		unsigned int first_len;
	} cases[] = {{4096, 3, 4096}, {65536, 1, 10240}};
	for (auto &c : cases) {
		q->limits.max_segment_size = c.max_segment_size;
		bio *b1 = bio_alloc(dev.bd(), 1, op_drv_out, GFP_KERNEL);
		bio *b2 = bio_alloc(dev.bd(), 1, op_drv_out, GFP_KERNEL);
		KASSERT_TRUE(t, b1 && b2);
		(void)bio_add_page(b1, pg, 8192, 0);
		(void)bio_add_page(b2, pg, 2048, 8192);
		request *rq = blk_mq_alloc_request(q, op_drv_out, 0);
		KASSERT_TRUE(t, !IS_ERR(rq));
		rq->bio = b1;
		b1->next = b2;
		rq->biotail = b2;
		rq->data_len = 10240;
		rq->nr_segments = (u16)blk_recalc_rq_segments(rq);
		scatterlist sgl[4];
		sg_init_table(sgl, 4);
		scatterlist *last = nullptr;
		KEXPECT_EQ(t, __blk_rq_map_sg(q, rq, sgl, &last), c.entries);
		KEXPECT_EQ(t, sgl[0].length, c.first_len);
		KEXPECT_TRUE(t, last == &sgl[c.entries - 1] && sg_is_last(last));
		rq->bio = rq->biotail = nullptr;
		rq->data_len = 0;
		blk_mq_free_request(rq);
		b1->next = nullptr;
		bio_put(b1);
		bio_put(b2);
	}
	__free_pages(pg, 2);
}

int refuse_second(bio *, bio *src, void *data)
{
	return src == data ? -ENOMEM : 0;
}

// Clones of a request's bios for a stacked request: all or none.
void blk_mq_prep_clone_all_or_none(ktest *t)
{
	ram_mq_tag_set ts(1, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 64);
	KASSERT_TRUE(t, dev.ok());
	request *src = blk_mq_alloc_request(dev.q(), op_drv_out, 0);
	request *rq = blk_mq_alloc_request(dev.q(), op_drv_out, 0);
	KASSERT_TRUE(t, !IS_ERR(src) && !IS_ERR(rq));
	page *pg = alloc_page(GFP_KERNEL);
	bio *b1 = bio_alloc(dev.bd(), 1, op_drv_out, GFP_KERNEL);
	bio *b2 = bio_alloc(dev.bd(), 1, op_drv_out, GFP_KERNEL);
	KASSERT_TRUE(t, pg && b1 && b2);
	(void)bio_add_page(b1, pg, 1024, 0);
	(void)bio_add_page(b2, pg, 1024, 1024);
	src->bio = b1;
	b1->next = b2;
	src->biotail = b2;
	src->sector = 40;
	src->data_len = 2048;
	src->nr_segments = 2;
	KEXPECT_EQ(t, blk_rq_prep_clone(rq, src, nullptr, GFP_KERNEL, refuse_second, b2), -ENOMEM);
	KEXPECT_TRUE(t, rq->bio == nullptr);
	KEXPECT_EQ(t, blk_rq_prep_clone(rq, src, nullptr, GFP_KERNEL, nullptr, nullptr), 0);
	KEXPECT_TRUE(t, rq->bio && rq->bio->vecs == b1->vecs && rq->biotail->vecs == b2->vecs);
	KEXPECT_EQ(t, rq->sector, 40);
	KEXPECT_EQ(t, rq->data_len, 2048u);
	KEXPECT_EQ(t, rq->nr_segments, 2);
	blk_rq_unprep_clone(rq);
	KEXPECT_TRUE(t, rq->bio == nullptr);
	src->bio = src->biotail = nullptr;
	b1->next = nullptr;
	bio_put(b1);
	bio_put(b2);
	__free_pages(pg, 0);
	rq->data_len = src->data_len = 0;
	blk_mq_free_request(rq);
	blk_mq_free_request(src);
}

struct offline_args {
	unsigned int cpu;
	int ret;
	completion done;
};

int offline_fn(void *arg)
{
	offline_args *a = (offline_args *)arg;
	a->ret = remove_cpu(a->cpu);
	complete(&a->done);
	return 0;
}

// Taking the last online processor of a hardware queue offline waits until
// the queue's requests have completed; new requests go elsewhere meanwhile.
void blk_mq_offline_last_cpu_drains(ktest *t)
{
	if (num_online_cpus() < 4 || !cpu_online(2) || !cpu_online(3))
		KTEST_SKIP(t, "needs processors 2 and 3 online");
	ram_mq_tag_set ts(2, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	::hctx *h1 = q->hctx_table[ts.rs.set.maps[0].cpu_to_queue[3]];
	KASSERT_TRUE(t, h1 == q->hctx_table[ts.rs.set.maps[0].cpu_to_queue[2]]);
	KASSERT_TRUE(t, remove_cpu(2) == 0);
	dev.hold = true;
	// Three requests from processor 3, held by the driver.
	stress_worker w;
	w.dev = &dev;
	w.count = 3;
	w.seed = 7;
	atomic_set(&w.io.done, 0);
	atomic_set(&w.io.errors, 0);
	init_completion(&w.finished);
	task_struct *k = kthread_create_on_cpu(stress_fn, &w, 3, "blk-sub/%u");
	KASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	for (int i = 0; i < 1000 && atomic_read(&dev.nheld) < 3; i++)
		msleep(1);
	KEXPECT_EQ(t, atomic_read(&dev.nheld), 3);
	offline_args a;
	a.cpu = 3;
	a.ret = -1;
	init_completion(&a.done);
	task_struct *off = kthread_run(offline_fn, &a, "blk-offline");
	KASSERT_TRUE(t, !IS_ERR(off));
	// The unplug waits for the requests.
	for (int i = 0; i < 1000 && !((READ_ONCE(h1->state_bits) >> hs_inactive) & 1); i++)
		msleep(1);
	KEXPECT_TRUE(t, (READ_ONCE(h1->state_bits) >> hs_inactive) & 1);
	msleep(20);
	KEXPECT_FALSE(t, try_wait_for_completion(&a.done));
	dev.hold = false;
	dev.complete_held(~0u);
	wait_for_completion(&a.done);
	KEXPECT_EQ(t, a.ret, 0);
	wait_for_completion(&w.finished);
	KEXPECT_EQ(t, atomic_read(&w.io.done), 3);
	// New I/O goes through the other queue.
	io_counter io = {};
	KEXPECT_TRUE(t, submit_one(dev.bd(), op_read, 0, &io));
	KEXPECT_TRUE(t, wait_done(&io, 1, 1000));
	KEXPECT_EQ(t, add_cpu(3), 0);
	KEXPECT_EQ(t, add_cpu(2), 0);
	KEXPECT_FALSE(t, (READ_ONCE(h1->state_bits) >> hs_inactive) & 1);
}

// Requests left in the software queue of a processor that dies are moved to
// its hardware queue's dispatch list and go out from there.
void blk_mq_dead_cpu_requests_dispatched(ktest *t)
{
	if (num_online_cpus() < 4 || !cpu_online(2) || !cpu_online(3))
		KTEST_SKIP(t, "needs processors 2 and 3 online");
	ram_mq_tag_set ts(2, 16);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 8192);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	::hctx *h = q->hctx_table[ts.rs.set.maps[0].cpu_to_queue[3]];
	blk_mq_quiesce_queue(q);
	stress_worker w;
	w.dev = &dev;
	w.count = 2;
	w.seed = 11;
	atomic_set(&w.io.done, 0);
	atomic_set(&w.io.errors, 0);
	init_completion(&w.finished);
	task_struct *k = kthread_create_on_cpu(stress_fn, &w, 3, "blk-sub/%u");
	KASSERT_TRUE(t, !IS_ERR(k));
	wake_up_process(k);
	blk_mq_ctx *ctx = blk_mq_get_ctx_of(q, 3);
	for (int i = 0; i < 1000 && list_empty(&ctx->pending[h->type]); i++)
		msleep(1);
	msleep(5);
	KEXPECT_FALSE(t, list_empty(&ctx->pending[h->type]));
	KASSERT_EQ(t, remove_cpu(3), 0);
	KEXPECT_TRUE(t, list_empty(&ctx->pending[h->type]));
	KEXPECT_FALSE(t, list_empty(&h->dispatch_list));
	KEXPECT_EQ(t, atomic_read(&ts.rs.queued), 0);
	blk_mq_unquiesce_queue(q);
	wait_for_completion(&w.finished);
	KEXPECT_EQ(t, atomic_read(&w.io.done), 2);
	KEXPECT_EQ(t, add_cpu(3), 0);
}

void blk_mq_tag_get_put_bench(ktest *t)
{
	ram_mq_tag_set ts(1, 64);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 64);
	KASSERT_TRUE(t, dev.ok());
	request_queue *q = dev.q();
	rq_alloc_params data = {};
	data.q = q;
	data.flags = alloc_nowait;
	data.op_flags = op_read;
	data.ctx = blk_mq_get_ctx_of(q, smp_processor_id());
	data.hctx = data.ctx->hctx_by_type[HCTX_TYPE_READ];
	constexpr unsigned int rounds = 2000;
	u64 start = rdtsc();
	for (unsigned int i = 0; i < rounds; i++) {
		unsigned int tag = blk_mq_get_tag(&data);
		blk_mq_put_tag(data.hctx->driver_tags, data.ctx, tag);
	}
	u64 ticks = rdtsc() - start;
	ktest_bench_report(t, "blk-mq tag get+put: %llu instructions/pair", (unsigned long long)(ticks / rounds));
}

void blk_mq_submit_to_queue_rq_bench(ktest *t)
{
	ram_mq_tag_set ts(1, 64);
	KASSERT_EQ(t, ts.err, 0);
	ram_mq_dev dev(&ts.rs, 64);
	KASSERT_TRUE(t, dev.ok());
	page *pg = alloc_page(GFP_KERNEL);
	KASSERT_TRUE(t, pg);
	constexpr unsigned int rounds = 500;
	u64 sum = 0;
	for (unsigned int i = 0; i < rounds; i++) {
		bio *b = bio_alloc(dev.bd(), 1, op_read, GFP_KERNEL);
		(void)bio_add_page(b, pg, 512, 0);
		u64 start = rdtsc();
		submit_bio(b);
		sum += ts.rs.last_queue_rq_tsc - start;
		bio_put(b);
	}
	__free_pages(pg, 0);
	ktest_bench_report(t, "submit_bio to the driver's queue_rq on an idle queue: %llu instructions",
			   (unsigned long long)(sum / rounds));
}

} // namespace

KTEST_SUITE(blk_mq, KTEST_CASE(blk_mq_tag_set_validation), KTEST_CASE(blk_mq_requests_reach_mapped_queue),
	    KTEST_CASE(blk_mq_tags_unique_under_stress), KTEST_CASE(blk_mq_plug_batches_and_flushes),
	    KTEST_CASE(blk_mq_plug_merges_adjacent), KTEST_CASE(blk_mq_fair_sharing_two_queues),
	    KTEST_CASE(blk_mq_nowait_alloc_when_full), KTEST_CASE(blk_mq_nested_freeze_drains),
	    KTEST_CASE(blk_mq_quiesce_holds_dispatch), KTEST_CASE(blk_mq_driver_busy_retries), KTEST_CASE(blk_mq_requeue_redispatches),
	    KTEST_CASE(blk_mq_resize_hw_queues), KTEST_CASE(blk_mq_map_sg_segments),
	    KTEST_CASE(blk_mq_prep_clone_all_or_none), KTEST_CASE(blk_mq_offline_last_cpu_drains),
	    KTEST_CASE(blk_mq_dead_cpu_requests_dispatched),
	    KTEST_BENCH(blk_mq_tag_get_put_bench), KTEST_BENCH(blk_mq_submit_to_queue_rq_bench));

// Test disks kept in memory: a bio-based disk that logs the pieces it is
// handed, and a blk-mq driver over a tag set that checks every tag it sees
// is not already in use and can hold requests back.
#pragma once

#include <omvek/blk-mq.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/vmalloc.h>
#include <asm/msr.h>

namespace blk_fixture {

// Copies between a bio's data and a byte array at its start sector.
static inline void ram_copy(char *data, bio *b, bool to_bio)
{
	bvec_iter it = b->iter;
	u64 pos = it.sector << SECTOR_SHIFT;
	while (it.bytes_left) {
		const bvec *bv = &b->vecs[it.index];
		unsigned int off = bv->offset + it.index_done;
		unsigned int len = bv->length - it.index_done;
		if (len > it.bytes_left)
			len = it.bytes_left;
		page *pg = bv->page + off / PAGE_SIZE;
		off %= PAGE_SIZE;
		if (len > PAGE_SIZE - off)
			len = PAGE_SIZE - off;
		char *p = (char *)kmap_local_page(pg);
		if (to_bio)
			memcpy(p + off, data + pos, len);
		else
			memcpy(data + pos, p + off, len);
		kunmap_local(p);
		pos += len;
		bvec_iter_advance(b->vecs, &it, len);
	}
}

struct piece {
	u32 op;
	sector_t sector;
	unsigned int sectors;
	unsigned short vecs;
};

// ---- Bio-based disk -----------------------------------------------------------------------

struct ram_bio_disk {
	gendisk *disk = nullptr;
	char *data = nullptr;
	sector_t sectors = 0;
	static constexpr unsigned int max_log = 16;
	piece log[max_log];
	unsigned int nlog = 0;
	unsigned int pieces = 0;
	unsigned int writes = 0;

	static void submit(bio *b)
	{
		b = bio_split_to_limits(b);
		if (!b)
			return;
		ram_bio_disk *d = (ram_bio_disk *)b->bdev->disk->driver_data;
		if (d->nlog < max_log)
			d->log[d->nlog++] = piece{bio_op(b), b->iter.sector, bio_sectors(b), b->vec_count};
		d->pieces++;
		switch (bio_op(b)) {
		case op_read:
			ram_copy(d->data, b, true);
			break;
		case op_write:
			d->writes++;
			ram_copy(d->data, b, false);
			break;
		case op_discard:
			memset(d->data + (b->iter.sector << SECTOR_SHIFT), 0, b->iter.bytes_left);
			break;
		default:
			b->status = sts_not_supported;
			break;
		}
		bio_endio(b);
	}

	static constexpr block_device_ops_table ops = {.submit_bio = submit, .poll_bio = nullptr};

	explicit ram_bio_disk(sector_t nr)
	{
		data = (char *)vmalloc((unsigned long)(nr << SECTOR_SHIFT));
		if (!data)
			return;
		disk = __blk_alloc_disk(0);
		if (!disk)
			return;
		disk->ops = &ops;
		disk->driver_data = this;
		disk->whole_bdev->has_submit_bio = true;
		set_capacity(disk, nr);
		sectors = nr;
	}
	~ram_bio_disk()
	{
		if (disk)
			put_disk(disk);
		vfree(data);
	}
	bool ok() const { return disk && data; }
	request_queue *q() const { return disk->queue; }
	bdev *bd() const { return disk->whole_bdev; }
	void clear_log() { nlog = pieces = 0; }
};

// ---- blk-mq driver ------------------------------------------------------------------------

struct ram_mq_dev;

// State of one tag set, shared by the queues on it.
struct ram_mq_set {
	blk_mq_tag_set set;
	// One flag per (hardware queue, tag): set while the driver holds it.
	u8 (*busy)[64];		// [BLK_MQ_MAX_HCTX][64]
	atomic_t dup_tags;
	atomic_t queued;
	atomic_t queue_rq_calls;
	// The hardware queue each CPU's software queue reached (-1: none yet).
	atomic_t cpu_hctx[NR_CPUS];
	atomic_t cpu_mismatch;
	u64 last_queue_rq_tsc;
};

struct ram_mq_cmd {
	list_head link;
};

struct ram_mq_dev {
	ram_mq_set *rs = nullptr;
	gendisk *disk = nullptr;
	char *data = nullptr;
	bool hold = false;	// keep requests until complete_held
	spinlock_t lock;	// guards held
	list_head held;
	atomic_t nheld;
	blk_status_t answer = sts_ok;	// what queue_rq answers (for refusals)

	static blk_status_t queue_rq(::hctx *h, const queue_rq_args *args)
	{
		request *rq = args->rq;
		ram_mq_dev *d = (ram_mq_dev *)h->queue->queuedata;
		ram_mq_set *rs = d->rs;
		rs->last_queue_rq_tsc = rdtsc();
		atomic_inc(&rs->queue_rq_calls);
		if (d->answer != sts_ok)
			return d->answer;
		blk_mq_start_request(rq);
		unsigned int cpu = rq->sw_ctx->cpu;
		int want = (int)rq->sw_ctx->hctx_by_type[h->type]->index;
		if ((int)h->index != want)
			atomic_inc(&rs->cpu_mismatch);
		atomic_set(&rs->cpu_hctx[cpu], (int)h->index);
		if (rq->tag < 0 || rq->tag >= 64 || __atomic_exchange_n(&rs->busy[h->index][rq->tag], 1, __ATOMIC_SEQ_CST))
			atomic_inc(&rs->dup_tags);
		atomic_inc(&rs->queued);
		if (d->hold) {
			ram_mq_cmd *cmd = (ram_mq_cmd *)blk_mq_rq_to_pdu(rq);
			spin_lock_irqsave_guard g(&d->lock);
			list_add_tail(&cmd->link, &d->held);
			atomic_inc(&d->nheld);
			return sts_ok;
		}
		finish(d, rq);
		return sts_ok;
	}

	static void finish(ram_mq_dev *d, request *rq)
	{
		for (bio *b = rq->bio; b; b = b->next) {
			if (bio_op(b) == op_read)
				ram_copy(d->data, b, true);
			else if (bio_op(b) == op_write)
				ram_copy(d->data, b, false);
		}
		__atomic_store_n(&d->rs->busy[rq->hctx->index][rq->tag], 0, __ATOMIC_SEQ_CST);
		blk_mq_end_request(rq, sts_ok);
	}

	static int init_request(blk_mq_tag_set *, request *rq, unsigned int, int)
	{
		INIT_LIST_HEAD(&((ram_mq_cmd *)blk_mq_rq_to_pdu(rq))->link);
		return 0;
	}

	static constexpr blk_mq_ops_table ops = {
		.queue_rq = queue_rq,
		.init_request = init_request,
	};

	// Completes up to n held requests, oldest first; the number completed.
	unsigned int complete_held(unsigned int n)
	{
		unsigned int done = 0;
		while (done < n) {
			ram_mq_cmd *cmd;
			{
				spin_lock_irqsave_guard g(&lock);
				if (list_empty(&held))
					break;
				cmd = list_first_entry(&held, ram_mq_cmd, link);
				list_del_init(&cmd->link);
				atomic_dec(&nheld);
			}
			finish(this, blk_mq_rq_from_pdu(cmd));
			done++;
		}
		return done;
	}

	ram_mq_dev(ram_mq_set *set, sector_t nr)
	{
		rs = set;
		spin_lock_init(&lock);
		INIT_LIST_HEAD(&held);
		atomic_set(&nheld, 0);
		data = (char *)vmalloc((unsigned long)(nr << SECTOR_SHIFT));
		if (!data)
			return;
		gendisk *g = __blk_mq_alloc_disk(&set->set, this);
		if (IS_ERR(g))
			return;
		disk = g;
		set_capacity(disk, nr);
		// Registering the disk would switch the usage counter to per-CPU mode.
		percpu_ref_switch_to_percpu(&disk->queue->usage_counter);
	}
	~ram_mq_dev()
	{
		hold = false;
		complete_held(~0u);
		if (disk)
			put_disk(disk);
		vfree(data);
	}
	bool ok() const { return disk && data; }
	request_queue *q() const { return disk->queue; }
	bdev *bd() const { return disk->whole_bdev; }
};

// A tag set for the driver: nr_hw hardware queues of depth tags each.
struct ram_mq_tag_set {
	ram_mq_set rs;
	int err;
	ram_mq_tag_set(unsigned int nr_hw, unsigned int depth, unsigned int flags = mq_should_merge)
	{
		memset(&rs, 0, sizeof(rs));
		rs.busy = (u8 (*)[64])kzalloc(BLK_MQ_MAX_HCTX * 64, GFP_KERNEL);
		if (!rs.busy) {
			err = -ENOMEM;
			return;
		}
		for (auto &c : rs.cpu_hctx)
			atomic_set(&c, -1);
		rs.set.ops = &ram_mq_dev::ops;
		rs.set.nr_hw_queues = nr_hw;
		rs.set.queue_depth = depth;
		rs.set.cmd_size = sizeof(ram_mq_cmd);
		rs.set.numa_node = -1;
		rs.set.flags = flags;
		err = blk_mq_alloc_tag_set(&rs.set);
	}
	~ram_mq_tag_set()
	{
		if (!err)
			blk_mq_free_tag_set(&rs.set);
		kfree(rs.busy);
	}
};

} // namespace blk_fixture

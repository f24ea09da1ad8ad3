// Cutting bios to the queue limits, counting their segments, and merging
// bios into requests and requests into each other.
#include <omvek/blkdev.h>
#include <omvek/blk-mq.h>
#include <omvek/percpu.h>
#include <omvek/irqflags.h>
#include <omvek/blk-split.h>
#include <omvek/bug.h>
#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/scatterlist.h>
#include <omvek/sched.h>
#include <omvek/timekeeping.h>

namespace {

u32 bio_failfast(const bio *b)
{
	if (b->op_flags & opf_readahead)
		return opf_failfast_mask;
	return b->op_flags & opf_failfast_mask;
}

u64 bvec_phys(const bvec *bv)
{
	return page_to_phys(bv->page) + bv->offset;
}

// Whether two vectors could form one segment.
bool biovec_phys_mergeable(const queue_limit_set *lim, const bvec *v1, const bvec *v2)
{
	u64 a1 = bvec_phys(v1), a2 = bvec_phys(v2);
	if (a1 + v1->length != a2)
		return false;
	u64 mask = lim->segment_boundary;
	return (a1 | mask) == ((a2 + v2->length - 1) | mask);
}

bool bvec_gap_to_prev(const queue_limit_set *lim, const bvec *bprv, unsigned int offset)
{
	if (!lim->virt_boundary_mask)
		return false;
	return (offset & lim->virt_boundary_mask) || ((bprv->offset + bprv->length) & lim->virt_boundary_mask);
}

const bvec *bio_first_vec(const bio *b) { return &b->vecs[b->iter.index]; }
const bvec *bio_last_vec(const bio *b)
{
	// The last vector the remaining data touches.
	bvec_iter it = b->iter;
	unsigned int idx = it.index;
	unsigned int left = it.bytes_left + it.index_done;
	while (left > b->vecs[idx].length) {
		left -= b->vecs[idx].length;
		idx++;
	}
	return &b->vecs[idx];
}

bool bio_will_gap(request_queue *q, request *prev_rq, bio *prev, bio *next)
{
	const queue_limit_set *lim = &q->limits;
	if (!bio_has_data(prev) || !lim->virt_boundary_mask)
		return false;
	const bio *first = prev_rq ? prev_rq->bio : prev;
	if (first && (bio_first_vec(first)->offset & lim->virt_boundary_mask))
		return true;
	const bvec *pb = bio_last_vec(prev);
	const bvec *nb = bio_first_vec(next);
	if (biovec_phys_mergeable(lim, pb, nb))
		return false;
	return bvec_gap_to_prev(lim, pb, nb->offset);
}

unsigned int get_max_segment_size(const queue_limit_set *lim, u64 addr, unsigned int len)
{
	u64 mask = lim->segment_boundary;
	u64 boundary_left = mask - (addr & mask);
	u64 seg_left = lim->max_segment_size - 1;
	u64 m = min(boundary_left, seg_left) + 1;
	return (unsigned int)min((u64)len, m);
}

// Counts the segments of one vector within the budgets; false when it does
// not fit entirely.
bool bvec_split_segs(const queue_limit_set *lim, const bvec *bv, unsigned int *nsegs, unsigned int *bytes,
		     unsigned int max_segs, unsigned int max_bytes)
{
	unsigned int max_len = min(bv->length, max_bytes - *bytes);
	unsigned int len = max_len, total_len = 0;
	while (len && *nsegs < max_segs) {
		unsigned int seg_size = get_max_segment_size(lim, bvec_phys(bv) + total_len, len);
		(*nsegs)++;
		total_len += seg_size;
		len -= seg_size;
		if ((bv->offset + total_len) & lim->virt_boundary_mask)
			break;
	}
	*bytes += total_len;
	return len > 0 || bv->length > max_len;
}

unsigned int get_max_io_size(bio *b, const queue_limit_set *lim)
{
	return blk_max_io_sectors(b->iter.sector, lim->max_sectors, lim->chunk_sectors, lim->physical_block_size,
				  lim->logical_block_size);
}

bio *bio_submit_split(bio *b, bio *split)
{
	if (!split)
		return b;
	split->op_flags |= opf_nomerge;
	b->issue_stamp = 0;
	// The rest goes back through submission; the front part continues.
	bio_chain(split, b);
	submit_bio_noacct(b);
	u64 now = ktime_get_ns() & ((1ull << 51) - 1);
	split->issue_stamp = (split->issue_stamp & (1ull << 63)) | ((u64)(bio_sectors(split) & 0xfff) << 51) | now;
	return split;
}

void blk_account_io_merge_bio(request *rq)
{
	if (!(rq->req_flags & rq_account) || !rq->acct_bdev || blk_rq_is_passthrough(rq))
		return;
	int sgrp = op_stat_group(rq->op_flags);
	unsigned long flags;
	local_irq_save(flags);
	for (bdev *p = rq->acct_bdev;; p = p->whole) {
		this_cpu_ptr(p->stats)->merges[sgrp]++;
		if (!bdev_is_partition(p))
			break;
	}
	local_irq_restore(flags);
}

bio_merge_status bio_attempt_back_merge(request *rq, bio *b, unsigned int nr_segs)
{
	request_queue *q = rq->queue;
	u32 ff = bio_failfast(b);
	if (bio_will_gap(q, nullptr, rq->biotail, b))
		return BIO_MERGE_FAILED;
	if (blk_rq_sectors(rq) + bio_sectors(b) > blk_queue_get_max_sectors_at(q, rq->op_flags, rq->sector))
		goto no_merge;
	if (rq->bio->cgroup_link != b->cgroup_link)
		goto no_merge;
	if (req_op(rq) != op_discard) {
		if (rq->nr_segments + nr_segs > q->limits.max_segments)
			goto no_merge;
		rq->nr_segments = (u16)(rq->nr_segments + nr_segs);
	}
	if ((rq->op_flags & opf_failfast_mask) != ff)
		blk_rq_set_mixed_merge(rq);
	if ((rq->req_flags & rq_mixed_merge) && (b->op_flags & opf_readahead))
		b->op_flags |= opf_failfast_mask;
	rq->biotail->next = b;
	rq->biotail = b;
	rq->data_len += b->iter.bytes_left;
	blk_account_io_merge_bio(rq);
	return BIO_MERGE_OK;
no_merge:
	req_set_nomerge(q, rq);
	return BIO_MERGE_FAILED;
}

bio_merge_status bio_attempt_front_merge(request *rq, bio *b, unsigned int nr_segs)
{
	request_queue *q = rq->queue;
	u32 ff = bio_failfast(b);
	if (bio_will_gap(q, nullptr, b, rq->bio))
		return BIO_MERGE_FAILED;
	if (blk_rq_sectors(rq) + bio_sectors(b) > blk_queue_get_max_sectors_at(q, rq->op_flags, b->iter.sector))
		goto no_merge;
	if (rq->bio->cgroup_link != b->cgroup_link)
		goto no_merge;
	if (req_op(rq) != op_discard) {
		if (rq->nr_segments + nr_segs > q->limits.max_segments)
			goto no_merge;
		rq->nr_segments = (u16)(rq->nr_segments + nr_segs);
	}
	if ((rq->op_flags & opf_failfast_mask) != ff)
		blk_rq_set_mixed_merge(rq);
	b->next = rq->bio;
	rq->bio = b;
	if (rq->req_flags & rq_mixed_merge) {
		if (b->op_flags & opf_readahead)
			b->op_flags |= opf_failfast_mask;
		rq->op_flags = (rq->op_flags & ~opf_failfast_mask) | (b->op_flags & opf_failfast_mask);
	}
	rq->sector = b->iter.sector;
	rq->data_len += b->iter.bytes_left;
	blk_account_io_merge_bio(rq);
	return BIO_MERGE_OK;
no_merge:
	req_set_nomerge(q, rq);
	return BIO_MERGE_FAILED;
}

bio_merge_status bio_attempt_discard_merge(request_queue *q, request *rq, bio *b)
{
	unsigned int segments = rq->nr_segments ? rq->nr_segments : 1;
	if (segments >= q->limits.max_discard_segments)
		goto no_merge;
	if (blk_rq_sectors(rq) + bio_sectors(b) > blk_queue_get_max_sectors_at(q, rq->op_flags, rq->sector))
		goto no_merge;
	rq->biotail->next = b;
	rq->biotail = b;
	rq->data_len += b->iter.bytes_left;
	rq->nr_segments = (u16)(segments + 1);
	blk_account_io_merge_bio(rq);
	return BIO_MERGE_OK;
no_merge:
	req_set_nomerge(q, rq);
	return BIO_MERGE_FAILED;
}

// Joins next onto the end of rq; next (now empty) for the caller to free,
// or null.
request *attempt_merge(request_queue *q, request *rq, request *next)
{
	if (!rq_mergeable(rq) || !rq_mergeable(next))
		return nullptr;
	if (req_op(rq) != req_op(next) || rq->io_priority != next->io_priority)
		return nullptr;
	bool discard_multi = req_op(rq) == op_discard && q->limits.max_discard_segments > 1;
	if (discard_multi) {
		unsigned int n = rq->nr_segments ? rq->nr_segments : 1;
		if (n >= q->limits.max_discard_segments ||
		    blk_rq_sectors(rq) + bio_sectors(next->bio) > blk_queue_get_max_sectors_at(q, rq->op_flags, rq->sector)) {
			req_set_nomerge(q, rq);
			return nullptr;
		}
		rq->nr_segments = (u16)(n + (next->nr_segments ? next->nr_segments : 1));
	} else {
		if (rq->sector + blk_rq_sectors(rq) != next->sector)
			return nullptr;
		if (bio_will_gap(q, rq, rq->biotail, next->bio))
			return nullptr;
		if (blk_rq_sectors(rq) + blk_rq_sectors(next) > blk_queue_get_max_sectors_at(q, rq->op_flags, rq->sector))
			return nullptr;
		if (rq->nr_segments + next->nr_segments > q->limits.max_segments)
			return nullptr;
		if (rq->bio->cgroup_link != next->bio->cgroup_link)
			return nullptr;
		rq->nr_segments = (u16)(rq->nr_segments + next->nr_segments);
	}
	if (((rq->req_flags | next->req_flags) & rq_mixed_merge) ||
	    (rq->op_flags & opf_failfast_mask) != (next->op_flags & opf_failfast_mask)) {
		blk_rq_set_mixed_merge(rq);
		blk_rq_set_mixed_merge(next);
	}
	if (next->start_ns < rq->start_ns)
		rq->start_ns = next->start_ns;
	rq->biotail->next = next->bio;
	rq->biotail = next->biotail;
	rq->data_len += next->data_len;
	// stand-in(block): the I/O scheduler is told of merged requests.
	// The absorbed request no longer counts as in flight; its merge does.
	if ((next->req_flags & rq_account) && next->acct_bdev && !blk_rq_is_passthrough(next)) {
		blk_account_io_merge_bio(next);
		unsigned long flags;
		local_irq_save(flags);
		this_cpu_ptr(next->acct_bdev->stats)->in_flight[next->op_flags & 1]--;
		local_irq_restore(flags);
	}
	next->bio = nullptr;
	next->biotail = nullptr;
	return next;
}

} // namespace

// ---- Splitting ----------------------------------------------------------------------------

unsigned int blk_queue_get_max_sectors_at(request_queue *q, u32 op_flags, sector_t pos)
{
	const queue_limit_set *lim = &q->limits;
	u32 op = op_of(op_flags);
	if (op_is_passthrough(op_flags))
		return lim->max_hw_sectors;
	if (op == op_discard || op == op_secure_erase)
		return min(lim->max_discard_sectors, 0x7fffffu);
	unsigned int max = op == op_write_zeroes ? lim->max_write_zeroes_sectors : lim->max_sectors;
	if (lim->chunk_sectors)
		max = min(max, blk_chunk_sectors_left(pos, lim->chunk_sectors));
	return max;
}

unsigned int bio_discard_split_sectors(const bio *b, const queue_limit_set *lim)
{
	return blk_discard_split_at(b->iter.sector, bio_sectors(b), lim->max_discard_sectors, lim->discard_granularity,
				    lim->discard_alignment, lim->logical_block_size);
}

bio *bio_split_rw(bio *b, const queue_limit_set *lim, unsigned int *segs, bioset *bs, unsigned int max_bytes)
{
	const bvec *bvprv = nullptr;
	unsigned int nsegs = 0, bytes = 0;
	bvec_iter iter = b->iter;

	while (iter.bytes_left) {
		const bvec *src = &b->vecs[iter.index];
		bvec bv = *src;
		bv.offset += iter.index_done;
		bv.length -= iter.index_done;
		if (bv.length > iter.bytes_left)
			bv.length = iter.bytes_left;
		if (bvprv && bvec_gap_to_prev(lim, bvprv, bv.offset))
			goto split;
		if (nsegs < lim->max_segments && bytes + bv.length <= max_bytes && bv.offset + bv.length <= PAGE_SIZE) {
			nsegs++;
			bytes += bv.length;
		} else if (bvec_split_segs(lim, &bv, &nsegs, &bytes, lim->max_segments, max_bytes)) {
			goto split;
		}
		bvprv = src;
		bvec_iter_advance(b->vecs, &iter, bv.length);
	}
	*segs = nsegs;
	return nullptr;
split:
	// A no-wait bio is never split: it could block on the second part.
	if (b->op_flags & opf_nowait) {
		b->status = sts_again;
		bio_endio(b);
		return (bio *)ERR_PTR(-EAGAIN);
	}
	*segs = nsegs;
	{
		unsigned int align = lim->logical_block_size;
		if (op_is_write(b->op_flags) && lim->zone_write_granularity)
			align = lim->zone_write_granularity;
		bytes = round_down(bytes, align);
	}
	b->op_flags &= ~opf_polled;
	return bio_split(b, (int)(bytes >> SECTOR_SHIFT), GFP_NOIO, bs);
}

bio *__bio_split_to_limits(bio *b, const queue_limit_set *lim, unsigned int *nr_segs)
{
	bioset *bs = &b->bdev->disk->split_bio_set;
	bio *split = nullptr;
	switch (bio_op(b)) {
	case op_discard:
	case op_secure_erase: {
		*nr_segs = 1;
		unsigned int at = bio_discard_split_sectors(b, lim);
		if (at)
			split = bio_split(b, (int)at, GFP_NOIO, bs);
		break;
	}
	case op_write_zeroes:
		*nr_segs = 0;
		if (lim->max_write_zeroes_sectors && bio_sectors(b) > lim->max_write_zeroes_sectors)
			split = bio_split(b, (int)lim->max_write_zeroes_sectors, GFP_NOIO, bs);
		break;
	default:
		split = bio_split_rw(b, lim, nr_segs, bs, get_max_io_size(b, lim) << SECTOR_SHIFT);
		if (IS_ERR(split))
			return nullptr;
		break;
	}
	return bio_submit_split(b, split);
}

bool bio_may_exceed_limits(bio *b, const queue_limit_set *lim)
{
	if (op_has_no_data(b->op_flags))
		return true;
	if (lim->chunk_sectors || b->vec_count - b->iter.index > 1)
		return true;
	if (!b->iter.bytes_left)
		return false;
	const bvec *bv = &b->vecs[b->iter.index];
	return bv->offset + b->iter.index_done + b->iter.bytes_left > PAGE_SIZE;
}

bio *bio_split_to_limits(bio *b)
{
	const queue_limit_set *lim = &bdev_get_queue(b->bdev)->limits;
	unsigned int nr_segs;
	if (bio_may_exceed_limits(b, lim))
		return __bio_split_to_limits(b, lim, &nr_segs);
	return b;
}

unsigned int blk_recalc_rq_segments(request *rq)
{
	if (!rq->bio)
		return 0;
	const queue_limit_set *lim = &rq->queue->limits;
	switch (req_op(rq)) {
	case op_discard:
	case op_secure_erase:
		if (lim->max_discard_segments > 1) {
			unsigned int n = 0;
			for (bio *b = rq->bio; b; b = b->next)
				n++;
			return n;
		}
		return 1;
	case op_write_zeroes:
		return 0;
	default:
		break;
	}
	unsigned int nr = 0, bytes = 0;
	for (bio *b = rq->bio; b; b = b->next) {
		bvec_iter iter = b->iter;
		while (iter.bytes_left) {
			bvec bv = b->vecs[iter.index];
			bv.offset += iter.index_done;
			bv.length -= iter.index_done;
			if (bv.length > iter.bytes_left)
				bv.length = iter.bytes_left;
			bytes = 0;
			bvec_split_segs(lim, &bv, &nr, &bytes, ~0u, ~0u);
			bvec_iter_advance(b->vecs, &iter, bv.length);
		}
	}
	return nr;
}

// ---- Merging ------------------------------------------------------------------------------

void blk_rq_set_mixed_merge(request *rq)
{
	u32 ff = rq->op_flags & opf_failfast_mask;
	if (rq->req_flags & rq_mixed_merge)
		return;
	for (bio *b = rq->bio; b; b = b->next) {
		WARN_ON_ONCE((b->op_flags & opf_failfast_mask) && (b->op_flags & opf_failfast_mask) != ff);
		b->op_flags |= ff;
	}
	rq->req_flags |= rq_mixed_merge;
}

bool blk_rq_merge_ok(request *rq, bio *b)
{
	if (!rq_mergeable(rq) || (b->op_flags & opf_nomerge_flags))
		return false;
	if (req_op(rq) != bio_op(b))
		return false;
	if (rq->bio->cgroup_link != b->cgroup_link)
		return false;
	constexpr u32 root_flags = opf_meta | opf_swap;
	if (!!(rq->bio->op_flags & root_flags) != !!(b->op_flags & root_flags))
		return false;
	return rq->io_priority == b->io_priority;
}

elv_merge_kind blk_try_merge(request *rq, bio *b)
{
	if (req_op(rq) == op_discard && rq->queue->limits.max_discard_segments > 1)
		return ELEVATOR_DISCARD_MERGE;
	if (rq->sector + blk_rq_sectors(rq) == b->iter.sector)
		return ELEVATOR_BACK_MERGE;
	if (rq->sector - bio_sectors(b) == b->iter.sector)
		return ELEVATOR_FRONT_MERGE;
	return ELEVATOR_NO_MERGE;
}

bio_merge_status blk_attempt_bio_merge(request_queue *q, request *rq, bio *b, unsigned int nr_segs,
				       bool)
{
	if (!blk_rq_merge_ok(rq, b))
		return BIO_MERGE_NONE;
	switch (blk_try_merge(rq, b)) {
	case ELEVATOR_BACK_MERGE:
		return bio_attempt_back_merge(rq, b, nr_segs);
	case ELEVATOR_FRONT_MERGE:
		return bio_attempt_front_merge(rq, b, nr_segs);
	case ELEVATOR_DISCARD_MERGE:
		return bio_attempt_discard_merge(q, rq, b);
	default:
		return BIO_MERGE_NONE;
	}
}

bool blk_attempt_plug_merge(request_queue *q, bio *b, unsigned int nr_segs)
{
	blk_plug *plug = current->plug;
	if (!plug || rq_list_empty(&plug->requests))
		return false;
	for (request *rq = plug->requests.head; rq; rq = rq_list_next(rq)) {
		if (rq->queue == q)
			return blk_attempt_bio_merge(q, rq, b, nr_segs, false) == BIO_MERGE_OK;
		if (!plug->multiple_queues)
			break;
	}
	return false;
}

bool blk_bio_list_merge(request_queue *q, list_head *list, bio *b, unsigned int nr_segs)
{
	int checked = 8;
	request *rq;
	list_for_each_entry_reverse(rq, list, list_node) {
		if (!checked--)
			break;
		switch (blk_attempt_bio_merge(q, rq, b, nr_segs, true)) {
		case BIO_MERGE_NONE:
			continue;
		case BIO_MERGE_OK:
			return true;
		case BIO_MERGE_FAILED:
			return false;
		}
	}
	return false;
}

bool blk_attempt_req_merge(request_queue *q, request *rq, request *next)
{
	return attempt_merge(q, rq, next) != nullptr;
}

// ---- Scatter-gather mapping ---------------------------------------------------------------

namespace {

scatterlist *blk_next_sg(scatterlist **sg, scatterlist *sglist)
{
	if (!*sg)
		return sglist;
	// The list may be chained: a following entry is found through sg_next
	// once the old end is no longer marked.
	sg_unmark_end(*sg);
	return sg_next(*sg);
}

unsigned int blk_bvec_map_sg(const queue_limit_set *lim, const bvec *bv, scatterlist *sglist, scatterlist **sg)
{
	unsigned int nbytes = bv->length, nsegs = 0, total = 0;
	while (nbytes > 0) {
		unsigned int offset = bv->offset + total;
		unsigned int len = get_max_segment_size(lim, bvec_phys(bv) + total, nbytes);
		page *pg = bv->page + offset / PAGE_SIZE;
		*sg = blk_next_sg(sg, sglist);
		sg_set_page(*sg, pg, len, offset % PAGE_SIZE);
		total += len;
		nbytes -= len;
		nsegs++;
	}
	return nsegs;
}

} // namespace

int __blk_rq_map_sg(request_queue *q, request *rq, scatterlist *sglist, scatterlist **last_sg)
{
	const queue_limit_set *lim = &q->limits;
	int nsegs = 0;
	if (rq->req_flags & rq_special_payload) {
		*last_sg = blk_next_sg(last_sg, sglist);
		sg_set_page(*last_sg, (page *)rq->special_seg[0], (unsigned int)(unsigned long)rq->special_seg[1],
			    (unsigned int)(unsigned long)rq->special_seg[2]);
		nsegs = 1;
	} else {
		bvec bvprv = {};
		bool have_prv = false;
		for (bio *b = rq->bio; b; b = b->next) {
			bvec_iter it = b->iter;
			bool new_bio = true;
			while (it.bytes_left) {
				bvec bv = b->vecs[it.index];
				bv.offset += it.index_done;
				bv.length -= it.index_done;
				if (bv.length > it.bytes_left)
					bv.length = it.bytes_left;
				// The first vector of a later bio may continue the last entry.
				if (new_bio && have_prv && *last_sg &&
				    (*last_sg)->length + bv.length <= lim->max_segment_size &&
				    biovec_phys_mergeable(lim, &bvprv, &bv)) {
					(*last_sg)->length += bv.length;
				} else if (bv.offset + bv.length <= PAGE_SIZE) {
					*last_sg = blk_next_sg(last_sg, sglist);
					sg_set_page(*last_sg, bv.page, bv.length, bv.offset);
					nsegs++;
				} else {
					nsegs += (int)blk_bvec_map_sg(lim, &bv, sglist, last_sg);
				}
				bvprv = bv;
				have_prv = true;
				new_bio = false;
				bvec_iter_advance(b->vecs, &it, bv.length);
			}
		}
	}
	if (*last_sg)
		sg_mark_end(*last_sg);
	WARN_ON_ONCE(nsegs > ((rq->req_flags & rq_special_payload) ? 1 : (int)rq->nr_segments));
	return nsegs;
}

// Bios: initialisation, page adding, clones, splits, chains, advancing,
// data copies and ending; bio sets with their pools, vector tables and
// per-CPU caches.
#include <omvek/bio.h>
#include <omvek/blkdev.h>
#include <omvek/bug.h>
#include <omvek/completion.h>
#include <omvek/cpuhotplug.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/pagemap.h>
#include <omvek/uio.h>
#include <omvek/mutex.h>
#include <omvek/panic.h>
#include <omvek/percpu.h>
#include <omvek/preempt.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/slab.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/xarray.h>

bioset fs_bio_set;

namespace {

// ---- Status table -------------------------------------------------------------------------

struct blk_status_row {
	int error;
	const char *text;
};

constexpr blk_status_row blk_errors[nr_blk_status] = {
	{0, ""},
	{-EOPNOTSUPP, "operation not supported"},
	{-ETIMEDOUT, "timeout"},
	{-ENOSPC, "critical space allocation"},
	{-ENOLINK, "recoverable transport"},
	{-EREMOTEIO, "critical target"},
	{-EBADE, "reservation conflict"},
	{-ENODATA, "critical medium"},
	{-EILSEQ, "protection"},
	{-ENOMEM, "kernel resource"},
	{-EIO, "I/O"},
	{-EREMCHG, "dm internal retry"},
	{-EAGAIN, "nonblocking retry"},
	{-EBUSY, "device resource"},
	{0, nullptr},
	{-ETOOMANYREFS, "open zones exceeded"},
	{-EOVERFLOW, "active zones exceeded"},
	{-ENODEV, "device offline"},
	{-ETIME, "duration limit exceeded"},
};

// ---- Vector tables ------------------------------------------------------------------------

struct biovec_slab {
	unsigned int nr_vecs;
	const char *name;
	kmem_cache *slab;
};

biovec_slab bvec_slabs[] = {
	{16, "biovec-16", nullptr},
	{64, "biovec-64", nullptr},
	{128, "biovec-128", nullptr},
	{BIO_MAX_VECS, "biovec-max", nullptr},
};

biovec_slab *biovec_slab_of(unsigned short nr_vecs)
{
	switch (nr_vecs) {
	case 5 ... 16:
		return &bvec_slabs[0];
	case 17 ... 64:
		return &bvec_slabs[1];
	case 65 ... 128:
		return &bvec_slabs[2];
	case 129 ... BIO_MAX_VECS:
		return &bvec_slabs[3];
	default:
		BUG();
	}
}

void bvec_free(mempool_t *pool, bvec *bv, unsigned short nr_vecs)
{
	BUG_ON(nr_vecs > BIO_MAX_VECS);
	if (nr_vecs == BIO_MAX_VECS)
		mempool_free(bv, pool);
	else if (nr_vecs > BIO_INLINE_VECS)
		kmem_cache_free(biovec_slab_of(nr_vecs)->slab, bv);
}

// Rounds nr_vecs up to its class; the class size is reported back.
bvec *bvec_alloc(mempool_t *pool, unsigned short *nr_vecs, gfp_t gfp)
{
	biovec_slab *bvs = biovec_slab_of(*nr_vecs);
	*nr_vecs = (unsigned short)bvs->nr_vecs;
	if (bvs->nr_vecs < BIO_MAX_VECS) {
		gfp_t light = (gfp & ~(__GFP_DIRECT_RECLAIM | __GFP_IO)) | __GFP_NOMEMALLOC | __GFP_NORETRY |
			      __GFP_NOWARN;
		bvec *bv = (bvec *)kmem_cache_alloc(bvs->slab, light);
		if (bv || !(gfp & __GFP_DIRECT_RECLAIM))
			return bv;
		*nr_vecs = BIO_MAX_VECS;
	}
	return (bvec *)mempool_alloc(pool, gfp);
}

// ---- Slab registry ------------------------------------------------------------------------

struct bio_slab_entry {
	kmem_cache *cache;
	unsigned int users;
	unsigned int size;
	char name[12];
};

DEFINE_MUTEX(bio_slab_lock);
DEFINE_XARRAY(bio_slabs);

unsigned int bs_bio_slab_size(bioset *bs)
{
	return bs->head_room + (unsigned int)sizeof(bio) + bs->tail_room;
}

kmem_cache *bio_find_or_create_slab(bioset *bs)
{
	unsigned int size = bs_bio_slab_size(bs);
	mutex_guard g(&bio_slab_lock);
	bio_slab_entry *bslab = (bio_slab_entry *)xa_load(&bio_slabs, size);
	if (bslab) {
		bslab->users++;
		return bslab->cache;
	}
	bslab = (bio_slab_entry *)kzalloc(sizeof(*bslab), GFP_KERNEL);
	if (!bslab)
		return nullptr;
	snprintf(bslab->name, sizeof(bslab->name), "bio-%d", size);
	bslab->cache = kmem_cache_create(bslab->name, size, 8, SLAB_HWCACHE_ALIGN | SLAB_TYPESAFE_BY_RCU, nullptr);
	if (!bslab->cache)
		goto fail;
	bslab->users = 1;
	bslab->size = size;
	if (xa_err(xa_store(&bio_slabs, size, bslab, GFP_KERNEL)))
		goto fail_cache;
	return bslab->cache;
fail_cache:
	kmem_cache_destroy(bslab->cache);
fail:
	kfree(bslab);
	return nullptr;
}

void bio_put_slab(bioset *bs)
{
	unsigned int size = bs_bio_slab_size(bs);
	mutex_guard g(&bio_slab_lock);
	bio_slab_entry *bslab = (bio_slab_entry *)xa_load(&bio_slabs, size);
	if (WARN(!bslab, KERN_ERR "bio: unable to find slab!\n"))
		return;
	WARN_ON_ONCE(bslab->cache != bs->slab);
	if (--bslab->users)
		return;
	xa_erase(&bio_slabs, size);
	kmem_cache_destroy(bslab->cache);
	kfree(bslab);
}

// ---- Per-CPU caches -----------------------------------------------------------------------

// Sets with per-CPU caches, for draining when a processor dies.
DEFINE_MUTEX(bio_cache_sets_lock);
LIST_HEAD(bio_cache_sets);

void bio_free(bio *b)
{
	bioset *bs = b->owner_set;
	void *unit = (char *)b - bs->head_room;
	bio_uninit(b);
	bvec_free(&bs->vec_reserve, b->vecs, b->vec_capacity);
	mempool_free(unit, &bs->bio_reserve);
}

void bio_free_list(bio *b)
{
	while (b) {
		bio *next = b->next;
		// Cached bios were uninitialised when put; freeing must not do it twice.
		bioset *bs = b->owner_set;
		bvec_free(&bs->vec_reserve, b->vecs, b->vec_capacity);
		mempool_free((char *)b - bs->head_room, &bs->bio_reserve);
		b = next;
	}
}

void bio_alloc_irq_cache_splice(bio_cpu_cache *cache)
{
	unsigned long flags;
	local_irq_save(flags);
	cache->task_list = cache->irq_list;
	cache->task_count += cache->irq_count;
	cache->irq_list = nullptr;
	cache->irq_count = 0;
	local_irq_restore(flags);
}

void bio_cpu_cache_drain(bio_cpu_cache *cache)
{
	bio_free_list(cache->task_list);
	cache->task_list = nullptr;
	cache->task_count = 0;
	bio_alloc_irq_cache_splice(cache);
	bio_free_list(cache->task_list);
	cache->task_list = nullptr;
	cache->task_count = 0;
}

void bio_put_percpu_cache(bio *b)
{
	bio_cpu_cache *cache = this_cpu_ptr(b->owner_set->percpu_cache);
	if (cache->task_count + cache->irq_count >= BIO_CACHE_MAX) {
		b->op_flags &= ~opf_alloc_cache;
		bio_free(b);
		return;
	}
	bio_uninit(b);
	if ((b->op_flags & opf_polled) && !in_interrupt()) {
		b->bdev = nullptr;
		b->next = cache->task_list;
		cache->task_list = b;
		cache->task_count++;
		return;
	}
	WARN_ON_ONCE(b->op_flags & opf_polled);
	unsigned long flags;
	local_irq_save(flags);
	b->next = cache->irq_list;
	cache->irq_list = b;
	cache->irq_count++;
	local_irq_restore(flags);
}

// ---- Rescuer ------------------------------------------------------------------------------

void bio_alloc_rescue(work_struct *work)
{
	bioset *bs = container_of(work, bioset, punt_work);
	for (;;) {
		bio *b;
		{
			spin_lock_guard g(&bs->punt_lock);
			b = bio_list_pop(&bs->punt_list);
		}
		if (!b)
			break;
		submit_bio_noacct(b);
	}
}

// Moves the bios of this set that the task holds back in its submission
// to the rescuer, so that freeing them does not wait on this allocation.
void punt_bios_to_rescuer(bioset *bs)
{
	if (WARN_ON_ONCE(!bs->punt_queue))
		return;
	bio_list punt, nopunt;
	bio_list_init(&punt);
	for (int i = 0; i < 2; i++) {
		bio_list_init(&nopunt);
		bio *b;
		while ((b = bio_list_pop(&current->bio_list[i])))
			bio_list_add(b->owner_set == bs ? &punt : &nopunt, b);
		current->bio_list[i] = nopunt;
	}
	{
		spin_lock_guard g(&bs->punt_lock);
		bio_list_merge(&bs->punt_list, &punt);
	}
	queue_work(bs->punt_queue, &bs->punt_work);
}

bool bio_try_merge_into_last(bio *b, page *pg, unsigned int len, unsigned int off)
{
	bvec *bv = &b->vecs[b->vec_count - 1];
	u64 last_end = page_to_phys(bv->page) + bv->offset + bv->length;
	if (last_end != page_to_phys(pg) + off)
		return false;
	// Data in another page than the last byte of the vector needs the page
	// records to be consecutive as well as the frames.
	unsigned long last_page = (bv->offset + bv->length - 1) / PAGE_SIZE;
	if (last_page != off / PAGE_SIZE || bv->page + last_page != pg) {
		if (bv->page + (bv->offset + bv->length) / PAGE_SIZE != pg + off / PAGE_SIZE)
			return false;
	}
	bv->length += len;
	b->iter.bytes_left += len;
	return true;
}

} // namespace

// ---- Status -------------------------------------------------------------------------------

blk_status_t errno_to_blk_status(int error)
{
	for (unsigned int i = 0; i < nr_blk_status; i++)
		if (blk_errors[i].error == error)
			return (blk_status_t)i;
	return sts_io_error;
}

int blk_status_to_errno(blk_status_t status)
{
	if (WARN_ON_ONCE(status >= nr_blk_status))
		return -EIO;
	return blk_errors[status].error;
}

const char *blk_status_to_str(blk_status_t status)
{
	if (WARN_ON_ONCE(status >= nr_blk_status))
		return "<null>";
	return blk_errors[status].text;
}

// ---- Set-up -------------------------------------------------------------------------------

void bio_init(bio *b, bdev *bd, bvec *table, unsigned short capacity, u32 op_flags)
{
	b->next = nullptr;
	b->bdev = bd;
	b->op_flags = op_flags;
	b->state = 0;
	b->io_priority = 0;
	b->status = sts_ok;
	atomic_set(&b->pending, 1);
	b->iter = bvec_iter{};
	b->poll_cookie = ~0u;
	b->on_complete = nullptr;
	b->owner_data = nullptr;
	// stand-in(block): block control groups; a bio is charged to none.
	b->cgroup_link = nullptr;
	b->issue_stamp = 0;
	b->vec_count = 0;
	atomic_set(&b->refs, 1);
	b->vec_capacity = capacity;
	b->vecs = table;
	b->owner_set = nullptr;
}

void bio_uninit(bio *b)
{
	b->cgroup_link = nullptr;
}

void bio_reset(bio *b, bdev *bd, u32 op_flags)
{
	bio_uninit(b);
	memset(b, 0, offsetof(bio, vec_capacity));
	atomic_set(&b->pending, 1);
	b->bdev = bd;
	b->op_flags = op_flags;
	b->poll_cookie = ~0u;
}

bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp)
{
	if (nr_vecs > 1024)
		return nullptr;
	return (bio *)kmalloc(sizeof(bio) + nr_vecs * sizeof(bvec), gfp);
}

void bio_free_pages(bio *b)
{
	for (unsigned int i = 0; i < b->vec_count; i++) {
		bvec *bv = &b->vecs[i];
		page *first = bv->page + bv->offset / PAGE_SIZE;
		page *last = bv->page + (bv->offset + bv->length - 1) / PAGE_SIZE;
		for (page *p = first; p <= last; p++)
			__free_pages(p, 0);
	}
}

// ---- Building -----------------------------------------------------------------------------

int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset)
{
	if (WARN_ON_ONCE(bio_flagged(b, bio_flag::cloned)))
		return 0;
	if ((u64)b->iter.bytes_left + len > 0xffffffffull)
		return 0;
	if (b->vec_count && bio_try_merge_into_last(b, pg, len, offset))
		return (int)len;
	if (b->vec_count >= b->vec_capacity)
		return 0;
	__bio_add_page(b, pg, len, offset);
	return (int)len;
}

void __bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset)
{
	WARN_ON_ONCE(bio_flagged(b, bio_flag::cloned));
	WARN_ON_ONCE(b->vec_count >= b->vec_capacity);
	b->vecs[b->vec_count++] = bvec{pg, len, offset};
	b->iter.bytes_left += len;
}

bool bio_add_folio(bio *b, folio *f, size_t len, size_t off)
{
	if (len > 0xffffffffu || off > 0xffffffffu)
		return false;
	return bio_add_page(b, folio_page(f, 0), (unsigned int)len, (unsigned int)off) > 0;
}

void bio_add_folio_nofail(bio *b, folio *f, size_t len, size_t off)
{
	WARN_ON_ONCE(len > 0xffffffffu || off > 0xffffffffu);
	__bio_add_page(b, folio_page(f, 0), (unsigned int)len, (unsigned int)off);
}

int bio_add_zone_append_page(bio *, page *, unsigned int, unsigned int)
{
	// No zoned device is supported.
	WARN_ON_ONCE(1);
	return 0;
}

int bio_add_hw_page(request_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset,
		    unsigned int max_sectors, bool *same_page)
{
	if (WARN_ON_ONCE(bio_flagged(b, bio_flag::cloned)))
		return 0;
	if (((b->iter.bytes_left + len) >> SECTOR_SHIFT) > max_sectors)
		return 0;
	const queue_limit_set *lim = &q->limits;
	*same_page = false;
	if (b->vec_count) {
		bvec *bv = &b->vecs[b->vec_count - 1];
		u64 first = page_to_phys(bv->page) + bv->offset;
		u64 new_last = page_to_phys(pg) + offset + len - 1;
		if ((first | lim->segment_boundary) == (new_last | lim->segment_boundary) &&
		    bv->length + len <= lim->max_segment_size) {
			*same_page = (bv->offset + bv->length - 1) / PAGE_SIZE == offset / PAGE_SIZE &&
				     bv->page + (bv->offset + bv->length - 1) / PAGE_SIZE == pg;
			if (bio_try_merge_into_last(b, pg, len, offset))
				return (int)len;
			*same_page = false;
		}
		if (b->vec_count >= (b->vec_capacity < lim->max_segments ? b->vec_capacity : lim->max_segments))
			return 0;
		if (lim->virt_boundary_mask &&
		    ((offset & lim->virt_boundary_mask) || ((bv->offset + bv->length) & lim->virt_boundary_mask)))
			return 0;
	}
	if (b->vec_count >= b->vec_capacity)
		return 0;
	__bio_add_page(b, pg, len, offset);
	return (int)len;
}

int bio_add_pc_page(request_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset)
{
	bool same_page = false;
	return bio_add_hw_page(q, b, pg, len, offset, q->limits.max_hw_sectors, &same_page);
}

// ---- Clones, splits, chains ---------------------------------------------------------------

namespace {

int __bio_clone(bio *b, bio *src, gfp_t)
{
	bio_set_flag(b, bio_flag::cloned);
	b->io_priority = src->io_priority;
	b->iter = src->iter;
	if (b->bdev) {
		if (b->bdev == src->bdev && bio_flagged(src, bio_flag::remapped))
			bio_set_flag(b, bio_flag::remapped);
		b->cgroup_link = src->cgroup_link;
	}
	return 0;
}

void bio_chain_endio(bio *b);

// The parent of a chained child, with the child's status passed on and the
// child released.
bio *__bio_chain_endio(bio *b)
{
	bio *parent = (bio *)b->owner_data;
	if (b->status && !parent->status)
		parent->status = b->status;
	bio_put(b);
	return parent;
}

void bio_chain_endio(bio *b)
{
	bio_endio(__bio_chain_endio(b));
}

bool bio_remaining_done(bio *b)
{
	if (!bio_flagged(b, bio_flag::chained))
		return true;
	BUG_ON(atomic_read(&b->pending) <= 0);
	if (atomic_dec_and_test(&b->pending)) {
		bio_clear_flag(b, bio_flag::chained);
		return true;
	}
	return false;
}

} // namespace

int bio_init_clone(bdev *bd, bio *b, bio *src, gfp_t gfp)
{
	bio_init(b, bd, src->vecs, 0, src->op_flags);
	return __bio_clone(b, src, gfp);
}

bio *bio_alloc_clone(bdev *bd, bio *src, gfp_t gfp, bioset *bs)
{
	bio *b = bio_alloc_bioset(bd, 0, src->op_flags, gfp, bs);
	if (!b)
		return nullptr;
	if (__bio_clone(b, src, gfp) < 0) {
		bio_put(b);
		return nullptr;
	}
	b->vecs = src->vecs;
	return b;
}

bio *bio_split(bio *b, int sectors, gfp_t gfp, bioset *bs)
{
	BUG_ON(sectors <= 0);
	BUG_ON((unsigned int)sectors >= bio_sectors(b));
	if (WARN_ON_ONCE(bio_op(b) == op_zone_append))
		return nullptr;
	bio *split = bio_alloc_clone(b->bdev, b, gfp, bs);
	if (!split)
		return nullptr;
	split->iter.bytes_left = (u32)sectors << SECTOR_SHIFT;
	__bio_advance(b, split->iter.bytes_left);
	if (bio_flagged(b, bio_flag::trace_completion))
		bio_set_flag(split, bio_flag::trace_completion);
	return split;
}

void bio_chain(bio *child, bio *parent)
{
	BUG_ON(child->owner_data || child->on_complete);
	child->owner_data = parent;
	child->on_complete = bio_chain_endio;
	bio_set_flag(parent, bio_flag::chained);
	atomic_inc(&parent->pending);
}

bool bvec_iter_advance(const bvec *vecs, bvec_iter *iter, unsigned int bytes)
{
	unsigned int idx = iter->index;
	if (WARN_ONCE(bytes > iter->bytes_left, "Attempted to advance past end of bvec iter\n")) {
		iter->bytes_left = 0;
		return false;
	}
	iter->bytes_left -= bytes;
	bytes += iter->index_done;
	while (bytes && bytes >= vecs[idx].length) {
		bytes -= vecs[idx].length;
		idx++;
	}
	iter->index = idx;
	iter->index_done = bytes;
	return true;
}

void __bio_advance(bio *b, unsigned int bytes)
{
	b->iter.sector += bytes >> SECTOR_SHIFT;
	if (op_has_no_data(b->op_flags)) {
		if (WARN_ONCE(bytes > b->iter.bytes_left, "Attempted to advance past end of bvec iter\n"))
			b->iter.bytes_left = 0;
		else
			b->iter.bytes_left -= bytes;
		return;
	}
	bvec_iter_advance(b->vecs, &b->iter, bytes);
}

void bio_trim(bio *b, sector_t offset, sector_t size)
{
	if (WARN_ON_ONCE(offset > 0x7fffff || size > 0x7fffff || offset + size > bio_sectors(b)))
		return;
	if (offset == 0 && size == bio_sectors(b))
		return;
	__bio_advance(b, (unsigned int)(offset << SECTOR_SHIFT));
	b->iter.bytes_left = (u32)(size << SECTOR_SHIFT);
}

void guard_bio_eod(bio *b)
{
	sector_t maxsector = bdev_nr_sectors(b->bdev);
	if (!maxsector)
		return;
	if (b->iter.sector >= maxsector)
		return;
	maxsector -= b->iter.sector;
	if (bio_sectors(b) <= maxsector)
		return;
	u32 new_size = (u32)(maxsector << SECTOR_SHIFT);
	if (bio_op(b) == op_read) {
		bvec_iter tail = b->iter;
		bvec_iter_advance(b->vecs, &tail, new_size);
		zero_fill_bio_iter(b, tail);
	}
	b->iter.bytes_left = new_size;
}

// ---- Data ---------------------------------------------------------------------------------

namespace {

// The current run of an iterator: its page, offset in that page and
// length, cut at the page end.
struct bvec_run {
	page *pg;
	unsigned int off;
	unsigned int len;
};

bvec_run iter_run(const bvec *vecs, const bvec_iter *it)
{
	const bvec *bv = &vecs[it->index];
	unsigned int off = bv->offset + it->index_done;
	unsigned int len = bv->length - it->index_done;
	if (len > it->bytes_left)
		len = it->bytes_left;
	page *pg = bv->page + off / PAGE_SIZE;
	off %= PAGE_SIZE;
	if (len > PAGE_SIZE - off)
		len = PAGE_SIZE - off;
	return bvec_run{pg, off, len};
}

} // namespace

void bio_copy_data_iter(bio *dst, bvec_iter *dst_iter, bio *src, bvec_iter *src_iter)
{
	while (src_iter->bytes_left && dst_iter->bytes_left) {
		bvec_run s = iter_run(src->vecs, src_iter);
		bvec_run d = iter_run(dst->vecs, dst_iter);
		unsigned int n = s.len < d.len ? s.len : d.len;
		char *sp = (char *)kmap_local_page(s.pg);
		char *dp = (char *)kmap_local_page(d.pg);
		memcpy(dp + d.off, sp + s.off, n);
		kunmap_local(dp);
		kunmap_local(sp);
		bvec_iter_advance(src->vecs, src_iter, n);
		bvec_iter_advance(dst->vecs, dst_iter, n);
	}
}

void bio_copy_data(bio *dst, bio *src)
{
	bvec_iter src_iter = src->iter, dst_iter = dst->iter;
	bio_copy_data_iter(dst, &dst_iter, src, &src_iter);
}

void zero_fill_bio_iter(bio *b, bvec_iter iter)
{
	while (iter.bytes_left) {
		bvec_run r = iter_run(b->vecs, &iter);
		char *p = (char *)kmap_local_page(r.pg);
		memset(p + r.off, 0, r.len);
		kunmap_local(p);
		bvec_iter_advance(b->vecs, &iter, r.len);
	}
}

// ---- Completion ---------------------------------------------------------------------------

void bio_endio(bio *b)
{
	// A loop rather than recursion, so that chains of any length use no stack.
	for (;;) {
		if (!bio_remaining_done(b))
			return;
		// stand-in(block): queue QoS policies are told of throttled and merged bios.
		if (b->bdev && bio_flagged(b, bio_flag::trace_completion))
			bio_clear_flag(b, bio_flag::trace_completion);
		if (b->on_complete == bio_chain_endio) {
			b = __bio_chain_endio(b);
			continue;
		}
		break;
	}
	bio_uninit(b);
	if (b->on_complete)
		b->on_complete(b);
}

namespace {

void submit_bio_wait_endio(bio *b)
{
	complete((completion *)b->owner_data);
}

} // namespace

int submit_bio_wait(bio *b)
{
	completion done;
	init_completion(&done);
	b->owner_data = &done;
	b->on_complete = submit_bio_wait_endio;
	b->op_flags |= opf_sync;
	submit_bio(b);
	wait_for_completion_io(&done);
	return blk_status_to_errno(b->status);
}

// ---- Bio sets -----------------------------------------------------------------------------

bio *bio_alloc_bioset(bdev *bd, unsigned short nr_vecs, u32 op_flags, gfp_t gfp, bioset *bs)
{
	if (WARN_ON_ONCE(!mempool_initialized(&bs->vec_reserve) && nr_vecs > 0))
		return nullptr;

	if (op_flags & opf_alloc_cache) {
		if (bs->percpu_cache && nr_vecs <= BIO_INLINE_VECS) {
			bio_cpu_cache *cache = this_cpu_ptr(bs->percpu_cache);
			if (!cache->task_list && cache->irq_count >= BIO_CACHE_REFILL)
				bio_alloc_irq_cache_splice(cache);
			bio *b = cache->task_list;
			if (b) {
				cache->task_list = b->next;
				cache->task_count--;
				if (nr_vecs)
					bio_init(b, bd, bio_inline_vecs(b), nr_vecs, op_flags);
				else
					bio_init(b, bd, nullptr, 0, op_flags);
				b->owner_set = bs;
				return b;
			}
		} else {
			op_flags &= ~opf_alloc_cache;
		}
	}

	gfp_t saved_gfp = gfp;
	// Inside a submission, bios of this set that the task holds back cannot
	// be freed until it returns: try without sleeping first and let the
	// rescuer submit them if that fails.
	if (current->bio_list && (!bio_list_empty(&current->bio_list[0]) || !bio_list_empty(&current->bio_list[1])) &&
	    bs->punt_queue)
		gfp &= ~__GFP_DIRECT_RECLAIM;

	void *p = mempool_alloc(&bs->bio_reserve, gfp);
	if (!p && gfp != saved_gfp) {
		punt_bios_to_rescuer(bs);
		gfp = saved_gfp;
		p = mempool_alloc(&bs->bio_reserve, gfp);
	}
	if (!p)
		return nullptr;
	if (bs->bio_reserve.curr_nr < bs->bio_reserve.min_nr)
		op_flags &= ~opf_alloc_cache;

	bio *b = (bio *)((char *)p + bs->head_room);
	if (nr_vecs > BIO_INLINE_VECS) {
		bvec *bvl = bvec_alloc(&bs->vec_reserve, &nr_vecs, gfp);
		if (!bvl && gfp != saved_gfp) {
			punt_bios_to_rescuer(bs);
			gfp = saved_gfp;
			bvl = bvec_alloc(&bs->vec_reserve, &nr_vecs, gfp);
		}
		if (!bvl) {
			mempool_free(p, &bs->bio_reserve);
			return nullptr;
		}
		bio_init(b, bd, bvl, nr_vecs, op_flags);
	} else if (nr_vecs) {
		bio_init(b, bd, bio_inline_vecs(b), BIO_INLINE_VECS, op_flags);
	} else {
		bio_init(b, bd, nullptr, 0, op_flags);
	}
	b->owner_set = bs;
	return b;
}

void bio_put(bio *b)
{
	if (unlikely(bio_flagged(b, bio_flag::counted))) {
		BUG_ON(!atomic_read(&b->refs));
		if (!atomic_dec_and_test(&b->refs))
			return;
	}
	if (WARN_ON_ONCE(!b->owner_set))
		return;
	if (b->op_flags & opf_alloc_cache)
		bio_put_percpu_cache(b);
	else
		bio_free(b);
}

bio *blk_next_bio(bio *b, bdev *bd, unsigned int nr_vecs, u32 op_flags, gfp_t gfp)
{
	bio *n = bio_alloc(bd, (unsigned short)nr_vecs, op_flags, gfp);
	if (b && n) {
		bio_chain(b, n);
		submit_bio(b);
	}
	return n;
}

int biovec_init_pool(mempool_t *pool, int pool_size)
{
	return mempool_init(pool, pool_size, mempool_alloc_slab, mempool_free_slab, bvec_slabs[3].slab);
}

void bioset_exit(bioset *bs)
{
	if (bs->hotplug_linked) {
		mutex_guard g(&bio_cache_sets_lock);
		list_del(&bs->hotplug_link);
		bs->hotplug_linked = false;
	}
	if (bs->percpu_cache) {
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			bio_cpu_cache_drain(per_cpu_ptr(bs->percpu_cache, cpu));
		free_percpu(bs->percpu_cache);
		bs->percpu_cache = nullptr;
	}
	if (bs->punt_queue) {
		destroy_workqueue(bs->punt_queue);
		bs->punt_queue = nullptr;
	}
	if (mempool_initialized(&bs->bio_reserve))
		mempool_exit(&bs->bio_reserve);
	if (mempool_initialized(&bs->vec_reserve))
		mempool_exit(&bs->vec_reserve);
	if (bs->slab)
		bio_put_slab(bs);
	bs->slab = nullptr;
}

int bioset_init(bioset *bs, unsigned int pool_size, unsigned int head_room, unsigned int flags)
{
	memset(bs, 0, sizeof(*bs));
	bs->head_room = head_room;
	bs->tail_room = (flags & BIOSET_NEED_VECS) ? BIO_INLINE_VECS * sizeof(bvec) : 0;
	spin_lock_init(&bs->punt_lock);
	bio_list_init(&bs->punt_list);
	INIT_WORK(&bs->punt_work, bio_alloc_rescue);
	INIT_LIST_HEAD(&bs->hotplug_link);

	bs->slab = bio_find_or_create_slab(bs);
	if (!bs->slab)
		return -ENOMEM;
	if (mempool_init(&bs->bio_reserve, (int)pool_size, mempool_alloc_slab, mempool_free_slab, bs->slab))
		goto bad;
	if ((flags & BIOSET_NEED_VECS) && biovec_init_pool(&bs->vec_reserve, (int)pool_size))
		goto bad;
	if (flags & BIOSET_NEED_RESCUER) {
		bs->punt_queue = alloc_workqueue("bioset", WQ_MEM_RECLAIM, 0);
		if (!bs->punt_queue)
			goto bad;
	}
	if (flags & BIOSET_PERCPU_CACHE) {
		bs->percpu_cache = alloc_percpu(bio_cpu_cache);
		if (!bs->percpu_cache)
			goto bad;
		unsigned int cpu;
		for_each_possible_cpu(cpu)
			*per_cpu_ptr(bs->percpu_cache, cpu) = bio_cpu_cache{};
		mutex_guard g(&bio_cache_sets_lock);
		list_add(&bs->hotplug_link, &bio_cache_sets);
		bs->hotplug_linked = true;
	}
	return 0;
bad:
	bioset_exit(bs);
	return -ENOMEM;
}

int bio_cpu_dead(unsigned int cpu)
{
	mutex_guard g(&bio_cache_sets_lock);
	bioset *bs;
	list_for_each_entry(bs, &bio_cache_sets, hotplug_link)
		bio_cpu_cache_drain(per_cpu_ptr(bs->percpu_cache, cpu));
	return 0;
}

unsigned int bio_cpu_cache_count(bioset *bs, unsigned int cpu)
{
	if (!bs->percpu_cache)
		return 0;
	bio_cpu_cache *cache = per_cpu_ptr(bs->percpu_cache, cpu);
	return cache->task_count + cache->irq_count;
}

namespace {

int __init init_bio(void)
{
	for (biovec_slab &bvs : bvec_slabs) {
		bvs.slab = kmem_cache_create(bvs.name, bvs.nr_vecs * (unsigned int)sizeof(bvec), 0,
					     SLAB_HWCACHE_ALIGN, nullptr);
		if (!bvs.slab)
			panic("bvec: can't create %s slab\n", bvs.name);
	}
	if (__cpuhp_setup_state(CPUHP_BP_PREPARE_DYN, "block/bio:dead", false, nullptr, bio_cpu_dead, true) < 0)
		panic("bio: can't register the hot-plug state\n");
	if (bioset_init(&fs_bio_set, 2, 0, BIOSET_NEED_VECS | BIOSET_PERCPU_CACHE))
		panic("bio: can't allocate bios\n");
	return 0;
}
subsys_initcall(init_bio);

} // namespace

// ---- Filling from iterators ---------------------------------------------------------------

namespace {

void bio_release_page(bio *b, page *pg)
{
	if (bio_flagged(b, bio_flag::pages_pinned))
		folio_put(page_folio(pg));
}

// Adds a page's run, merging into the last vector where the data
// continues it; *same_page tells that the page was already held.
bool bio_iov_add_page(bio *b, page *pg, unsigned int len, unsigned int offset, bool *same_page)
{
	*same_page = false;
	if ((u64)b->iter.bytes_left + len > 0xffffffffull)
		return false;
	if (b->vec_count) {
		bvec *bv = &b->vecs[b->vec_count - 1];
		page *last = bv->page + (bv->offset + bv->length - 1) / PAGE_SIZE;
		if (bio_try_merge_into_last(b, pg, len, offset)) {
			*same_page = last == pg;
			return true;
		}
	}
	if (b->vec_count >= b->vec_capacity)
		return false;
	__bio_add_page(b, pg, len, offset);
	return true;
}

int __bio_iov_iter_get_pages(bio *b, iov_iter *iter)
{
	unsigned short nr_pages = (unsigned short)(b->vec_capacity - b->vec_count);
	// The page array sits at the end of the free vectors, so that filling
	// vectors from the front never overwrites pointers still to be read.
	page **pages = (page **)((char *)(b->vecs + b->vec_capacity) - nr_pages * sizeof(page *));
	size_t offset;
	unsigned int flags = 0;
	if (b->bdev && blk_queue_flag_test(queue_pci_p2pdma, bdev_get_queue(b->bdev)))
		flags |= ITER_ALLOW_P2PDMA;
	ssize_t size = iov_iter_extract_pages(iter, &pages, 0xffffffffu - b->iter.bytes_left, nr_pages, flags, &offset);
	if (size <= 0)
		return size ? (int)size : -EFAULT;
	unsigned int extracted = (unsigned int)DIV_ROUND_UP(offset + (size_t)size, PAGE_SIZE);
	if (b->bdev) {
		unsigned int lbs = bdev_get_queue(b->bdev)->limits.logical_block_size;
		if (!lbs)
			lbs = SECTOR_SIZE;
		size_t trim = (size_t)size & (lbs - 1);
		iov_iter_revert(iter, trim);
		size -= (ssize_t)trim;
		if (!size) {
			for (unsigned int i = 0; i < extracted; i++)
				bio_release_page(b, pages[i]);
			return -EFAULT;
		}
	}
	unsigned int used = 0;
	size_t left = (size_t)size;
	for (; left; used++) {
		unsigned int len = (unsigned int)min(left, PAGE_SIZE - offset);
		bool same_page;
		if (!bio_iov_add_page(b, pages[used], len, (unsigned int)offset, &same_page)) {
			iov_iter_revert(iter, left);
			break;
		}
		// The bio holds this page already.
		if (same_page)
			bio_release_page(b, pages[used]);
		left -= len;
		offset = 0;
	}
	for (unsigned int i = used; i < extracted; i++)
		bio_release_page(b, pages[i]);
	return 0;
}

} // namespace

int bio_iov_iter_get_pages(bio *b, iov_iter *iter)
{
	if (WARN_ON_ONCE(bio_flagged(b, bio_flag::cloned)))
		return -EIO;
	if (iov_iter_is_bvec(iter)) {
		// Kernel vectors are used in place, not copied.
		WARN_ON_ONCE(b->vec_capacity);
		size_t size = iov_iter_count(iter);
		b->vecs = (bvec *)iter->bvecs;
		b->vec_count = (u16)iter->segs_left;
		b->iter.index = 0;
		b->iter.index_done = (u32)iter->seg_offset;
		b->iter.bytes_left = (u32)size;
		bio_set_flag(b, bio_flag::cloned);
		iov_iter_advance(iter, size);
		return 0;
	}
	if (user_backed_iter(iter))
		bio_set_flag(b, bio_flag::pages_pinned);
	int ret = 0;
	do {
		ret = __bio_iov_iter_get_pages(b, iter);
	} while (!ret && iov_iter_count(iter) && b->vec_count < b->vec_capacity);
	return b->vec_count ? 0 : ret;
}

// ---- Dirtying pages -----------------------------------------------------------------------

namespace {

DEFINE_SPINLOCK(bio_dirty_lock);
bio *bio_dirty_list;

void bio_dirty_fn(work_struct *)
{
	bio *next;
	{
		spin_lock_irqsave_guard g(&bio_dirty_lock);
		next = bio_dirty_list;
		bio_dirty_list = nullptr;
	}
	while (next) {
		bio *b = next;
		next = (bio *)b->owner_data;
		__bio_release_pages(b, true);
		bio_put(b);
	}
}

work_struct bio_dirty_work = {{0}, LIST_HEAD_INIT(bio_dirty_work.entry), bio_dirty_fn};

// Calls fn for every folio of every vector once per page run.
template <typename F> void bio_for_each_folio(bio *b, F fn)
{
	for (unsigned int i = 0; i < b->vec_count; i++) {
		bvec *bv = &b->vecs[i];
		page *first = bv->page + bv->offset / PAGE_SIZE;
		page *last = bv->page + (bv->offset + bv->length - 1) / PAGE_SIZE;
		for (page *p = first; p <= last; p++)
			fn(p);
	}
}

} // namespace

void __bio_release_pages(bio *b, bool mark_dirty)
{
	bio_for_each_folio(b, [&](page *p) {
		folio *f = page_folio(p);
		if (mark_dirty) {
			folio_lock(f);
			folio_mark_dirty(f);
			folio_unlock(f);
		}
		if (bio_flagged(b, bio_flag::pages_pinned))
			folio_put(f);
	});
}

void bio_set_pages_dirty(bio *b)
{
	bio_for_each_folio(b, [](page *p) {
		folio *f = page_folio(p);
		folio_lock(f);
		folio_mark_dirty(f);
		folio_unlock(f);
	});
}

void bio_check_pages_dirty(bio *b)
{
	bool clean = false;
	bio_for_each_folio(b, [&](page *p) {
		if (!folio_test_dirty(page_folio(p)))
			clean = true;
	});
	if (!clean) {
		__bio_release_pages(b, false);
		bio_put(b);
		return;
	}
	// Dirtying may sleep; a work item does it.
	{
		spin_lock_irqsave_guard g(&bio_dirty_lock);
		b->owner_data = bio_dirty_list;
		bio_dirty_list = b;
	}
	schedule_work(&bio_dirty_work);
}

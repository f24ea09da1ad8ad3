// Bios: building, cloning, splitting, chaining, advancing and ending them,
// and the bio sets they are allocated from.
//
// A bio is owned by one party at a time (builder, block layer and driver,
// completer); `pending` and `refs` are atomic and bio_endio may run in
// interrupt context.
#pragma once

#include <omvek/blk_types.h>
#include <omvek/list.h>
#include <omvek/mempool.h>
#include <omvek/spinlock.h>
#include <omvek/workqueue.h>

struct kmem_cache;
struct request_queue;
struct workqueue_struct;

// One processor's cache of free bios of a set.
struct bio_cpu_cache {
	bio *task_list;		// freed from task context (polled bios)
	bio *irq_list;		// freed from any context, interrupts off
	unsigned int task_count;
	unsigned int irq_count;
};

// bioset_init flags.
#define BIOSET_NEED_VECS 0x1u
#define BIOSET_NEED_RESCUER 0x2u
#define BIOSET_PERCPU_CACHE 0x4u

struct bioset {
	kmem_cache *slab;		// head room + bio + tail room
	unsigned int head_room;
	bio_cpu_cache *percpu_cache;	// per-CPU, or null
	mempool_t bio_reserve;
	mempool_t vec_reserve;		// 256-vector tables; unset without vectors
	unsigned int tail_room;
	spinlock_t punt_lock;		// guards punt_list
	bio_list punt_list;
	work_struct punt_work;
	workqueue_struct *punt_queue;	// the "bioset" rescuer, or null
	bool hotplug_linked;		// drained when a processor dies
	list_head hotplug_link;
};

extern bioset fs_bio_set;

#define BIO_CACHE_MAX 256u
#define BIO_CACHE_REFILL 16u

// ---- Set-up -------------------------------------------------------------------------------

void bio_init(bio *b, bdev *bdev, bvec *table, unsigned short capacity, u32 op_flags);
void bio_reset(bio *b, bdev *bdev, u32 op_flags);
void bio_uninit(bio *b);
// Memory for a bio with nr_vecs trailing vectors, or null above 1024.
bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp);
void bio_free_pages(bio *b);

// ---- Building -----------------------------------------------------------------------------

// Bytes added: len, or 0 when the bio is cloned, full or would overflow.
[[nodiscard]] int bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset);
void __bio_add_page(bio *b, page *pg, unsigned int len, unsigned int offset);
struct folio;
// As bio_add_page from a folio's first page; true when the bytes went in.
[[nodiscard]] bool bio_add_folio(bio *b, folio *f, size_t len, size_t off);
void bio_add_folio_nofail(bio *b, folio *f, size_t len, size_t off);
// Zoned devices are not supported: always 0.
int bio_add_zone_append_page(bio *b, page *pg, unsigned int len, unsigned int offset);
int bio_add_hw_page(request_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset,
		    unsigned int max_sectors, bool *same_page);
int bio_add_pc_page(request_queue *q, bio *b, page *pg, unsigned int len, unsigned int offset);

struct iov_iter;
// Fills the bio from an iterator: kernel vectors are used in place, other
// memory is extracted page by page (user pages pinned), trimmed to the
// device's logical block size. 0 when the bio holds data, else an error.
[[nodiscard]] int bio_iov_iter_get_pages(bio *b, iov_iter *iter);

// ---- Cloning, splitting, chaining ---------------------------------------------------------

[[nodiscard]] int bio_init_clone(bdev *bdev, bio *b, bio *src, gfp_t gfp);
bio *bio_alloc_clone(bdev *bdev, bio *src, gfp_t gfp, bioset *bs);
// The front `sectors` of the bio as a new bio from bs; the bio keeps the rest.
bio *bio_split(bio *b, int sectors, gfp_t gfp, bioset *bs);
void bio_chain(bio *child, bio *parent);
void __bio_advance(bio *b, unsigned int bytes);
void bio_trim(bio *b, sector_t offset, sector_t size);
void guard_bio_eod(bio *b);
// Moves an iterator over a bio's vectors forward; false past the end.
bool bvec_iter_advance(const bvec *vecs, bvec_iter *iter, unsigned int bytes);

// ---- Data ---------------------------------------------------------------------------------

void bio_copy_data_iter(bio *dst, bvec_iter *dst_iter, bio *src, bvec_iter *src_iter);
void bio_copy_data(bio *dst, bio *src);
void zero_fill_bio_iter(bio *b, bvec_iter iter);
static inline void zero_fill_bio(bio *b) { zero_fill_bio_iter(b, b->iter); }

// Marks every folio of the bio dirty (locking each).
void bio_set_pages_dirty(bio *b);
// After a read into user pages: releases the pages and the bio, dirtying
// again from a work item the folios that were cleaned meanwhile.
void bio_check_pages_dirty(bio *b);
void __bio_release_pages(bio *b, bool mark_dirty);

// ---- Completion and status ----------------------------------------------------------------

void bio_endio(bio *b);
static inline void bio_io_error(bio *b)
{
	b->status = sts_io_error;
	bio_endio(b);
}
// Submits with opf_sync and sleeps until the end; 0 or a negative error.
[[nodiscard]] int submit_bio_wait(bio *b);
blk_status_t errno_to_blk_status(int error);
int blk_status_to_errno(blk_status_t status);
const char *blk_status_to_str(blk_status_t status);

// ---- Bio sets -----------------------------------------------------------------------------

bio *bio_alloc_bioset(bdev *bdev, unsigned short nr_vecs, u32 op_flags, gfp_t gfp, bioset *bs);
static inline bio *bio_alloc(bdev *bdev, unsigned short nr_vecs, u32 op_flags, gfp_t gfp)
{
	return bio_alloc_bioset(bdev, nr_vecs, op_flags, gfp, &fs_bio_set);
}
void bio_put(bio *b);
static inline void bio_get(bio *b)
{
	b->state |= (u16)(1u << (unsigned int)bio_flag::counted);
	atomic_inc(&b->refs);
}
bio *blk_next_bio(bio *b, bdev *bdev, unsigned int nr_vecs, u32 op_flags, gfp_t gfp);
[[nodiscard]] int bioset_init(bioset *bs, unsigned int pool_size, unsigned int head_room, unsigned int flags);
void bioset_exit(bioset *bs);
[[nodiscard]] int biovec_init_pool(mempool_t *pool, int pool_size);
static inline bool bioset_initialized(const bioset *bs) { return bs->slab != nullptr; }
// Hot-plug teardown: empties the processor's caches of every set.
int bio_cpu_dead(unsigned int cpu);
// Bios waiting in the caches of a processor, of one set (for tests).
unsigned int bio_cpu_cache_count(bioset *bs, unsigned int cpu);

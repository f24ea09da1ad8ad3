// Block I/O records shared by every user of the block layer: the bio with
// its vector table and iterator, the operation word and the block status
// codes.
#pragma once

#include <omvek/types.h>
#include <omvek/atomic.h>
#include <omvek/compiler.h>

struct page;
struct bdev;
struct bio;
struct bioset;
struct blkg;

typedef u64 sector_t;
#define SECTOR_SHIFT 9
#define SECTOR_SIZE 512u

// ---- Block status -------------------------------------------------------------------------

typedef u8 blk_status_t;
constexpr blk_status_t sts_ok = 0;
constexpr blk_status_t sts_not_supported = 1;
constexpr blk_status_t sts_timeout = 2;
constexpr blk_status_t sts_no_space = 3;
constexpr blk_status_t sts_transport = 4;
constexpr blk_status_t sts_target = 5;
constexpr blk_status_t sts_reservation_conflict = 6;
constexpr blk_status_t sts_medium = 7;
constexpr blk_status_t sts_protection = 8;
constexpr blk_status_t sts_resource = 9;
constexpr blk_status_t sts_io_error = 10;
constexpr blk_status_t sts_requeue = 11;
constexpr blk_status_t sts_again = 12;
constexpr blk_status_t sts_device_resource = 13;
constexpr blk_status_t sts_zone_resource = 14;
constexpr blk_status_t sts_open_zones = 15;
constexpr blk_status_t sts_active_zones = 16;
constexpr blk_status_t sts_offline = 17;
constexpr blk_status_t sts_duration_limit = 18;
constexpr unsigned int nr_blk_status = 19;

// ---- Operation word -----------------------------------------------------------------------

// Operation codes, bits 0-7; odd codes move data to the device.
constexpr u32 op_read = 0;
constexpr u32 op_write = 1;
constexpr u32 op_flush = 2;
constexpr u32 op_discard = 3;
constexpr u32 op_secure_erase = 5;
constexpr u32 op_zone_append = 7;
constexpr u32 op_write_zeroes = 9;
constexpr u32 op_zone_open = 11;
constexpr u32 op_zone_close = 13;
constexpr u32 op_zone_finish = 15;
constexpr u32 op_zone_reset = 17;
constexpr u32 op_zone_reset_all = 19;
constexpr u32 op_drv_in = 34;
constexpr u32 op_drv_out = 35;
constexpr u32 op_mask = 0xff;

// Request flags, bits 8-31.
constexpr u32 opf_failfast_dev = 1u << 8;
constexpr u32 opf_failfast_transport = 1u << 9;
constexpr u32 opf_failfast_driver = 1u << 10;
constexpr u32 opf_sync = 1u << 11;
constexpr u32 opf_meta = 1u << 12;
constexpr u32 opf_prio = 1u << 13;
constexpr u32 opf_nomerge = 1u << 14;
constexpr u32 opf_fua = 1u << 17;
constexpr u32 opf_preflush = 1u << 18;
constexpr u32 opf_readahead = 1u << 19;
constexpr u32 opf_background = 1u << 20;
constexpr u32 opf_nowait = 1u << 21;
constexpr u32 opf_polled = 1u << 22;
constexpr u32 opf_alloc_cache = 1u << 23;
constexpr u32 opf_swap = 1u << 24;
constexpr u32 opf_drv = 1u << 25;
constexpr u32 opf_nounmap = 1u << 27;
constexpr u32 opf_failfast_mask = opf_failfast_dev | opf_failfast_transport | opf_failfast_driver;
constexpr u32 opf_nomerge_flags = opf_nomerge | opf_fua | opf_preflush;
static_assert(opf_failfast_mask == 0x700 && opf_nomerge_flags == 0x64000);

static inline u32 op_of(u32 op_flags) { return op_flags & op_mask; }
static inline bool op_is_write(u32 op_flags) { return op_flags & 1; }
static inline bool op_is_discard(u32 op_flags) { return op_of(op_flags) == op_discard; }
// Operations that carry a size but no data pages.
static inline bool op_has_no_data(u32 op_flags)
{
	u32 op = op_of(op_flags);
	return op == op_discard || op == op_secure_erase || op == op_write_zeroes;
}
static inline bool op_is_passthrough(u32 op_flags)
{
	u32 op = op_of(op_flags);
	return op == op_drv_in || op == op_drv_out;
}
static inline bool op_is_flush(u32 op_flags) { return op_flags & (opf_preflush | opf_fua); }
static inline bool op_is_sync(u32 op_flags)
{
	return op_of(op_flags) == op_read || (op_flags & (opf_sync | opf_fua | opf_preflush));
}

// ---- Bio ---------------------------------------------------------------------------------

// A run of bytes in one page or in several physically consecutive pages;
// offset may pass the first page.
struct bvec {
	::page *page;
	u32 length;
	u32 offset;
};
static_assert(sizeof(bvec) == 12);

// Where the unfinished part of a bio lies.
struct bvec_iter {
	sector_t sector;
	u32 bytes_left;
	u32 index;
	u32 index_done;
};

// The bio state word.
enum class bio_flag : unsigned int {
	pages_pinned = 0,
	cloned = 1,
	quiet = 3,
	chained = 4,
	counted = 5,
	bps_throttled = 6,
	trace_completion = 7,
	cgroup_accounted = 8,
	qos_throttled = 9,
	qos_merged = 10,
	remapped = 11,
};

typedef void bio_end_io_t(bio *bio);

struct bio {
	bio *next;
	::bdev *bdev;
	u32 op_flags;
	u16 state;
	u16 io_priority;
	blk_status_t status;
	atomic_t pending;
	bvec_iter iter;
	u32 poll_cookie;
	bio_end_io_t *on_complete;
	void *owner_data;
	blkg *cgroup_link;
	u64 issue_stamp;
	u16 vec_count;
	u16 vec_capacity;
	atomic_t refs;
	bvec *vecs;
	bioset *owner_set;
	// Sets with vectors follow the bio with BIO_INLINE_VECS vectors.
};
static_assert(sizeof(bio) == 84, "the allocation unit counts on an 84-byte bio");
static_assert(offsetof(bio, iter) == 24 && offsetof(bio, vecs) == 76);

#define BIO_INLINE_VECS 4
#define BIO_MAX_VECS 256u

static inline bvec *bio_inline_vecs(bio *b) { return (bvec *)(b + 1); }

static inline bool bio_flagged(const bio *b, bio_flag f) { return b->state & (1u << (unsigned int)f); }
static inline void bio_set_flag(bio *b, bio_flag f) { b->state |= (u16)(1u << (unsigned int)f); }
static inline void bio_clear_flag(bio *b, bio_flag f) { b->state &= (u16)~(1u << (unsigned int)f); }

static inline u32 bio_op(const bio *b) { return op_of(b->op_flags); }
static inline unsigned int bio_sectors(const bio *b) { return b->iter.bytes_left >> SECTOR_SHIFT; }
static inline sector_t bio_end_sector(const bio *b) { return b->iter.sector + bio_sectors(b); }
static inline bool bio_has_data(const bio *b)
{
	return b->iter.bytes_left && !op_has_no_data(b->op_flags) && bio_op(b) != op_flush;
}

// A singly linked list of bios through their next pointers.
struct bio_list {
	bio *head;
	bio *tail;
};

static inline void bio_list_init(bio_list *bl) { bl->head = bl->tail = nullptr; }
static inline bool bio_list_empty(const bio_list *bl) { return !bl->head; }

static inline void bio_list_add(bio_list *bl, bio *b)
{
	b->next = nullptr;
	if (bl->tail)
		bl->tail->next = b;
	else
		bl->head = b;
	bl->tail = b;
}

static inline void bio_list_merge(bio_list *bl, bio_list *bl2)
{
	if (!bl2->head)
		return;
	if (bl->tail)
		bl->tail->next = bl2->head;
	else
		bl->head = bl2->head;
	bl->tail = bl2->tail;
}

static inline bio *bio_list_pop(bio_list *bl)
{
	bio *b = bl->head;
	if (b) {
		bl->head = bl->head->next;
		if (!bl->head)
			bl->tail = nullptr;
		b->next = nullptr;
	}
	return b;
}

// The multi-queue block layer: requests preallocated per tag, tag spaces
// over scalable bitmaps, tag sets with CPU-to-queue maps, per-CPU software
// queues, hardware contexts, dispatch, freezing and quiescing.
//
// Locks: a software queue's lock guards its pending lists; a hardware
// context's lock guards its dispatch list; a tag space's lock guards
// active_users and iterator lookups. Tag waiting takes the bitmap's wait
// queue lock before the context's tag_wait_lock. A tag set's tag_list_lock
// comes before any queue freeze.
#pragma once

#include <omvek/blkdev.h>
#include <omvek/blk-split.h>
#include <omvek/cpumask.h>
#include <omvek/sbitmap.h>
#include <omvek/srcu.h>

// ---- Requests -----------------------------------------------------------------------------

// req_flags bits.
constexpr u32 rq_in_flush_seq = 1u << 4;
constexpr u32 rq_mixed_merge = 1u << 5;
constexpr u32 rq_counted_active = 1u << 6;
constexpr u32 rq_driver_prepped = 1u << 7;
constexpr u32 rq_sched_tag = 1u << 8;
constexpr u32 rq_use_sched = 1u << 9;
constexpr u32 rq_quiet = 1u << 11;
constexpr u32 rq_account = 1u << 13;
constexpr u32 rq_pm = 1u << 15;
constexpr u32 rq_hashed = 1u << 16;
constexpr u32 rq_stats = 1u << 17;
constexpr u32 rq_special_payload = 1u << 18;
constexpr u32 rq_timed_out = 1u << 21;
constexpr u32 rq_reserved = 1u << 23;
constexpr u32 rq_nomerge_flags = (1u << 1) | rq_in_flush_seq | rq_special_payload;
static_assert(rq_nomerge_flags == 0x40012);

// Request states.
enum mq_rq_state : u32 { MQ_RQ_IDLE = 0, MQ_RQ_IN_FLIGHT = 1, MQ_RQ_COMPLETE = 2 };

// What an end hook answers: the caller releases the request, or the hook keeps it.
enum rq_end_io_ret { end_keep = 0, end_free = 1 };
typedef rq_end_io_ret rq_end_io_fn(request *rq, blk_status_t status);

struct request {
	request_queue *queue;
	blk_mq_ctx *sw_ctx;
	::hctx *hctx;
	u32 op_flags;
	u32 req_flags;
	int tag;
	int sched_tag;
	unsigned int timeout;
	unsigned int data_len;
	sector_t sector;
	::bio *bio;			// first bio
	::bio *biotail;
	list_head list_node;		// first word alone: single-linked lists
	::bdev *acct_bdev;
	u64 start_ns;
	u64 issue_ns;
	u16 stat_sectors;
	u16 nr_segments;
	u16 io_priority;
	u32 state;
	atomic_t refcount;
	unsigned long deadline;
	void *done_link[2];
	void *special_seg[3];
	void *sched_priv[3];
	unsigned int flush_seq;
	rq_end_io_fn *saved_end_hook;
	u64 fifo_deadline;
	rq_end_io_fn *end_hook;
	void *end_hook_data;
};

// The driver's payload follows the request.
static inline void *blk_mq_rq_to_pdu(request *rq) { return rq + 1; }
static inline request *blk_mq_rq_from_pdu(void *pdu) { return (request *)pdu - 1; }
static inline u32 req_op(const request *rq) { return op_of(rq->op_flags); }
static inline unsigned int blk_rq_sectors(const request *rq) { return rq->data_len >> SECTOR_SHIFT; }
static inline sector_t blk_rq_pos(const request *rq) { return rq->sector; }
static inline bool blk_rq_is_passthrough(const request *rq) { return op_is_passthrough(rq->op_flags); }
static inline bool rq_mergeable(const request *rq)
{
	u32 op = req_op(rq);
	if (op == op_flush || op == op_write_zeroes || op == op_zone_append || blk_rq_is_passthrough(rq))
		return false;
	return !(rq->op_flags & opf_nomerge_flags) && !(rq->req_flags & rq_nomerge_flags);
}
static inline void req_set_nomerge(request_queue *q, request *rq)
{
	rq->op_flags |= opf_nomerge;
	if (rq == q->last_merge)
		q->last_merge = nullptr;
}

// Push, pop and walk a request list linked through list_node.next.
static inline request *rq_list_next(request *rq) { return (request *)rq->list_node.next; }
static inline void rq_list_add(rq_list *l, request *rq)
{
	rq->list_node.next = (list_head *)l->head;
	l->head = rq;
}
static inline request *rq_list_pop(rq_list *l)
{
	request *rq = l->head;
	if (rq)
		l->head = rq_list_next(rq);
	return rq;
}
static inline bool rq_list_empty(const rq_list *l) { return !l->head; }

// Allocation flags.
#define alloc_nowait 0x1u
#define alloc_reserved 0x2u
#define alloc_pm 0x4u

// Hardware-context types.
enum hctx_type { HCTX_TYPE_DEFAULT = 0, HCTX_TYPE_READ = 1, HCTX_TYPE_POLL = 2, HCTX_MAX_TYPES = 3 };

static inline hctx_type blk_mq_get_hctx_type(u32 op_flags)
{
	if (op_flags & opf_polled)
		return HCTX_TYPE_POLL;
	if (op_of(op_flags) == op_read)
		return HCTX_TYPE_READ;
	return HCTX_TYPE_DEFAULT;
}

// One allocation.
struct rq_alloc_params {
	request_queue *q;
	unsigned int flags;		// alloc_*
	unsigned int shallow_depth;
	u32 op_flags;
	u32 req_flags;
	unsigned int nr_tags;
	rq_list *cached_rq;
	blk_mq_ctx *ctx;
	::hctx *hctx;
};

// ---- Tags ---------------------------------------------------------------------------------

struct blk_mq_tags {
	unsigned int nr_tags;
	unsigned int nr_reserved_tags;
	atomic_t active_users;
	sbitmap_queue normal_bitmap;
	sbitmap_queue reserved_bitmap;
	request **owner_rqs;
	request **static_rqs;
	list_head page_chunks;
	spinlock_t lock;
};

#define BLK_MQ_NO_TAG (-1)
#define BLK_MQ_TAG_MAX 2048u

typedef bool busy_tag_iter_fn(request *rq, void *data);

// ---- Tag sets, contexts, maps --------------------------------------------------------------

struct queue_rq_args {
	request *rq;
	bool last;
};

// Driver operations; an empty slot is absent unless it is queue_rq.
struct blk_mq_ops_table {
	blk_status_t (*queue_rq)(::hctx *hctx, const queue_rq_args *args);
	void (*commit_rqs)(::hctx *hctx);
	void (*queue_rqs)(rq_list *list);
	int (*get_budget)(request_queue *q);
	void (*put_budget)(request_queue *q, int token);
	void (*set_rq_budget_token)(request *rq, int token);
	int (*get_rq_budget_token)(request *rq);
	int (*timeout)(request *rq);
	int (*poll)(::hctx *hctx, void *iob);
	void (*complete)(request *rq);
	int (*init_hctx)(::hctx *hctx, void *driver_data, unsigned int index);
	void (*exit_hctx)(::hctx *hctx, unsigned int index);
	int (*init_request)(blk_mq_tag_set *set, request *rq, unsigned int hctx_idx, int node);
	void (*exit_request)(blk_mq_tag_set *set, request *rq, unsigned int hctx_idx);
	void (*cleanup_rq)(request *rq);
	bool (*busy)(request_queue *q);
	void (*map_queues)(blk_mq_tag_set *set);
};

struct blk_mq_queue_map {
	unsigned int *cpu_to_queue;	// one entry per possible CPU id
	unsigned int nr_queues;
	unsigned int queue_offset;
};

// Tag-set flags.
#define mq_should_merge (1u << 0)
#define mq_queue_shared (1u << 1)
#define mq_stacking (1u << 2)
#define mq_hctx_shared (1u << 3)
#define mq_blocking (1u << 5)
#define mq_no_sched (1u << 6)
#define mq_no_sched_default (1u << 7)
#define mq_round_robin (1u << 8)

#define BLK_MQ_MAX_DEPTH 10240u
// Hardware contexts a queue can have: every map full.
#define BLK_MQ_MAX_HCTX (NR_CPUS * HCTX_MAX_TYPES)

struct blk_mq_tag_set {
	const blk_mq_ops_table *ops;
	blk_mq_queue_map maps[HCTX_MAX_TYPES];
	unsigned int nr_maps;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	unsigned int cmd_size;
	int numa_node;
	unsigned int timeout;
	unsigned int flags;
	void *driver_data;
	blk_mq_tags **tags;
	blk_mq_tags *shared_tags;
	mutex tag_list_lock;		// guards tag_list and mq_queue_shared
	list_head tag_list;
	srcu_struct *srcu;		// with mq_blocking only
};

// Hardware-context state bits.
#define hs_stopped 0
#define hs_tag_active 1
#define hs_sched_restart 2
#define hs_inactive 3

struct hctx {
	spinlock_t lock;		// guards dispatch_list
	list_head dispatch_list;
	unsigned long state_bits;
	delayed_work run_work;
	cpumask cpu_set;
	int next_run_cpu;
	int run_cpu_budget;
	unsigned int flags;
	void *sched_private;
	request_queue *queue;
	void *flush_q;
	void *driver_private;
	sbitmap pending_map;
	blk_mq_ctx *dispatch_cursor;
	unsigned int busy_ewma;
	u16 type;
	u16 nr_sw_ctx;
	blk_mq_ctx **sw_ctxs;
	spinlock_t tag_wait_lock;
	wait_entry tag_wait;
	atomic_t next_wait_queue;
	blk_mq_tags *driver_tags;
	blk_mq_tags *sched_tags;
	int numa_node;
	unsigned int index;
	atomic_t active_count;
	list_head online_hook;		// on the online state's list; empty: unregistered
	list_head dead_hook;		// on the dead state's list; empty: unregistered
	list_head spare_link;
	kobject *sysfs_dir;		// "mq/<index>" while registered
};

// A software queue: one per possible CPU of each request queue.
struct blk_mq_ctx {
	spinlock_t lock;		// guards pending
	list_head pending[HCTX_MAX_TYPES];
	unsigned int cpu;
	u16 map_index[HCTX_MAX_TYPES];
	::hctx *hctx_by_type[HCTX_MAX_TYPES];
	request_queue *queue;
} __attribute__((aligned(SMP_CACHE_BYTES)));

// Insertion flags.
#define insert_at_head 0x1u

static inline ::hctx *blk_mq_map_queue_type(request_queue *q, hctx_type type, unsigned int cpu)
{
	return q->hctx_table[q->tag_set->maps[type].cpu_to_queue[cpu]];
}
// The context a request of the operation from this software queue goes to
// (types beyond the set's maps use the default context).
static inline ::hctx *blk_mq_map_queue(u32 op_flags, blk_mq_ctx *ctx)
{
	return ctx->hctx_by_type[blk_mq_get_hctx_type(op_flags)];
}
static inline blk_mq_ctx *blk_mq_get_ctx_of(request_queue *q, unsigned int cpu) { return per_cpu_ptr(q->sw_ctxs, cpu); }
static inline bool blk_mq_hctx_stopped(const ::hctx *h) { return (READ_ONCE(h->state_bits) >> hs_stopped) & 1; }
static inline bool blk_mq_hw_queue_mapped(const ::hctx *h) { return h->nr_sw_ctx && h->driver_tags; }
static inline bool blk_mq_is_shared_tags(unsigned int flags) { return flags & mq_hctx_shared; }
static inline unsigned int blk_mq_unique_tag_to_hwq(u32 unique) { return unique >> 16; }
static inline unsigned int blk_mq_unique_tag_to_tag(u32 unique) { return unique & 0xffff; }

#define queue_for_each_hw_ctx(q, h, i) \
	for ((i) = 0; (i) < (q)->nr_hw_queues && ((h) = (q)->hctx_table[i]); (i)++)

// ---- Requests -----------------------------------------------------------------------------

request *blk_mq_alloc_request(request_queue *q, u32 op_flags, unsigned int flags);
request *blk_mq_alloc_request_hctx(request_queue *q, u32 op_flags, unsigned int flags, unsigned int hctx_idx);
void blk_mq_free_request(request *rq);
void blk_mq_free_plug_rqs(blk_plug *plug);
void blk_mq_put_rq_ref(request *rq);
void blk_mq_start_request(request *rq);
void blk_rq_init(request_queue *q, request *rq);
blk_status_t blk_execute_rq(request *rq, bool at_head);
void blk_execute_rq_nowait(request *rq, bool at_head);
void blk_steal_bios(bio_list *list, request *rq);
// Gives rq clones of rq_src's bios (from bs, or the file-system set), each
// passed to bio_ctr when given; 0 or -ENOMEM with rq left without bios.
[[nodiscard]] int blk_rq_prep_clone(request *rq, request *rq_src, bioset *bs, gfp_t gfp_mask,
				    int (*bio_ctr)(bio *, bio *, void *), void *data);
void blk_rq_unprep_clone(request *rq);
unsigned int blk_mq_rq_cpu(request *rq);
void blk_dump_rq_flags(request *rq, const char *msg);

// ---- Completion ---------------------------------------------------------------------------

// Completes bytes of the request's bios; true while bytes remain.
bool blk_update_request(request *rq, blk_status_t error, unsigned int nr_bytes);
void __blk_mq_end_request(request *rq, blk_status_t error);
void blk_mq_end_request(request *rq, blk_status_t error);
// Called by the driver when the device finished the request.
bool blk_mq_complete_request_remote(request *rq);
void blk_mq_complete_request(request *rq);

// ---- Tags ---------------------------------------------------------------------------------

blk_mq_tags *blk_mq_init_tags(unsigned int total, unsigned int reserved, int node, int alloc_policy);
[[nodiscard]] int blk_mq_init_bitmaps(sbitmap_queue *normal, sbitmap_queue *reserved, unsigned int depth,
				      unsigned int reserved_tags, int node, int alloc_policy);
void blk_mq_free_tags(blk_mq_tags *tags);
unsigned int blk_mq_get_tag(rq_alloc_params *data);
unsigned long blk_mq_get_tags(rq_alloc_params *data, int nr_tags, unsigned int *offset);
void blk_mq_put_tag(blk_mq_tags *tags, blk_mq_ctx *ctx, unsigned int tag);
void blk_mq_put_tags(blk_mq_tags *tags, int *tag_array, int nr_tags);
void __blk_mq_tag_busy(::hctx *h);
void __blk_mq_tag_idle(::hctx *h);
void blk_mq_tag_wakeup_all(blk_mq_tags *tags, bool include_reserve);
void blk_mq_wake_waiters(request_queue *q);
void blk_mq_tagset_busy_iter(blk_mq_tag_set *set, busy_tag_iter_fn *fn, void *data);
void blk_mq_queue_tag_busy_iter(request_queue *q, busy_tag_iter_fn *fn, void *data);
void blk_mq_all_tag_iter(blk_mq_tags *tags, busy_tag_iter_fn *fn, void *data);
void blk_mq_tagset_wait_completed_request(blk_mq_tag_set *set);
bool blk_mq_queue_inflight(request_queue *q);
[[nodiscard]] int blk_mq_tag_update_depth(::hctx *h, blk_mq_tags **tagsptr, unsigned int depth, bool can_grow);
void blk_mq_tag_resize_shared_tags(blk_mq_tag_set *set, unsigned int size);
u32 blk_mq_unique_tag(request *rq);
// Whether the context may take another normal tag under fair sharing.
bool hctx_may_queue(::hctx *h, sbitmap_queue *bt);

static inline void blk_mq_tag_busy(::hctx *h)
{
	if (h->flags & mq_queue_shared)
		__blk_mq_tag_busy(h);
}
static inline void blk_mq_tag_idle(::hctx *h)
{
	if (h->flags & mq_queue_shared)
		__blk_mq_tag_idle(h);
}
static inline bool blk_mq_tag_is_reserved(blk_mq_tags *tags, unsigned int tag)
{
	return tag < tags->nr_reserved_tags;
}

// ---- Tag sets and maps --------------------------------------------------------------------

[[nodiscard]] int blk_mq_alloc_tag_set(blk_mq_tag_set *set);
[[nodiscard]] int blk_mq_alloc_sq_tag_set(blk_mq_tag_set *set, const blk_mq_ops_table *ops,
					  unsigned int queue_depth, unsigned int set_flags);
void blk_mq_free_tag_set(blk_mq_tag_set *set);
void blk_mq_map_queues(blk_mq_queue_map *qmap);
int blk_mq_hw_queue_to_node(blk_mq_queue_map *qmap, unsigned int index);
blk_mq_tags *blk_mq_alloc_map_and_rqs(blk_mq_tag_set *set, unsigned int hctx_idx, unsigned int depth);
void blk_mq_free_map_and_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx);
void blk_mq_free_rqs(blk_mq_tag_set *set, blk_mq_tags *tags, unsigned int hctx_idx);

// ---- Insertion and dispatch ---------------------------------------------------------------

void blk_mq_insert_request(request *rq, unsigned int flags);
void blk_mq_request_bypass_insert(request *rq, unsigned int flags);
void blk_mq_hctx_mark_pending(::hctx *h, blk_mq_ctx *ctx);
void blk_mq_flush_busy_ctxs(::hctx *h, list_head *list);
request *blk_mq_dequeue_from_ctx(::hctx *h, blk_mq_ctx *start);
void blk_mq_run_hw_queue(::hctx *h, bool async);
void blk_mq_run_hw_queues(request_queue *q, bool async);
void blk_mq_delay_run_hw_queue(::hctx *h, unsigned long msecs);
void blk_mq_delay_run_hw_queues(request_queue *q, unsigned long msecs);
void blk_mq_stop_hw_queue(::hctx *h);
void blk_mq_stop_hw_queues(request_queue *q);
void blk_mq_start_hw_queue(::hctx *h);
void blk_mq_start_hw_queues(request_queue *q);
void blk_mq_start_stopped_hw_queue(::hctx *h, bool async);
void blk_mq_start_stopped_hw_queues(request_queue *q, bool async);
bool blk_mq_dispatch_rq_list(::hctx *h, list_head *list, unsigned int nr_budgets);
bool __blk_mq_get_driver_tag(::hctx *h, request *rq);
void blk_mq_requeue_request(request *rq, bool kick_requeue_list);
void blk_mq_kick_requeue_list(request_queue *q);
void blk_mq_delay_kick_requeue_list(request_queue *q, unsigned long msecs);
// Runs the context's software queues and dispatch list through the driver
// (no I/O scheduler is attached to any queue yet).
void blk_mq_sched_dispatch_requests(::hctx *h);

// ---- Submission and plugging --------------------------------------------------------------

void blk_mq_submit_bio(bio *b);
void blk_add_rq_to_plug(blk_plug *plug, request *rq);
void blk_mq_flush_plug_list(blk_plug *plug, bool from_schedule);

// ---- Freezing and quiescing ---------------------------------------------------------------

void blk_freeze_queue_start(request_queue *q);
void blk_mq_freeze_queue_wait(request_queue *q);
[[nodiscard]] long blk_mq_freeze_queue_wait_timeout(request_queue *q, unsigned long timeout);
void blk_mq_freeze_queue(request_queue *q);
void blk_freeze_queue(request_queue *q);
void blk_mq_unfreeze_queue(request_queue *q);
void __blk_mq_unfreeze_queue(request_queue *q, bool force_atomic);
void blk_mq_quiesce_queue_nowait(request_queue *q);
void blk_mq_wait_quiesce_done(blk_mq_tag_set *set);
void blk_mq_quiesce_queue(request_queue *q);
void blk_mq_unquiesce_queue(request_queue *q);
void blk_mq_quiesce_tagset(blk_mq_tag_set *set);
void blk_mq_unquiesce_tagset(blk_mq_tag_set *set);

// ---- Queue set-up, hot-plug, resizing ------------------------------------------------------

[[nodiscard]] int blk_mq_init_allocated_queue(blk_mq_tag_set *set, request_queue *q);
request_queue *blk_mq_init_queue(blk_mq_tag_set *set);
gendisk *__blk_mq_alloc_disk(blk_mq_tag_set *set, void *queuedata);
void blk_mq_destroy_queue(request_queue *q);
void blk_mq_exit_queue(request_queue *q);
void blk_mq_release(request_queue *q);
void blk_mq_cancel_work_sync(request_queue *q);
void blk_mq_update_nr_hw_queues(blk_mq_tag_set *set, int nr_hw_queues);
[[nodiscard]] int blk_mq_update_nr_requests(request_queue *q, unsigned int nr);
int blk_mq_hctx_notify_online(unsigned int cpu, ::hctx *h);
int blk_mq_hctx_notify_offline(unsigned int cpu, ::hctx *h);
int blk_mq_hctx_notify_dead(unsigned int cpu, ::hctx *h);

// Dispatch read sections: RCU, or the set's sleepable RCU with mq_blocking.
static inline int blk_mq_dispatch_lock(::hctx *h)
{
	if (h->flags & mq_blocking)
		return srcu_read_lock(h->queue->tag_set->srcu);
	rcu_read_lock();
	return 0;
}
static inline void blk_mq_dispatch_unlock(::hctx *h, int idx)
{
	if (h->flags & mq_blocking)
		srcu_read_unlock(h->queue->tag_set->srcu, idx);
	else
		rcu_read_unlock();
}

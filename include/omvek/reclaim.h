// What the page allocator asks of reclaim, compaction, the out-of-memory
// killer and writeback.
#pragma once

#include <omvek/gfp.h>
#include <omvek/mmzone.h>

struct alloc_context;

// Compaction results the allocator distinguishes.
enum compact_result {
	COMPACT_NOT_SUITABLE_ZONE,
	COMPACT_SKIPPED = 1,
	COMPACT_DEFERRED = 2,
	COMPACT_NO_SUITABLE_PAGE,
	COMPACT_CONTINUE,
	COMPACT_COMPLETE,
	COMPACT_PARTIAL_SKIPPED,
	COMPACT_CONTENDED,
	COMPACT_SUCCESS = 8,
};

enum compact_priority {
	COMPACT_PRIO_SYNC_FULL = 0,
	COMPACT_PRIO_SYNC_LIGHT = 1,
	COMPACT_PRIO_ASYNC = 2,
	MIN_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_FULL,
	MIN_COMPACT_COSTLY_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	DEF_COMPACT_PRIORITY = COMPACT_PRIO_SYNC_LIGHT,
	INIT_COMPACT_PRIORITY = COMPACT_PRIO_ASYNC,
};

// How the killer names the range it was asked to free memory in.
enum oom_constraint {
	CONSTRAINT_NONE,
	CONSTRAINT_CPUSET,
	CONSTRAINT_MEMORY_POLICY,
	CONSTRAINT_MEMCG,
};

// One out-of-memory call, on the caller's stack. order -1 marks a request
// from the system-request key: it never panics and is never answered by
// the notifiers alone.
struct oom_request {
	::zonelist *zonelist;
	nodemask_t *nodemask;
	void *memcg;			// null: the whole system
	gfp_t gfp;
	int order;
	// Filled by the killer.
	unsigned long total_pages;	// what the badness is scaled to
	struct task_struct *chosen;	// with a reference; OOM_CHOSEN_DYING: a victim is still dying
	long chosen_points;
	enum oom_constraint constraint;
};
#define OOM_CHOSEN_DYING ((struct task_struct *)-1l)

struct page;

unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask);
void wakeup_kswapd(zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx);
unsigned long zone_reclaimable_pages(zone *zone);
enum compact_result try_to_compact_pages(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
					 const alloc_context *ac, enum compact_priority prio,
					 page **capture);
bool compaction_zonelist_suitable(alloc_context *ac, int order, unsigned int alloc_flags);
void compaction_defer_reset(zone *zone, int order, bool alloc_success);
// Frees memory by killing a process: true when progress can be expected
// (a victim was killed or is dying, or this request needs none); false when
// the killer is off or nothing may be killed. Caller holds oom_lock.
bool out_of_memory(oom_request *r);
bool node_dirty_ok(pglist_data *pgdat);
void global_dirty_limits(unsigned long *pbackground, unsigned long *pdirty);

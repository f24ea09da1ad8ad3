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
struct folio;
struct address_space;

// reclaim_control.deactivate_ok.
#define DEACTIVATE_ANON 0x1u
#define DEACTIVATE_FILE 0x2u

// One reclaim invocation, on the caller's stack.
struct reclaim_control {
	unsigned long reclaim_target;	// pages the caller wants freed
	nodemask_t *allowed_nodes;	// null: all
	void *target_memcg;		// null: global reclaim
	unsigned int deactivate_ok : 2;		// DEACTIVATE_* lists may be aged
	unsigned int deactivate_forced : 1;	// age both regardless of balance
	unsigned int deactivate_skipped : 1;	// an active list was left alone
	unsigned int write_ok : 1;		// dirty folios may be written
	unsigned int unmap_ok : 1;		// mapped folios may be unmapped
	unsigned int swap_ok : 1;
	unsigned int user_requested : 1;
	unsigned int compaction_ok : 1;
	unsigned int demotion_off : 1;
	s8 order;
	s8 priority;		// lists are scanned size >> priority at a time
	s8 highest_zone;	// highest zone whose folios may be taken
	gfp_t gfp;
	unsigned long scanned;
	unsigned long reclaimed;
	// Per node pass.
	struct {
		unsigned int dirty, unqueued_dirty, congested, writeback, immediate, file_taken, taken;
	} batch;
	unsigned long freed_elsewhere;	// pages freed outside the LRU lists
};

// Direct reclaim for an allocation: pages reclaimed, or 1 when a fatal
// signal came while the task was throttled (no OOM kill for it).
unsigned long try_to_free_pages(zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask);
// Asks the node's kswapd to balance up to highest_zoneidx for order; it is
// woken only when the node needs it.
void wakeup_kswapd(zone *zone, gfp_t gfp_flags, int order, int highest_zoneidx);
// File pages of the zone (anonymous ones too with free swap); the zone's
// free pages when it has none.
unsigned long zone_reclaimable_pages(zone *zone);
// Reclaim from the node's lists; adds to sc->reclaimed.
void shrink_node(pglist_data *pgdat, reclaim_control *sc);
void shrink_lruvec(lruvec *lv, reclaim_control *sc);
void flush_reclaim_state(reclaim_control *sc);
// Tries to free the isolated folios of list; those left stay on it.
unsigned long shrink_folio_list(list_head *folio_list, pglist_data *pgdat, reclaim_control *sc,
				struct reclaim_tally *stat, bool ignore_references);
// With the list lock held: take up to nr_to_scan pages from the tail of
// lru onto dst; pages taken.
unsigned long isolate_lru_folios(unsigned long nr_to_scan, lruvec *lv, list_head *dst,
				 unsigned long *nr_scanned, reclaim_control *sc, enum lru_list lru);
// With the list lock held: put the folios of list back; those whose last
// reference went are left on list for the caller to free.
unsigned long move_folios_to_lru(lruvec *lv, list_head *list);
// Takes the locked folio out of mapping when only the cache and the caller
// hold it: 1 (count frozen at 0) or 0.
int __remove_mapping(address_space *mapping, folio *f, bool reclaimed, void *target_memcg);
// As __remove_mapping, leaving the caller's reference: the pages freed, or 0.
long remove_mapping(address_space *mapping, folio *f);
// Reclaims the given isolated folios (page-out advice); pages freed.
unsigned long reclaim_pages(list_head *folio_list);
bool may_enter_fs(folio *f, gfp_t gfp);
// Sleeps a reason's time on the node's queue (kernel workers only yield).
void reclaim_throttle(pglist_data *pgdat, enum throttle_reason reason);
// Writeback completion while reclaimers wait on it.
void __acct_reclaim_writeback(pglist_data *pgdat, folio *f, int nr_throttled);
bool pgdat_balanced(pglist_data *pgdat, int order, int highest_zone);
bool allow_direct_reclaim(pglist_data *pgdat);
bool prepare_kswapd_sleep(pglist_data *pgdat, int order, int highest_zone);
int kswapd(void *pgdat);
// The node's reclaim wait queues, before anything may wait on them.
void pgdat_init_reclaim(pglist_data *pgdat);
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

// Zones, the memory node, free areas and zonelists.
//
// One node (node 0, contig_page_data) with four zones. Lock order: a
// processor's per-CPU page-list lock before the zone lock (the list lock is
// only try-locked by the allocation and free paths; the zone lock is always
// taken with interrupts disabled).
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>
#include <omvek/list.h>
#include <omvek/spinlock.h>
#include <omvek/atomic.h>
#include <omvek/percpu.h>
#include <omvek/pageblock-flags.h>
#include <omvek/wait.h>

#define MAX_ORDER 10
#define NR_PAGE_ORDERS (MAX_ORDER + 1)
#define MAX_ORDER_NR_PAGES (1ul << MAX_ORDER)
#define PAGE_ALLOC_COSTLY_ORDER 3
#define MAX_NR_ZONES 4
#define MAX_NUMNODES 1
#define NODE_DATA(nid) (&contig_page_data)

enum zone_type {
	ZONE_DMA = 0,
	ZONE_NORMAL = 1,
	ZONE_HIGHMEM = 2,
	ZONE_MOVABLE = 3,
	__MAX_NR_ZONES = 4,
};

enum migratetype {
	MIGRATE_UNMOVABLE = 0,
	MIGRATE_MOVABLE = 1,
	MIGRATE_RECLAIMABLE = 2,
	MIGRATE_PCPTYPES = 3,
	MIGRATE_HIGHATOMIC = MIGRATE_PCPTYPES,
	MIGRATE_TYPES = 4,
};

enum zone_watermarks {
	WMARK_MIN = 0,
	WMARK_LOW = 1,
	WMARK_HIGH = 2,
	WMARK_PROMO = 3,
	NR_WMARK = 4,
};

// Zone counters (/proc/vmstat order).
// X(counter, its name in /proc/vmstat and /proc/zoneinfo).
#define ZONE_STAT_ITEMS(X) \
	X(NR_FREE_PAGES, "nr_free_pages") \
	X(NR_ZONE_INACTIVE_ANON, "nr_zone_inactive_anon") \
	X(NR_ZONE_ACTIVE_ANON, "nr_zone_active_anon") \
	X(NR_ZONE_INACTIVE_FILE, "nr_zone_inactive_file") \
	X(NR_ZONE_ACTIVE_FILE, "nr_zone_active_file") \
	X(NR_ZONE_UNEVICTABLE, "nr_zone_unevictable") \
	X(NR_ZONE_WRITE_PENDING, "nr_zone_write_pending") \
	X(NR_MLOCK, "nr_mlock") \
	X(NR_BOUNCE, "nr_bounce") \
	X(NR_ZSPAGES, "nr_zspages") \
	X(NR_FREE_CMA_PAGES, "nr_free_cma")
enum zone_stat_item {
#define ZONE_STAT_ITEMS_ENUM(id, name) id,
	ZONE_STAT_ITEMS(ZONE_STAT_ITEMS_ENUM)
#undef ZONE_STAT_ITEMS_ENUM
	NR_VM_ZONE_STAT_ITEMS,
};

// Node counters.
// X(counter, its name in /proc/vmstat and /proc/zoneinfo).
#define NODE_STAT_ITEMS(X) \
	X(NR_INACTIVE_ANON, "nr_inactive_anon") \
	X(NR_ACTIVE_ANON, "nr_active_anon") \
	X(NR_INACTIVE_FILE, "nr_inactive_file") \
	X(NR_ACTIVE_FILE, "nr_active_file") \
	X(NR_UNEVICTABLE, "nr_unevictable") \
	X(NR_SLAB_RECLAIMABLE_B, "nr_slab_reclaimable") \
	X(NR_SLAB_UNRECLAIMABLE_B, "nr_slab_unreclaimable") \
	X(NR_ISOLATED_ANON, "nr_isolated_anon") \
	X(NR_ISOLATED_FILE, "nr_isolated_file") \
	X(WORKINGSET_NODES, "workingset_nodes") \
	X(WORKINGSET_REFAULT_ANON, "workingset_refault_anon") \
	X(WORKINGSET_REFAULT_FILE, "workingset_refault_file") \
	X(WORKINGSET_ACTIVATE_ANON, "workingset_activate_anon") \
	X(WORKINGSET_ACTIVATE_FILE, "workingset_activate_file") \
	X(WORKINGSET_RESTORE_ANON, "workingset_restore_anon") \
	X(WORKINGSET_RESTORE_FILE, "workingset_restore_file") \
	X(WORKINGSET_NODERECLAIM, "workingset_nodereclaim") \
	X(NR_ANON_MAPPED, "nr_anon_pages") \
	X(NR_FILE_MAPPED, "nr_mapped") \
	X(NR_FILE_PAGES, "nr_file_pages") \
	X(NR_FILE_DIRTY, "nr_dirty") \
	X(NR_WRITEBACK, "nr_writeback") \
	X(NR_WRITEBACK_TEMP, "nr_writeback_temp") \
	X(NR_SHMEM, "nr_shmem") \
	X(NR_SHMEM_THPS, "nr_shmem_hugepages") \
	X(NR_SHMEM_PMDMAPPED, "nr_shmem_pmdmapped") \
	X(NR_FILE_THPS, "nr_file_hugepages") \
	X(NR_FILE_PMDMAPPED, "nr_file_pmdmapped") \
	X(NR_ANON_THPS, "nr_anon_transparent_hugepages") \
	X(NR_VMSCAN_WRITE, "nr_vmscan_write") \
	X(NR_VMSCAN_IMMEDIATE, "nr_vmscan_immediate_reclaim") \
	X(NR_DIRTIED, "nr_dirtied") \
	X(NR_WRITTEN, "nr_written") \
	X(NR_THROTTLED_WRITTEN, "nr_throttled_written") \
	X(NR_KERNEL_MISC_RECLAIMABLE, "nr_kernel_misc_reclaimable") \
	X(NR_FOLL_PIN_ACQUIRED, "nr_foll_pin_acquired") \
	X(NR_FOLL_PIN_RELEASED, "nr_foll_pin_released") \
	X(NR_KERNEL_STACK_KB, "nr_kernel_stack") \
	X(NR_PAGETABLE, "nr_page_table_pages") \
	X(NR_SECONDARY_PAGETABLE, "nr_sec_page_table_pages") \
	X(NR_SWAPCACHE, "nr_swapcached")
enum node_stat_item {
#define NODE_STAT_ITEMS_ENUM(id, name) id,
	NODE_STAT_ITEMS(NODE_STAT_ITEMS_ENUM)
#undef NODE_STAT_ITEMS_ENUM
	NR_VM_NODE_STAT_ITEMS,
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 11);
static_assert(NR_VM_NODE_STAT_ITEMS == 41);

enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS,
};

struct free_area {
	list_head free_list[MIGRATE_TYPES];
	unsigned long nr_free;	// blocks of this order in all four lists
};

// Per-CPU page lists: one record per zone per processor. Lists are indexed
// order * 3 + migrate type for orders 0-3 and the three per-CPU types.
#define NR_PCP_LISTS (MIGRATE_PCPTYPES * (PAGE_ALLOC_COSTLY_ORDER + 1))
struct per_cpu_pages {
	spinlock_t lock;	// only try-locked by allocation and free
	int count;		// pages (not blocks) in all lists
	int high;		// give back at or above this; 0: no caching
	int batch;		// unit of refill and give-back
	s16 free_factor;	// give-backs in a row without an allocation
	list_head lists[NR_PCP_LISTS];
} ____cacheline_aligned;

struct per_cpu_zonestat {
	s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
	s8 stat_threshold;
};

struct per_cpu_nodestat {
	s8 stat_threshold;
	s8 vm_node_stat_diff[NR_VM_NODE_STAT_ITEMS];
};

struct pglist_data;

// Zone flags.
enum zone_flags {
	ZONE_BOOSTED_WATERMARK = 0,	// a boost should wake the reclaim thread
	ZONE_RECLAIM_ACTIVE = 1,	// reclaim runs: shrink per-CPU lists
};

struct zone {
	unsigned long _watermark[NR_WMARK];
	unsigned long watermark_boost;
	unsigned long nr_reserved_highatomic;	// zone lock
	long lowmem_reserve[MAX_NR_ZONES];	// index: highest zone a request may use
	pglist_data *zone_pgdat;
	per_cpu_pages *per_cpu_pageset;		// NR_CPUS records
	per_cpu_zonestat *per_cpu_zonestats;	// NR_CPUS records
	int pageset_high;
	int pageset_batch;
	unsigned long *pageblock_flags;
	unsigned long zone_start_pfn;
	atomic_long_t managed_pages;
	unsigned long spanned_pages;
	unsigned long present_pages;
	const char *name;
	int initialized;

	// zone lock: the free areas, the page-block bits written by the buddy
	// code and nr_reserved_highatomic.
	::free_area free_area[NR_PAGE_ORDERS];
	unsigned long flags;
	spinlock_t lock ____cacheline_aligned;

	unsigned long percpu_drift_mark;
	// Compaction state of the page-cache and reclaim code.
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	bool contiguous;
	atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
} ____cacheline_aligned;

struct zoneref {
	::zone *zone;
	int zone_idx;
};

// Zones in fallback order, ended by an entry with a null zone.
struct zonelist {
	zoneref _zonerefs[MAX_NR_ZONES + 1];
};

struct lruvec {
	list_head lists[NR_LRU_LISTS];
	pglist_data *pgdat;
};

// Why a reclaimer sleeps on reclaim_wait: the index of its queue.
enum throttle_reason {
	THROTTLE_WRITEBACK = 0,
	THROTTLE_ISOLATED = 1,
	THROTTLE_NOPROGRESS = 2,
	THROTTLE_CONGESTED = 3,
	NR_THROTTLE_REASONS,
};

// pglist_data.reclaim_flags.
enum pgdat_flags {
	PGDAT_DIRTY = 0,	// dirty folios were seen at the LRU tail: kswapd writes
	PGDAT_WRITEBACK = 1,	// folios under writeback cycle through the lists
};

struct page;

struct pglist_data {
	zone node_zones[MAX_NR_ZONES];
	zonelist node_zonelists[1];
	int nr_zones;
	page *node_mem_map;
	unsigned long node_start_pfn;
	unsigned long node_present_pages;
	unsigned long node_spanned_pages;
	int node_id;
	int kswapd_failures;	// 16 or more: the node is unreclaimable
	// Reclaim state. kswapd_request_order and kswapd_request_zone are raised
	// by allocating tasks without a lock and consumed by kswapd.
	waitqueue_head kswapd_wait;	// kswapd sleeps here
	waitqueue_head pfmemalloc_wait;	// throttled direct reclaimers
	waitqueue_head reclaim_wait[NR_THROTTLE_REASONS];
	int kswapd_request_order;
	int kswapd_request_zone;	// MAX_NR_ZONES: none asked
	struct task_struct *kswapd;
	unsigned long reclaim_flags;	// PGDAT_* bits
	atomic_t writeback_throttled;	// tasks waiting for writeback
	unsigned long throttle_written_start;
	per_cpu_nodestat *per_cpu_nodestats;	// NR_CPUS records
	atomic_long_t vm_stat[NR_VM_NODE_STAT_ITEMS];
	lruvec __lruvec;
	unsigned long totalreserve_pages;
};

#define MAX_RECLAIM_RETRIES 16

extern pglist_data contig_page_data;
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];

pglist_data *first_online_pgdat(void);
pglist_data *next_online_pgdat(pglist_data *pgdat);
zone *next_zone(zone *zone);
zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, unsigned long *nodes);
void build_all_zonelists(pglist_data *pgdat);
void setup_usemap(zone *zone);
void lruvec_init(lruvec *lruvec);

static inline int zone_idx(const zone *z)
{
	return (int)(z - z->zone_pgdat->node_zones);
}
static inline unsigned long zone_managed_pages(const zone *z)
{
	return (unsigned long)atomic_long_read(&z->managed_pages);
}
static inline bool populated_zone(const zone *z) { return z->present_pages != 0; }
static inline bool managed_zone(const zone *z) { return zone_managed_pages(z) != 0; }
static inline unsigned long zone_end_pfn(const zone *z) { return z->zone_start_pfn + z->spanned_pages; }
static inline bool zone_spans_pfn(const zone *z, unsigned long pfn)
{
	return z->zone_start_pfn <= pfn && pfn < zone_end_pfn(z);
}
static inline bool zone_is_initialized(const zone *z) { return z->initialized; }
static inline bool zone_is_empty(const zone *z) { return z->spanned_pages == 0; }
static inline unsigned long wmark_pages(const zone *z, int i) { return z->_watermark[i] + z->watermark_boost; }
static inline unsigned long min_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const zone *z) { return wmark_pages(z, WMARK_HIGH); }

bool movable_zone_is_highmem(void);

// HighMem, and Movable when it was carved out of high memory.
static inline bool is_highmem_idx(int idx)
{
	return idx == ZONE_HIGHMEM || (idx == ZONE_MOVABLE && movable_zone_is_highmem());
}
static inline bool is_highmem(const zone *z) { return is_highmem_idx(zone_idx(z)); }

static inline zone *zonelist_zone(zoneref *z) { return z->zone; }
static inline int zonelist_zone_idx(zoneref *z) { return z->zone_idx; }

static inline zoneref *next_zones_zonelist(zoneref *z, int highest_zoneidx, unsigned long *nodes)
{
	if (likely(!nodes && zonelist_zone_idx(z) <= highest_zoneidx))
		return z;
	return __next_zones_zonelist(z, highest_zoneidx, nodes);
}
static inline zoneref *first_zones_zonelist(zonelist *zl, int highest_zoneidx, unsigned long *nodes)
{
	return next_zones_zonelist(zl->_zonerefs, highest_zoneidx, nodes);
}

#define for_each_zone_zonelist_nodemask(zp, zr, zlist, highidx, nodemask) \
	for (zr = first_zones_zonelist(zlist, highidx, nodemask), zp = zonelist_zone(zr); zp; \
	     zr = next_zones_zonelist(++zr, highidx, nodemask), zp = zonelist_zone(zr))
#define for_next_zone_zonelist_nodemask(zp, zr, highidx, nodemask) \
	for (zp = zonelist_zone(zr); zp; zr = next_zones_zonelist(++zr, highidx, nodemask), \
	     zp = zonelist_zone(zr))
#define for_each_zone_zonelist(zp, zr, zlist, highidx) \
	for_each_zone_zonelist_nodemask(zp, zr, zlist, highidx, nullptr)

#define for_each_online_pgdat(pgdat) \
	for (pgdat = first_online_pgdat(); pgdat; pgdat = next_online_pgdat(pgdat))
#define for_each_zone(zp) \
	for (zp = (first_online_pgdat())->node_zones; zp; zp = next_zone(zp))
#define for_each_populated_zone(zp) \
	for (zp = (first_online_pgdat())->node_zones; zp; zp = next_zone(zp)) \
		if (!populated_zone(zp)) {} else

static inline zonelist *node_zonelist(int nid, unsigned int flags)
{
	return NODE_DATA(nid)->node_zonelists;
}

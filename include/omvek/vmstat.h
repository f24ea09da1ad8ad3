// Zone, node and event counters: exact totals in atomic words, updated
// through small per-CPU differentials that are folded in when they pass a
// threshold, periodically, and when a CPU goes away.
#pragma once

#include <omvek/mmzone.h>
#include <omvek/percpu.h>

struct seq_buf;
struct page;

// X(event, its name in /proc/vmstat).
#define VM_EVENT_ITEMS(X) \
	X(PGPGIN, "pgpgin") \
	X(PGPGOUT, "pgpgout") \
	X(PSWPIN, "pswpin") \
	X(PSWPOUT, "pswpout") \
	X(PGALLOC_DMA, "pgalloc_dma") \
	X(PGALLOC_NORMAL, "pgalloc_normal") \
	X(PGALLOC_HIGH, "pgalloc_high") \
	X(PGALLOC_MOVABLE, "pgalloc_movable") \
	X(ALLOCSTALL_DMA, "allocstall_dma") \
	X(ALLOCSTALL_NORMAL, "allocstall_normal") \
	X(ALLOCSTALL_HIGH, "allocstall_high") \
	X(ALLOCSTALL_MOVABLE, "allocstall_movable") \
	X(PGSKIP_DMA, "pgskip_dma") \
	X(PGSKIP_NORMAL, "pgskip_normal") \
	X(PGSKIP_HIGH, "pgskip_high") \
	X(PGSKIP_MOVABLE, "pgskip_movable") \
	X(PGFREE, "pgfree") \
	X(PGACTIVATE, "pgactivate") \
	X(PGDEACTIVATE, "pgdeactivate") \
	X(PGLAZYFREE, "pglazyfree") \
	X(PGFAULT, "pgfault") \
	X(PGMAJFAULT, "pgmajfault") \
	X(PGLAZYFREED, "pglazyfreed") \
	X(PGREFILL, "pgrefill") \
	X(PGREUSE, "pgreuse") \
	X(PGSTEAL_KSWAPD, "pgsteal_kswapd") \
	X(PGSTEAL_DIRECT, "pgsteal_direct") \
	X(PGSTEAL_KHUGEPAGED, "pgsteal_khugepaged") \
	X(PGDEMOTE_KSWAPD, "pgdemote_kswapd") \
	X(PGDEMOTE_DIRECT, "pgdemote_direct") \
	X(PGDEMOTE_KHUGEPAGED, "pgdemote_khugepaged") \
	X(PGSCAN_KSWAPD, "pgscan_kswapd") \
	X(PGSCAN_DIRECT, "pgscan_direct") \
	X(PGSCAN_KHUGEPAGED, "pgscan_khugepaged") \
	X(PGSCAN_DIRECT_THROTTLE, "pgscan_direct_throttle") \
	X(PGSCAN_ANON, "pgscan_anon") \
	X(PGSCAN_FILE, "pgscan_file") \
	X(PGSTEAL_ANON, "pgsteal_anon") \
	X(PGSTEAL_FILE, "pgsteal_file") \
	X(PGINODESTEAL, "pginodesteal") \
	X(SLABS_SCANNED, "slabs_scanned") \
	X(KSWAPD_INODESTEAL, "kswapd_inodesteal") \
	X(KSWAPD_LOW_WMARK_HIT_QUICKLY, "kswapd_low_wmark_hit_quickly") \
	X(KSWAPD_HIGH_WMARK_HIT_QUICKLY, "kswapd_high_wmark_hit_quickly") \
	X(PAGEOUTRUN, "pageoutrun") \
	X(PGROTATED, "pgrotated") \
	X(DROP_PAGECACHE, "drop_pagecache") \
	X(DROP_SLAB, "drop_slab") \
	X(OOM_KILL, "oom_kill") \
	X(PGMIGRATE_SUCCESS, "pgmigrate_success") \
	X(PGMIGRATE_FAIL, "pgmigrate_fail") \
	X(THP_MIGRATION_SUCCESS, "thp_migration_success") \
	X(THP_MIGRATION_FAIL, "thp_migration_fail") \
	X(THP_MIGRATION_SPLIT, "thp_migration_split") \
	X(COMPACTMIGRATE_SCANNED, "compact_migrate_scanned") \
	X(COMPACTFREE_SCANNED, "compact_free_scanned") \
	X(COMPACTISOLATED, "compact_isolated") \
	X(COMPACTSTALL, "compact_stall") \
	X(COMPACTFAIL, "compact_fail") \
	X(COMPACTSUCCESS, "compact_success") \
	X(KCOMPACTD_WAKE, "compact_daemon_wake") \
	X(KCOMPACTD_MIGRATE_SCANNED, "compact_daemon_migrate_scanned") \
	X(KCOMPACTD_FREE_SCANNED, "compact_daemon_free_scanned") \
	X(UNEVICTABLE_PGCULLED, "unevictable_pgs_culled") \
	X(UNEVICTABLE_PGSCANNED, "unevictable_pgs_scanned") \
	X(UNEVICTABLE_PGRESCUED, "unevictable_pgs_rescued") \
	X(UNEVICTABLE_PGMLOCKED, "unevictable_pgs_mlocked") \
	X(UNEVICTABLE_PGMUNLOCKED, "unevictable_pgs_munlocked") \
	X(UNEVICTABLE_PGCLEARED, "unevictable_pgs_cleared") \
	X(UNEVICTABLE_PGSTRANDED, "unevictable_pgs_stranded") \
	X(BALLOON_INFLATE, "balloon_inflate") \
	X(BALLOON_DEFLATE, "balloon_deflate") \
	X(BALLOON_MIGRATE, "balloon_migrate") \
	X(SWAP_RA, "swap_ra") \
	X(SWAP_RA_HIT, "swap_ra_hit") \
	X(DIRECT_MAP_LEVEL2_SPLIT, "direct_map_level2_splits") \
	X(DIRECT_MAP_LEVEL3_SPLIT, "direct_map_level3_splits")
enum vm_event_item {
#define VM_EVENT_ITEMS_ENUM(id, name) id,
	VM_EVENT_ITEMS(VM_EVENT_ITEMS_ENUM)
#undef VM_EVENT_ITEMS_ENUM
	NR_VM_EVENT_ITEMS,
};
static_assert(NR_VM_EVENT_ITEMS == 77);

// The dirty limits that /proc/vmstat shows between the node counters and
// the events; computed when read, never counted. X(item, its name).
#define VM_WRITEBACK_STAT_ITEMS(X) \
	X(NR_DIRTY_THRESHOLD, "nr_dirty_threshold") \
	X(NR_DIRTY_BG_THRESHOLD, "nr_dirty_background_threshold")
enum writeback_stat_item {
#define VM_WRITEBACK_STAT_ITEMS_ENUM(id, name) id,
	VM_WRITEBACK_STAT_ITEMS(VM_WRITEBACK_STAT_ITEMS_ENUM)
#undef VM_WRITEBACK_STAT_ITEMS_ENUM
	NR_VM_WRITEBACK_STAT_ITEMS,
};
#define NR_VMSTAT_ITEMS \
	((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + (int)NR_VM_WRITEBACK_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS)
static_assert(NR_VMSTAT_ITEMS == 131);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
DECLARE_PER_CPU(vm_event_state, vm_event_states);
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern int sysctl_stat_interval;
// The memory per-CPU workqueue: statistics folds and LRU drains run on
// the CPU whose records they touch. Null until init_mm_internals.
struct workqueue_struct;
extern workqueue_struct *mm_percpu_wq;

void __mod_zone_page_state(zone *zone, enum zone_stat_item item, long delta);
void mod_zone_page_state(zone *zone, enum zone_stat_item item, long delta);
void __inc_zone_page_state(page *page, enum zone_stat_item item);
void __dec_zone_page_state(page *page, enum zone_stat_item item);
void inc_zone_page_state(page *page, enum zone_stat_item item);
void dec_zone_page_state(page *page, enum zone_stat_item item);
void __inc_zone_state(zone *zone, enum zone_stat_item item);
void __dec_zone_state(zone *zone, enum zone_stat_item item);
void __mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, int delta);
void mod_node_page_state(pglist_data *pgdat, enum node_stat_item item, long delta);
void __inc_node_page_state(page *page, enum node_stat_item item);
void __dec_node_page_state(page *page, enum node_stat_item item);
void inc_node_page_state(page *page, enum node_stat_item item);
void dec_node_page_state(page *page, enum node_stat_item item);
void inc_node_state(pglist_data *pgdat, enum node_stat_item item);
void __inc_node_state(pglist_data *pgdat, enum node_stat_item item);
void __dec_node_state(pglist_data *pgdat, enum node_stat_item item);

int fold_diff(int *zone_diff, int *node_diff);
int refresh_cpu_vm_stats(bool do_pagesets);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(zone *zone, per_cpu_zonestat *pzstats);
void vm_events_fold_cpu(int cpu);
void all_vm_events(unsigned long *ret);
bool need_update(int cpu);
void quiet_vmstat(void);
void refresh_zone_stat_thresholds(void);
int calculate_normal_threshold(zone *zone);
int calculate_pressure_threshold(zone *zone);
void set_pgdat_percpu_threshold(pglist_data *pgdat, int (*calculate_pressure)(zone *));
int vmstat_refresh(int write);
int fragmentation_index(zone *zone, unsigned int order);
int extfrag_for_order(zone *zone, unsigned int order);
unsigned long zone_page_state_snapshot(zone *zone, enum zone_stat_item item);
void init_mm_internals(void);

// Content of the /proc and debugfs files, written into a text buffer.
int vmstat_show_all(seq_buf *m);
int zoneinfo_show(seq_buf *m);
int buddyinfo_show(seq_buf *m);
int pagetypeinfo_show(seq_buf *m);
int unusable_show(seq_buf *m);
int extfrag_show(seq_buf *m);

static inline void __count_vm_events(enum vm_event_item item, long delta)
{
	this_cpu_ptr_of(vm_event_states)->event[item] += delta;
}
static inline void count_vm_events(enum vm_event_item item, long delta)
{
	__count_vm_events(item, delta);
}
static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void __count_zid_vm_events_pgalloc(int zid, long delta)
{
	__count_vm_events((enum vm_event_item)(PGALLOC_DMA + zid), delta);
}

// Totals, negative values read as 0.
static inline unsigned long global_zone_page_state(enum zone_stat_item item)
{
	long x = atomic_long_read(&vm_zone_stat[item]);
	return x < 0 ? 0 : x;
}
static inline unsigned long global_node_page_state(enum node_stat_item item)
{
	long x = atomic_long_read(&vm_node_stat[item]);
	return x < 0 ? 0 : x;
}
static inline unsigned long zone_page_state(const zone *zone, enum zone_stat_item item)
{
	long x = atomic_long_read(&zone->vm_stat[item]);
	return x < 0 ? 0 : x;
}
static inline unsigned long node_page_state(const pglist_data *pgdat, enum node_stat_item item)
{
	long x = atomic_long_read(&pgdat->vm_stat[item]);
	return x < 0 ? 0 : x;
}
static inline void __mod_zone_freepage_state(zone *zone, int nr_pages, int migratetype)
{
	__mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

// Zone, node and event counters: exact totals in atomic words, updated
// through small per-CPU differentials that are folded in when they pass a
// threshold, periodically, and when a CPU goes away.
#pragma once

#include <omvek/mmzone.h>
#include <omvek/percpu.h>

struct seq_buf;
struct page;

enum vm_event_item {
	PGPGIN, PGPGOUT, PSWPIN, PSWPOUT,
	PGALLOC_DMA, PGALLOC_NORMAL, PGALLOC_HIGH, PGALLOC_MOVABLE,
	ALLOCSTALL_DMA, ALLOCSTALL_NORMAL, ALLOCSTALL_HIGH, ALLOCSTALL_MOVABLE,
	PGSKIP_DMA, PGSKIP_NORMAL, PGSKIP_HIGH, PGSKIP_MOVABLE,
	PGFREE, PGACTIVATE, PGDEACTIVATE, PGLAZYFREE,
	PGFAULT, PGMAJFAULT, PGLAZYFREED, PGREFILL, PGREUSE,
	PGSTEAL_KSWAPD, PGSTEAL_DIRECT, PGSTEAL_KHUGEPAGED,
	PGDEMOTE_KSWAPD, PGDEMOTE_DIRECT, PGDEMOTE_KHUGEPAGED,
	PGSCAN_KSWAPD, PGSCAN_DIRECT, PGSCAN_KHUGEPAGED, PGSCAN_DIRECT_THROTTLE,
	PGSCAN_ANON, PGSCAN_FILE, PGSTEAL_ANON, PGSTEAL_FILE,
	PGINODESTEAL, SLABS_SCANNED, KSWAPD_INODESTEAL,
	KSWAPD_LOW_WMARK_HIT_QUICKLY, KSWAPD_HIGH_WMARK_HIT_QUICKLY, PAGEOUTRUN,
	PGROTATED, DROP_PAGECACHE, DROP_SLAB, OOM_KILL,
	PGMIGRATE_SUCCESS, PGMIGRATE_FAIL,
	THP_MIGRATION_SUCCESS, THP_MIGRATION_FAIL, THP_MIGRATION_SPLIT,
	COMPACTMIGRATE_SCANNED, COMPACTFREE_SCANNED, COMPACTISOLATED,
	COMPACTSTALL, COMPACTFAIL, COMPACTSUCCESS, KCOMPACTD_WAKE,
	KCOMPACTD_MIGRATE_SCANNED, KCOMPACTD_FREE_SCANNED,
	UNEVICTABLE_PGCULLED, UNEVICTABLE_PGSCANNED, UNEVICTABLE_PGRESCUED,
	UNEVICTABLE_PGMLOCKED, UNEVICTABLE_PGMUNLOCKED, UNEVICTABLE_PGCLEARED,
	UNEVICTABLE_PGSTRANDED,
	BALLOON_INFLATE, BALLOON_DEFLATE, BALLOON_MIGRATE,
	SWAP_RA, SWAP_RA_HIT,
	DIRECT_MAP_LEVEL2_SPLIT, DIRECT_MAP_LEVEL3_SPLIT,
	NR_VM_EVENT_ITEMS
};
static_assert(NR_VM_EVENT_ITEMS == 77);

#define NR_VM_WRITEBACK_STAT_ITEMS 2
#define NR_VMSTAT_ITEMS \
	((int)NR_VM_ZONE_STAT_ITEMS + (int)NR_VM_NODE_STAT_ITEMS + NR_VM_WRITEBACK_STAT_ITEMS + (int)NR_VM_EVENT_ITEMS)
static_assert(NR_VMSTAT_ITEMS == 131);

struct vm_event_state {
	unsigned long event[NR_VM_EVENT_ITEMS];
};

extern "C" {
extern const char *const vmstat_text[NR_VMSTAT_ITEMS];
DECLARE_PER_CPU(vm_event_state, vm_event_states);
extern atomic_long_t vm_zone_stat[NR_VM_ZONE_STAT_ITEMS];
extern atomic_long_t vm_node_stat[NR_VM_NODE_STAT_ITEMS];
extern int sysctl_stat_interval;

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
}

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

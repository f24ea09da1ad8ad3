// Declarations shared by the files of the page allocator.
#pragma once

#include <omvek/kernel.h>
#include <omvek/mm.h>
#include <omvek/mmzone.h>
#include <omvek/vmstat.h>
#include <omvek/gfp.h>
#include <omvek/sched.h>

// Allocation flags (bits 0-1 select the watermark).
#define ALLOC_WMARK_MIN WMARK_MIN
#define ALLOC_WMARK_LOW WMARK_LOW
#define ALLOC_WMARK_HIGH WMARK_HIGH
#define ALLOC_NO_WATERMARKS 0x04u
#define ALLOC_WMARK_MASK (ALLOC_NO_WATERMARKS - 1)
#define ALLOC_OOM 0x08u
#define ALLOC_NON_BLOCK 0x10u
#define ALLOC_MIN_RESERVE 0x20u
#define ALLOC_CPUSET 0x40u
#define ALLOC_HIGHATOMIC 0x200u
#define ALLOC_KSWAPD 0x800u
#define ALLOC_RESERVES (ALLOC_NON_BLOCK | ALLOC_MIN_RESERVE | ALLOC_HIGHATOMIC | ALLOC_OOM)
static_assert(ALLOC_MIN_RESERVE == __GFP_HIGH && ALLOC_KSWAPD == __GFP_KSWAPD_RECLAIM);

// Free-path options.
#define FPI_NONE 0x0u
#define FPI_SKIP_REPORT_NOTIFY 0x1u
#define FPI_TO_TAIL 0x2u

// The context of one allocation.
struct alloc_context {
	::zonelist *zonelist;
	nodemask_t *nodemask;
	zoneref *preferred_zoneref;
	int migratetype;
	int highest_zoneidx;
	bool spread_dirty_pages;
};

extern bool check_pages_enabled;
extern bool page_reporting_enabled;
extern unsigned int page_reporting_order;
// Set by "kernelcore=mirror": kernel allocations stay in mirrored memory.
extern bool mirrored_kernelcore;
DECLARE_PER_CPU(per_cpu_pages, boot_pageset);
DECLARE_PER_CPU(per_cpu_zonestat, boot_zonestats);
DECLARE_PER_CPU(per_cpu_nodestat, boot_nodestats);

void set_pageblock_migratetype(page *page, int migratetype);
int get_pageblock_migratetype(const page *page);
page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *zone);
bool is_free_buddy_page(page *page);

void __free_one_page(page *page, unsigned long pfn, zone *zone, unsigned int order, int migratetype,
		     unsigned int fpi_flags);
void __free_pages_ok(page *page, unsigned int order, unsigned int fpi_flags);
bool free_pages_prepare(page *page, unsigned int order, unsigned int fpi_flags);
page *__rmqueue(zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags);
page *__rmqueue_smallest(zone *zone, unsigned int order, int migratetype);
bool check_new_pages(page *page, unsigned int order);
void prep_new_page(page *page, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags);
void post_alloc_hook(page *page, unsigned int order, gfp_t gfp_flags);
void prep_compound_page(page *page, unsigned int order);
int move_freepages_block(zone *zone, page *page, int migratetype, int *num_movable);
bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force);
void reserve_highatomic_pageblock(page *page, zone *zone);
int find_suitable_fallback(free_area *area, unsigned int order, int migratetype, bool only_stealable,
			   bool *can_steal);
int split_free_page(page *free_page, unsigned int order, unsigned long split_pfn_offset);
int __isolate_free_page(page *page, unsigned int order);
void __putback_isolated_page(page *page, unsigned int order, int mt);
void bad_page(page *page, const char *reason);
void kernel_init_pages(page *page, int numpages);

bool __zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
			 unsigned int alloc_flags, long free_pages);
bool zone_watermark_ok(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx,
		       unsigned int alloc_flags);
bool zone_watermark_ok_safe(zone *z, unsigned int order, unsigned long mark, int highest_zoneidx);
page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
			     const alloc_context *ac);
unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order);
void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...) __printf(3, 4);

// Per-CPU lists.
page *rmqueue_pcplist(zone *preferred_zone, zone *zone, unsigned int order, int migratetype,
		      unsigned int alloc_flags);
int rmqueue_bulk(zone *zone, unsigned int order, unsigned long count, list_head *list,
		 int migratetype, unsigned int alloc_flags);
page *__rmqueue_pcplist(zone *zone, unsigned int order, int migratetype, unsigned int alloc_flags,
			per_cpu_pages *pcp, list_head *list);
void free_unref_page_commit(zone *zone, per_cpu_pages *pcp, page *page, int migratetype,
			    unsigned int order);
void free_pcppages_bulk(zone *zone, int count, per_cpu_pages *pcp, int pindex);
void per_cpu_pages_init(per_cpu_pages *pcp, per_cpu_zonestat *pzstats);
void zone_set_pageset_high_and_batch(zone *zone, int cpu_online);
void __zone_set_pageset_high_and_batch(zone *zone, unsigned long high, unsigned long batch);
void zone_pcp_init(zone *zone);
void setup_zone_pageset(zone *zone);
void zone_pcp_disable(zone *zone);
void zone_pcp_enable(zone *zone);
void zone_pcp_reset(zone *zone);
void drain_pages_zone(unsigned int cpu, zone *zone);
void __drain_all_pages(zone *zone, bool force_all_cpus);
int zone_batchsize(zone *zone);
int zone_highsize(zone *zone, int batch, int cpu_online);
int page_alloc_cpu_online(unsigned int cpu);
int page_alloc_cpu_dead(unsigned int cpu);
int percpu_pagelist_high_fraction_sysctl_handler(int write, char *buffer, size_t *lenp);
void page_alloc_init_cpuhp(void);
// Recomputes every zone's per-CPU list limits after a tunable changed.
void pcp_update_all_zones(void);

// Tunables and start-up.
int min_free_kbytes_sysctl_handler(int write, char *buffer, size_t *lenp);
int watermark_scale_factor_sysctl_handler(int write, char *buffer, size_t *lenp);
int watermark_boost_factor_sysctl_handler(int write, char *buffer, size_t *lenp);
int lowmem_reserve_ratio_sysctl_handler(int write, char *buffer, size_t *lenp);
int init_per_zone_wmark_min(void);
void page_alloc_sysctl_init(void);
void build_all_zonelists_init(void);
void memblock_free_pages(page *page, unsigned long pfn, unsigned int order);
void __show_mem(unsigned int filter, nodemask_t *nodemask, int max_zone_idx);
void dump_page(const page *page, const char *reason);

static inline unsigned int buddy_order(const page *p) { return page_private(p); }
static inline void set_buddy_order(page *p, unsigned int order)
{
	set_page_private(p, order);
	__SetPageBuddy(p);
}
static inline int get_pcppage_migratetype(const page *p) { return p->index; }
static inline void set_pcppage_migratetype(page *p, int mt) { p->index = mt; }
static inline int get_pfnblock_migratetype(const page *p, unsigned long pfn)
{
	return get_pfnblock_flags_mask(p, pfn, MIGRATETYPE_MASK);
}
static inline bool is_migrate_highatomic(int mt) { return mt == MIGRATE_HIGHATOMIC; }
static inline bool pcp_allowed_order(unsigned int order) { return order <= PAGE_ALLOC_COSTLY_ORDER; }
static inline unsigned int order_to_pindex(int migratetype, int order)
{
	return order * MIGRATE_PCPTYPES + migratetype;
}
static inline int pindex_to_order(unsigned int pindex) { return pindex / MIGRATE_PCPTYPES; }
static inline bool __PageMovable(const page *p)
{
	return ((unsigned long)p->mapping & PAGE_MAPPING_FLAGS) == PAGE_MAPPING_MOVABLE;
}

// The buddy of the block of the given order at pfn, when it is a free
// block of that order in the same zone; null otherwise.
static inline page *find_buddy_page_pfn(page *p, unsigned long pfn, unsigned int order,
					unsigned long *buddy_pfn)
{
	unsigned long __buddy_pfn = pfn ^ (1ul << order);
	page *buddy = p + (__buddy_pfn - pfn);
	if (buddy_pfn)
		*buddy_pfn = __buddy_pfn;
	if (PageBuddy(buddy) && buddy_order(buddy) == order && page_zonenum(buddy) == page_zonenum(p))
		return buddy;
	return nullptr;
}

static inline per_cpu_pages *zone_pcp(zone *z, unsigned int cpu) { return &z->per_cpu_pageset[cpu]; }
static inline per_cpu_zonestat *zone_pzstats(zone *z, unsigned int cpu)
{
	return &z->per_cpu_zonestats[cpu];
}

static inline const char *current_comm(void) { return current->comm; }
static inline bool current_is_kthread(void) { return current->flags & PF_KTHREAD; }
// stand-in(kernel/sched): the real-time class; no task is real-time yet.
static inline bool current_rt_task(void) { return false; }
static inline bool current_is_wq_worker(void) { return current->flags & PF_WQ_WORKER; }
static inline bool current_dumping_core(void) { return false; }
static inline bool cpusets_enabled(void) { return false; }

// The counts of the vm_map_ram block that holds addr: pages never handed
// out and pages freed again; false when no block holds addr.
bool vmap_block_counts(const void *addr, unsigned long *free, unsigned long *dirty);

// The node's LRU lists, with the list lock (lruvec_lock) held: link or
// unlink a folio by its flags and keep the node and zone sizes.
void lruvec_add_folio(folio *f, bool tail = false);
void lruvec_del_folio(folio *f);

// Memory map and zone set-up at start-up: zone boundaries (with the
// optional Movable zone), the page-record array, initialised records and
// page-block types, empty free lists, and the order in which the memory
// core comes up. Runs once, on the boot processor, before other processors
// start.
#include <omvek/reclaim.h>
#include "internal.h"
#include <omvek/init.h>
#include <omvek/memblock.h>
#include <omvek/buffer_head.h>
#include <omvek/cmdline.h>
#include <omvek/kstrtox.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <asm/sections.h>

page *mem_map;
unsigned long max_mapnr;
unsigned long memmap_start_pfn;
unsigned long nr_kernel_pages, nr_all_pages;
int mminit_loglevel;

static unsigned long dma_reserve __initdata;
static unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES] __initdata;
static unsigned long zone_movable_pfn[MAX_NUMNODES] __initdata;
static unsigned long required_kernelcore __initdata;
static unsigned long required_kernelcore_percent __initdata;
static unsigned long required_movablecore __initdata;
static unsigned long required_movablecore_percent __initdata;
bool mirrored_kernelcore;
static int movable_zone;
static unsigned long highest_memmap_pfn;

bool movable_zone_is_highmem(void)
{
	return movable_zone == ZONE_HIGHMEM;
}

// ---- boot options ----

// A page count with K/M/G suffix, or a percentage of memory ("%").
static int __init cmdline_parse_core(char *p, unsigned long *core, unsigned long *percent)
{
	if (!p)
		return -EINVAL;
	char *endptr;
	unsigned long long coremem = simple_strtoull(p, &endptr, 0);
	if (*endptr == '%') {
		WARN_ON(coremem > 100);
		*percent = coremem;
	} else {
		coremem = memparse(p, &p);
		*core = coremem >> PAGE_SHIFT;
		*percent = 0;
	}
	return 0;
}

static int __init cmdline_parse_kernelcore(char *p)
{
	if (p && parse_option_str(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return cmdline_parse_core(p, &required_kernelcore, &required_kernelcore_percent);
}
early_param("kernelcore", cmdline_parse_kernelcore);

static int __init cmdline_parse_movablecore(char *p)
{
	return cmdline_parse_core(p, &required_movablecore, &required_movablecore_percent);
}
early_param("movablecore", cmdline_parse_movablecore);

static int __init set_mminit_loglevel(char *str)
{
	if (!str)
		return -EINVAL;
	return kstrtoint(str, 0, &mminit_loglevel);
}
early_param("mminit_loglevel", set_mminit_loglevel);

static int __init early_init_on_alloc(char *buf)
{
	if (!buf)
		return -EINVAL;
	return kstrtobool(buf, &init_on_alloc);
}
early_param("init_on_alloc", early_init_on_alloc);

static int __init early_init_on_free(char *buf)
{
	if (!buf)
		return -EINVAL;
	return kstrtobool(buf, &init_on_free);
}
early_param("init_on_free", early_init_on_free);

// ---- helpers ----

void set_dma_reserve(unsigned long new_dma_reserve)
{
	dma_reserve = new_dma_reserve;
}

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
	unsigned long this_start_pfn, this_end_pfn;
	int i;
	*start_pfn = -1ul;
	*end_pfn = 0;
	for_each_mem_pfn_range(i, nid, &this_start_pfn, &this_end_pfn, nullptr) {
		*start_pfn = min(*start_pfn, this_start_pfn);
		*end_pfn = max(*end_pfn, this_end_pfn);
	}
	if (*start_pfn == -1ul)
		*start_pfn = 0;
}

// Frames of [range_start_pfn, range_end_pfn) not covered by memory.
static unsigned long __init __absent_pages_in_range(int nid, unsigned long range_start_pfn,
						    unsigned long range_end_pfn)
{
	unsigned long nr_absent = range_end_pfn - range_start_pfn;
	unsigned long start_pfn, end_pfn;
	int i;
	for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
		start_pfn = clamp(start_pfn, range_start_pfn, range_end_pfn);
		end_pfn = clamp(end_pfn, range_start_pfn, range_end_pfn);
		nr_absent -= end_pfn - start_pfn;
	}
	return nr_absent;
}

void *memmap_alloc(u64 size, u64 align, u64 min_addr, int nid, bool exact_nid)
{
	if (exact_nid)
		return memblock_alloc_exact_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
	return memblock_alloc_try_nid_raw(size, align, min_addr, MEMBLOCK_ALLOC_ACCESSIBLE, nid);
}

// ---- Movable zone placement ----

static void __init find_usable_zone_for_movable(void)
{
	int zone_index;
	for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
		if (zone_index == ZONE_MOVABLE)
			continue;
		if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index])
			break;
	}
	movable_zone = zone_index < 0 ? 0 : zone_index;
}

static bool __init memblock_region_is_mirror(const memblock_region *r)
{
	return r->flags & MEMBLOCK_MIRROR;
}

// stand-in(kernel): crash-dump kernels; this kernel is never one.
static inline bool is_kdump_kernel(void)
{
	return false;
}

static void __init find_zone_movable_pfns_for_nodes(void)
{
	unsigned long usable_startpfn;
	unsigned long totalpages = 0;
	unsigned long start_pfn, end_pfn;
	int i;
	const int nid = 0;

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, nullptr)
		totalpages += end_pfn - start_pfn;
	find_usable_zone_for_movable();

	if (mirrored_kernelcore) {
		bool mem_below_4gb_not_mirrored = false;
		memblock_region *r;
		if (!memblock_has_mirror()) {
			pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
			goto out;
		}
		if (is_kdump_kernel()) {
			pr_warn("The system is under kdump, ignore kernelcore=mirror.\n");
			goto out;
		}
		for_each_mem_region(r) {
			if (memblock_region_is_mirror(r))
				continue;
			usable_startpfn = PFN_DOWN(r->base);
			if (usable_startpfn < 0x100000ul) {
				mem_below_4gb_not_mirrored = true;
				continue;
			}
			zone_movable_pfn[nid] = zone_movable_pfn[nid]
							? min(usable_startpfn, zone_movable_pfn[nid])
							: usable_startpfn;
		}
		if (mem_below_4gb_not_mirrored)
			pr_warn("This configuration results in unmirrored kernel memory.\n");
		goto out2;
	}

	if (required_kernelcore_percent)
		required_kernelcore = (u64)totalpages * required_kernelcore_percent / 100;
	if (required_movablecore_percent)
		required_movablecore = (u64)totalpages * required_movablecore_percent / 100;

	// The movable request decides the kernel share when it is larger.
	if (required_movablecore) {
		required_movablecore = round_up(required_movablecore, MAX_ORDER_NR_PAGES);
		required_movablecore = min(totalpages, required_movablecore);
		unsigned long corepages = totalpages - required_movablecore;
		required_kernelcore = max(required_kernelcore, corepages);
	}
	if (!required_kernelcore || required_kernelcore >= totalpages)
		goto out;

	usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
	{
		unsigned long kernelcore_remaining = required_kernelcore;
		for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr) {
			start_pfn = max(start_pfn, zone_movable_pfn[nid]);
			if (start_pfn >= end_pfn)
				continue;
			// Frames below the movable-capable zone are kernel memory
			// whatever the split.
			if (start_pfn < usable_startpfn) {
				unsigned long kernel_pages = min(end_pfn, usable_startpfn) - start_pfn;
				kernelcore_remaining -= min(kernel_pages, kernelcore_remaining);
				required_kernelcore -= min(kernel_pages, required_kernelcore);
				if (end_pfn <= usable_startpfn) {
					zone_movable_pfn[nid] = end_pfn;
					continue;
				}
				start_pfn = usable_startpfn;
			}
			unsigned long size_pages = end_pfn - start_pfn;
			if (size_pages > kernelcore_remaining)
				size_pages = kernelcore_remaining;
			zone_movable_pfn[nid] = start_pfn + size_pages;
			required_kernelcore -= min(required_kernelcore, size_pages);
			kernelcore_remaining -= size_pages;
			if (!kernelcore_remaining)
				break;
		}
	}
out2:
	zone_movable_pfn[nid] = round_up(zone_movable_pfn[nid], MAX_ORDER_NR_PAGES);
	get_pfn_range_for_nid(nid, &start_pfn, &end_pfn);
	if (zone_movable_pfn[nid] >= end_pfn)
		zone_movable_pfn[nid] = 0;
out:
	return;
}

// ---- zone spans ----

static void __init adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type,
						      unsigned long node_end_pfn,
						      unsigned long *zone_start_pfn,
						      unsigned long *zone_end_pfn)
{
	if (!zone_movable_pfn[nid])
		return;
	if (zone_type == ZONE_MOVABLE) {
		*zone_start_pfn = zone_movable_pfn[nid];
		*zone_end_pfn = min(node_end_pfn, arch_zone_highest_possible_pfn[movable_zone]);
	} else if (!mirrored_kernelcore && *zone_start_pfn < zone_movable_pfn[nid] &&
		   *zone_end_pfn > zone_movable_pfn[nid]) {
		*zone_end_pfn = zone_movable_pfn[nid];
	} else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
		*zone_start_pfn = *zone_end_pfn;
	}
}

static unsigned long __init zone_spanned_pages_in_node(int nid, unsigned long zone_type,
						       unsigned long node_start_pfn,
						       unsigned long node_end_pfn,
						       unsigned long *zone_start_pfn,
						       unsigned long *zone_end_pfn)
{
	unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
	unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
	if (!node_start_pfn && !node_end_pfn)
		return 0;
	*zone_start_pfn = clamp(node_start_pfn, zone_low, zone_high);
	*zone_end_pfn = clamp(node_end_pfn, zone_low, zone_high);
	adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, zone_start_pfn, zone_end_pfn);
	if (*zone_end_pfn < node_start_pfn || *zone_start_pfn > node_end_pfn)
		return 0;
	*zone_end_pfn = min(*zone_end_pfn, node_end_pfn);
	*zone_start_pfn = max(*zone_start_pfn, node_start_pfn);
	return *zone_end_pfn - *zone_start_pfn;
}

static unsigned long __init zone_absent_pages_in_node(int nid, unsigned long zone_type,
						      unsigned long zone_start_pfn,
						      unsigned long zone_end_pfn)
{
	if (zone_start_pfn == zone_end_pfn)
		return 0;
	unsigned long nr_absent = __absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);

	// In mirror mode mirrored memory belongs to the kernel zones and the
	// rest to Movable.
	if (mirrored_kernelcore && zone_movable_pfn[nid]) {
		memblock_region *r;
		for_each_mem_region(r) {
			unsigned long start_pfn = clamp((unsigned long)PFN_DOWN(r->base), zone_start_pfn,
							zone_end_pfn);
			unsigned long end_pfn = clamp((unsigned long)PFN_DOWN(r->base + r->size),
						      zone_start_pfn, zone_end_pfn);
			if (zone_type == ZONE_MOVABLE && memblock_region_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
			if (zone_type == ZONE_NORMAL && !memblock_region_is_mirror(r))
				nr_absent += end_pfn - start_pfn;
		}
	}
	return nr_absent;
}

static void __init calculate_node_totalpages(pglist_data *pgdat, unsigned long node_start_pfn,
					     unsigned long node_end_pfn)
{
	unsigned long realtotalpages = 0, totalpages = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = pgdat->node_zones + i;
		unsigned long zone_start_pfn = 0, zone_end_pfn = 0;
		unsigned long spanned = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn,
								   node_end_pfn, &zone_start_pfn,
								   &zone_end_pfn);
		unsigned long absent = zone_absent_pages_in_node(pgdat->node_id, i, zone_start_pfn,
								 zone_end_pfn);
		unsigned long real_size = spanned - absent;
		z->zone_start_pfn = spanned ? zone_start_pfn : 0;
		z->spanned_pages = spanned;
		z->present_pages = real_size;
		totalpages += spanned;
		realtotalpages += real_size;
	}
	pgdat->node_spanned_pages = totalpages;
	pgdat->node_present_pages = realtotalpages;
}

// ---- page records ----

static inline void __init_single_page(page *p, unsigned long pfn, unsigned long zone, int nid)
{
	memset(p, 0, sizeof(*p));
	set_page_zone(p, (enum zone_type)zone);
	init_page_count(p);
	page_mapcount_reset(p);
	INIT_LIST_HEAD(&p->lru);
}

// Initialises size records from start_pfn; every page block starts with the
// given migrate type.
void memmap_init_range(unsigned long size, int nid, unsigned long zone,
				  unsigned long start_pfn, unsigned long zone_end_pfn, int context,
				  void *altmap, int migratetype)
{
	unsigned long end_pfn = start_pfn + size;
	if (highest_memmap_pfn < end_pfn - 1)
		highest_memmap_pfn = end_pfn - 1;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		page *p = pfn_to_page(pfn);
		__init_single_page(p, pfn, zone, nid);
		if (context == MEMINIT_HOTPLUG)
			__SetPageReserved(p);
		if (IS_ALIGNED(pfn, pageblock_nr_pages)) {
			set_pageblock_migratetype(p, migratetype);
			cond_resched();
		}
	}
}

// Holes get records too, as reserved pages of the zone, so that nothing
// mistakes them for free memory (buddy merging looks at them).
static void __init init_unavailable_range(unsigned long spfn, unsigned long epfn, int zone, int node)
{
	long long pgcnt = 0;
	for (unsigned long pfn = spfn; pfn < epfn; pfn++) {
		if (!pfn_valid(pageblock_start_pfn(pfn))) {
			pfn = pageblock_end_pfn(pfn) - 1;
			continue;
		}
		__init_single_page(pfn_to_page(pfn), pfn, zone, node);
		__SetPageReserved(pfn_to_page(pfn));
		pgcnt++;
	}
	if (pgcnt)
		pr_info("On node %d, zone %s: %lld pages in unavailable ranges", node, zone_names[zone],
			pgcnt);
}

static void __init memmap_init_zone_range(zone *z, unsigned long start_pfn, unsigned long end_pfn,
					  unsigned long *hole_pfn)
{
	unsigned long zone_start_pfn = z->zone_start_pfn;
	unsigned long zone_end_pfn = zone_start_pfn + z->spanned_pages;
	int nid = 0, zone_id = zone_idx(z);

	start_pfn = clamp(start_pfn, zone_start_pfn, zone_end_pfn);
	end_pfn = clamp(end_pfn, zone_start_pfn, zone_end_pfn);
	if (start_pfn >= end_pfn)
		return;
	memmap_init_range(end_pfn - start_pfn, nid, zone_id, start_pfn, zone_end_pfn, MEMINIT_EARLY,
			  nullptr, MIGRATE_MOVABLE);
	if (*hole_pfn < start_pfn)
		init_unavailable_range(*hole_pfn, start_pfn, zone_id, nid);
	*hole_pfn = end_pfn;
}

static void __init memmap_init(void)
{
	unsigned long start_pfn, end_pfn;
	unsigned long hole_pfn = 0;
	int i, j, zone_id = 0, nid;
	pglist_data *pgdat = NODE_DATA(0);

	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) {
		for (j = 0; j < MAX_NR_ZONES; j++) {
			zone *z = pgdat->node_zones + j;
			if (!populated_zone(z))
				continue;
			// In mirror mode the Movable zone takes no mirrored range.
			if (mirrored_kernelcore && j == ZONE_MOVABLE) {
				memblock_region *r;
				bool mirror = false;
				for_each_mem_region(r)
					if (PFN_DOWN(r->base) == start_pfn && memblock_region_is_mirror(r))
						mirror = true;
				if (mirror)
					continue;
			}
			memmap_init_zone_range(z, start_pfn, end_pfn, &hole_pfn);
			zone_id = j;
		}
	}
	// The records past the last range up to the end of the array.
	end_pfn = max_mapnr;
	if (hole_pfn < end_pfn)
		init_unavailable_range(hole_pfn, end_pfn, zone_id, 0);
}

// Marks the records of a range that never reaches the buddy allocator.
void reserve_bootmem_region(u64 start, u64 end, int nid)
{
	unsigned long start_pfn = PFN_DOWN(start);
	unsigned long end_pfn = PFN_UP(end);
	for (; start_pfn < end_pfn; start_pfn++) {
		if (pfn_valid(start_pfn)) {
			page *p = pfn_to_page(start_pfn);
			INIT_LIST_HEAD(&p->lru);
			__SetPageReserved(p);
		}
	}
}

// One record per frame from the node's start rounded down to 1024 frames
// up to its end rounded up; uncleared, since every record is initialised.
static void __init alloc_node_mem_map(pglist_data *pgdat)
{
	if (!pgdat->node_spanned_pages || pgdat->node_mem_map)
		return;
	unsigned long start = pgdat->node_start_pfn & ~(MAX_ORDER_NR_PAGES - 1);
	unsigned long offset = pgdat->node_start_pfn - start;
	unsigned long end = ALIGN(pgdat->node_start_pfn + pgdat->node_spanned_pages, MAX_ORDER_NR_PAGES);
	unsigned long size = (end - start) * sizeof(page);
	page *map = (page *)memmap_alloc(size, SMP_CACHE_BYTES, MEMBLOCK_LOW_LIMIT, pgdat->node_id,
					  false);
	if (!map)
		panic("Failed to allocate %ld bytes for node %d memory map\n", (long)size, pgdat->node_id);
	pgdat->node_mem_map = map + offset;
	mem_map = map - start;
	memmap_start_pfn = start;
	max_mapnr = end;
}

static void __init zone_init_free_lists(zone *z)
{
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		for (int t = 0; t < MIGRATE_TYPES; t++)
			INIT_LIST_HEAD(&z->free_area[order].free_list[t]);
		z->free_area[order].nr_free = 0;
	}
}

static void mminit_dprintk_memmap(zone *z)
{
	if (mminit_loglevel >= 3)
		printk(KERN_DEBUG "mminit::memmap_init Initialising map node %d zone %lu pfns %lu -> %lu\n",
		       0, (unsigned long)zone_idx(z), z->zone_start_pfn, zone_end_pfn(z));
}

void init_currently_empty_zone(zone *z, unsigned long zone_start_pfn, unsigned long size)
{
	pglist_data *pgdat = z->zone_pgdat;
	int nr = zone_idx(z) + 1;
	if (nr > pgdat->nr_zones)
		pgdat->nr_zones = nr;
	z->zone_start_pfn = zone_start_pfn;
	mminit_dprintk_memmap(z);
	zone_init_free_lists(z);
	z->initialized = 1;
}

static void __init zone_init_internals(zone *z, enum zone_type idx, int nid,
				       unsigned long remaining_pages)
{
	atomic_long_set(&z->managed_pages, remaining_pages);
	z->name = zone_names[idx];
	z->zone_pgdat = NODE_DATA(nid);
	spin_lock_init(&z->lock);
	zone_pcp_init(z);
}

static unsigned long __init calc_memmap_size(unsigned long spanned_pages)
{
	return PAGE_ALIGN(spanned_pages * sizeof(page)) >> PAGE_SHIFT;
}

static void __init free_area_init_core(pglist_data *pgdat)
{
	int nid = pgdat->node_id;

	lruvec_init(&pgdat->__lruvec);
	pgdat->__lruvec.pgdat = pgdat;
	// stand-in(mm): the per-CPU allocator; the boot records serve as the
	// node's per-CPU statistics until it exists.
	pgdat->per_cpu_nodestats = nullptr;
	pgdat_init_reclaim(pgdat);
	// stand-in(mm): the wait queue of the compaction thread.

	for (int j = 0; j < MAX_NR_ZONES; j++) {
		zone *z = pgdat->node_zones + j;
		unsigned long size = z->spanned_pages;
		unsigned long freesize = z->present_pages;
		unsigned long memmap_pages = calc_memmap_size(size);

		// The page records of low memory come out of the zone itself.
		if (!is_highmem_idx(j)) {
			if (freesize >= memmap_pages)
				freesize -= memmap_pages;
			else
				pr_warn("  %s zone: %lu memmap pages exceeds freesize %lu\n", zone_names[j],
					memmap_pages, freesize);
		}
		if (j == 0 && freesize > dma_reserve)
			freesize -= dma_reserve;

		if (!is_highmem_idx(j))
			nr_kernel_pages += freesize;
		else if (nr_kernel_pages > memmap_pages * 2)
			nr_kernel_pages -= memmap_pages;
		nr_all_pages += freesize;

		zone_init_internals(z, (enum zone_type)j, nid, freesize);
		if (!size)
			continue;
		setup_usemap(z);
		init_currently_empty_zone(z, z->zone_start_pfn, size);
	}
}

static void __init mminit_verify_pageflags_layout(void)
{
	if (mminit_loglevel < 3)
		return;
	printk(KERN_DEBUG "mminit::pageflags_layout_widths Section %d Node %d Zone %d Lastcpupid %d Kasantag %d Gen %d Tier %d Flags %d\n",
	       0, 0, 2, 0, 0, 3, 2, 23);
	printk(KERN_DEBUG "mminit::pageflags_layout_shifts Section %d Node %d Zone %d Lastcpupid %d Kasantag %d\n",
	       0, 0, 2, 0, 0);
	printk(KERN_DEBUG "mminit::pageflags_layout_pgshifts Section %lu Node %lu Zone %lu Lastcpupid %lu Kasantag %lu\n",
	       0ul, 0ul, 30ul, 0ul, 0ul);
	printk(KERN_DEBUG "mminit::pageflags_layout_nodezoneid Node/Zone ID: %lu -> %lu\n", 32ul,
	       30ul);
	printk(KERN_DEBUG "mminit::pageflags_layout_usage location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n",
	       32, 25, 25, 23, 23, 0);
}

// The whole zone set-up, given one past the highest frame of each zone.
void __init free_area_init(unsigned long *max_zone_pfn)
{
	unsigned long start_pfn, end_pfn;
	int i, nid;

	mminit_verify_pageflags_layout();

	memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
	memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
	start_pfn = PHYS_PFN(memblock_start_of_DRAM());
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		end_pfn = max(max_zone_pfn[i], start_pfn);
		arch_zone_lowest_possible_pfn[i] = start_pfn;
		arch_zone_highest_possible_pfn[i] = end_pfn;
		start_pfn = end_pfn;
	}

	memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
	find_zone_movable_pfns_for_nodes();

	pr_info("Zone ranges:\n");
	for (i = 0; i < MAX_NR_ZONES; i++) {
		if (i == ZONE_MOVABLE)
			continue;
		pr_info("  %-8s ", zone_names[i]);
		if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
			pr_cont("empty\n");
		else
			pr_cont("[mem %#018Lx-%#018Lx]\n", PFN_PHYS(arch_zone_lowest_possible_pfn[i]),
				PFN_PHYS(arch_zone_highest_possible_pfn[i]) - 1);
	}
	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn[0])
		pr_info("  Node %d: %#018Lx\n", 0, PFN_PHYS(zone_movable_pfn[0]));
	pr_info("Early memory node ranges\n");
	for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", nid, PFN_PHYS(start_pfn),
			PFN_PHYS(end_pfn) - 1);

	pglist_data *pgdat = NODE_DATA(0);
	pgdat->node_id = 0;
	get_pfn_range_for_nid(0, &start_pfn, &end_pfn);
	pgdat->node_start_pfn = start_pfn;
	if (start_pfn == end_pfn)
		pr_info("Initmem setup node %d as memoryless\n", 0);
	else
		pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0, PFN_PHYS(start_pfn),
			PFN_PHYS(end_pfn) - 1);
	calculate_node_totalpages(pgdat, start_pfn, end_pfn);
	alloc_node_mem_map(pgdat);
	free_area_init_core(pgdat);
	memmap_init();
}

// ---- memory core start-up ----

static void __init mminit_verify_zonelist(void)
{
	if (mminit_loglevel < 1)
		return;
	pglist_data *pgdat = NODE_DATA(0);
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		zone *z = &pgdat->node_zones[i];
		if (!populated_zone(z))
			continue;
		zonelist *zl = node_zonelist(0, 0);
		printk(KERN_DEBUG "mminit::zonelist %s %d:%s = ", "general", 0, z->name);
		zoneref *zr;
		zone *zn;
		for_each_zone_zonelist(zn, zr, zl, i)
			pr_cont("%d:%s ", 0, zn->name);
		pr_cont("\n");
	}
}

// The boot-time part of the zonelist build: the lists, and every possible
// CPU's boot per-CPU records.
// stand-in(kernel/cgroup): the current task's allowed memory nodes (cpusets).
void build_all_zonelists_init(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		per_cpu_pages_init(&boot_pageset[cpu], &boot_zonestats[cpu]);
	mminit_verify_zonelist();
}

static void __init report_meminit(void)
{
	if (init_on_alloc || init_on_free)
		check_pages_enabled = true;
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off",
		init_on_alloc ? "on" : "off", init_on_free ? "on" : "off");
	if (init_on_free)
		pr_info("mem auto-init: clearing system memory may take some time...\n");
}

static unsigned long __init get_num_physpages(void)
{
	return NODE_DATA(0)->node_present_pages;
}

// A section that lies inside another is not counted twice.
static void adj_init_size(const char *start, const char *end, unsigned long *size, const char *pos,
			  unsigned long adj)
{
	if (start <= pos && pos < end && *size > adj)
		*size -= adj;
}

static void __init mem_init_print_info(void)
{
	unsigned long physpages = get_num_physpages();
	unsigned long codesize = _etext - _stext;
	unsigned long datasize = _edata - _sdata;
	unsigned long rosize = __end_rodata - __start_rodata;
	unsigned long bss_size = __bss_stop - __bss_start;
	unsigned long init_data_size = __init_end - __init_begin;
	unsigned long init_code_size = _einittext - _sinittext;

	adj_init_size(__init_begin, __init_end, &init_data_size, _sinittext, init_code_size);
	adj_init_size(_stext, _etext, &codesize, _sinittext, init_code_size);
	adj_init_size(_sdata, _edata, &datasize, __init_begin, init_data_size);
	adj_init_size(_stext, _etext, &codesize, __start_rodata, rosize);
	adj_init_size(_sdata, _edata, &datasize, __start_rodata, rosize);

#define K(x) ((x) << (PAGE_SHIFT - 10))
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, %luK reserved, %luK cma-reserved, %luK highmem)\n",
		K(global_zone_page_state(NR_FREE_PAGES)), K(physpages), codesize >> 10, datasize >> 10,
		rosize >> 10, (init_data_size + init_code_size) >> 10, bss_size >> 10,
		K(physpages - totalram_pages()), K(0ul), K(totalhigh_pages()));
#undef K
}

// Brings the memory core up, after the command line has been parsed.
// stand-in(mm): the SLUB caches, the page-table caches, vmalloc, page-table
// isolation and the address-space cache; kmalloc is served from its start-up
// arena until they exist.
void __init mm_core_init(void)
{
	build_all_zonelists(nullptr);
	page_alloc_init_cpuhp();
	report_meminit();
	mem_init();
	mem_init_print_info();
}

// Whether every page block of the zone is present and inside the zone.
static void set_zone_contiguous(zone *z)
{
	unsigned long block_start_pfn = z->zone_start_pfn;
	unsigned long block_end_pfn = pageblock_end_pfn(block_start_pfn);
	for (; block_start_pfn < zone_end_pfn(z); block_start_pfn = block_end_pfn,
	     block_end_pfn += pageblock_nr_pages) {
		block_end_pfn = min(block_end_pfn, zone_end_pfn(z));
		if (!__pageblock_pfn_to_page(block_start_pfn, block_end_pfn, z))
			return;
		cond_resched();
	}
	z->contiguous = true;
}

// The late step, once the other processors are up and before the
// initialisation calls run.
void page_alloc_init_late(void)
{
	memblock_discard();
	buffer_init();
	zone *z;
	for_each_populated_zone(z)
		set_zone_contiguous(z);
	page_alloc_sysctl_init();
}

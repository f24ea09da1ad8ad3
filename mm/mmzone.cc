// The physical-memory model: the node and its zones, zonelists, page-block
// attribute bits and the small helpers over them.
#include "internal.h"
#include <omvek/gfp.h>
#include <omvek/init.h>
#include <omvek/mmzone.h>
#include <omvek/memblock.h>
#include <omvek/irqflags.h>
#include <omvek/rwsem.h>
#include <omvek/string.h>
#include <omvek/vmstat.h>

pglist_data contig_page_data;
bool page_group_by_mobility_disabled;

const char *const zone_names[MAX_NR_ZONES] = {"DMA", "Normal", "HighMem", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Movable", "Reclaimable",
						      "HighAtomic"};

pglist_data *first_online_pgdat(void)
{
	return NODE_DATA(0);
}

// One node: there is never a next one.
pglist_data *next_online_pgdat(pglist_data *pgdat)
{
	return nullptr;
}

zone *next_zone(zone *z)
{
	pglist_data *pgdat = z->zone_pgdat;
	if (!pgdat)
		pgdat = NODE_DATA(0);
	if (z < pgdat->node_zones + MAX_NR_ZONES - 1)
		return z + 1;
	return nullptr;
}

// Advances to the first entry whose zone index is at most highest_zoneidx;
// the node mask does not matter with one node. The terminating entry (null
// zone, index 0) always stops the walk.
zoneref *__next_zones_zonelist(zoneref *z, int highest_zoneidx, unsigned long *nodes)
{
	while (zonelist_zone_idx(z) > highest_zoneidx)
		z++;
	return z;
}

// ---- page-block bits ----

static inline unsigned long *pfn_to_bitidx(const page *p, unsigned long pfn, unsigned long *bitidx)
{
	zone *z = page_zone(p);
	unsigned long off = pfn - pageblock_start_pfn(z->zone_start_pfn);
	unsigned long idx = (off >> pageblock_order) * NR_PAGEBLOCK_BITS;
	*bitidx = idx % BITS_PER_LONG;
	return &z->pageblock_flags[idx / BITS_PER_LONG];
}

unsigned long get_pfnblock_flags_mask(const page *p, unsigned long pfn, unsigned long mask)
{
	unsigned long bitidx;
	unsigned long *word = pfn_to_bitidx(p, pfn, &bitidx);
	return (READ_ONCE(*word) >> bitidx) & mask;
}

// Writers of other blocks sharing the word lose nothing: only the masked
// bits are replaced, with a compare-exchange loop.
void set_pfnblock_flags_mask(page *p, unsigned long flags, unsigned long pfn, unsigned long mask)
{
	unsigned long bitidx;
	unsigned long *word = pfn_to_bitidx(p, pfn, &bitidx);
	mask <<= bitidx;
	flags <<= bitidx;
	unsigned long old = READ_ONCE(*word);
	while (!__atomic_compare_exchange_n(word, &old, (old & ~mask) | flags, false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED))
		;
}

// While mobility grouping is off every new block is typed Unmovable; the
// HighAtomic type is stored as asked.
void set_pageblock_migratetype(page *p, int migratetype)
{
	if (unlikely(page_group_by_mobility_disabled && migratetype < MIGRATE_PCPTYPES))
		migratetype = MIGRATE_UNMOVABLE;
	set_pfnblock_flags_mask(p, migratetype, page_to_pfn(p), MIGRATETYPE_MASK);
}

int get_pageblock_migratetype(const page *p)
{
	return get_pfnblock_flags_mask(p, page_to_pfn(p), MIGRATETYPE_MASK);
}

// The record of start_pfn when [start_pfn, end_pfn) lies wholly inside the
// given zone, else null.
page *__pageblock_pfn_to_page(unsigned long start_pfn, unsigned long end_pfn, zone *z)
{
	end_pfn--;
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn))
		return nullptr;
	page *start_page = pfn_to_page(start_pfn);
	if (page_zone(start_page) != z)
		return nullptr;
	if (page_zonenum(pfn_to_page(end_pfn)) != page_zonenum(start_page))
		return nullptr;
	return start_page;
}

// True for any frame inside a free buddy block, not only for its head.
bool is_free_buddy_page(page *p)
{
	zone *z = page_zone(p);
	unsigned long pfn = page_to_pfn(p);
	bool ret = false;
	unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
	for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
		page *head = p - (pfn & ((1ul << order) - 1));
		if (PageBuddy(head) && page_private(head) >= order) {
			ret = true;
			break;
		}
	}
	_raw_spin_unlock_irqrestore(&z->lock, flags);
	return ret;
}

// ---- zonelists ----

static unsigned int zonelist_update_seq;

static void build_zonelists(pglist_data *pgdat)
{
	zoneref *zr = pgdat->node_zonelists[0]._zonerefs;
	for (int zid = MAX_NR_ZONES - 1; zid >= 0; zid--) {
		zone *z = &pgdat->node_zones[zid];
		if (populated_zone(z)) {
			zr->zone = z;
			zr->zone_idx = zid;
			zr++;
		}
	}
	zr->zone = nullptr;
	zr->zone_idx = 0;
}

// Builds the node's zonelist, highest zone first, and decides whether
// mobility grouping pays off (at least one page block per migrate type
// above the high watermarks).
void build_all_zonelists(pglist_data *pgdat)
{
	if (system_state == SYSTEM_BOOTING) {
		build_zonelists(NODE_DATA(0));
		build_all_zonelists_init();
	} else {
		// No allocation path reads the count: the lists are built once
		// at start-up and this rebuild exists for memory changes.
		unsigned long flags;
		local_irq_save(flags);
		__atomic_fetch_add(&zonelist_update_seq, 1, __ATOMIC_SEQ_CST);
		build_zonelists(NODE_DATA(0));
		__atomic_fetch_add(&zonelist_update_seq, 1, __ATOMIC_SEQ_CST);
		local_irq_restore(flags);
	}

	long vm_total_pages = nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE));
	page_group_by_mobility_disabled = vm_total_pages < (long)(pageblock_nr_pages * MIGRATE_TYPES);
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1u,
		page_group_by_mobility_disabled ? "off" : "on", vm_total_pages);
}

// The page-block bitmap: the zone's span extended at the front to the
// previous block boundary, 4 bits per block, in whole 32-bit words.
void setup_usemap(zone *z)
{
	unsigned long usemapsize = (z->zone_start_pfn & (pageblock_nr_pages - 1)) + z->spanned_pages;
	usemapsize = round_up(usemapsize, pageblock_nr_pages) >> pageblock_order;
	usemapsize = round_up(usemapsize * NR_PAGEBLOCK_BITS, 32ul) / 8;
	z->pageblock_flags = nullptr;
	if (!z->spanned_pages)
		return;
	z->pageblock_flags = (unsigned long *)memblock_alloc_try_nid(usemapsize, SMP_CACHE_BYTES,
								    MEMBLOCK_LOW_LIMIT,
								    MEMBLOCK_ALLOC_ACCESSIBLE, 0);
	if (!z->pageblock_flags)
		panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n",
		      (long)usemapsize, z->name, 0);
}

// ---- page counts ----

unsigned long totalram_pages_count;
unsigned long totalhigh_pages_count;

unsigned long totalram_pages(void)
{
	return READ_ONCE(totalram_pages_count);
}

unsigned long totalhigh_pages(void)
{
	return READ_ONCE(totalhigh_pages_count);
}

// Adds count pages to the page's zone, to the RAM total and, for high
// memory, to the high-memory total.
void adjust_managed_page_count(page *p, long count)
{
	atomic_long_add_return(count, &page_zone(p)->managed_pages);
	__atomic_fetch_add(&totalram_pages_count, count, __ATOMIC_RELAXED);
	if (is_highmem(page_zone(p)))
		__atomic_fetch_add(&totalhigh_pages_count, count, __ATOMIC_RELAXED);
}

// Clears the node's LRU vector. The unevictable list is never walked, only
// its size is kept, so its head is unlinked and poisoned.
// stand-in(mm): the multi-generation LRU state of the reclaim code.
void lruvec_init(lruvec *lv)
{
	memset(lv, 0, sizeof(*lv));
	for (int lru = 0; lru < NR_LRU_LISTS; lru++)
		INIT_LIST_HEAD(&lv->lists[lru]);
	list_del(&lv->lists[LRU_UNEVICTABLE]);
}

int memcmp_pages(page *page1, page *page2)
{
	const char *a = (const char *)kmap_local_page(page1);
	const char *b = (const char *)kmap_local_page(page2);
	int ret = memcmp(a, b, PAGE_SIZE);
	kunmap_local(b);
	kunmap_local(a);
	return ret;
}

// Keeps pages from entering or leaving the offline type while a reader
// walks physical memory.
static DECLARE_RWSEM(page_offline_rwsem);

void page_offline_freeze(void)
{
	down_read(&page_offline_rwsem);
}

void page_offline_thaw(void)
{
	up_read(&page_offline_rwsem);
}

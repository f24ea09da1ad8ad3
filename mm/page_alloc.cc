// The buddy allocator of each zone and the page allocation paths: taking
// and splitting free blocks, falling back to other migrate types, the
// high-atomic reserve, freeing with merges, the per-page checks, the
// watermark tests, the allocation fast and slow paths and their helpers.
//
// The free areas, buddy marks, nr_free, the high-atomic count and the boost
// change only under the zone lock with interrupts disabled.
#include "internal.h"
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/panic.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/memblock.h>
#include <omvek/preempt.h>
#include <omvek/ratelimit.h>
#include <omvek/oom.h>
#include <omvek/reclaim.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/fault-inject.h>
#include <omvek/might_sleep.h>
#include <omvek/test_hooks.h>
#include <omvek/sprintf.h>

bool init_on_alloc;
bool init_on_free;
bool check_pages_enabled;
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;

// stand-in(mm): free page reporting. Until a reporting device can register,
// reporting is never active.
bool page_reporting_enabled;
unsigned int page_reporting_order = MAX_ORDER;

static inline void page_reporting_notify_free(unsigned int order) {}

// ---- free lists ----

static inline void __add_to_free_list(page *p, zone *z, unsigned int order, int migratetype,
				      bool tail)
{
	free_area *area = &z->free_area[order];
	if (tail)
		list_add_tail(&p->buddy_list, &area->free_list[migratetype]);
	else
		list_add(&p->buddy_list, &area->free_list[migratetype]);
	area->nr_free++;
}

static inline void move_to_free_list(page *p, zone *z, unsigned int order, int migratetype)
{
	list_move_tail(&p->buddy_list, &z->free_area[order].free_list[migratetype]);
}

static inline void del_page_from_free_list(page *p, zone *z, unsigned int order)
{
	if (page_reporting_enabled && PageReported(p))
		__ClearPageFlag(p, PG_reported);
	list_del(&p->buddy_list);
	__ClearPageBuddy(p);
	set_page_private(p, 0);
	z->free_area[order].nr_free--;
}

static inline page *get_page_from_free_area(free_area *area, int migratetype)
{
	return list_first_entry_or_null(&area->free_list[migratetype], page, buddy_list);
}

// ---- taking blocks ----

// Splits a block of order high down to order low, putting each upper half
// at the head of its order's list.
static inline void expand(zone *z, page *p, int low, int high, int migratetype)
{
	unsigned long size = 1ul << high;
	while (high > low) {
		high--;
		size >>= 1;
		__add_to_free_list(&p[size], z, high, migratetype, false);
		set_buddy_order(&p[size], high);
	}
}

page *__rmqueue_smallest(zone *z, unsigned int order, int migratetype)
{
	for (unsigned int current_order = order; current_order < NR_PAGE_ORDERS; current_order++) {
		free_area *area = &z->free_area[current_order];
		page *p = get_page_from_free_area(area, migratetype);
		if (!p)
			continue;
		del_page_from_free_list(p, z, current_order);
		expand(z, p, order, current_order, migratetype);
		set_pcppage_migratetype(p, migratetype);
		return p;
	}
	return nullptr;
}

// Other types to steal from, in order of preference.
static constexpr int fallbacks[MIGRATE_PCPTYPES][MIGRATE_PCPTYPES - 1] = {
	[MIGRATE_UNMOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE},
	[MIGRATE_MOVABLE] = {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE},
	[MIGRATE_RECLAIMABLE] = {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE},
};

// Whole page blocks may be claimed by large requests, by the types that
// fragment (unmovable and reclaimable), and when grouping is off anyway.
static bool can_steal_fallback(unsigned int order, int start_mt)
{
	if (order >= pageblock_order / 2 || start_mt == MIGRATE_RECLAIMABLE ||
	    start_mt == MIGRATE_UNMOVABLE || page_group_by_mobility_disabled)
		return true;
	return false;
}

int find_suitable_fallback(free_area *area, unsigned int order, int migratetype,
				      bool only_stealable, bool *can_steal)
{
	if (area->nr_free == 0)
		return -1;
	*can_steal = false;
	for (int i = 0; i < MIGRATE_PCPTYPES - 1; i++) {
		int fallback_mt = fallbacks[migratetype][i];
		if (list_empty(&area->free_list[fallback_mt]))
			continue;
		if (can_steal_fallback(order, migratetype))
			*can_steal = true;
		if (!only_stealable)
			return fallback_mt;
		if (*can_steal)
			return fallback_mt;
	}
	return -1;
}

static void change_pageblock_range(page *pageblock_page, int start_order, int migratetype)
{
	int nr_pageblocks = 1 << (start_order - pageblock_order);
	while (nr_pageblocks--) {
		set_pageblock_migratetype(pageblock_page, migratetype);
		pageblock_page += pageblock_nr_pages;
	}
}

static unsigned long mult_frac_ul(unsigned long x, unsigned long numer, unsigned long denom)
{
	return (x / denom) * numer + ((x % denom) * numer) / denom;
}

// A fragmenting fallback raises every watermark for a while, so that
// reclaim makes room before the next one is needed.
static bool boost_watermark(zone *z)
{
	if (!watermark_boost_factor)
		return false;
	if ((pageblock_nr_pages * 4) > zone_managed_pages(z))
		return false;
	unsigned long max_boost =
		mult_frac_ul(z->_watermark[WMARK_HIGH], watermark_boost_factor, 10000);
	if (!max_boost)
		return false;
	max_boost = max(pageblock_nr_pages, max_boost);
	z->watermark_boost = min(z->watermark_boost + pageblock_nr_pages, max_boost);
	return true;
}

static int move_freepages(zone *z, unsigned long start_pfn, unsigned long end_pfn, int migratetype,
			  int *num_movable)
{
	int pages_moved = 0;
	if (num_movable)
		*num_movable = 0;
	for (unsigned long pfn = start_pfn; pfn <= end_pfn;) {
		page *p = pfn_to_page(pfn);
		if (!PageBuddy(p)) {
			if (num_movable && (PageLRU(p) || __PageMovable(p)))
				(*num_movable)++;
			pfn++;
			continue;
		}
		unsigned int order = buddy_order(p);
		move_to_free_list(p, z, order, migratetype);
		pfn += 1ul << order;
		pages_moved += 1 << order;
	}
	return pages_moved;
}

// Moves every free block of the page's block to the given type's lists.
// A block that starts before the zone is walked from the page itself; one
// that ends outside the zone is left alone (0).
int move_freepages_block(zone *z, page *p, int migratetype, int *num_movable)
{
	unsigned long pfn = page_to_pfn(p);
	unsigned long start_pfn = pageblock_start_pfn(pfn);
	unsigned long end_pfn = pageblock_end_pfn(pfn) - 1;
	if (num_movable)
		*num_movable = 0;
	if (!zone_spans_pfn(z, start_pfn))
		start_pfn = pfn;
	if (!zone_spans_pfn(z, end_pfn))
		return 0;
	return move_freepages(z, start_pfn, end_pfn, migratetype, num_movable);
}

static void steal_suitable_fallback(zone *z, page *p, unsigned int alloc_flags, int start_type,
				    bool whole_block)
{
	unsigned int current_order = buddy_order(p);
	int old_block_type = get_pageblock_migratetype(p);

	// Reserves are handed back by the unreserve path, never stolen.
	if (is_migrate_highatomic(old_block_type))
		goto single_page;

	if (current_order >= pageblock_order) {
		change_pageblock_range(p, current_order, start_type);
		goto single_page;
	}

	if (boost_watermark(z) && (alloc_flags & ALLOC_KSWAPD))
		__atomic_fetch_or(&z->flags, 1ul << ZONE_BOOSTED_WATERMARK, __ATOMIC_RELAXED);

	if (!whole_block)
		goto single_page;
	{
		int movable_pages;
		int free_pages = move_freepages_block(z, p, start_type, &movable_pages);
		if (!free_pages)
			goto single_page;
		int alike_pages;
		if (start_type == MIGRATE_MOVABLE)
			alike_pages = movable_pages;
		else if (old_block_type == MIGRATE_MOVABLE)
			alike_pages = pageblock_nr_pages - (free_pages + movable_pages);
		else
			alike_pages = 0;
		// Claim the block when most of it is free or already alike.
		if (free_pages + alike_pages >= (1 << (pageblock_order - 1)) ||
		    page_group_by_mobility_disabled)
			set_pageblock_migratetype(p, start_type);
		return;
	}
single_page:
	move_to_free_list(p, z, current_order, start_type);
}

// Steals a block of another type: the largest one when it may claim whole
// page blocks, else (movable requests) the smallest one, to spread as
// little as possible.
static bool __rmqueue_fallback(zone *z, int order, int start_migratetype, unsigned int alloc_flags)
{
	free_area *area;
	int current_order;
	int fallback_mt;
	bool can_steal;

	for (current_order = MAX_ORDER; current_order >= order; --current_order) {
		area = &z->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false,
						     &can_steal);
		if (fallback_mt == -1)
			continue;
		if (!can_steal && start_migratetype == MIGRATE_MOVABLE && current_order > order)
			goto find_smallest;
		goto do_steal;
	}
	return false;

find_smallest:
	for (current_order = order; current_order <= MAX_ORDER; current_order++) {
		area = &z->free_area[current_order];
		fallback_mt = find_suitable_fallback(area, current_order, start_migratetype, false,
						     &can_steal);
		if (fallback_mt != -1)
			break;
	}
	if (WARN_ON(current_order > MAX_ORDER))
		return false;

do_steal:
	steal_suitable_fallback(z, get_page_from_free_area(area, fallback_mt), alloc_flags,
				start_migratetype, can_steal);
	return true;
}

// The requested type, falling back to stolen blocks. Zone lock held.
page *__rmqueue(zone *z, unsigned int order, int migratetype, unsigned int alloc_flags)
{
	page *p;
retry:
	p = __rmqueue_smallest(z, order, migratetype);
	if (unlikely(!p) && __rmqueue_fallback(z, order, migratetype, alloc_flags))
		goto retry;
	return p;
}

// ---- high-atomic reserve ----

// After a high-order atomic allocation: keep its page block for such
// requests, up to 1% of the zone plus one block.
void reserve_highatomic_pageblock(page *p, zone *z)
{
	unsigned long max_managed = (zone_managed_pages(z) / 100) + pageblock_nr_pages;
	if (z->nr_reserved_highatomic >= max_managed)
		return;
	unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
	if (z->nr_reserved_highatomic < max_managed) {
		int mt = get_pageblock_migratetype(p);
		if (mt < MIGRATE_PCPTYPES) {
			z->nr_reserved_highatomic += pageblock_nr_pages;
			set_pageblock_migratetype(p, MIGRATE_HIGHATOMIC);
			move_freepages_block(z, p, MIGRATE_HIGHATOMIC, nullptr);
		}
	}
	_raw_spin_unlock_irqrestore(&z->lock, flags);
}

// Gives one reserved block per zone back to the request's type; unless
// forced, the last block of each zone is kept.
bool unreserve_highatomic_pageblock(const alloc_context *ac, bool force)
{
	zoneref *zr;
	zone *z;
	for_each_zone_zonelist_nodemask(z, zr, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		if (!force && z->nr_reserved_highatomic <= pageblock_nr_pages)
			continue;
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		for (unsigned int order = 0; order < NR_PAGE_ORDERS; order++) {
			free_area *area = &z->free_area[order];
			page *p = get_page_from_free_area(area, MIGRATE_HIGHATOMIC);
			if (!p)
				continue;
			// The free path reads block types without the lock:
			// recheck before adjusting the count.
			if (is_migrate_highatomic(get_pageblock_migratetype(p)))
				z->nr_reserved_highatomic -=
					min(pageblock_nr_pages, z->nr_reserved_highatomic);
			set_pageblock_migratetype(p, ac->migratetype);
			int ret = move_freepages_block(z, p, ac->migratetype, nullptr);
			if (ret) {
				_raw_spin_unlock_irqrestore(&z->lock, flags);
				return true;
			}
		}
		_raw_spin_unlock_irqrestore(&z->lock, flags);
	}
	return false;
}

// ---- freeing ----

// stand-in(mm): compaction with a capture slot in the task record; until tasks
// exist nothing compacts, so nothing is captured.
static inline bool compaction_capture(page *p, unsigned int order, int migratetype)
{
	return false;
}

// Whether the merged block is likely to merge again soon: its buddy one
// order up is already free.
static inline bool buddy_merge_likely(unsigned long pfn, unsigned long buddy_pfn, page *p,
				      unsigned int order)
{
	if (order >= MAX_ORDER - 1)
		return false;
	unsigned long higher_page_pfn = buddy_pfn & pfn;
	page *higher_page = p + (higher_page_pfn - pfn);
	return find_buddy_page_pfn(higher_page, higher_page_pfn, order + 1, nullptr) != nullptr;
}

// Merges the block with its buddies as far as possible and puts the result
// on its type's list. Zone lock held.
void __free_one_page(page *p, unsigned long pfn, zone *z, unsigned int order,
				int migratetype, unsigned int fpi_flags)
{
	assert_spin_locked(&z->lock);
	unsigned long buddy_pfn = 0;
	bool to_tail;

	__mod_zone_freepage_state(z, 1 << order, migratetype);

	while (order < MAX_ORDER) {
		if (compaction_capture(p, order, migratetype)) {
			__mod_zone_freepage_state(z, -(1 << order), migratetype);
			return;
		}
		page *buddy = find_buddy_page_pfn(p, pfn, order, &buddy_pfn);
		if (!buddy)
			break;
		del_page_from_free_list(buddy, z, order);
		unsigned long combined_pfn = buddy_pfn & pfn;
		p = p + (combined_pfn - pfn);
		pfn = combined_pfn;
		order++;
	}

	set_buddy_order(p, order);
	if (fpi_flags & FPI_TO_TAIL)
		to_tail = true;
	else
		to_tail = buddy_merge_likely(pfn, pfn ^ (1ul << order), p, order);
	__add_to_free_list(p, z, order, migratetype, to_tail);

	if (!(fpi_flags & FPI_SKIP_REPORT_NOTIFY) && page_reporting_enabled &&
	    order >= page_reporting_order)
		page_reporting_notify_free(order);
}

// ---- page checks ----

static unsigned long bad_page_resume;
static unsigned long bad_page_nr_shown;
static unsigned long bad_page_nr_unshown;

// Reports a page in an impossible state; at most 60 reports a minute. The
// page's type is reset so that it cannot pass for a free block.
void bad_page(page *p, const char *reason)
{
	if (bad_page_nr_shown == 60) {
		if (time_before(jiffies, bad_page_resume)) {
			bad_page_nr_unshown++;
			goto out;
		}
		if (bad_page_nr_unshown) {
			pr_alert("BUG: Bad page state: %lu messages suppressed\n", bad_page_nr_unshown);
			bad_page_nr_unshown = 0;
		}
		bad_page_nr_shown = 0;
	}
	if (bad_page_nr_shown++ == 0)
		bad_page_resume = jiffies + 60 * HZ;
	pr_alert("BUG: Bad page state in process %s  pfn:%05lx\n", current_comm(), page_to_pfn(p));
	dump_page(p, reason);
	print_modules();
	dump_stack();
out:
	page_mapcount_reset(p);
	add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

static const char *page_bad_reason(page *p, unsigned long flags)
{
	const char *bad_reason = nullptr;
	if (unlikely(atomic_read(&p->_mapcount) != -1))
		bad_reason = "nonzero mapcount";
	if (unlikely(p->mapping != nullptr))
		bad_reason = "non-NULL mapping";
	if (unlikely(page_ref_count(p) != 0))
		bad_reason = "nonzero _refcount";
	if (unlikely(p->flags & flags)) {
		if (flags == PAGE_FLAGS_CHECK_AT_PREP)
			bad_reason = "PAGE_FLAGS_CHECK_AT_PREP flag(s) set";
		else
			bad_reason = "PAGE_FLAGS_CHECK_AT_FREE flag(s) set";
	}
	if (unlikely(p->memcg_data))
		bad_reason = "page still charged to cgroup";
	return bad_reason;
}

static inline bool page_expected_state(page *p, unsigned long check_flags)
{
	if (unlikely(atomic_read(&p->_mapcount) != -1))
		return false;
	if (unlikely(p->mapping != nullptr || page_ref_count(p) != 0 ||
		     (p->flags & check_flags) || p->memcg_data))
		return false;
	return true;
}

static bool free_page_is_bad(page *p)
{
	if (likely(page_expected_state(p, PAGE_FLAGS_CHECK_AT_FREE)))
		return false;
	bad_page(p, page_bad_reason(p, PAGE_FLAGS_CHECK_AT_FREE));
	return true;
}

static void check_new_page_bad(page *p)
{
	bad_page(p, page_bad_reason(p, PAGE_FLAGS_CHECK_AT_PREP));
}

static bool check_new_page(page *p)
{
	if (likely(page_expected_state(p, PAGE_FLAGS_CHECK_AT_PREP)))
		return false;
	check_new_page_bad(p);
	return true;
}

// True when the block is bad and must be thrown away.
bool check_new_pages(page *p, unsigned int order)
{
	if (!check_pages_enabled)
		return false;
	for (unsigned long i = 0; i < (1ul << order); i++)
		if (unlikely(check_new_page(p + i)))
			return true;
	return false;
}

// Checks a tail page of a compound block being freed; whatever the result,
// its mapping word and head link are cleared. Returns 1 when bad.
static int free_tail_page_prepare(page *head, page *p)
{
	int ret = 1;
	if (!check_pages_enabled) {
		ret = 0;
		goto out;
	}
	switch (p - head) {
	case 1:
		if (unlikely(atomic_read(folio_entire_mapcount_ptr(head)) != -1)) {
			bad_page(p, "nonzero entire_mapcount");
			goto out;
		}
		if (unlikely(*folio_nr_pages_mapped_ptr(head))) {
			bad_page(p, "nonzero nr_pages_mapped");
			goto out;
		}
		if (unlikely(atomic_read(folio_pincount_ptr(head)))) {
			bad_page(p, "nonzero pincount");
			goto out;
		}
		break;
	case 2: {
		list_head *dl = folio_deferred_list(head);
		// The list head is initialised only for orders above 1.
		if (dl->next && dl->next != dl) {
			bad_page(p, "on deferred list");
			goto out;
		}
		break;
	}
	default:
		if ((unsigned long)p->mapping != TAIL_MAPPING) {
			bad_page(p, "corrupted mapping in tail page");
			goto out;
		}
		break;
	}
	if (unlikely(!PageTail(p))) {
		bad_page(p, "PageTail not set");
		goto out;
	}
	if (unlikely(compound_head(p) != head)) {
		bad_page(p, "compound_head not consistent");
		goto out;
	}
	ret = 0;
out:
	p->mapping = nullptr;
	clear_compound_head(p);
	return ret;
}

void kernel_init_pages(page *p, int numpages)
{
	for (int i = 0; i < numpages; i++)
		clear_highpage(p + i);
}

// Prepares a block for the free lists. False when a page failed its checks:
// the block then stays out of the free lists for good.
bool free_pages_prepare(page *p, unsigned int order, unsigned int fpi_flags)
{
	int bad = 0;
	bool compound = PageCompound(p);

	if (unlikely(PageMlocked(p))) {
		long nr_pages = 1l << order;
		__ClearPageFlag(p, PG_mlocked);
		mod_zone_page_state(page_zone(p), NR_MLOCK, -nr_pages);
		count_vm_events(UNEVICTABLE_PGCLEARED, nr_pages);
	}

	if (unlikely(order)) {
		if (compound) {
			p[1].flags &= ~(0xfful | (1ul << PG_has_hwpoisoned) | (1ul << PG_large_rmappable));
			__ClearPageFlag(p, PG_head);
		}
		for (unsigned long i = 1; i < (1ul << order); i++) {
			if (compound)
				bad += free_tail_page_prepare(p, p + i);
			if (check_pages_enabled && free_page_is_bad(p + i)) {
				bad++;
				continue;
			}
			(p + i)->flags &= ~(unsigned long)PAGE_FLAGS_CHECK_AT_PREP;
		}
	}
	if ((unsigned long)p->mapping & PAGE_MAPPING_FLAGS)
		p->mapping = nullptr;
	// stand-in(mm): uncharging kernel memory from its memory cgroup; until
	// cgroups exist no page is charged.
	if (check_pages_enabled) {
		if (free_page_is_bad(p))
			bad++;
		if (bad)
			return false;
	}
	set_page_private(p, 0);
	p->flags &= ~(unsigned long)PAGE_FLAGS_CHECK_AT_PREP;
	if (init_on_free)
		kernel_init_pages(p, 1 << order);
	return true;
}

void __free_pages_ok(page *p, unsigned int order, unsigned int fpi_flags)
{
	unsigned long pfn = page_to_pfn(p);
	zone *z = page_zone(p);
	if (!free_pages_prepare(p, order, fpi_flags))
		return;
	int migratetype = get_pfnblock_migratetype(p, pfn);
	unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
	__free_one_page(p, pfn, z, order, migratetype, fpi_flags);
	_raw_spin_unlock_irqrestore(&z->lock, flags);
	__count_vm_events(PGFREE, 1 << order);
}

// Hands start-up memory to the buddy allocator.
void __free_pages_core(page *p, unsigned int order)
{
	unsigned int nr_pages = 1u << order;
	for (unsigned int i = 0; i < nr_pages; i++) {
		__ClearPageReserved(p + i);
		set_page_count(p + i, 0);
	}
	atomic_long_add_return(nr_pages, &page_zone(p)->managed_pages);
	__free_pages_ok(p, order, FPI_TO_TAIL);
}

void memblock_free_pages(page *p, unsigned long pfn, unsigned int order)
{
	__free_pages_core(p, order);
}

// Small blocks go through the per-CPU lists, large ones straight to the
// buddy lists.
static inline void free_the_page(page *p, unsigned int order)
{
	if (pcp_allowed_order(order))
		free_unref_page(p, order);
	else
		__free_pages_ok(p, order, FPI_NONE);
}

// Drops a reference; the last one frees the block. A non-compound block
// whose first page is still held elsewhere loses its upper parts at once.
void __free_pages(page *p, unsigned int order)
{
	bool head = PageHead(p);
	if (put_page_testzero(p)) {
		free_the_page(p, order);
	} else if (!head) {
		while (order-- > 0)
			free_the_page(p + (1 << order), order);
	}
}

void free_pages(unsigned long addr, unsigned int order)
{
	if (addr != 0)
		__free_pages(virt_to_page((void *)addr), order);
}

void free_pages_exact(void *virt, size_t size)
{
	unsigned long addr = (unsigned long)virt;
	unsigned long end = addr + PAGE_ALIGN(size);
	while (addr < end) {
		free_page(addr);
		addr += PAGE_SIZE;
	}
}

void free_contig_range(unsigned long pfn, unsigned long nr_pages)
{
	unsigned long count = 0;
	for (; nr_pages--; pfn++) {
		page *p = pfn_to_page(pfn);
		count += page_ref_count(p) != 1;
		__free_page(p);
	}
	WARN(count != 0, "%lu pages are still in use!\n", count);
}

void page_frag_free(void *addr)
{
	page *p = compound_head(virt_to_page(addr));
	if (unlikely(put_page_testzero(p)))
		free_the_page(p, compound_order(p));
}

void __page_frag_cache_drain(page *p, unsigned int count)
{
	if (page_ref_sub_and_test(p, count))
		free_the_page(p, compound_order(p));
}

// stand-in(mm): the memory-cgroup uncharge of large folios.
void destroy_large_folio(page *folio)
{
	free_the_page(folio, compound_order(folio));
}

// Turns a non-compound block into independent pages.
// stand-in(mm): splitting the memory-cgroup charge.
void split_page(page *p, unsigned int order)
{
	for (unsigned long i = 1; i < (1ul << order); i++)
		set_page_count(p + i, 1);
}

// Splits a free block at split_pfn_offset into naturally aligned pieces
// that each go back through the merge routine. -ENOENT when the page is
// not a free block of exactly that order.
int split_free_page(page *free_page, unsigned int order, unsigned long split_pfn_offset)
{
	zone *z = page_zone(free_page);
	unsigned long free_page_pfn = page_to_pfn(free_page);
	int ret = 0;

	if (split_pfn_offset == 0)
		return ret;
	unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
	if (!PageBuddy(free_page) || buddy_order(free_page) != order) {
		ret = -ENOENT;
		goto out;
	}
	{
		int mt = get_pfnblock_migratetype(free_page, free_page_pfn);
		__mod_zone_freepage_state(z, -(1 << order), mt);
		del_page_from_free_list(free_page, z, order);
		for (unsigned long pfn = free_page_pfn; pfn < free_page_pfn + (1ul << order);) {
			int piece_mt = get_pfnblock_migratetype(pfn_to_page(pfn), pfn);
			unsigned int free_page_order =
				min_t(unsigned int, pfn ? __ffs(pfn) : order,
				      __fls(split_pfn_offset));
			__free_one_page(pfn_to_page(pfn), pfn, z, free_page_order, piece_mt,
					FPI_NONE);
			pfn += 1ul << free_page_order;
			split_pfn_offset -= (1ul << free_page_order);
			// The first part is done: split the remainder the same way.
			if (split_pfn_offset == 0)
				split_pfn_offset = (1ul << order) - (pfn - free_page_pfn);
		}
	}
out:
	_raw_spin_unlock_irqrestore(&z->lock, flags);
	return ret;
}

// Takes a free block out of the buddy lists for a caller that keeps it for
// a while. Returns 2^order, or 0 when that would break the min watermark.
int __isolate_free_page(page *p, unsigned int order)
{
	zone *z = page_zone(p);
	int mt = get_pageblock_migratetype(p);
	unsigned long watermark = z->_watermark[WMARK_MIN] + (1ul << order);
	long free_pages = zone_page_state(z, NR_FREE_PAGES);
	if ((long)(free_pages - z->nr_reserved_highatomic) <= (long)(watermark + z->lowmem_reserve[0]))
		return 0;
	__mod_zone_freepage_state(z, -(1l << order), mt);
	del_page_from_free_list(p, z, order);

	// A block this large is worth keeping movable.
	if (order >= pageblock_order - 1) {
		page *endpage = p + (1ul << order) - 1;
		for (; p < endpage; p += pageblock_nr_pages) {
			int bmt = get_pageblock_migratetype(p);
			if (bmt < MIGRATE_PCPTYPES)
				set_pageblock_migratetype(p, MIGRATE_MOVABLE);
		}
	}
	return 1 << order;
}

void __putback_isolated_page(page *p, unsigned int order, int mt)
{
	zone *z = page_zone(p);
	__free_one_page(p, page_to_pfn(p), z, order, mt, FPI_SKIP_REPORT_NOTIFY | FPI_TO_TAIL);
}

// ---- preparing allocated blocks ----

void post_alloc_hook(page *p, unsigned int order, gfp_t gfp_flags)
{
	set_page_private(p, 0);
	set_page_count(p, 1);

	// Memory-tag clearing is empty on this processor; a clearing request
	// that also asks for zeroed tags is cleared all the same, so that
	// __GFP_ZERO always means zeroed memory.
	bool init = !init_on_free && (init_on_alloc || (gfp_flags & __GFP_ZERO));
	if (init)
		kernel_init_pages(p, 1 << order);
}

void prep_compound_page(page *p, unsigned int order)
{
	unsigned long nr_pages = 1ul << order;
	__SetPageFlag(p, PG_head);
	for (unsigned long i = 1; i < nr_pages; i++) {
		page *t = p + i;
		t->mapping = (address_space *)TAIL_MAPPING;
		set_compound_head(t, p);
		set_page_private(t, 0);
	}
	WARN_ON(!order || !PageHead(p));
	p[1].flags = (p[1].flags & ~0xfful) | order;
	atomic_set(folio_entire_mapcount_ptr(p), -1);
	*folio_nr_pages_mapped_ptr(p) = 0;
	atomic_set(folio_pincount_ptr(p), 0);
	if (order > 1)
		INIT_LIST_HEAD(folio_deferred_list(p));
}

static inline void set_page_pfmemalloc(page *p, bool on)
{
	p->lru.next = on ? (list_head *)2 : nullptr;
}

void prep_new_page(page *p, unsigned int order, gfp_t gfp_flags, unsigned int alloc_flags)
{
	post_alloc_hook(p, order, gfp_flags);
	if (order && (gfp_flags & __GFP_COMP))
		prep_compound_page(p, order);
	// The list word tells later users that the page came from reserves.
	set_page_pfmemalloc(p, alloc_flags & ALLOC_NO_WATERMARKS);
}

// ---- taking a block from a zone ----

static page *rmqueue_buddy(zone *preferred_zone, zone *z, unsigned int order,
			   unsigned int alloc_flags, int migratetype)
{
	page *p;
	do {
		p = nullptr;
		unsigned long flags = _raw_spin_lock_irqsave(&z->lock);
		if (alloc_flags & ALLOC_HIGHATOMIC)
			p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
		if (!p) {
			p = __rmqueue(z, order, migratetype, alloc_flags);
			// The out-of-memory victim may use the high-atomic reserve
			// when everything else is gone.
			if (!p && (alloc_flags & ALLOC_OOM))
				p = __rmqueue_smallest(z, order, MIGRATE_HIGHATOMIC);
			if (!p) {
				_raw_spin_unlock_irqrestore(&z->lock, flags);
				return nullptr;
			}
		}
		__mod_zone_freepage_state(z, -(1 << order), get_pcppage_migratetype(p));
		_raw_spin_unlock_irqrestore(&z->lock, flags);
	} while (check_new_pages(p, order));

	__count_zid_vm_events_pgalloc(page_zonenum(p), 1 << order);
	return p;
}

static page *rmqueue(zone *preferred_zone, zone *z, unsigned int order, gfp_t gfp_flags,
		     unsigned int alloc_flags, int migratetype)
{
	page *p = nullptr;

	WARN_ON_ONCE((gfp_flags & __GFP_NOFAIL) && (order > 1));

	if (likely(pcp_allowed_order(order)))
		p = rmqueue_pcplist(preferred_zone, z, order, migratetype, alloc_flags);
	if (!p)
		p = rmqueue_buddy(preferred_zone, z, order, alloc_flags, migratetype);

	if ((alloc_flags & ALLOC_KSWAPD) &&
	    unlikely(READ_ONCE(z->flags) & (1ul << ZONE_BOOSTED_WATERMARK))) {
		__atomic_fetch_and(&z->flags, ~(1ul << ZONE_BOOSTED_WATERMARK), __ATOMIC_RELAXED);
		wakeup_kswapd(z, 0, 0, zone_idx(z));
	}
	return p;
}

// ---- watermarks ----

bool __zone_watermark_ok(zone *z, unsigned int order, unsigned long mark,
				    int highest_zoneidx, unsigned int alloc_flags, long free_pages)
{
	long min = mark;

	free_pages -= (1 << order) - 1;
	if (likely(!(alloc_flags & ALLOC_RESERVES))) {
		// Only the requests that may use the high-atomic reserve count it.
		free_pages -= z->nr_reserved_highatomic;
	} else {
		if (alloc_flags & ALLOC_MIN_RESERVE) {
			min -= min / 2;
			if (alloc_flags & ALLOC_NON_BLOCK)
				min -= min / 4;
		}
		if (alloc_flags & ALLOC_OOM)
			min -= min / 2;
	}

	if (free_pages <= min + z->lowmem_reserve[highest_zoneidx])
		return false;
	if (!order)
		return true;

	for (unsigned int o = order; o < NR_PAGE_ORDERS; o++) {
		free_area *area = &z->free_area[o];
		if (!area->nr_free)
			continue;
		for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
			if (!list_empty(&area->free_list[mt]))
				return true;
		if ((alloc_flags & (ALLOC_HIGHATOMIC | ALLOC_OOM)) &&
		    !list_empty(&area->free_list[MIGRATE_HIGHATOMIC]))
			return true;
	}
	return false;
}

bool zone_watermark_ok(zone *z, unsigned int order, unsigned long mark,
				  int highest_zoneidx, unsigned int alloc_flags)
{
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags,
				   zone_page_state(z, NR_FREE_PAGES));
}

// As zone_watermark_ok, reading the free count exactly when the per-CPU
// drift could hide a breach.
bool zone_watermark_ok_safe(zone *z, unsigned int order, unsigned long mark,
				       int highest_zoneidx)
{
	long free_pages = zone_page_state(z, NR_FREE_PAGES);
	if (z->percpu_drift_mark && free_pages < (long)z->percpu_drift_mark)
		free_pages = zone_page_state_snapshot(z, NR_FREE_PAGES);
	return __zone_watermark_ok(z, order, mark, highest_zoneidx, 0, free_pages);
}

static inline bool zone_watermark_fast(zone *z, unsigned int order, unsigned long mark,
				       int highest_zoneidx, unsigned int alloc_flags, gfp_t gfp_mask)
{
	long free_pages = zone_page_state(z, NR_FREE_PAGES);

	// The common order-0 case needs no walk of the free areas.
	if (!order) {
		long usable_free = free_pages;
		if (likely(!(alloc_flags & ALLOC_RESERVES)))
			usable_free -= min((long)z->nr_reserved_highatomic, free_pages);
		if (usable_free > (long)(mark + z->lowmem_reserve[highest_zoneidx]))
			return true;
	}
	if (__zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages))
		return true;

	// A high-priority request must not fail just because the boost is up.
	if (unlikely(!order && (alloc_flags & ALLOC_MIN_RESERVE) && z->watermark_boost &&
		     ((alloc_flags & ALLOC_WMARK_MASK) == WMARK_MIN))) {
		mark = z->_watermark[WMARK_MIN];
		return __zone_watermark_ok(z, order, mark, highest_zoneidx, alloc_flags, free_pages);
	}
	return false;
}

// One pass over the zonelist.
page *get_page_from_freelist(gfp_t gfp_mask, unsigned int order, unsigned int alloc_flags,
				       const alloc_context *ac)
{
	zoneref *z = ac->preferred_zoneref;
	zone *zn;
	pglist_data *last_pgdat = nullptr;
	bool last_pgdat_dirty_ok = false;

	for_next_zone_zonelist_nodemask(zn, z, ac->highest_zoneidx, ac->nodemask) {
		if (cpusets_enabled() && (alloc_flags & ALLOC_CPUSET))
			continue;
		if (ac->spread_dirty_pages) {
			if (last_pgdat != zn->zone_pgdat) {
				last_pgdat = zn->zone_pgdat;
				last_pgdat_dirty_ok = node_dirty_ok(zn->zone_pgdat);
			}
			if (!last_pgdat_dirty_ok)
				continue;
		}

		unsigned long mark = wmark_pages(zn, alloc_flags & ALLOC_WMARK_MASK);
		if (!zone_watermark_fast(zn, order, mark, ac->highest_zoneidx, alloc_flags, gfp_mask)) {
			if (!(alloc_flags & ALLOC_NO_WATERMARKS))
				continue;
		}

		page *p = rmqueue(ac->preferred_zoneref->zone, zn, order, gfp_mask, alloc_flags,
				  ac->migratetype);
		if (p) {
			prep_new_page(p, order, gfp_mask, alloc_flags);
			if (unlikely(alloc_flags & ALLOC_HIGHATOMIC))
				reserve_highatomic_pageblock(p, zn);
			return p;
		}
	}
	return nullptr;
}

// ---- failure report ----

static DEFINE_RATELIMIT_STATE(nopage_rs, 10 * HZ, 1);

static void warn_alloc_show_mem(gfp_t gfp_mask, nodemask_t *nodemask)
{
	__show_mem(0x1, nodemask, gfp_zone(gfp_mask));
}

void warn_alloc(gfp_t gfp_mask, nodemask_t *nodemask, const char *fmt, ...)
{
	if ((gfp_mask & __GFP_NOWARN) || !___ratelimit(&nopage_rs, "warn_alloc") ||
	    ((gfp_mask & __GFP_DMA) && !has_managed_dma()))
		return;

	va_list args;
	va_start(args, fmt);
	va_format_record vaf = {fmt, &args};
	unsigned int gfp_val = gfp_mask;
	pr_warn("%s: %pV, mode:%#x(%pGg), nodemask=%*pbl", current_comm(), &vaf, gfp_val, &gfp_mask,
		nodemask ? MAX_NUMNODES : 0, nodemask);
	va_end(args);
	// stand-in(kernel/cgroup): the task's allowed memory nodes (cpusets);
	// with one node they are node 0.
	pr_cont(",cpuset=/,mems_allowed=0\n");
	dump_stack();
	warn_alloc_show_mem(gfp_mask, nodemask);
}

// ---- the slow path ----

static inline bool memalloc_task(void) { return current->flags & PF_MEMALLOC; }

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return false;
	if (gfp_mask & __GFP_MEMALLOC)
		return true;
	if (in_serving_softirq() && memalloc_task())
		return true;
	if (!in_interrupt()) {
		if (memalloc_task())
			return true;
		if (tsk_is_oom_victim(current))
			return true;
	}
	return false;
}

static inline unsigned int __gfp_pfmemalloc_flags(gfp_t gfp_mask)
{
	if (unlikely(gfp_mask & __GFP_NOMEMALLOC))
		return 0;
	if (gfp_mask & __GFP_MEMALLOC)
		return ALLOC_NO_WATERMARKS;
	if (in_serving_softirq() && memalloc_task())
		return ALLOC_NO_WATERMARKS;
	if (!in_interrupt()) {
		if (memalloc_task())
			return ALLOC_NO_WATERMARKS;
		else if (tsk_is_oom_victim(current))
			return ALLOC_OOM;
	}
	return 0;
}

unsigned int gfp_to_alloc_flags(gfp_t gfp_mask, unsigned int order)
{
	unsigned int alloc_flags = ALLOC_WMARK_MIN | ALLOC_CPUSET;
	alloc_flags |= (gfp_mask & (__GFP_HIGH | __GFP_KSWAPD_RECLAIM));

	if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
		// Not allowed to sleep: may dip deeper, and high-order atomic
		// requests may use the high-atomic reserve.
		if (!(gfp_mask & __GFP_NOMEMALLOC)) {
			alloc_flags |= ALLOC_NON_BLOCK;
			if (order > 0 && (alloc_flags & ALLOC_MIN_RESERVE))
				alloc_flags |= ALLOC_HIGHATOMIC;
		}
		if (alloc_flags & ALLOC_MIN_RESERVE)
			alloc_flags &= ~ALLOC_CPUSET;
	} else if (unlikely(current_rt_task()) && in_task()) {
		alloc_flags |= ALLOC_MIN_RESERVE;
	}
	return alloc_flags;
}

static void wake_all_kswapds(unsigned int order, gfp_t gfp_mask, const alloc_context *ac)
{
	zoneref *z;
	zone *zn;
	pglist_data *last_pgdat = nullptr;
	int highest_zoneidx = ac->highest_zoneidx;
	for_each_zone_zonelist_nodemask(zn, z, ac->zonelist, highest_zoneidx, ac->nodemask) {
		if (!managed_zone(zn))
			continue;
		if (last_pgdat != zn->zone_pgdat) {
			wakeup_kswapd(zn, gfp_mask, order, highest_zoneidx);
			last_pgdat = zn->zone_pgdat;
		}
	}
}

static page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags, const alloc_context *ac,
					  enum compact_priority prio, enum compact_result *compact_result)
{
	page *p = nullptr;
	if (!order)
		return nullptr;

	unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	*compact_result = try_to_compact_pages(gfp_mask, order, alloc_flags, ac, prio, &p);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;

	if (*compact_result == COMPACT_SKIPPED)
		return nullptr;
	count_vm_event(COMPACTSTALL);

	if (p)
		prep_new_page(p, order, gfp_mask, alloc_flags);
	if (!p)
		p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (p) {
		zone *zn = page_zone(p);
		zn->compact_blockskip_flush = false;
		compaction_defer_reset(zn, order, true);
		count_vm_event(COMPACTSUCCESS);
		return p;
	}
	count_vm_event(COMPACTFAIL);
	cond_resched();
	return nullptr;
}

static bool should_compact_retry(const alloc_context *ac, int order, unsigned int alloc_flags,
				 enum compact_result compact_result,
				 enum compact_priority *compact_priority, int *compaction_retries)
{
	int max_retries = MAX_RECLAIM_RETRIES;
	int min_priority;

	if (!order)
		return false;
	if (fatal_signal_pending(current))
		return false;
	if (compact_result == COMPACT_SKIPPED)
		return compaction_zonelist_suitable((alloc_context *)ac, order, alloc_flags);
	if (compact_result == COMPACT_SUCCESS) {
		if (order > PAGE_ALLOC_COSTLY_ORDER)
			max_retries /= 4;
		if (++(*compaction_retries) <= max_retries)
			return true;
	}
	min_priority = (order > PAGE_ALLOC_COSTLY_ORDER) ? MIN_COMPACT_COSTLY_PRIORITY
							  : MIN_COMPACT_PRIORITY;
	if (*compact_priority > min_priority) {
		(*compact_priority) = (enum compact_priority)(*compact_priority - 1);
		*compaction_retries = 0;
		return true;
	}
	return false;
}

static unsigned long __perform_reclaim(gfp_t gfp_mask, unsigned int order, const alloc_context *ac)
{
	cond_resched();
	unsigned int noreclaim_flag = current->flags & PF_MEMALLOC;
	current->flags |= PF_MEMALLOC;
	unsigned long progress = try_to_free_pages(ac->zonelist, order, gfp_mask, ac->nodemask);
	current->flags = (current->flags & ~PF_MEMALLOC) | noreclaim_flag;
	cond_resched();
	return progress;
}

static page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order,
					  unsigned int alloc_flags, const alloc_context *ac,
					  unsigned long *did_some_progress)
{
	*did_some_progress = __perform_reclaim(gfp_mask, order, ac);
	if (unlikely(!(*did_some_progress)))
		return nullptr;
	page *p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (!p) {
		// Pages may sit in reserves or per-CPU lists: release and retry.
		unreserve_highatomic_pageblock(ac, false);
		drain_all_pages(nullptr);
		p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	}
	return p;
}

static bool should_reclaim_retry(gfp_t gfp_mask, unsigned order, const alloc_context *ac,
				 int alloc_flags, bool did_some_progress, int *no_progress_loops)
{
	zone *zn;
	zoneref *z;
	bool ret = false;

	if (did_some_progress && order <= PAGE_ALLOC_COSTLY_ORDER)
		*no_progress_loops = 0;
	else
		(*no_progress_loops)++;

	if (*no_progress_loops > MAX_RECLAIM_RETRIES)
		goto out;

	for_each_zone_zonelist_nodemask(zn, z, ac->zonelist, ac->highest_zoneidx, ac->nodemask) {
		unsigned long available = zone_reclaimable_pages(zn);
		available += zone_page_state_snapshot(zn, NR_FREE_PAGES);
		if (__zone_watermark_ok(zn, order, min_wmark_pages(zn), ac->highest_zoneidx,
					alloc_flags, available)) {
			ret = true;
			break;
		}
	}
	// stand-in(kernel/sched): sleeping one tick as a workqueue worker;
	// without a scheduler every caller only yields.
	cond_resched();
out:
	// Nothing left to try: release the high-atomic reserve before failing.
	if (!ret)
		return unreserve_highatomic_pageblock(ac, true);
	return ret;
}

static page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, const alloc_context *ac,
				   unsigned long *did_some_progress)
{
	oom_request oc = {
		.zonelist = ac->zonelist,
		.nodemask = ac->nodemask,
		.memcg = nullptr,
		.gfp = gfp_mask,
		.order = (int)order,
	};
	page *p;

	*did_some_progress = 0;
	if (!mutex_trylock(&oom_lock)) {
		*did_some_progress = 1;
		cond_resched();
		return nullptr;
	}

	// Someone may have freed memory meanwhile; the high watermark keeps
	// this from succeeding while the system is close to the edge.
	p = get_page_from_freelist((gfp_mask | __GFP_HARDWALL) & ~__GFP_DIRECT_RECLAIM, order,
				   ALLOC_WMARK_HIGH | ALLOC_CPUSET, ac);
	if (p)
		goto out;

	if (current_dumping_core())
		goto out;
	if (order > PAGE_ALLOC_COSTLY_ORDER)
		goto out;
	if (gfp_mask & (__GFP_RETRY_MAYFAIL | __GFP_THISNODE))
		goto out;
	if (ac->highest_zoneidx < ZONE_NORMAL)
		goto out;
	if (!(gfp_allowed_mask & __GFP_IO) || !(gfp_allowed_mask & __GFP_FS))
		goto out;

	if (out_of_memory(&oc) || WARN_ON_ONCE((gfp_mask & __GFP_NOFAIL) && !(gfp_mask & __GFP_NOWARN))) {
		*did_some_progress = 1;
		if (gfp_mask & __GFP_NOFAIL) {
			p = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS | ALLOC_CPUSET, ac);
			if (!p)
				p = get_page_from_freelist(gfp_mask, order, ALLOC_NO_WATERMARKS, ac);
		}
	}
out:
	mutex_unlock(&oom_lock);
	return p;
}

static page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, alloc_context *ac)
{
	bool can_direct_reclaim = gfp_mask & __GFP_DIRECT_RECLAIM;
	const bool costly_order = order > PAGE_ALLOC_COSTLY_ORDER;
	page *p = nullptr;
	unsigned int alloc_flags;
	unsigned long did_some_progress;
	enum compact_priority compact_priority;
	enum compact_result compact_result;
	int compaction_retries;
	int no_progress_loops;
	unsigned int reserve_flags;

	compaction_retries = 0;
	no_progress_loops = 0;
	compact_priority = DEF_COMPACT_PRIORITY;

	alloc_flags = gfp_to_alloc_flags(gfp_mask, order);

	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	if (!ac->preferred_zoneref->zone)
		goto nopage;

	if (alloc_flags & ALLOC_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (p)
		goto got_pg;

	// Costly and unmovable requests try asynchronous compaction before
	// reclaim; movable order-0 ones go straight to reclaim.
	if (can_direct_reclaim && (gfp_mask & __GFP_IO) &&
	    (costly_order || (order > 0 && ac->migratetype != MIGRATE_MOVABLE)) &&
	    !gfp_pfmemalloc_allowed(gfp_mask)) {
		p = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, INIT_COMPACT_PRIORITY,
						 &compact_result);
		if (p)
			goto got_pg;
		if (costly_order && (gfp_mask & __GFP_NORETRY)) {
			if (compact_result == COMPACT_SKIPPED || compact_result == COMPACT_DEFERRED)
				goto nopage;
			if (gfp_mask & __GFP_THISNODE)
				goto nopage;
			compact_priority = INIT_COMPACT_PRIORITY;
		}
	}

retry:
	if (alloc_flags & ALLOC_KSWAPD)
		wake_all_kswapds(order, gfp_mask, ac);

	reserve_flags = __gfp_pfmemalloc_flags(gfp_mask);
	if (reserve_flags)
		alloc_flags = reserve_flags | (alloc_flags & ALLOC_KSWAPD);

	if (!(alloc_flags & ALLOC_CPUSET) || reserve_flags) {
		ac->nodemask = nullptr;
		ac->preferred_zoneref =
			first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
	}

	p = get_page_from_freelist(gfp_mask, order, alloc_flags, ac);
	if (p)
		goto got_pg;

	if (!can_direct_reclaim)
		goto nopage;
	// No recursive reclaim.
	if (memalloc_task())
		goto nopage;

	p = __alloc_pages_direct_reclaim(gfp_mask, order, alloc_flags, ac, &did_some_progress);
	if (p)
		goto got_pg;

	p = __alloc_pages_direct_compact(gfp_mask, order, alloc_flags, ac, compact_priority,
					 &compact_result);
	if (p)
		goto got_pg;

	if (gfp_mask & __GFP_NORETRY)
		goto nopage;
	if (costly_order && (!(gfp_mask & __GFP_RETRY_MAYFAIL) || !(gfp_mask & __GFP_IO)))
		goto nopage;

	if (should_reclaim_retry(gfp_mask, order, ac, alloc_flags, did_some_progress > 0,
				 &no_progress_loops))
		goto retry;

	if (did_some_progress > 0 && (gfp_mask & __GFP_IO) &&
	    should_compact_retry(ac, order, alloc_flags, compact_result, &compact_priority,
				 &compaction_retries))
		goto retry;

	// stand-in(kernel/cgroup): the cpuset restart checks; without cpusets
	// the allowed nodes never change.
	p = __alloc_pages_may_oom(gfp_mask, order, ac, &did_some_progress);
	if (p)
		goto got_pg;

	if (tsk_is_oom_victim(current) && ((alloc_flags & ALLOC_OOM) || (gfp_mask & __GFP_NOMEMALLOC)))
		goto nopage;

	if (did_some_progress) {
		no_progress_loops = 0;
		goto retry;
	}

nopage:
	if (gfp_mask & __GFP_NOFAIL) {
		// Without direct reclaim nothing can make progress: give up
		// like any other request, after a warning.
		if (WARN_ON_ONCE(!can_direct_reclaim && !(gfp_mask & __GFP_NOWARN)) ||
		    !can_direct_reclaim)
			goto fail;
		WARN_ON_ONCE(memalloc_task() && !(gfp_mask & __GFP_NOWARN));
		WARN_ON_ONCE(order > PAGE_ALLOC_COSTLY_ORDER && !(gfp_mask & __GFP_NOWARN));
		p = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE | ALLOC_CPUSET, ac);
		if (p)
			goto got_pg;
		p = get_page_from_freelist(gfp_mask, order, ALLOC_MIN_RESERVE, ac);
		if (p)
			goto got_pg;
		cond_resched();
		goto retry;
	}
fail:
	warn_alloc(gfp_mask, ac->nodemask, "page allocation failure: order:%u", order);
got_pg:
	return p;
}

static inline void prepare_alloc_pages(gfp_t gfp_mask, unsigned int order, int preferred_nid,
				       nodemask_t *nodemask, alloc_context *ac,
				       gfp_t *alloc_gfp, unsigned int *alloc_flags)
{
	ac->highest_zoneidx = gfp_zone(gfp_mask);
	ac->zonelist = node_zonelist(preferred_nid, gfp_mask);
	ac->nodemask = nodemask;
	ac->migratetype = gfp_migratetype(gfp_mask);
	ac->spread_dirty_pages = gfp_mask & __GFP_WRITE;
	ac->preferred_zoneref = first_zones_zonelist(ac->zonelist, ac->highest_zoneidx, ac->nodemask);
}

// The single entry for page allocation: a block of 2^order pages, or null.
page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
	page *p;
	unsigned int alloc_flags = ALLOC_WMARK_LOW;
	gfp_t alloc_gfp;
	alloc_context ac = {};

	if (order > MAX_ORDER) {
		WARN_ON_ONCE(!(gfp & __GFP_NOWARN));
		return nullptr;
	}
	// The caller's own flags say whether it may sleep; start-up's mask
	// only keeps the allocator itself from doing so.
	if (gfpflags_allow_blocking(gfp))
		might_sleep();
	gfp &= gfp_allowed_mask;
	if constexpr (test_hooks)
		if (should_fail_alloc(gfp))
			return nullptr;
	// stand-in(kernel/sched): the task's scoped no-I/O, no-file-system and
	// pinning restrictions, which live in the task record.
	alloc_gfp = gfp;
	prepare_alloc_pages(gfp, order, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags);
	alloc_flags |= gfp & __GFP_KSWAPD_RECLAIM;

	p = get_page_from_freelist(alloc_gfp, order, alloc_flags, &ac);
	if (likely(p))
		return p;

	alloc_gfp = gfp;
	ac.spread_dirty_pages = false;
	ac.nodemask = nodemask;
	return __alloc_pages_slowpath(alloc_gfp, order, &ac);
}

page *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask)
{
	return __alloc_pages(gfp | __GFP_COMP, order, preferred_nid, nodemask);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	page *p = alloc_pages(gfp_mask & ~__GFP_HIGHMEM, order);
	if (!p)
		return 0;
	return (unsigned long)page_address(p);
}

unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	return __get_free_pages(gfp_mask | __GFP_ZERO, 0);
}

// Splits a block into single pages: the pages past size (rounded up to
// whole pages) go back at once, the others get a reference each.
// stand-in(mm): splitting the memory-cgroup charge.
static void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
	if (addr) {
		unsigned long nr = DIV_ROUND_UP(size, PAGE_SIZE);
		page *p = virt_to_page((void *)addr);
		page *last = p + nr;
		while (p < --last)
			set_page_count(last, 1);
		last = p + (1ul << order);
		for (p += nr; p < last; p++)
			__free_pages_ok(p, 0, FPI_TO_TAIL);
	}
	return (void *)addr;
}

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);
	unsigned long addr = __get_free_pages(gfp_mask, order);
	return make_alloc_exact(addr, order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
	unsigned int order = get_order(size);
	if (WARN_ON_ONCE(gfp_mask & (__GFP_COMP | __GFP_HIGHMEM)))
		gfp_mask &= ~(__GFP_COMP | __GFP_HIGHMEM);
	if (nid == NUMA_NO_NODE)
		nid = 0;
	if (nid != 0 && (gfp_mask & __GFP_THISNODE) && (gfp_mask & __GFP_NOWARN)) {
		pr_warn("%pGg allocation from offline node %d\n", &gfp_mask, nid);
		dump_stack();
	}
	page *p = alloc_pages(gfp_mask, order);
	if (!p)
		return nullptr;
	return make_alloc_exact((unsigned long)page_address(p), order, size);
}

// ---- bulk allocation ----

unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask,
					    int nr_pages, list_head *page_list, page **page_array)
{
	page *p;
	zone *zn = nullptr;
	zoneref *z;
	per_cpu_pages *pcp;
	list_head *pcp_list;
	alloc_context ac = {};
	gfp_t alloc_gfp;
	unsigned int alloc_flags = ALLOC_WMARK_LOW;
	int nr_populated = 0, nr_account = 0;

	// Entries already filled count as present.
	while (page_array && nr_populated < nr_pages && page_array[nr_populated])
		nr_populated++;
	if (unlikely(nr_pages <= 0))
		goto out;
	if (unlikely(page_array && nr_pages - nr_populated == 0))
		goto out;
	if (nr_pages - nr_populated == 1)
		goto failed;

	gfp &= gfp_allowed_mask;
	alloc_gfp = gfp;
	prepare_alloc_pages(gfp, 0, preferred_nid, nodemask, &ac, &alloc_gfp, &alloc_flags);
	gfp = alloc_gfp;

	// The first zone that has room for all of them above its low mark.
	for_each_zone_zonelist_nodemask(zn, z, ac.zonelist, ac.highest_zoneidx, ac.nodemask) {
		if (cpusets_enabled() && (alloc_flags & ALLOC_CPUSET))
			continue;
		unsigned long mark = wmark_pages(zn, alloc_flags & ALLOC_WMARK_MASK) + nr_pages;
		if (zone_watermark_fast(zn, 0, mark, zonelist_zone_idx(ac.preferred_zoneref), alloc_flags,
					gfp))
			break;
	}
	if (unlikely(!zn))
		goto failed;

	pcp = zone_pcp(zn, smp_processor_id());
	if (!_raw_spin_trylock(&pcp->lock))
		goto failed;
	pcp_list = &pcp->lists[order_to_pindex(ac.migratetype, 0)];
	while (nr_populated < nr_pages) {
		if (page_array && page_array[nr_populated]) {
			nr_populated++;
			continue;
		}
		p = __rmqueue_pcplist(zn, 0, ac.migratetype, alloc_flags, pcp, pcp_list);
		if (unlikely(!p)) {
			// Nothing at all: let the ordinary path try once.
			if (!nr_account) {
				_raw_spin_unlock(&pcp->lock);
				goto failed;
			}
			break;
		}
		nr_account++;
		prep_new_page(p, 0, gfp, 0);
		if (page_list)
			list_add(&p->lru, page_list);
		else
			page_array[nr_populated] = p;
		nr_populated++;
	}
	_raw_spin_unlock(&pcp->lock);
	__count_zid_vm_events_pgalloc(zone_idx(zn), nr_account);
out:
	return nr_populated;

failed:
	p = __alloc_pages(gfp, 0, preferred_nid, nodemask);
	if (p) {
		if (page_list)
			list_add(&p->lru, page_list);
		else
			page_array[nr_populated] = p;
		nr_populated++;
	}
	goto out;
}

// ---- page fragments ----

#define PAGE_FRAG_CACHE_MAX_ORDER 3
#define PAGE_FRAG_CACHE_MAX_SIZE (PAGE_SIZE << PAGE_FRAG_CACHE_MAX_ORDER)

static inline bool page_is_pfmemalloc(const page *p)
{
	return (unsigned long)p->lru.next == 2;
}

static page *__page_frag_cache_refill(page_frag_cache *nc, gfp_t gfp_mask)
{
	gfp_t gfp = gfp_mask;
	gfp_mask |= __GFP_COMP | __GFP_NOWARN | __GFP_NORETRY | __GFP_NOMEMALLOC;
	page *p = alloc_pages(gfp_mask, PAGE_FRAG_CACHE_MAX_ORDER);
	nc->size = p ? PAGE_FRAG_CACHE_MAX_SIZE : PAGE_SIZE;
	if (unlikely(!p))
		p = alloc_pages(gfp, 0);
	nc->va = p ? page_address(p) : nullptr;
	return p;
}

// A fragment of fragsz bytes carved downwards from the cache's block; the
// block goes back when the cache and every fragment dropped their
// references.
void *page_frag_alloc_align(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp_mask,
				       unsigned int align_mask)
{
	unsigned int size;
	page *p;
	int offset;

	if (unlikely(!nc->va)) {
refill:
		p = __page_frag_cache_refill(nc, gfp_mask);
		if (!p)
			return nullptr;
		size = nc->size;
		page_ref_add(p, PAGE_FRAG_CACHE_MAX_SIZE);
		nc->pfmemalloc = page_is_pfmemalloc(p);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		nc->offset = size;
	}

	offset = (int)nc->offset - (int)fragsz;
	if (unlikely(offset < 0)) {
		p = virt_to_page(nc->va);
		// Fragments still in use: start a new block.
		if (!page_ref_sub_and_test(p, nc->pagecnt_bias))
			goto refill;
		// Reserve memory is not kept for later.
		if (unlikely(nc->pfmemalloc)) {
			free_the_page(p, compound_order(p));
			goto refill;
		}
		size = nc->size;
		set_page_count(p, PAGE_FRAG_CACHE_MAX_SIZE + 1);
		nc->pagecnt_bias = PAGE_FRAG_CACHE_MAX_SIZE + 1;
		offset = (int)size - (int)fragsz;
		if (unlikely(offset < 0))
			return nullptr;
	}
	nc->pagecnt_bias--;
	offset &= align_mask;
	nc->offset = offset;
	return (char *)nc->va + offset;
}

// Allocation-flag word passed to every allocator (bits 26-31 are zero).
#pragma once

#include <omvek/types.h>

#define __GFP_DMA 0x1u
#define __GFP_HIGHMEM 0x2u
#define __GFP_DMA32 0x4u
#define __GFP_MOVABLE 0x8u
#define __GFP_RECLAIMABLE 0x10u
#define __GFP_HIGH 0x20u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_ZERO 0x100u
#define __GFP_DIRECT_RECLAIM 0x400u
#define __GFP_KSWAPD_RECLAIM 0x800u
#define __GFP_WRITE 0x1000u
#define __GFP_NOWARN 0x2000u
#define __GFP_RETRY_MAYFAIL 0x4000u
#define __GFP_NOFAIL 0x8000u
#define __GFP_NORETRY 0x10000u
#define __GFP_MEMALLOC 0x20000u
#define __GFP_COMP 0x40000u
#define __GFP_NOMEMALLOC 0x80000u
#define __GFP_HARDWALL 0x100000u
#define __GFP_THISNODE 0x200000u
#define __GFP_ACCOUNT 0x400000u
#define __GFP_ZEROTAGS 0x800000u

#define __GFP_RECLAIM (__GFP_DIRECT_RECLAIM | __GFP_KSWAPD_RECLAIM)
#define GFP_ATOMIC (__GFP_HIGH | __GFP_KSWAPD_RECLAIM)
#define GFP_KERNEL (__GFP_RECLAIM | __GFP_IO | __GFP_FS)
#define GFP_KERNEL_ACCOUNT (GFP_KERNEL | __GFP_ACCOUNT)
#define GFP_NOWAIT (__GFP_KSWAPD_RECLAIM)
#define GFP_NOIO (__GFP_RECLAIM)
#define GFP_NOFS (__GFP_RECLAIM | __GFP_IO)
#define GFP_USER (__GFP_RECLAIM | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)

static_assert(GFP_KERNEL == 0xcc0);
static_assert(GFP_ATOMIC == 0x820);

static inline bool gfpflags_allow_blocking(gfp_t gfp) { return gfp & __GFP_DIRECT_RECLAIM; }

#define __GFP_BITS_SHIFT 26
#define __GFP_BITS_MASK ((1u << __GFP_BITS_SHIFT) - 1)
#define GFP_ZONEMASK (__GFP_DMA | __GFP_HIGHMEM | __GFP_DMA32 | __GFP_MOVABLE)
#define GFP_MOVABLE_MASK (__GFP_RECLAIMABLE | __GFP_MOVABLE)
#define GFP_MOVABLE_SHIFT 3
// Masked out while start-up cannot yet reclaim, do I/O or call file
// systems.
#define GFP_BOOT_MASK (__GFP_BITS_MASK & ~(__GFP_RECLAIM | __GFP_IO | __GFP_FS))
static_assert(GFP_BOOT_MASK == 0x3FFF33F);
#define GFP_DMA __GFP_DMA
#define GFP_HIGHUSER_MOVABLE_ZEROED (GFP_HIGHUSER_MOVABLE | __GFP_ZERO)
#define GFP_TRANSHUGE_LIGHT (GFP_HIGHUSER_MOVABLE | __GFP_COMP | __GFP_NOMEMALLOC | __GFP_NOWARN)

// Zone of a request: 2-bit zone indices indexed by the four zone bits. The
// eight invalid combinations yield DMA.
#define GFP_ZONE_TABLE 0x01310121u

static inline int gfp_zone(gfp_t flags)
{
	return (GFP_ZONE_TABLE >> ((flags & GFP_ZONEMASK) * 2)) & 0x3;
}

extern bool page_group_by_mobility_disabled;

// Migrate type of a request: movable 1, reclaimable 2, neither 0; always
// 0 while mobility grouping is disabled.
static inline int gfp_migratetype(gfp_t flags)
{
	if (page_group_by_mobility_disabled)
		return 0;
	return (flags & GFP_MOVABLE_MASK) >> GFP_MOVABLE_SHIFT;
}

struct page;
typedef unsigned long nodemask_t;

page *__alloc_pages(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
page *__folio_alloc(gfp_t gfp, unsigned int order, int preferred_nid, nodemask_t *nodemask);
unsigned long __get_free_pages(gfp_t gfp, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp);
void *alloc_pages_exact(size_t size, gfp_t gfp);
void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp);
void free_pages_exact(void *virt, size_t size);
unsigned long __alloc_pages_bulk(gfp_t gfp, int preferred_nid, nodemask_t *nodemask, int nr_pages,
				 struct list_head *page_list, page **page_array);
void __free_pages(page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
void free_unref_page(page *page, unsigned int order);
void free_unref_page_list(struct list_head *list);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
void split_page(page *page, unsigned int order);
void drain_local_pages(struct zone *zone);
void drain_all_pages(struct zone *zone);
bool gfp_pfmemalloc_allowed(gfp_t gfp);

// Page fragments: small pieces carved from a cached compound page.
struct page_frag_cache {
	void *va;
	u16 offset;
	u16 size;
	unsigned int pagecnt_bias;
	bool pfmemalloc;
};
void *page_frag_alloc_align(page_frag_cache *nc, unsigned int fragsz, gfp_t gfp, unsigned int align_mask);
void page_frag_free(void *addr);
void __page_frag_cache_drain(page *page, unsigned int count);

static inline page *alloc_pages(gfp_t gfp, unsigned int order)
{
	return __alloc_pages(gfp, order, 0, nullptr);
}
static inline page *alloc_page(gfp_t gfp) { return alloc_pages(gfp, 0); }
static inline unsigned long __get_free_page(gfp_t gfp) { return __get_free_pages(gfp, 0); }
static inline void free_page(unsigned long addr) { free_pages(addr, 0); }
#define __free_page(page) __free_pages((page), 0)

// Page blocks: 1024 frames whose attributes (migrate type in bits 0-2,
// compaction skip hint in bit 3) are kept four bits per block in a bitmap
// per zone.
#pragma once

#include <omvek/types.h>

#define pageblock_order 10
#define pageblock_nr_pages (1ul << pageblock_order)
#define NR_PAGEBLOCK_BITS 4
#define PB_migrate 0
#define PB_migrate_end 2
#define PB_migrate_skip 3
#define MIGRATETYPE_MASK 0x7ul

#define pageblock_align(pfn) ALIGN((pfn), pageblock_nr_pages)
#define pageblock_start_pfn(pfn) ((pfn) & ~(pageblock_nr_pages - 1))
#define pageblock_end_pfn(pfn) (pageblock_start_pfn(pfn) + pageblock_nr_pages)

struct page;

unsigned long get_pfnblock_flags_mask(const page *page, unsigned long pfn, unsigned long mask);
void set_pfnblock_flags_mask(page *page, unsigned long flags, unsigned long pfn,
			     unsigned long mask);

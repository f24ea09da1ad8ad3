// Page-flag bits of the page record's flags word, the page types kept in
// its map-count word, and the tests on them.
//
// Flags word: bits 0-22 flag bits, 23-24 unused, 25-26 and 27-29 the
// reclaim reference count and generation of the LRU code, 30-31 the zone.
#pragma once

#include <omvek/compiler.h>

enum pageflags {
	PG_locked = 0,
	PG_writeback = 1,
	PG_referenced = 2,
	PG_uptodate = 3,
	PG_dirty = 4,
	PG_lru = 5,
	PG_head = 6,
	PG_waiters = 7,
	PG_active = 8,
	PG_workingset = 9,
	PG_error = 10,
	PG_slab = 11,
	PG_owner_priv_1 = 12,
	PG_arch_1 = 13,
	PG_reserved = 14,
	PG_private = 15,
	PG_private_2 = 16,
	PG_mappedtodisk = 17,
	PG_reclaim = 18,
	PG_swapbacked = 19,
	PG_unevictable = 20,
	PG_mlocked = 21,
	PG_uncached = 22,
	__NR_PAGEFLAGS = 23,

	// A free page in the buddy lists already reported to the hypervisor.
	PG_reported = PG_uptodate,
	// A slab built from emergency-reserve memory.
	PG_pfmemalloc = PG_active,
	// Compound-only bits of the first tail page.
	PG_has_hwpoisoned = 9,
	PG_large_rmappable = 10,
};

#define ZONES_PGSHIFT 30
#define ZONES_MASK 0x3u
#define LRU_REFS_PGOFF 25
#define LRU_GEN_PGOFF 27

// Checked when a page is freed: locked, writeback, lru, active, slab,
// reserved, private, private_2, unevictable, mlocked and the generation.
#define PAGE_FLAGS_CHECK_AT_FREE 0x3831C923u
// Checked when a page is handed out: every flag bit and bits 25-29.
#define PAGE_FLAGS_CHECK_AT_PREP 0x3E7FFFFFu
// What survives a free: the unused bits and the zone.
#define PAGE_FLAGS_KEPT_AT_FREE 0xC1800000u
static_assert((PAGE_FLAGS_CHECK_AT_PREP & PAGE_FLAGS_KEPT_AT_FREE) == 0);
static_assert((PAGE_FLAGS_CHECK_AT_PREP | PAGE_FLAGS_KEPT_AT_FREE) == 0xffffffffu);

// Page types: the map-count word holds PAGE_TYPE_BASE with the type's bit
// cleared; an ordinary page holds -1.
#define PAGE_TYPE_BASE 0xF0000000u
#define PAGE_MAPCOUNT_RESERVE (-128)
#define PG_buddy 0x00000080u
#define PG_offline 0x00000100u
#define PG_table 0x00000200u
#define PAGE_BUDDY_MAPCOUNT_VALUE 0xFFFFFF7Fu

// The mapping word's low bits.
#define PAGE_MAPPING_ANON 0x1u
#define PAGE_MAPPING_MOVABLE 0x2u
#define PAGE_MAPPING_FLAGS 0x3u
// The mapping word of every tail page but the first two.
#define TAIL_MAPPING 0x400u

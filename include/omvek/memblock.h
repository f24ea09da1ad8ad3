// The start-up memory allocator: a table of the memory ranges that exist
// and a table of the ranges already taken. The architecture fills the
// memory table from the firmware map and reserves what the kernel image,
// firmware and early data occupy; start-up code allocates from the free
// difference until the free ranges are handed to the page allocator.
// Everything here runs single-threaded during start-up.
#pragma once

#include <omvek/types.h>
#include <omvek/compiler.h>

// Range flags.
#define MEMBLOCK_NONE 0x0u
#define MEMBLOCK_HOTPLUG 0x1u
#define MEMBLOCK_MIRROR 0x2u
#define MEMBLOCK_NOMAP 0x4u
#define MEMBLOCK_DRIVER_MANAGED 0x8u

// Maximum-address markers: "up to the current limit".
#define MEMBLOCK_ALLOC_ANYWHERE (~0ull)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0ull
#define MEMBLOCK_ALLOC_NOLEAKTRACE 1ull
#define MEMBLOCK_LOW_LIMIT 0ull
#define INIT_MEMBLOCK_REGIONS 128
#define NUMA_NO_NODE (-1)
#define PHYS_ADDR_MAX (~0ull)

struct memblock_region {
	u64 base;
	u64 size;
	u32 flags;
};

// Ranges are sorted by base, never overlap, and adjacent ranges with equal
// flags are merged. An empty table holds one range of size 0.
struct memblock_type {
	unsigned long cnt;
	unsigned long max;
	u64 total_size;
	memblock_region *regions;
	const char *name;
};

struct memblock_allocator {
	bool bottom_up;		// false: allocate from the top down
	u64 current_limit;	// highest address allocations may use
	memblock_type memory;
	memblock_type reserved;
};

// Large system hash flags.
#define HASH_EARLY 0x1u
#define HASH_ZERO 0x2u

extern memblock_allocator memblock;
extern int memblock_debug;
// Whether a full table may grow (set once start-up allows it), and whether
// each table's array came from kmalloc.
extern bool memblock_can_resize;
extern bool memblock_memory_in_slab;
extern bool memblock_reserved_in_slab;

int memblock_add_range(memblock_type *type, u64 base, u64 size, int nid, u32 flags);
int memblock_add(u64 base, u64 size);
int memblock_add_node(u64 base, u64 size, int nid, u32 flags);
int memblock_remove(u64 base, u64 size);
int memblock_reserve(u64 base, u64 size);
int memblock_phys_free(u64 base, u64 size);
void memblock_free(void *ptr, size_t size);
int memblock_mark_hotplug(u64 base, u64 size);
int memblock_clear_hotplug(u64 base, u64 size);
int memblock_mark_mirror(u64 base, u64 size);
int memblock_mark_nomap(u64 base, u64 size);
int memblock_clear_nomap(u64 base, u64 size);
int memblock_set_node(u64 base, u64 size, memblock_type *type, int nid);
int memblock_isolate_range(memblock_type *type, u64 base, u64 size, int *start_rgn, int *end_rgn);
void memblock_allow_resize(void);

u64 memblock_phys_alloc_range(u64 size, u64 align, u64 start, u64 end);
u64 memblock_phys_alloc_try_nid(u64 size, u64 align, int nid);
u64 memblock_alloc_range_nid(u64 size, u64 align, u64 start, u64 end, int nid, bool exact_nid);
u64 memblock_find_in_range(u64 start, u64 end, u64 size, u64 align);
void *memblock_alloc_try_nid(u64 size, u64 align, u64 min_addr, u64 max_addr, int nid);
void *memblock_alloc_try_nid_raw(u64 size, u64 align, u64 min_addr, u64 max_addr, int nid);
void *memblock_alloc_exact_nid_raw(u64 size, u64 align, u64 min_addr, u64 max_addr, int nid);
// Cleared low memory anywhere below the current limit, or null.
void *memblock_alloc(size_t size, size_t align);

u64 memblock_phys_mem_size(void);
u64 memblock_reserved_size(void);
u64 memblock_start_of_DRAM(void);
u64 memblock_end_of_DRAM(void);
bool memblock_is_memory(u64 addr);
bool memblock_is_map_memory(u64 addr);
bool memblock_is_reserved(u64 addr);
bool memblock_is_region_memory(u64 base, u64 size);
bool memblock_is_region_reserved(u64 base, u64 size);
bool memblock_overlaps_region(memblock_type *type, u64 base, u64 size);
bool memblock_addrs_overlap(u64 base1, u64 size1, u64 base2, u64 size2);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);
bool memblock_has_mirror(void);
u64 memblock_get_current_limit(void);
void memblock_set_current_limit(u64 limit);
void memblock_set_bottom_up(bool enable);

void __next_mem_range(u64 *idx, int nid, u32 flags, memblock_type *type_a, memblock_type *type_b,
		      u64 *out_start, u64 *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, u32 flags, memblock_type *type_a,
			  memblock_type *type_b, u64 *out_start, u64 *out_end, int *out_nid);
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid);

void memblock_enforce_memory_limit(u64 limit);
void memblock_mem_limit_remove_map(u64 limit);
void memblock_cap_memory_range(u64 base, u64 size);
void memblock_trim_memory(u64 align);

void memblock_free_all(void);
void memblock_free_late(u64 base, u64 size);
void memblock_discard(void);
void reset_all_zones_managed_pages(void);
void memblock_dump_all(void);
int memblock_validate_numa_coverage(unsigned long threshold_bytes);

// Sizes and allocates a power-of-two table of buckets once at start-up;
// numentries 0 sizes it by memory, scale is log2 of the bytes of low memory
// one bucket stands for. Panics when even the smallest table fails.
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize,
			      unsigned long numentries, int scale, int flags,
			      unsigned int *hash_shift, unsigned int *hash_mask,
			      unsigned long low_limit, unsigned long high_limit);

// Iteration over the free ranges: memory minus reserved.
#define for_each_free_mem_range(i, nid, flags, p_start, p_end, p_nid) \
	for (i = 0, __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, \
				     p_end, p_nid); \
	     i != ~0ull; \
	     __next_mem_range(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, p_end, \
			      p_nid))
#define for_each_free_mem_range_reverse(i, nid, flags, p_start, p_end, p_nid) \
	for (i = ~0ull, __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, \
					     p_start, p_end, p_nid); \
	     i != ~0ull; \
	     __next_mem_range_rev(&i, nid, flags, &memblock.memory, &memblock.reserved, p_start, \
				  p_end, p_nid))
#define for_each_mem_range(i, p_start, p_end) \
	for (i = 0, __next_mem_range(&i, NUMA_NO_NODE, MEMBLOCK_HOTPLUG | MEMBLOCK_DRIVER_MANAGED, \
				     &memblock.memory, nullptr, p_start, p_end, nullptr); \
	     i != ~0ull; \
	     __next_mem_range(&i, NUMA_NO_NODE, MEMBLOCK_HOTPLUG | MEMBLOCK_DRIVER_MANAGED, \
			      &memblock.memory, nullptr, p_start, p_end, nullptr))
#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid) \
	for (i = -1, __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid); i >= 0; \
	     __next_mem_pfn_range(&i, nid, p_start, p_end, p_nid))
#define for_each_mem_region(region) \
	for (region = memblock.memory.regions; region < memblock.memory.regions + memblock.memory.cnt; \
	     region++)
#define for_each_reserved_mem_region(region) \
	for (region = memblock.reserved.regions; \
	     region < memblock.reserved.regions + memblock.reserved.cnt; region++)

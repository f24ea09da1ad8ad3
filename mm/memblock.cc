// The start-up memory allocator: sorted, non-overlapping range tables of
// the memory that exists and of the memory already taken, allocation from
// their difference, and the hand-over of what is left to the page
// allocator. Start-up runs on one processor; nothing here locks.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/memblock.h>
#include <omvek/mm.h>
#include <omvek/slab.h>
#include <omvek/string.h>
#include <omvek/ratelimit.h>
#include <asm/page_32.h>
#include "internal.h"

static memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
static memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];

memblock_allocator memblock = {
	.bottom_up = false,
	.current_limit = MEMBLOCK_ALLOC_ANYWHERE,
	.memory = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_memory_init_regions, "memory"},
	.reserved = {1, INIT_MEMBLOCK_REGIONS, 0, memblock_reserved_init_regions, "reserved"},
};

int memblock_debug;

// The memory table as the skip filter of the iteration knows it; null
// once the tables are discarded.
static memblock_type *memblock_memory = &memblock.memory;
static bool system_has_some_mirror;

bool memblock_can_resize;
bool memblock_memory_in_slab;
bool memblock_reserved_in_slab;
// Set by the hand-over: from then on the free ranges belong to the page
// allocator.
static bool memblock_handed_over;

#define memblock_dbg(fmt, ...) \
	do { \
		if (memblock_debug) \
			pr_info(fmt, ##__VA_ARGS__); \
	} while (0)

static inline bool memblock_slab_ready(void)
{
	return slab_is_available();
}

static int __init early_memblock(char *p)
{
	if (p && strstr(p, "debug"))
		memblock_debug = 1;
	return 0;
}
early_param("memblock", early_memblock);

// Limits size so that base + size does not pass the largest address.
static inline u64 memblock_cap_size(u64 base, u64 *size)
{
	return *size = min(*size, PHYS_ADDR_MAX - base);
}

static inline bool memblock_is_nomap(const memblock_region *m) { return m->flags & MEMBLOCK_NOMAP; }
static inline bool memblock_is_mirror(const memblock_region *m) { return m->flags & MEMBLOCK_MIRROR; }
static inline bool memblock_is_hotpluggable(const memblock_region *m)
{
	return m->flags & MEMBLOCK_HOTPLUG;
}
static inline bool memblock_is_driver_managed(const memblock_region *m)
{
	return m->flags & MEMBLOCK_DRIVER_MANAGED;
}

// The debug lines print addresses in the physical-address width.
static inline phys_addr_t pa_of(u64 a)
{
	return (phys_addr_t)a;
}

bool memblock_addrs_overlap(u64 base1, u64 size1, u64 base2, u64 size2)
{
	return base1 < (base2 + size2) && base2 < (base1 + size1);
}

bool memblock_overlaps_region(memblock_type *type, u64 base, u64 size)
{
	memblock_cap_size(base, &size);
	for (unsigned long i = 0; i < type->cnt; i++)
		if (memblock_addrs_overlap(base, size, type->regions[i].base, type->regions[i].size))
			return true;
	return false;
}

static void memblock_remove_region(memblock_type *type, unsigned long r)
{
	type->total_size -= type->regions[r].size;
	memmove(&type->regions[r], &type->regions[r + 1],
		(type->cnt - (r + 1)) * sizeof(type->regions[r]));
	type->cnt--;
	if (type->cnt == 0) {
		WARN_ON(type->total_size != 0);
		type->cnt = 1;
		type->regions[0] = {0, 0, 0};
	}
}

// A full table at this point means the caller did not make room: a bug.
static void memblock_insert_region(memblock_type *type, int idx, u64 base, u64 size, int nid,
				   u32 flags)
{
	BUG_ON(type->cnt >= type->max);
	memblock_region *rgn = &type->regions[idx];
	memmove(rgn + 1, rgn, (type->cnt - idx) * sizeof(*rgn));
	rgn->base = base;
	rgn->size = size;
	rgn->flags = flags;
	type->cnt++;
	type->total_size += size;
}

// Merges touching neighbours with equal flags between start_rgn - 1 and
// end_rgn; overlapping neighbours are a corrupt table.
static void memblock_merge_regions(memblock_type *type, unsigned long start_rgn,
				   unsigned long end_rgn)
{
	unsigned long i = 0;
	if (start_rgn)
		i = start_rgn - 1;
	end_rgn = min(end_rgn, type->cnt - 1);
	while (i < end_rgn) {
		memblock_region *cur = &type->regions[i];
		memblock_region *next = &type->regions[i + 1];
		if (cur->base + cur->size != next->base || cur->flags != next->flags) {
			BUG_ON(cur->base + cur->size > next->base);
			i++;
			continue;
		}
		cur->size += next->size;
		memmove(next, next + 1, (type->cnt - (i + 2)) * sizeof(*next));
		type->cnt--;
		end_rgn--;
	}
}

static u64 memblock_find_in_range_node(u64 size, u64 align, u64 start, u64 end, int nid, u32 flags);

// Doubles a table's array: from kmalloc once it works, else from free
// memory away from the span being added (which may be what is reserved).
static int memblock_double_array(memblock_type *type, u64 new_area_start, u64 new_area_size)
{
	if (!memblock_can_resize)
		return -1;

	u64 old_size = type->max * sizeof(memblock_region);
	u64 new_size = old_size << 1;
	u64 old_alloc_size = PAGE_ALIGN(old_size);
	u64 new_alloc_size = PAGE_ALIGN(new_size);
	bool *in_slab = type == &memblock.memory ? &memblock_memory_in_slab : &memblock_reserved_in_slab;
	bool use_slab = memblock_slab_ready();
	memblock_region *new_array;
	u64 addr;

	if (use_slab) {
		new_array = (memblock_region *)kmalloc(new_size, GFP_KERNEL);
		addr = new_array ? __pa(new_array) : 0;
	} else {
		if (type != &memblock.reserved)
			new_area_start = new_area_size = 0;
		addr = memblock_find_in_range_node(new_alloc_size, PAGE_SIZE, new_area_start + new_area_size,
						   memblock.current_limit, NUMA_NO_NODE, MEMBLOCK_NONE);
		if (!addr && new_area_size)
			addr = memblock_find_in_range_node(new_alloc_size, PAGE_SIZE, 0,
							   min(new_area_start, memblock.current_limit),
							   NUMA_NO_NODE, MEMBLOCK_NONE);
		new_array = addr ? (memblock_region *)__va(addr) : nullptr;
	}
	if (!addr) {
		pr_err("memblock: Failed to double %s array from %ld to %ld entries !\n", type->name,
		       (long)type->max, (long)type->max * 2);
		return -1;
	}
	phys_addr_t first = pa_of(addr), last = pa_of(addr + new_size - 1);
	memblock_dbg("memblock: %s is doubled to %ld at [%pa-%pa]", type->name, (long)type->max * 2,
		     &first, &last);

	memcpy(new_array, type->regions, old_size);
	memset(new_array + type->max, 0, old_size);
	memblock_region *old_array = type->regions;
	type->regions = new_array;
	type->max <<= 1;

	if (*in_slab)
		kfree(old_array);
	else if (old_array != memblock_memory_init_regions &&
		 old_array != memblock_reserved_init_regions)
		memblock_phys_free(__pa(old_array), old_alloc_size);

	// Reserving the new array cannot need a doubling: the table has room.
	if (!use_slab)
		BUG_ON(memblock_reserve(addr, new_alloc_size));
	*in_slab = use_slab;
	return 0;
}

// Adds [base, base + size) to a table. Parts that exist keep their ranges
// and flags; only the gaps are inserted. -ENOMEM when the table would have
// to grow and cannot.
int memblock_add_range(memblock_type *type, u64 base, u64 size, int nid, u32 flags)
{
	bool insert = false;
	u64 obase = base;
	u64 end = base + memblock_cap_size(base, &size);
	int idx, nr_new, start_rgn = -1, end_rgn = 0;

	if (!size)
		return 0;

	if (type->regions[0].size == 0) {
		WARN_ON(type->cnt != 1 || type->total_size);
		type->regions[0].base = base;
		type->regions[0].size = size;
		type->regions[0].flags = flags;
		type->total_size = size;
		return 0;
	}

	// With room for the worst case insert at once; otherwise count first
	// and grow the table.
	if (type->cnt * 2 + 1 <= type->max)
		insert = true;
repeat:
	base = obase;
	nr_new = 0;
	for (idx = 0; idx < (int)type->cnt; idx++) {
		memblock_region *rgn = &type->regions[idx];
		u64 rbase = rgn->base;
		u64 rend = rbase + rgn->size;
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase > base) {
			WARN_ON(flags != rgn->flags);
			nr_new++;
			if (insert) {
				if (start_rgn == -1)
					start_rgn = idx;
				end_rgn = idx + 1;
				memblock_insert_region(type, idx++, base, rbase - base, nid, flags);
			}
		}
		base = min(rend, end);
	}
	if (base < end) {
		nr_new++;
		if (insert) {
			if (start_rgn == -1)
				start_rgn = idx;
			end_rgn = idx + 1;
			memblock_insert_region(type, idx, base, end - base, nid, flags);
		}
	}
	if (!nr_new)
		return 0;
	if (!insert) {
		while (type->cnt + nr_new > type->max)
			if (memblock_double_array(type, obase, size) < 0)
				return -ENOMEM;
		insert = true;
		goto repeat;
	}
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

int memblock_add_node(u64 base, u64 size, int nid, u32 flags)
{
	phys_addr_t first = pa_of(base), last = pa_of(base + size - 1);
	memblock_dbg("%s: [%pa-%pa] nid=%d flags=%x %pS\n", __func__, &first, &last, nid, flags,
		     __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, nid, flags);
}

int memblock_add(u64 base, u64 size)
{
	phys_addr_t first = pa_of(base), last = pa_of(base + size - 1);
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &first, &last, __builtin_return_address(0));
	return memblock_add_range(&memblock.memory, base, size, NUMA_NO_NODE, 0);
}

// Splits the ranges crossing the span's ends so that the span is covered by
// whole ranges [*start_rgn, *end_rgn).
int memblock_isolate_range(memblock_type *type, u64 base, u64 size, int *start_rgn, int *end_rgn)
{
	u64 end = base + memblock_cap_size(base, &size);
	*start_rgn = *end_rgn = 0;
	if (!size)
		return 0;
	while (type->cnt + 2 > type->max)
		if (memblock_double_array(type, base, size) < 0)
			return -ENOMEM;

	for (int idx = 0; idx < (int)type->cnt; idx++) {
		memblock_region *rgn = &type->regions[idx];
		u64 rbase = rgn->base;
		u64 rend = rbase + rgn->size;
		if (rbase >= end)
			break;
		if (rend <= base)
			continue;
		if (rbase < base) {
			// The range starts before the span: split off the front.
			rgn->base = base;
			rgn->size -= base - rbase;
			type->total_size -= base - rbase;
			memblock_insert_region(type, idx, rbase, base - rbase, 0, rgn->flags);
		} else if (rend > end) {
			// It ends after the span: split off the front and look at
			// the same place again.
			rgn->base = end;
			rgn->size -= end - rbase;
			type->total_size -= end - rbase;
			memblock_insert_region(type, idx--, rbase, end - rbase, 0, rgn->flags);
		} else {
			if (!*end_rgn)
				*start_rgn = idx;
			*end_rgn = idx + 1;
		}
	}
	return 0;
}

static int memblock_remove_range(memblock_type *type, u64 base, u64 size)
{
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = end_rgn - 1; i >= start_rgn; i--)
		memblock_remove_region(type, i);
	return 0;
}

int memblock_remove(u64 base, u64 size)
{
	phys_addr_t first = pa_of(base), last = pa_of(base + size - 1);
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &first, &last, __builtin_return_address(0));
	return memblock_remove_range(&memblock.memory, base, size);
}

int memblock_phys_free(u64 base, u64 size)
{
	phys_addr_t first = pa_of(base), last = pa_of(base + size - 1);
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &first, &last, __builtin_return_address(0));
	return memblock_remove_range(&memblock.reserved, base, size);
}

void memblock_free(void *ptr, size_t size)
{
	if (ptr)
		memblock_phys_free(__pa(ptr), size);
}

int memblock_reserve(u64 base, u64 size)
{
	phys_addr_t first = pa_of(base), last = pa_of(base + size - 1);
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &first, &last, __builtin_return_address(0));
	return memblock_add_range(&memblock.reserved, base, size, NUMA_NO_NODE, 0);
}

// Sets or clears a flag on the memory ranges covering the span.
static int memblock_setclr_flag(u64 base, u64 size, bool set, u32 flag)
{
	memblock_type *type = &memblock.memory;
	int start_rgn, end_rgn;
	int ret = memblock_isolate_range(type, base, size, &start_rgn, &end_rgn);
	if (ret)
		return ret;
	for (int i = start_rgn; i < end_rgn; i++) {
		memblock_region *r = &type->regions[i];
		if (set)
			r->flags |= flag;
		else
			r->flags &= ~flag;
	}
	memblock_merge_regions(type, start_rgn, end_rgn);
	return 0;
}

int memblock_mark_hotplug(u64 base, u64 size) { return memblock_setclr_flag(base, size, true, MEMBLOCK_HOTPLUG); }
int memblock_clear_hotplug(u64 base, u64 size) { return memblock_setclr_flag(base, size, false, MEMBLOCK_HOTPLUG); }
int memblock_mark_nomap(u64 base, u64 size) { return memblock_setclr_flag(base, size, true, MEMBLOCK_NOMAP); }
int memblock_clear_nomap(u64 base, u64 size) { return memblock_setclr_flag(base, size, false, MEMBLOCK_NOMAP); }

// Mirrored memory matters only when "kernelcore=mirror" asked for it.
int memblock_mark_mirror(u64 base, u64 size)
{
	if (!mirrored_kernelcore)
		return 0;
	system_has_some_mirror = true;
	return memblock_setclr_flag(base, size, true, MEMBLOCK_MIRROR);
}

// One node: every range is node 0's.
int memblock_set_node(u64 base, u64 size, memblock_type *type, int nid)
{
	return 0;
}

void memblock_allow_resize(void)
{
	memblock_can_resize = true;
}

bool memblock_has_mirror(void)
{
	return system_has_some_mirror;
}

u64 memblock_get_current_limit(void)
{
	return memblock.current_limit;
}

void memblock_set_current_limit(u64 limit)
{
	memblock.current_limit = limit;
}

void memblock_set_bottom_up(bool enable)
{
	memblock.bottom_up = enable;
}

// ---- iteration ----

// Regions of the memory table a request does not want.
static bool should_skip_region(memblock_type *type, memblock_region *m, int nid, u32 flags)
{
	if (type != memblock_memory)
		return false;
	if ((flags & MEMBLOCK_MIRROR) && !memblock_is_mirror(m))
		return true;
	if (!(flags & MEMBLOCK_NOMAP) && memblock_is_nomap(m))
		return true;
	if (!(flags & MEMBLOCK_DRIVER_MANAGED) && memblock_is_driver_managed(m))
		return true;
	return false;
}

// The next range of type_a, or with type_b the next piece of type_a that
// lies in a gap of type_b. *idx holds the index into type_a (low half) and
// type_b (high half); all ones at the end.
void __next_mem_range(u64 *idx, int nid, u32 flags, memblock_type *type_a, memblock_type *type_b,
		      u64 *out_start, u64 *out_end, int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	for (; idx_a < (int)type_a->cnt; idx_a++) {
		memblock_region *m = &type_a->regions[idx_a];
		u64 m_start = m->base;
		u64 m_end = m->base + m->size;

		if (should_skip_region(type_a, m, nid, flags))
			continue;
		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			idx_a++;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}
		for (; idx_b < (int)type_b->cnt + 1; idx_b++) {
			memblock_region *r = &type_b->regions[idx_b];
			u64 r_start = idx_b ? r[-1].base + r[-1].size : 0;
			u64 r_end = idx_b < (int)type_b->cnt ? r->base : PHYS_ADDR_MAX;
			// The gaps are sorted: past m_end nothing more fits.
			if (r_start >= m_end)
				break;
			if (m_start < r_end) {
				if (out_start)
					*out_start = max(m_start, r_start);
				if (out_end)
					*out_end = min(m_end, r_end);
				if (out_nid)
					*out_nid = 0;
				// Advance whichever ends first.
				if (m_end <= r_end)
					idx_a++;
				else
					idx_b++;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~0ull;
}

void __next_mem_range_rev(u64 *idx, int nid, u32 flags, memblock_type *type_a,
			  memblock_type *type_b, u64 *out_start, u64 *out_end, int *out_nid)
{
	int idx_a = *idx & 0xffffffff;
	int idx_b = *idx >> 32;

	if (*idx == ~0ull) {
		idx_a = type_a->cnt - 1;
		idx_b = type_b ? (int)type_b->cnt : 0;
	}
	for (; idx_a >= 0; idx_a--) {
		memblock_region *m = &type_a->regions[idx_a];
		u64 m_start = m->base;
		u64 m_end = m->base + m->size;

		if (should_skip_region(type_a, m, nid, flags))
			continue;
		if (!type_b) {
			if (out_start)
				*out_start = m_start;
			if (out_end)
				*out_end = m_end;
			if (out_nid)
				*out_nid = 0;
			idx_a--;
			*idx = (u32)idx_a | (u64)idx_b << 32;
			return;
		}
		for (; idx_b >= 0; idx_b--) {
			memblock_region *r = &type_b->regions[idx_b];
			u64 r_start = idx_b ? r[-1].base + r[-1].size : 0;
			u64 r_end = idx_b < (int)type_b->cnt ? r->base : PHYS_ADDR_MAX;
			if (r_end <= m_start)
				break;
			if (m_end > r_start) {
				if (out_start)
					*out_start = max(m_start, r_start);
				if (out_end)
					*out_end = min(m_end, r_end);
				if (out_nid)
					*out_nid = 0;
				if (m_start >= r_start)
					idx_a--;
				else
					idx_b--;
				*idx = (u32)idx_a | (u64)idx_b << 32;
				return;
			}
		}
	}
	*idx = ~0ull;
}

// The next memory range as whole frames; ranges holding no whole frame are
// skipped. *idx is -1 at the start and the end.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn,
			  unsigned long *out_end_pfn, int *out_nid)
{
	memblock_type *type = &memblock.memory;
	memblock_region *r = nullptr;
	while (++*idx < (int)type->cnt) {
		r = &type->regions[*idx];
		if (PFN_UP(r->base) >= PFN_DOWN(r->base + r->size))
			continue;
		break;
	}
	if (*idx >= (int)type->cnt) {
		*idx = -1;
		return;
	}
	if (out_start_pfn)
		*out_start_pfn = PFN_UP(r->base);
	if (out_end_pfn)
		*out_end_pfn = PFN_DOWN(r->base + r->size);
	if (out_nid)
		*out_nid = 0;
}

// ---- allocation ----

// Free space of size bytes in [start, end): from the top by default, from
// the bottom in bottom-up mode. Page 0 is never handed out. 0: none.
static u64 memblock_find_in_range_node(u64 size, u64 align, u64 start, u64 end, int nid, u32 flags)
{
	u64 this_start, this_end, cand;
	u64 i;

	if (end == MEMBLOCK_ALLOC_ACCESSIBLE || end == MEMBLOCK_ALLOC_NOLEAKTRACE)
		end = memblock.current_limit;
	start = max(start, (u64)PAGE_SIZE);
	end = max(start, end);

	if (memblock.bottom_up) {
		for_each_free_mem_range(i, nid, flags, &this_start, &this_end, nullptr) {
			this_start = clamp(this_start, start, end);
			this_end = clamp(this_end, start, end);
			cand = round_up(this_start, align);
			if (cand < this_end && this_end - cand >= size)
				return cand;
		}
		return 0;
	}
	for_each_free_mem_range_reverse(i, nid, flags, &this_start, &this_end, nullptr) {
		this_start = clamp(this_start, start, end);
		this_end = clamp(this_end, start, end);
		if (this_end < size)
			continue;
		cand = round_down(this_end - size, align);
		if (cand >= this_start)
			return cand;
	}
	return 0;
}

static u32 choose_memblock_flags(void)
{
	return system_has_some_mirror ? MEMBLOCK_MIRROR : MEMBLOCK_NONE;
}

static DEFINE_RATELIMIT_STATE(mirror_rs, 5 * HZ, 10);

u64 memblock_find_in_range(u64 start, u64 end, u64 size, u64 align)
{
	u32 flags = choose_memblock_flags();
again:
	u64 ret = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
	if (!ret && (flags & MEMBLOCK_MIRROR)) {
		phys_addr_t sz = pa_of(size);
		if (___ratelimit(&mirror_rs, __func__))
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &sz);
		flags &= ~MEMBLOCK_MIRROR;
		goto again;
	}
	return ret;
}

// Finds and reserves size bytes; the physical address, or 0.
u64 memblock_alloc_range_nid(u64 size, u64 align, u64 start, u64 end, int nid, bool exact_nid)
{
	u32 flags = choose_memblock_flags();
	u64 found;

	if (!align) {
		// A caller error, but a harmless one: use the cache-line size.
		dump_stack();
		align = SMP_CACHE_BYTES;
	}
again:
	found = memblock_find_in_range_node(size, align, start, end, nid, flags);
	if (found && !memblock_reserve(found, size))
		return found;
	if (nid != NUMA_NO_NODE && !exact_nid) {
		found = memblock_find_in_range_node(size, align, start, end, NUMA_NO_NODE, flags);
		if (found && !memblock_reserve(found, size))
			return found;
	}
	if (flags & MEMBLOCK_MIRROR) {
		flags &= ~MEMBLOCK_MIRROR;
		phys_addr_t sz = pa_of(size);
		if (___ratelimit(&mirror_rs, __func__))
			pr_warn("Could not allocate %pap bytes of mirrored memory\n", &sz);
		goto again;
	}
	return 0;
}

u64 memblock_phys_alloc_range(u64 size, u64 align, u64 start, u64 end)
{
	phys_addr_t from = pa_of(start), to = pa_of(end);
	memblock_dbg("%s: %llu bytes align=0x%llx from=%pa max_addr=%pa %pS\n", __func__, size, align,
		     &from, &to, __builtin_return_address(0));
	return memblock_alloc_range_nid(size, align, start, end, NUMA_NO_NODE, false);
}

u64 memblock_phys_alloc_try_nid(u64 size, u64 align, int nid)
{
	return memblock_alloc_range_nid(size, align, 0, MEMBLOCK_ALLOC_ACCESSIBLE, nid, false);
}

static void *memblock_alloc_internal(u64 size, u64 align, u64 min_addr, u64 max_addr, int nid,
				     bool exact_nid)
{
	// Too late for the start-up allocator: its free memory now belongs to
	// the page allocator. Between the hand-over and the first kmalloc
	// cache there is nothing to give.
	if (WARN_ON_ONCE(memblock_handed_over || memblock_slab_ready())) {
		if (!memblock_slab_ready())
			return nullptr;
		return kmalloc(size, __GFP_KSWAPD_RECLAIM | __GFP_ZERO);
	}

	if (max_addr > memblock.current_limit)
		max_addr = memblock.current_limit;
	u64 alloc = memblock_alloc_range_nid(size, align, min_addr, max_addr, nid, exact_nid);
	if (!alloc && min_addr)
		alloc = memblock_alloc_range_nid(size, align, 0, max_addr, nid, exact_nid);
	if (!alloc)
		return nullptr;
	return __va(alloc);
}

static void memblock_dbg_alloc(const char *func, u64 size, u64 align, int nid, u64 min_addr,
			       u64 max_addr, void *caller)
{
	phys_addr_t from = pa_of(min_addr), to = pa_of(max_addr);
	memblock_dbg("%s: %llu bytes align=0x%llx nid=%d from=%pa max_addr=%pa %pS\n", func, size,
		     align, nid, &from, &to, caller);
}

void *memblock_alloc_exact_nid_raw(u64 size, u64 align, u64 min_addr, u64 max_addr, int nid)
{
	memblock_dbg_alloc(__func__, size, align, nid, min_addr, max_addr, __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, true);
}

void *memblock_alloc_try_nid_raw(u64 size, u64 align, u64 min_addr, u64 max_addr, int nid)
{
	memblock_dbg_alloc(__func__, size, align, nid, min_addr, max_addr, __builtin_return_address(0));
	return memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
}

void *memblock_alloc_try_nid(u64 size, u64 align, u64 min_addr, u64 max_addr, int nid)
{
	memblock_dbg_alloc(__func__, size, align, nid, min_addr, max_addr, __builtin_return_address(0));
	void *ptr = memblock_alloc_internal(size, align, min_addr, max_addr, nid, false);
	if (ptr)
		memset(ptr, 0, size);
	return ptr;
}

void *memblock_alloc(size_t size, size_t align)
{
	return memblock_alloc_try_nid(size, align, MEMBLOCK_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
				      NUMA_NO_NODE);
}

// ---- queries ----

u64 memblock_phys_mem_size(void)
{
	return memblock.memory.total_size;
}

u64 memblock_reserved_size(void)
{
	return memblock.reserved.total_size;
}

u64 memblock_start_of_DRAM(void)
{
	return memblock.memory.regions[0].base;
}

u64 memblock_end_of_DRAM(void)
{
	int idx = memblock.memory.cnt - 1;
	return memblock.memory.regions[idx].base + memblock.memory.regions[idx].size;
}

// Index of the range holding addr, or -1.
static int memblock_search(memblock_type *type, u64 addr)
{
	unsigned int left = 0, right = type->cnt;
	do {
		unsigned int mid = (right + left) / 2;
		if (addr < type->regions[mid].base)
			right = mid;
		else if (addr >= type->regions[mid].base + type->regions[mid].size)
			left = mid + 1;
		else
			return mid;
	} while (left < right);
	return -1;
}

bool memblock_is_reserved(u64 addr)
{
	return memblock_search(&memblock.reserved, addr) != -1;
}

bool memblock_is_memory(u64 addr)
{
	return memblock_search(&memblock.memory, addr) != -1;
}

bool memblock_is_map_memory(u64 addr)
{
	int i = memblock_search(&memblock.memory, addr);
	if (i == -1)
		return false;
	return !memblock_is_nomap(&memblock.memory.regions[i]);
}

int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn)
{
	memblock_type *type = &memblock.memory;
	int mid = memblock_search(type, PFN_PHYS(pfn));
	if (mid == -1)
		return -1;
	*start_pfn = PFN_DOWN(type->regions[mid].base);
	*end_pfn = PFN_DOWN(type->regions[mid].base + type->regions[mid].size);
	return 0;
}

bool memblock_is_region_memory(u64 base, u64 size)
{
	int idx = memblock_search(&memblock.memory, base);
	u64 end = base + memblock_cap_size(base, &size);
	if (idx == -1)
		return false;
	return memblock.memory.regions[idx].base <= base &&
	       (memblock.memory.regions[idx].base + memblock.memory.regions[idx].size) >= end;
}

bool memblock_is_region_reserved(u64 base, u64 size)
{
	return memblock_overlaps_region(&memblock.reserved, base, size);
}

int memblock_validate_numa_coverage(unsigned long threshold_bytes)
{
	return 1;
}

// ---- limits ----

static u64 __find_max_addr(u64 limit)
{
	u64 max_addr = PHYS_ADDR_MAX;
	memblock_region *r;
	for_each_mem_region(r) {
		if (limit <= r->size) {
			max_addr = r->base + limit;
			break;
		}
		limit -= r->size;
	}
	return max_addr;
}

void memblock_enforce_memory_limit(u64 limit)
{
	if (!limit)
		return;
	u64 max_addr = __find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_remove_range(&memblock.memory, max_addr, PHYS_ADDR_MAX);
	memblock_remove_range(&memblock.reserved, max_addr, PHYS_ADDR_MAX);
}

void memblock_cap_memory_range(u64 base, u64 size)
{
	int start_rgn, end_rgn;
	if (!size)
		return;
	if (!memblock.memory.total_size) {
		pr_warn("%s: No memory registered yet\n", __func__);
		return;
	}
	if (memblock_isolate_range(&memblock.memory, base, size, &start_rgn, &end_rgn))
		return;
	for (int i = memblock.memory.cnt - 1; i >= end_rgn; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i]))
			memblock_remove_region(&memblock.memory, i);
	for (int i = start_rgn - 1; i >= 0; i--)
		if (!memblock_is_nomap(&memblock.memory.regions[i]))
			memblock_remove_region(&memblock.memory, i);
	memblock_remove_range(&memblock.reserved, 0, base);
	memblock_remove_range(&memblock.reserved, base + size, PHYS_ADDR_MAX);
}

void memblock_mem_limit_remove_map(u64 limit)
{
	if (!limit)
		return;
	u64 max_addr = __find_max_addr(limit);
	if (max_addr == PHYS_ADDR_MAX)
		return;
	memblock_cap_memory_range(0, max_addr);
}

void memblock_trim_memory(u64 align)
{
	memblock_type *type = &memblock.memory;
	for (unsigned long i = 0; i < type->cnt; i++) {
		memblock_region *r = &type->regions[i];
		u64 orig_start = r->base;
		u64 orig_end = r->base + r->size;
		u64 start = round_up(orig_start, align);
		u64 end = round_down(orig_end, align);
		if (start == orig_start && end == orig_end)
			continue;
		if (start < end) {
			type->total_size -= r->size - (end - start);
			r->base = start;
			r->size = end - start;
		} else {
			memblock_remove_region(type, i);
			i--;
		}
	}
}

// ---- hand-over and end of life ----

void reset_all_zones_managed_pages(void)
{
	static bool reset_managed_pages_done;
	if (reset_managed_pages_done)
		return;
	for (int i = 0; i < MAX_NR_ZONES; i++)
		atomic_long_set(&NODE_DATA(0)->node_zones[i].managed_pages, 0);
	reset_managed_pages_done = true;
}

// Hands [start, end) to the buddy allocator in naturally aligned blocks.
static void __free_pages_memory(unsigned long start, unsigned long end)
{
	while (start < end) {
		int order = start ? min(MAX_ORDER, (int)__ffs(start)) : MAX_ORDER;
		while (start + (1ul << order) > end)
			order--;
		memblock_free_pages(pfn_to_page(start), start, order);
		start += 1ul << order;
	}
}

static unsigned long __free_memory_core(u64 start, u64 end)
{
	unsigned long start_pfn = PFN_UP(start);
	unsigned long end_pfn = min((unsigned long)PFN_DOWN(end), max_low_pfn);
	if (start_pfn >= end_pfn)
		return 0;
	__free_pages_memory(start_pfn, end_pfn);
	return end_pfn - start_pfn;
}

// Hands every free range of low memory to the page allocator; reserved and
// not-to-be-mapped ranges keep their records marked reserved.
void memblock_free_all(void)
{
	memblock_region *region;
	u64 start, end, i;
	unsigned long count = 0;

	reset_all_zones_managed_pages();
	memblock_clear_hotplug(0, -1ull);
	for_each_reserved_mem_region(region)
		reserve_bootmem_region(region->base, region->base + region->size, 0);
	for_each_mem_region(region)
		if (memblock_is_nomap(region))
			reserve_bootmem_region(region->base, region->base + region->size, 0);

	for_each_free_mem_range(i, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr)
		count += __free_memory_core(start, end);
	__atomic_fetch_add(&totalram_pages_count, count, __ATOMIC_RELAXED);
	memblock_handed_over = true;
}

// After the hand-over: every whole frame of the span goes to the page
// allocator directly.
void memblock_free_late(u64 base, u64 size)
{
	phys_addr_t first = pa_of(base), last = pa_of(base + size - 1);
	memblock_dbg("%s: [%pa-%pa] %pS\n", __func__, &first, &last, __builtin_return_address(0));
	unsigned long cursor = PFN_UP(base);
	unsigned long end = PFN_DOWN(base + size);
	for (; cursor < end; cursor++) {
		memblock_free_pages(pfn_to_page(cursor), cursor, 0);
		__atomic_fetch_add(&totalram_pages_count, 1, __ATOMIC_RELAXED);
	}
}

// A table whose array goes away falls back to its static array, keeping
// what fits so that late queries still answer.
static void memblock_release_table(memblock_type *type, memblock_region *init_regions, bool in_slab)
{
	if (type->regions == init_regions)
		return;
	memblock_region *old = type->regions;
	u64 size = PAGE_ALIGN(sizeof(memblock_region) * type->max);
	if (type->cnt <= INIT_MEMBLOCK_REGIONS) {
		memcpy(init_regions, old, type->cnt * sizeof(*old));
	} else {
		type->cnt = 1;
		type->total_size = 0;
		init_regions[0] = {0, 0, 0};
	}
	type->regions = init_regions;
	type->max = INIT_MEMBLOCK_REGIONS;
	if (in_slab)
		kfree(old);
	else
		memblock_free_late(__pa(old), size);
}

void memblock_discard(void)
{
	memblock_release_table(&memblock.reserved, memblock_reserved_init_regions,
			       memblock_reserved_in_slab);
	memblock_release_table(&memblock.memory, memblock_memory_init_regions,
			       memblock_memory_in_slab);
	memblock_reserved_in_slab = memblock_memory_in_slab = false;
	memblock_memory = nullptr;
}

static void memblock_dump(memblock_type *type)
{
	pr_info(" %s.cnt  = 0x%lx\n", type->name, type->cnt);
	for (unsigned int idx = 0; idx < type->cnt; idx++) {
		memblock_region *rgn = &type->regions[idx];
		phys_addr_t base = pa_of(rgn->base), size = pa_of(rgn->size);
		phys_addr_t end = pa_of(rgn->base + rgn->size - 1);
		pr_info(" %s[%#x]\t[%pa-%pa], %pa bytes%s flags: %#x\n", type->name, idx, &base, &end,
			&size, "", rgn->flags);
	}
}

void memblock_dump_all(void)
{
	if (!memblock_debug)
		return;
	phys_addr_t msize = pa_of(memblock.memory.total_size);
	phys_addr_t rsize = pa_of(memblock.reserved.total_size);
	pr_info("MEMBLOCK configuration:\n");
	pr_info(" memory size = %pa reserved size = %pa\n", &msize, &rsize);
	memblock_dump(&memblock.memory);
	memblock_dump(&memblock.reserved);
}

// The MTRR configuration as the boot processor holds it, and the map of
// memory types by physical range built from it, so that the page
// attribute and huge-page code can ask for the type of a range without
// reading registers.
//
// stand-in(arch/x86/kernel/cpu): adding and deleting ranges (mtrr_add,
// mtrr_del with their use counts), writing the registers on every
// processor, the older AMD K6, Cyrix and Centaur register sets and
// /proc/mtrr; the configuration the firmware left is only read.
#include <omvek/kernel.h>
#include <omvek/init.h>
#include <omvek/bug.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <asm/cpuid.h>
#include <asm/msr.h>
#include <asm/mtrr.h>
#include <asm/processor.h>

mtrr_state_type mtrr_state;
unsigned int mtrr_var_count;
u32 mtrr_phys_hi_reserved;
bool mtrr_state_valid;
u64 amd_tom2_limit;

// Room for every fixed range and two pieces per variable range.
static constexpr unsigned int map_capacity = 88 + 2 * 256;
static mtrr_map_entry type_map[map_capacity];
static unsigned int map_count;
static unsigned int map_fixed;

static const char *const mtrr_strings[MTRR_NUM_TYPES] = {
	"uncachable", "write-combining", "?", "?", "write-through", "write-protect", "write-back",
};

const char *mtrr_attrib_to_str(int x)
{
	return x >= 0 && x < MTRR_NUM_TYPES ? mtrr_strings[x] : "?";
}

// The type the processor uses where two ranges overlap.
static u8 get_effective_type(u8 type1, u8 type2)
{
	if (type1 == MTRR_TYPE_UNCACHABLE || type2 == MTRR_TYPE_UNCACHABLE)
		return MTRR_TYPE_UNCACHABLE;
	if ((type1 == MTRR_TYPE_WRBACK && type2 == MTRR_TYPE_WRTHROUGH) ||
	    (type1 == MTRR_TYPE_WRTHROUGH && type2 == MTRR_TYPE_WRBACK))
		return MTRR_TYPE_WRTHROUGH;
	if (type1 != type2)
		return MTRR_TYPE_UNCACHABLE;
	return type1;
}

static void rm_map_entry_at(unsigned int idx)
{
	map_count--;
	memmove(&type_map[idx], &type_map[idx + 1], (map_count - idx) * sizeof(type_map[0]));
}

// Inserts [start, end) at idx, merging with equal neighbours; returns the
// number of entries saved by merging.
static unsigned int add_map_entry_at(u64 start, u64 end, u8 type, unsigned int idx)
{
	if (start >= end)
		return 0;
	bool merge_prev = idx > 0 && !type_map[idx - 1].fixed && type_map[idx - 1].end == start &&
			  type_map[idx - 1].type == type;
	bool merge_next = idx < map_count && !type_map[idx].fixed && type_map[idx].start == end &&
			  type_map[idx].type == type;
	if (merge_prev && merge_next) {
		type_map[idx - 1].end = type_map[idx].end;
		rm_map_entry_at(idx);
		return 2;
	}
	if (merge_prev) {
		type_map[idx - 1].end = end;
		return 1;
	}
	if (merge_next) {
		type_map[idx].start = start;
		return 1;
	}
	if (map_count == map_capacity) {
		WARN(1, "MTRR cache mode memory map exhausted!\n");
		map_count = map_fixed;
		return 0;
	}
	memmove(&type_map[idx + 1], &type_map[idx], (map_count - idx) * sizeof(type_map[0]));
	type_map[idx] = {start, end, type, false};
	map_count++;
	return 0;
}

static void add_map_entry(u64 start, u64 end, u8 type)
{
	if (start >= end)
		return;
	unsigned int i;
	for (i = 0; i < map_count && start < end; i++) {
		mtrr_map_entry *e = &type_map[i];
		if (start >= e->end)
			continue;
		if (start < e->start) {
			u64 piece_end = min(end, e->start);
			i -= add_map_entry_at(start, piece_end, type, i);
			start = piece_end;
			continue;
		}
		u8 new_type = get_effective_type(type, e->type);
		if (e->fixed || new_type == e->type) {
			start = e->end;
			continue;
		}
		u64 t = min(end, e->end);
		u64 old_end = e->end;
		u8 old_type = e->type;
		unsigned int k = start != e->start ? 1 : 0;
		if (start == e->start && t == e->end) {
			rm_map_entry_at(i);
		} else if (start == e->start) {
			e->start = t;
		} else if (t == e->end) {
			e->end = start;
		} else {
			e->end = start;
			// The tail goes right after the entry.
			(void)add_map_entry_at(t, old_end, old_type, i + 1);
		}
		i += k;
		i -= add_map_entry_at(start, t, new_type, i);
		start = t;
	}
	(void)add_map_entry_at(start, end, type, i);
}

static void map_add_var(void)
{
	if (amd_tom2_limit) {
		add_map_entry(1ull << 32, amd_tom2_limit, MTRR_TYPE_WRBACK);
		type_map[map_count - 1].fixed = true;
	}
	for (unsigned int i = 0; i < mtrr_var_count; i++) {
		const mtrr_var_range *r = &mtrr_state.var_ranges[i];
		if (!(r->mask_lo & (1u << 11)))
			continue;
		u8 type = r->base_lo & 0xff;
		if (type == MTRR_TYPE_INVALID)
			continue;
		u64 start = ((u64)r->base_hi << 32) | (r->base_lo & ~0xfffu);
		u64 mask = ((u64)(r->mask_hi | mtrr_phys_hi_reserved) << 32) | (r->mask_lo & ~0xfffu);
		add_map_entry(start, start - mask, type);
	}
}

void mtrr_build_map(void)
{
	map_count = 0;
	map_fixed = 0;
	if (mtrr_state.enabled & MTRR_STATE_MTRR_FIXED_ENABLED) {
		// 8 x 64 KiB, 16 x 16 KiB, 64 x 4 KiB.
		u64 start = 0, step = 64 * 1024;
		u8 type = mtrr_state.fixed_ranges[0];
		u64 run_start = 0;
		for (unsigned int i = 0; i < MTRR_NUM_FIXED_RANGES; i++) {
			if (i == 8 || i == 24)
				step /= 4;
			if (mtrr_state.fixed_ranges[i] != type) {
				add_map_entry(run_start, start, type);
				run_start = start;
				type = mtrr_state.fixed_ranges[i];
			}
			start += step;
		}
		add_map_entry(run_start, start, type);
	}
	for (unsigned int i = 0; i < map_count; i++)
		type_map[i].fixed = true;
	map_fixed = map_count;
	map_add_var();
	unsigned int tom2 = amd_tom2_limit ? 1 : 0;
	pr_info("MTRR map: %u entries (%u fixed + %u variable; max %u), built from %u variable MTRRs\n",
		map_count, map_fixed, map_count - map_fixed, map_fixed + 2 * mtrr_var_count + tom2,
		mtrr_var_count + tom2);
}

const mtrr_map_entry *mtrr_type_map_entries(unsigned int *count, unsigned int *fixed)
{
	*count = map_count;
	*fixed = map_fixed;
	return type_map;
}

static u8 type_merge(u8 type, u8 new_type, u8 *uniform)
{
	if (type == MTRR_TYPE_INVALID)
		return new_type;
	u8 effective = get_effective_type(type, new_type);
	if (effective != type)
		*uniform = 0;
	return effective;
}

u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	if (!mtrr_state_valid) {
		*uniform = 0;
		return MTRR_TYPE_UNCACHABLE;
	}
	*uniform = 1;
	if (!(mtrr_state.enabled & MTRR_STATE_MTRR_ENABLED))
		return MTRR_TYPE_UNCACHABLE;
	u8 type = MTRR_TYPE_INVALID;
	for (unsigned int i = 0; i < map_count && start < end; i++) {
		const mtrr_map_entry *e = &type_map[i];
		if (start >= e->end)
			continue;
		if (start < e->start) {
			type = type_merge(type, mtrr_state.def_type, uniform);
			if (end <= e->start)
				return type;
		}
		type = type_merge(type, e->type, uniform);
		start = e->end;
	}
	if (start < end)
		type = type_merge(type, mtrr_state.def_type, uniform);
	return type;
}

void __init mtrr_bp_init(void)
{
	u32 a, b, c, d;
	cpuid(1, &a, &b, &c, &d);
	if (!(d & (1u << 12)))
		return;
	// Bits of a mask's high word above the physical address width.
	unsigned int phys_bits = 36;
	cpuid(0x80000000, &a, &b, &c, &d);
	if (a >= 0x80000008 && a <= 0x8000ffff) {
		cpuid(0x80000008, &a, &b, &c, &d);
		phys_bits = a & 0xff;
	}
	mtrr_phys_hi_reserved = phys_bits >= 64 ? 0 : phys_bits <= 32 ? ~0u : ~((1u << (phys_bits - 32)) - 1);

	u64 cap = native_read_msr(MSR_MTRRcap);
	mtrr_var_count = min((unsigned int)(cap & 0xff), (unsigned int)MTRR_MAX_VAR_RANGES);
	mtrr_state.have_fixed = (cap >> 8) & 1;
	for (unsigned int i = 0; i < mtrr_var_count; i++) {
		u64 base = native_read_msr(MTRRphysBase_MSR(i));
		u64 mask = native_read_msr(MTRRphysMask_MSR(i));
		mtrr_state.var_ranges[i] = {(u32)base, (u32)(base >> 32), (u32)mask, (u32)(mask >> 32)};
	}
	if (mtrr_state.have_fixed) {
		u64 *fixed = (u64 *)mtrr_state.fixed_ranges;
		fixed[0] = native_read_msr(MSR_MTRRfix64K_00000);
		fixed[1] = native_read_msr(MSR_MTRRfix16K_80000);
		fixed[2] = native_read_msr(MSR_MTRRfix16K_A0000);
		for (unsigned int i = 0; i < 8; i++)
			fixed[3 + i] = native_read_msr(MSR_MTRRfix4K_C0000 + i);
	}
	u64 def = native_read_msr(MSR_MTRRdefType);
	mtrr_state.def_type = def & 0xff;
	mtrr_state.enabled = (def >> 10) & 3;
	if (!mtrr_state.have_fixed)
		mtrr_state.enabled &= ~MTRR_STATE_MTRR_FIXED_ENABLED;
	mtrr_build_map();
	mtrr_state_valid = true;
}

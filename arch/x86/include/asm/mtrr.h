// Memory type range registers: the firmware's memory types by physical
// range, which the page attribute table is combined with.
#pragma once

#include <omvek/types.h>

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB 1
#define MTRR_TYPE_WRTHROUGH 4
#define MTRR_TYPE_WRPROT 5
#define MTRR_TYPE_WRBACK 6
#define MTRR_NUM_TYPES 7
#define MTRR_TYPE_INVALID 0xff

#define MSR_MTRRcap 0xfe
#define MSR_MTRRfix64K_00000 0x250
#define MSR_MTRRfix16K_80000 0x258
#define MSR_MTRRfix16K_A0000 0x259
#define MSR_MTRRfix4K_C0000 0x268
#define MSR_MTRRdefType 0x2ff
#define MTRRphysBase_MSR(n) (0x200 + 2 * (n))
#define MTRRphysMask_MSR(n) (0x201 + 2 * (n))

#define MTRR_MAX_VAR_RANGES 256
#define MTRR_NUM_FIXED_RANGES 88

// The MSR images of one variable range.
struct mtrr_var_range {
	u32 base_lo, base_hi, mask_lo, mask_hi;
};

// The configuration every processor holds.
struct mtrr_state_type {
	mtrr_var_range var_ranges[MTRR_MAX_VAR_RANGES];
	u8 fixed_ranges[MTRR_NUM_FIXED_RANGES];
	u8 enabled;		// bit 0 fixed ranges, bit 1 MTRRs (MSR 0x2ff bits 10, 11)
	u8 have_fixed;
	u8 def_type;
};

#define MTRR_STATE_MTRR_FIXED_ENABLED 0x01
#define MTRR_STATE_MTRR_ENABLED 0x02

// One entry of the memory-type map: [start, end) of physical bytes.
struct mtrr_map_entry {
	u64 start, end;
	u8 type;
	bool fixed;
};

extern mtrr_state_type mtrr_state;
extern unsigned int mtrr_var_count;
extern u32 mtrr_phys_hi_reserved;
extern bool mtrr_state_valid;
extern u64 amd_tom2_limit;

// The memory type of [start, end); *uniform is 1 when the whole range has
// that one type.
u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform);
// "uncachable", "write-combining", ... ("?" for unknown codes).
const char *mtrr_attrib_to_str(int x);
// Reads the boot processor's registers and builds the map (start-up).
void mtrr_bp_init(void);
// Builds the memory-type map from mtrr_state.
void mtrr_build_map(void);
// The map as it stands, for inspection.
const mtrr_map_entry *mtrr_type_map_entries(unsigned int *count, unsigned int *fixed);

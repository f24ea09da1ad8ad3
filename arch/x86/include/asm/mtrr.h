// Memory type range registers: the firmware's memory types by physical
// range, which the page attribute table is combined with.
#pragma once

#include <omvek/types.h>

#define MTRR_TYPE_UNCACHABLE 0
#define MTRR_TYPE_WRCOMB 1
#define MTRR_TYPE_WRTHROUGH 4
#define MTRR_TYPE_WRPROT 5
#define MTRR_TYPE_WRBACK 6
#define MTRR_TYPE_INVALID 0xff

// The memory type of [start, end); *uniform is 1 when the whole range has
// that one type.
// stand-in(arch/x86/kernel/cpu): the registers are not read yet, so the
// state is unknown: uncached and not uniform.
static inline u8 mtrr_type_lookup(u64 start, u64 end, u8 *uniform)
{
	(void)start;
	(void)end;
	*uniform = 0;
	return MTRR_TYPE_UNCACHABLE;
}

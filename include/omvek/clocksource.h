// Clock sources: free-running counters that timekeeping reads, each with a
// rate, a rating and operations of its own.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

struct clocksource;

// Flags of a clock source.
#define CLOCK_SOURCE_IS_CONTINUOUS 0x01
#define CLOCK_SOURCE_MUST_VERIFY 0x02
#define CLOCK_SOURCE_WATCHDOG 0x10
#define CLOCK_SOURCE_VALID_FOR_HRES 0x20
#define CLOCK_SOURCE_UNSTABLE 0x40
#define CLOCK_SOURCE_SUSPEND_NONSTOP 0x80
#define CLOCK_SOURCE_RESELECT 0x100
#define CLOCK_SOURCE_VERIFY_PERCPU 0x200

#define CLOCKSOURCE_MASK(bits) ((u64)(bits) < 64 ? (1ull << (bits)) - 1 : ~0ull)

// How the vDSO may read a clock source.
enum vdso_clock_mode : int {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_TSC = 1,
};

struct clocksource {
	u64 (*read)(clocksource *cs);
	u64 mask;
	u32 mult;
	u32 shift;
	const char *name;
	list_head list;
	int rating;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	u32 uncertainty_margin;
	int (*enable)(clocksource *cs);
	void (*resume)(clocksource *cs);
	void (*mark_unstable)(clocksource *cs);
	void (*tick_stable)(clocksource *cs);
	bool registered;
};

// Multiplier and shift that turn counts at rate `from` into counts at rate
// `to` (mult * x >> shift), for intervals of up to maxsec seconds.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);

// Registers cs at freq * scale Hz. 0 or a negative error.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
int clocksource_unregister(clocksource *cs);
void clocksource_mark_unstable(clocksource *cs);
clocksource *clocksource_default_clock(void);

static inline int clocksource_register_khz(clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}

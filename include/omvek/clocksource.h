// Clock sources: free-running counters that timekeeping reads, each with a
// rate, a rating and operations of its own. The registry keeps them in
// rating order, picks the one timekeeping uses and lets a watchdog take
// drifting ones out of use.
#pragma once

#include <omvek/types.h>
#include <omvek/list.h>

struct clocksource;
struct module;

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

// Longest name the override and sysfs writes hold, with its terminator.
#define CS_NAME_LEN 32

// How the vDSO may read a clock source.
enum vdso_clock_mode : int {
	VDSO_CLOCKMODE_NONE = 0,
	VDSO_CLOCKMODE_TSC = 1,
	VDSO_CLOCKMODE_PVCLOCK = 2,
	VDSO_CLOCKMODE_HVCLOCK = 3,
	VDSO_CLOCKMODE_MAX = 4,
};

// What kind of counter a clock source is, for cross-timestamping.
enum clocksource_ids : int {
	CSID_GENERIC = 0,
	CSID_ARM_ARCH_COUNTER = 1,
	CSID_MAX = 2,
};

struct clocksource {
	u64 (*read)(clocksource *cs);
	u64 mask;
	u32 mult;			// ns = cycles * mult >> shift
	u32 shift;
	u64 max_idle_ns;		// half the range that converts safely
	u32 maxadj;			// largest adjustment of mult: 11%
	u32 uncertainty_margin;		// ns of the watchdog's tolerance
	u64 max_cycles;			// largest delta that converts without overflow
	const char *name;
	list_head list;			// registry position; empty when unregistered
	int rating;
	clocksource_ids id;
	enum vdso_clock_mode vdso_clock_mode;
	unsigned long flags;
	int (*enable)(clocksource *cs);
	void (*disable)(clocksource *cs);
	void (*suspend)(clocksource *cs);
	void (*resume)(clocksource *cs);
	void (*mark_unstable)(clocksource *cs);
	void (*tick_stable)(clocksource *cs);
	list_head wd_list;		// on the watched list
	u64 cs_last;			// this clock at the previous watchdog check
	u64 wd_last;			// the watchdog at the same moment
	module *owner;
};

// Watchdog tuning at HZ = 100.
#define WATCHDOG_INTERVAL 50				// jiffies between checks
#define WATCHDOG_MAX_SKEW 100000			// ns of read-back delay
#define WATCHDOG_DEFAULT_MARGIN 31250000u		// ns, without a known rate
#define WATCHDOG_MIN_MARGIN 200000u			// ns
#define WATCHDOG_MAX_INTERVAL_NS 1000000000LL		// longer gaps are skipped
#define WATCHDOG_BACKOFF 30000				// jiffies after a disturbed read

// True while cs sits in the registry.
static inline bool clocksource_is_registered(const clocksource *cs)
{
	return cs->list.next && cs->list.next != &cs->list;
}

// Multiplier and shift that turn counts at rate `from` into counts at rate
// `to` (mult * x >> shift) as precisely as possible while maxsec seconds of
// counts still convert without overflowing 64 bits.
void clocks_calc_mult_shift(u32 *mult, u32 *shift, u32 from, u32 to, u32 maxsec);
// Nanoseconds that max_cycles (out, the smaller of the mask and the largest
// delta mult + maxadj can take) is worth at the slowest adjusted rate.
u64 clocks_calc_max_nsecs(u32 mult, u32 shift, u32 maxadj, u64 mask, u64 *max_cycles);
// Nanoseconds between two readings of cs, 0 for a backward step.
u64 cycles_to_nsec_safe(clocksource *cs, u64 start, u64 end);

// Conversion factors, margin and limits for freq counts per scale seconds
// (freq 0: mult and shift are preset).
void __clocksource_update_freq_scale(clocksource *cs, u32 scale, u32 freq);
// Registers cs at freq counts per scale seconds. Always 0.
int __clocksource_register_scale(clocksource *cs, u32 scale, u32 freq);
// 0, or -EBUSY when cs is in use and nothing can replace it.
int clocksource_unregister(clocksource *cs);
void clocksource_change_rating(clocksource *cs, int rating);
void clocksource_mark_unstable(clocksource *cs);
void clocksource_verify_percpu(clocksource *cs);

static inline int clocksource_register_hz(clocksource *cs, u32 hz)
{
	return __clocksource_register_scale(cs, 1, hz);
}
static inline int clocksource_register_khz(clocksource *cs, u32 khz)
{
	return __clocksource_register_scale(cs, 1000, khz);
}

// For timekeeping: time across suspend on a clock that keeps counting.
void clocksource_start_suspend_timing(clocksource *cs, u64 start_cycles);
u64 clocksource_stop_suspend_timing(clocksource *cs, u64 cycle_now);
void clocksource_suspend(void);
void clocksource_resume(void);
// The next watchdog round only takes new reference readings.
void clocksource_touch_watchdog(void);

// The tick counter as a clock source.
u64 jiffies_read(clocksource *cs);
// The clock timekeeping starts on (the tick counter).
clocksource *clocksource_default_clock(void);
// Registers "refined-jiffies" for a tick source of the given rate.
int register_refined_jiffies(long cycles_per_second);

// The clock in use, and whether the watchdog is armed (for tests and
// reports).
clocksource *clocksource_current(void);
bool clocksource_watchdog_active(void);
clocksource *clocksource_watchdog_clock(void);

// The files of /sys/devices/system/clocksource/clocksource0. Shows fill buf
// (one page) and return the length; stores return count or an error.
ssize_t current_clocksource_show(char *buf);
ssize_t current_clocksource_store(const char *buf, size_t count);
ssize_t available_clocksource_show(char *buf);
ssize_t unbind_clocksource_store(const char *buf, size_t count);

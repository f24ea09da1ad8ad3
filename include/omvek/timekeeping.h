// The system clocks: monotonic, realtime, boot time, TAI and raw monotonic,
// all derived from one clock-source counter.
//
// Lock order: the timekeeper lock (a spinlock taken with interrupts off),
// then its sequence counter's write section. Readers never block: they
// retry on the sequence counter. NMI-safe readers use the fast copies,
// which a latch keeps consistent at all times.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>

struct clocksource;

// One readout of a counter: ns = base + ((delta * mult + xtime_nsec) >> shift),
// delta the counter's progress since cycle_last.
struct tk_readout {
	clocksource *clock;
	u64 mask;
	u64 cycle_last;
	u32 mult;
	u32 shift;
	u64 xtime_nsec;	// ns not yet accumulated into seconds, << shift
	ktime_t base;	// time at cycle_last
	u64 base_real;	// base + realtime offset (monotonic readout only)
};

struct timekeeper {
	tk_readout tkr_mono;	// NTP-adjusted
	tk_readout tkr_raw;	// at the clock source's nominal rate
	u64 xtime_sec;		// realtime seconds
	u32 ktime_sec;		// monotonic seconds
	timespec64 wall_to_monotonic;
	ktime_t offs_real;	// realtime - monotonic
	ktime_t offs_boot;	// boot time - monotonic
	ktime_t offs_tai;	// TAI - monotonic
	s32 tai_offset;		// TAI - UTC, seconds
	u32 clock_was_set_seq;
	u8 cs_was_changed_seq;
	ktime_t next_leap_ktime;	// monotonic
	u64 raw_sec;
	timespec64 monotonic_to_boot;
	u64 cycle_interval;	// cycles per tick
	u64 xtime_interval;	// shifted ns per tick at the current mult
	s64 xtime_remainder;	// shifted ns lost rounding the tick to cycles
	u64 raw_interval;
	u64 ntp_tick;		// NTP tick length in use, ns << 32
	s64 ntp_error;		// NTP time - clock time, ns << (32 - shift)
	u32 ntp_error_shift;
	u32 ntp_err_mult;	// 1 while mult is raised by one to catch up
	u32 skip_second_overflow;
};

// Offsets index of ktime_get_with_offset and friends.
enum tk_offsets : int {
	TK_OFFS_REAL,
	TK_OFFS_BOOT,
	TK_OFFS_TAI,
	TK_OFFS_MAX,
};

// Readers. Those that read the counter warn when called while timekeeping
// is suspended (and still return a value).
ktime_t ktime_get_with_offset(tk_offsets offs);
ktime_t ktime_get_coarse_with_offset(tk_offsets offs);
ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs);
ktime_t ktime_get_raw(void);
ktime_t ktime_get_coarse(void);
static inline ktime_t ktime_get_real(void) { return ktime_get_with_offset(TK_OFFS_REAL); }
static inline ktime_t ktime_get_boottime(void) { return ktime_get_with_offset(TK_OFFS_BOOT); }
static inline ktime_t ktime_get_clocktai(void) { return ktime_get_with_offset(TK_OFFS_TAI); }
static inline ktime_t ktime_get_coarse_real(void) { return ktime_get_coarse_with_offset(TK_OFFS_REAL); }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real(); }
static inline u64 ktime_get_boottime_ns(void) { return (u64)ktime_get_boottime(); }
static inline u64 ktime_get_raw_ns(void) { return (u64)ktime_get_raw(); }

void ktime_get_ts64(timespec64 *ts);
void ktime_get_real_ts64(timespec64 *ts);
void ktime_get_raw_ts64(timespec64 *ts);
void ktime_get_coarse_real_ts64(timespec64 *ts);
void ktime_get_coarse_ts64(timespec64 *ts);
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
// For callers that hold the timekeeper lock already.
time64_t __ktime_get_real_seconds(void);
u32 ktime_get_resolution_ns(void);
// Realtime at boot.
void getboottime64(timespec64 *ts);

// The monotonic time now; the realtime, boot and TAI offsets are copied
// when *cwsseq differs from the timekeeper's clock-was-set count (which
// then lands in *cwsseq). From a pending leap second on, *offs_real is one
// second less.
ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai);

// NMI-safe readers.
u64 ktime_get_mono_fast_ns(void);
u64 ktime_get_raw_fast_ns(void);
u64 ktime_get_boot_fast_ns(void);
u64 ktime_get_tai_fast_ns(void);
u64 ktime_get_real_fast_ns(void);

// The raw counter of the current clock source; 0 while suspended.
unsigned long random_get_entropy_fallback(void);

// Writers. 0 or -EINVAL.
[[nodiscard]] int do_settimeofday64(const timespec64 *ts);
[[nodiscard]] int timekeeping_inject_offset(const timespec64 *ts);
// The first timezone set without a time: a hardware clock that runs in
// local time shifts realtime once by the timezone's offset.
void timekeeping_warp_clock(void);
// Switches to clock; 0 when it is now the current one, else -1.
int timekeeping_notify(clocksource *clock);
// The clock source timekeeping reads now.
clocksource *timekeeping_clocksource(void);
void timekeeping_inject_sleeptime64(const timespec64 *delta);
void timekeeping_suspend(void);
void timekeeping_resume(void);
bool timekeeping_rtc_skipresume(void);
bool timekeeping_rtc_skipsuspend(void);
void timekeeping_init(void);

// Whether settimeofday may set ts: valid, and leaving room for 30 years of
// uptime below the largest ktime_t.
static inline bool timespec64_valid_settod(const timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX - 946080000LL;
}

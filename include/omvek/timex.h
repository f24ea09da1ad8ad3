// The kernel clock discipline: the adjtimex record, its mode and status
// bits, and the NTP state the timekeeping core accumulates every tick.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>

// The adjtimex record in its 64-bit form; the 32-bit system call converts
// from and to it.
struct timex_time {
	s64 tv_sec;
	s64 tv_usec;	// microseconds, or nanoseconds in nanosecond mode
};

struct timex_record {
	u32 modes;
	s32 __pad0;
	s64 offset;
	s64 freq;	// ppm << 16
	s64 maxerror;	// µs
	s64 esterror;	// µs
	s32 status;
	s32 __pad1;
	s64 constant;
	s64 precision;
	s64 tolerance;
	timex_time time;
	s64 tick;	// µs per tick
	s64 ppsfreq;
	s64 jitter;
	s32 shift;
	s32 __pad2;
	s64 stabil;
	s64 jitcnt;
	s64 calcnt;
	s64 errcnt;
	s64 stbcnt;
	s32 tai;
	s32 __reserved[11];
};
static_assert(sizeof(timex_record) == 208);
static_assert(offsetof(timex_record, status) == 40);
static_assert(offsetof(timex_record, time) == 72);
static_assert(offsetof(timex_record, shift) == 112);
static_assert(offsetof(timex_record, tai) == 160);

// Mode bits.
#define ADJ_OFFSET 0x0001
#define ADJ_FREQUENCY 0x0002
#define ADJ_MAXERROR 0x0004
#define ADJ_ESTERROR 0x0008
#define ADJ_STATUS 0x0010
#define ADJ_TIMECONST 0x0020
#define ADJ_TAI 0x0080
#define ADJ_SETOFFSET 0x0100
#define ADJ_MICRO 0x1000
#define ADJ_NANO 0x2000
#define ADJ_TICK 0x4000
#define ADJ_ADJTIME 0x8000
#define ADJ_OFFSET_READONLY 0x2000	// with ADJ_ADJTIME: read the slew only
#define ADJ_OFFSET_SINGLESHOT 0x8001
#define ADJ_OFFSET_SS_READ 0xa001

// Status bits.
#define STA_PLL 0x0001
#define STA_PPSFREQ 0x0002
#define STA_PPSTIME 0x0004
#define STA_FLL 0x0008
#define STA_INS 0x0010
#define STA_DEL 0x0020
#define STA_UNSYNC 0x0040
#define STA_FREQHOLD 0x0080
#define STA_PPSSIGNAL 0x0100
#define STA_PPSJITTER 0x0200
#define STA_PPSWANDER 0x0400
#define STA_PPSERROR 0x0800
#define STA_CLOCKERR 0x1000
#define STA_NANO 0x2000
#define STA_MODE 0x4000
#define STA_CLK 0x8000
// The bits adjtimex cannot set.
#define STA_RONLY (STA_PPSSIGNAL | STA_PPSJITTER | STA_PPSWANDER | STA_PPSERROR | STA_CLOCKERR | STA_NANO | \
		   STA_MODE | STA_CLK)

// Clock states.
#define TIME_OK 0
#define TIME_INS 1
#define TIME_DEL 2
#define TIME_OOP 3
#define TIME_WAIT 4
#define TIME_ERROR 5

// NTP constants at 100 ticks a second.
#define NTP_INTERVAL_FREQ 100
#define NTP_INTERVAL_LENGTH (NSEC_PER_SEC / NTP_INTERVAL_FREQ)
#define NTP_SCALE_SHIFT 32
// Largest error, µs: 500 ms in units of 1/32 µs.
#define NTP_PHASE_LIMIT 16000000L
#define MAXPHASE 500000000L	// ns
#define MAXFREQ 500000L		// ns per s (500 ppm)
#define MAXFREQ_SCALED ((s64)MAXFREQ << NTP_SCALE_SHIFT)
#define MINSEC 256
#define MAXSEC 2048
#define MAXTC 10
#define SHIFT_PLL 2
#define SHIFT_FLL 2
#define MAX_TAI_OFFSET 100000
// Scaled ppm (ppm << 16) to ns per s << 32, and back.
#define PPM_SCALE ((s64)NSEC_PER_USEC << (NTP_SCALE_SHIFT - 16))
#define PPM_SCALE_INV_SHIFT 19
#define PPM_SCALE_INV 34359739LL
// The adjtime slew: at most 500 µs per second.
#define MAX_TICKADJ 500L
#define MAX_TICKADJ_SCALED ((s64)(MAX_TICKADJ * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT)

// User-visible tick length (µs) and the ns per tick derived from the
// second length.
extern unsigned long tick_usec;
extern unsigned long tick_nsec;

// Resets the discipline: unsynchronised, no offset, no slew. Called when
// the time is set or stepped.
void ntp_clear(void);
void ntp_init(void);
// Length of the current tick in ns << 32.
u64 ntp_tick_length(void);
// Realtime ns of the pending leap second, KTIME_MAX when none.
ktime_t ntp_get_next_leap(void);
// One realtime second accumulated; -1, 0 or 1 to add to the seconds.
int second_overflow(time64_t secs);
// Applies rec at realtime ts with TAI offset *time_tai (which it may
// change) and fills rec with the state; the clock state (0-5). Timekeeper
// lock held.
int __do_adjtimex(timex_record *rec, const timespec64 *ts, s32 *time_tai);
// The adjtimex entry: checks, applies and reports; the clock state or
// -EPERM, -EINVAL.
[[nodiscard]] int do_adjtimex(timex_record *rec);
// Starts the copy of the system time into the hardware clock when the
// clock is synchronised.
void ntp_notify_cmos_timer(bool offset_set);
void ntp_init_cmos_sync(void);
// Whether the discipline says the clock is synchronised.
bool ntp_synced(void);

// The 32-bit adjtimex record of the system-call interface: 32 signed words.
struct timex32_record {
	u32 modes;
	s32 offset, freq, maxerror, esterror, status, constant, precision, tolerance;
	s32 time_sec, time_usec;
	s32 tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
	s32 reserved[11];
};
static_assert(sizeof(timex32_record) == 128);

#ifndef __user
#define __user
#endif
// Copies widening and narrowing field by field: 0 or -EFAULT.
[[nodiscard]] int get_old_timex32(timex_record *txc, const timex32_record __user *utp);
[[nodiscard]] int put_old_timex32(timex32_record __user *utp, const timex_record *txc);

// Time values inside the kernel: ktime_t counts signed 64-bit nanoseconds,
// timespec64 splits a time into seconds and nanoseconds. The clocks that
// produce them are read through timekeeping.h.
#pragma once

#include <omvek/types.h>
#include <omvek/math64.h>

typedef s64 ktime_t;
typedef s64 time64_t;

#define NSEC_PER_USEC 1000L
#define USEC_PER_MSEC 1000L
#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L

#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_MIN (-KTIME_MAX - 1)
// The largest whole second a ktime_t holds.
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)
#define TIME64_MAX ((s64)~((u64)1 << 63))

// Clock ids.
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#define CLOCK_PROCESS_CPUTIME_ID 2
#define CLOCK_THREAD_CPUTIME_ID 3
#define CLOCK_MONOTONIC_RAW 4
#define CLOCK_REALTIME_COARSE 5
#define CLOCK_MONOTONIC_COARSE 6
#define CLOCK_BOOTTIME 7
#define CLOCK_REALTIME_ALARM 8
#define CLOCK_BOOTTIME_ALARM 9
#define CLOCK_TAI 11

// Seconds and nanoseconds; a normalised value has 0 <= tv_nsec < 10^9.
struct timespec64 {
	time64_t tv_sec;
	long tv_nsec;
};
static_assert(sizeof(timespec64) == 12);

// The monotonic clock: nanoseconds since start-up, never going back.
ktime_t ktime_get(void);

// The monotonic clock in nanoseconds, as an unsigned count.
static inline u64 ktime_get_ns(void)
{
	return (u64)ktime_get();
}

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs)
{
	if (secs >= KTIME_SEC_MAX)
		return KTIME_MAX;
	return secs * NSEC_PER_SEC + (s64)nsecs;
}

// a + b, or KTIME_MAX when the sum overflows: a timer armed "far enough"
// must stay far, not wrap into the past.
static inline ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
	ktime_t res = (ktime_t)((u64)a + (u64)b);
	if (res < 0 || res < a || res < b)
		res = KTIME_MAX;
	return res;
}

// ns / div for signed ns; a divisor of 32 bits or more is brought below
// 2^32 by shifting both operands, which is exact enough for the interval
// counts it serves.
static inline s64 __ktime_divns(ktime_t kt, s64 div)
{
	bool neg = kt < 0;
	u64 dclc = neg ? -(u64)kt : (u64)kt;
	u64 d = (u64)div;
	int sft = 0;
	while (d >> 32) {
		sft++;
		d >>= 1;
	}
	dclc >>= sft;
	u64 q = div_u64(dclc, (u32)d);
	return neg ? -(s64)q : (s64)q;
}

static inline s64 ktime_to_us(ktime_t kt) { return __ktime_divns(kt, NSEC_PER_USEC); }
static inline s64 ktime_to_ms(ktime_t kt) { return __ktime_divns(kt, NSEC_PER_MSEC); }

// Splits ns into seconds and a non-negative nanosecond part (floor
// division, also for negative times).
static inline timespec64 ns_to_timespec64(s64 nsec)
{
	if (!nsec)
		return {0, 0};
	u64 mag = nsec < 0 ? -(u64)nsec : (u64)nsec;
	u32 rem;
	u64 q = div_u64_rem(mag, (u32)NSEC_PER_SEC, &rem);
	long r = (long)rem;
	if (nsec >= 0)
		return {(time64_t)q, r};
	if (r)
		return {-(time64_t)q - 1, NSEC_PER_SEC - r};
	return {-(time64_t)q, 0};
}

// A timespec as nanoseconds; KTIME_MAX when the seconds do not fit.
static inline ktime_t timespec64_to_ktime(timespec64 ts)
{
	return ktime_set(ts.tv_sec, (unsigned long)ts.tv_nsec);
}
static inline s64 timespec64_to_ns(const timespec64 *ts)
{
	if (ts->tv_sec >= KTIME_SEC_MAX)
		return KTIME_MAX;
	if (ts->tv_sec <= -KTIME_SEC_MAX)
		return KTIME_MIN;
	return ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
}
static inline timespec64 ktime_to_timespec64(ktime_t kt) { return ns_to_timespec64(kt); }

// Whether ts is a normalised time (seconds >= 0, nanoseconds in range).
static inline bool timespec64_valid(const timespec64 *ts)
{
	return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}
// ... and one whose nanoseconds fit a ktime_t.
static inline bool timespec64_valid_strict(const timespec64 *ts)
{
	return timespec64_valid(ts) && ts->tv_sec < KTIME_SEC_MAX;
}

// Normalises sec/nsec into ts (nsec may be any value).
static inline void set_normalized_timespec64(timespec64 *ts, time64_t sec, s64 nsec)
{
	timespec64 carry = ns_to_timespec64(nsec);
	ts->tv_sec = sec + carry.tv_sec;
	ts->tv_nsec = carry.tv_nsec;
}

static inline timespec64 timespec64_add(timespec64 a, timespec64 b)
{
	timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
	return r;
}
static inline timespec64 timespec64_sub(timespec64 a, timespec64 b)
{
	timespec64 r;
	set_normalized_timespec64(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
	return r;
}
static inline int timespec64_compare(const timespec64 *a, const timespec64 *b)
{
	if (a->tv_sec != b->tv_sec)
		return a->tv_sec < b->tv_sec ? -1 : 1;
	return a->tv_nsec < b->tv_nsec ? -1 : a->tv_nsec > b->tv_nsec;
}

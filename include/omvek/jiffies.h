// The tick counter. It advances HZ times a second and wraps; compare tick
// values only through the wrap-safe helpers below, never with < or >.
#pragma once

#include <omvek/types.h>

// The 64-bit counter, written only by the CPU that owns the tick under the
// tick's lock and sequence counter; read it through get_jiffies_64.
extern u64 jiffies_64;
// Its low word, read without locking: a torn read is impossible on a
// 32-bit word.
extern volatile unsigned long jiffies;

// The whole 64-bit counter, read consistently.
u64 get_jiffies_64(void);

// True when tick a lies after tick b, as long as they are less than half the
// counter's range apart.
#define time_after(a, b) ((long)((unsigned long)(b) - (unsigned long)(a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((unsigned long)(a) - (unsigned long)(b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)

// --- Conversions (one jiffy is 10 ms; user clock ticks equal jiffies) ------

// The largest time-out in jiffies; every conversion saturates here.
#define MAX_JIFFY_OFFSET ((long)0x3ffffffe)
static_assert(MAX_JIFFY_OFFSET == 1073741822);
// Nanoseconds per jiffy.
#define JIFFY_NSEC 10000000L

struct timespec64;

unsigned int jiffies_to_msecs(unsigned long j);
unsigned int jiffies_to_usecs(unsigned long j);
// Rounded up, so that a time-out never ends early; MAX_JIFFY_OFFSET for
// negative (as signed) or too large values.
unsigned long __msecs_to_jiffies(unsigned int m);
unsigned long __usecs_to_jiffies(unsigned int u);
unsigned long timespec64_to_jiffies(const timespec64 *value);
void jiffies_to_timespec64(unsigned long j, timespec64 *value);
long jiffies_to_clock_t(unsigned long x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
u64 jiffies64_to_nsecs(u64 j);
u64 jiffies64_to_msecs(u64 j);
// Truncating.
unsigned long nsecs_to_jiffies(u64 n);
u64 nsecs_to_jiffies64(u64 n);
u64 nsec_to_clock_t(u64 x);

static inline unsigned long msecs_to_jiffies(unsigned int m)
{
	return __msecs_to_jiffies(m);
}
static inline unsigned long usecs_to_jiffies(unsigned int u)
{
	return __usecs_to_jiffies(u);
}

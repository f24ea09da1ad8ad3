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

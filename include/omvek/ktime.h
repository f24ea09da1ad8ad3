// Monotonic time in nanoseconds.
//
// stand-in(kernel/time): timekeeping and its clock sources; this is the reading
// side library code uses.
#pragma once

#include <omvek/types.h>

typedef s64 ktime_t;

#define NSEC_PER_USEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L

// The monotonic clock: nanoseconds since start-up, never going back.
ktime_t ktime_get(void);

// The monotonic clock in nanoseconds, as an unsigned count.
static inline u64 ktime_get_ns(void)
{
	return (u64)ktime_get();
}

// Monotonic time in nanoseconds.
//
// Still missing: timekeeping and its clock sources; this is the reading
// side library code uses.
#pragma once

#include <omvek/types.h>

typedef s64 ktime_t;

#define NSEC_PER_USEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_MSEC 1000000L
#define NSEC_PER_SEC 1000000000L

extern "C" {
// The monotonic clock: nanoseconds since start-up, never going back.
ktime_t ktime_get(void);
}

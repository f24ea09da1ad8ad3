// High-resolution timers.
//
// stand-in(kernel/time): the high-resolution timer bases and their
// operations; only the next-event query the timer wheel asks exists.
#pragma once

#include <omvek/types.h>

#define KTIME_MAX ((s64)~((u64)1 << 63))

// Monotonic time in ns of this CPU's next high-resolution timer event;
// KTIME_MAX when there is none or when high resolution is active.
u64 hrtimer_get_next_event(void);

// Busy-wait delays. They spin and may be called with interrupts disabled;
// anything longer than a few milliseconds should sleep instead.
#pragma once

#include <asm/delay.h>

// 2^32 / 10^6 and 2^32 / 10^9, rounded up: microseconds and nanoseconds as
// fractions of a second in 32-bit fixed point.
#define UDELAY_MULT 0x10c7ul
#define NDELAY_MULT 0x5ul

static inline void udelay(unsigned long usecs) { __udelay(usecs); }
static inline void ndelay(unsigned long nsecs) { __ndelay(nsecs); }

static inline void mdelay(unsigned long msecs)
{
	while (msecs--)
		udelay(1000);
}

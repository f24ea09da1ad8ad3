// Busy-wait delays, which spin and may be called with interrupts disabled,
// and the millisecond sleeps for anything longer than a few milliseconds.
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

// Sleeps for at least msecs milliseconds (at least one tick, even for 0).
void msleep(unsigned int msecs);
// As msleep, ended early by a signal; the milliseconds left (0 when the
// whole time passed).
unsigned long msleep_interruptible(unsigned int msecs);

// Measures this processor's loops per tick (once per processor, as it comes
// up, with interrupts on) and sets loops_per_jiffy; the first call prints
// the "BogoMIPS" line.
void calibrate_delay(void);
// Called at the end of every calibrate_delay; nothing by default.
void calibration_delay_done(void);
// Loops per tick from "lpj=" (0: measure).
extern unsigned long lpj_preset_value;
// Sleeps at least min microseconds on a high-resolution timer that may fire
// up to max microseconds after the start, in task state state.
void usleep_range_state(unsigned long min, unsigned long max, unsigned int state);
// The same, uninterruptible.
void usleep_range(unsigned long min, unsigned long max);

// The PC's 8253/8254 programmable interval timer: channel 0 as a clock
// source and a clock-event device.
#pragma once

#include <omvek/spinlock.h>
#include <omvek/types.h>

struct clockevents_device;

#define PIT_CLOCK_RATE 1193182u
// The periodic reload value at HZ = 100.
#define PIT_LATCH ((PIT_CLOCK_RATE + 100 / 2) / 100)
static_assert(PIT_LATCH == 0x2e9c);

// Serialises every access to the PIT's ports, channel 2 users included.
extern spinlock_t i8253_lock;
// The "pit" clock-event device.
extern clockevents_device i8253_clockevent;

// Registers the "pit" clock-event device on this CPU, one-shot capable
// when asked.
void clockevent_i8253_init(bool oneshot);
// Stops channel 0 (interrupts off, lock held inside).
void clockevent_i8253_disable(void);
// Registers the "pit" clock source.
int clocksource_i8253_init(void);
// Reads the "pit" clock source: jiffies * latch plus the counted part.
u64 i8253_read(void);

// Clock-event devices: per-processor timers that raise an interrupt after a
// programmed interval, driven by the tick and high-resolution timers.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>

#define CLOCK_EVT_FEAT_PERIODIC 0x000001
#define CLOCK_EVT_FEAT_ONESHOT 0x000002
#define CLOCK_EVT_FEAT_C3STOP 0x000008
#define CLOCK_EVT_FEAT_DUMMY 0x000010

struct clock_event_device {
	void (*event_handler)(clock_event_device *dev);
	int (*set_next_event)(unsigned long delta, clock_event_device *dev);
	u64 max_delta_ns;
	u64 min_delta_ns;
	u32 mult;
	u32 shift;
	unsigned int features;
	unsigned long min_delta_ticks;
	unsigned long max_delta_ticks;
	const char *name;
	int rating;
	int irq;
	int (*set_state_periodic)(clock_event_device *dev);
	int (*set_state_oneshot)(clock_event_device *dev);
	int (*set_state_oneshot_stopped)(clock_event_device *dev);
	int (*set_state_shutdown)(clock_event_device *dev);
	void (*broadcast)(const cpumask *mask);
	cpumask cpumask_of_dev;
	bool registered;
};

// Registers dev as its processor's timer.
void clockevents_register_device(clock_event_device *dev);
// Computes mult and shift for freq Hz and the nanosecond limits from the
// tick limits, then registers.
void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
// Converts a tick count of dev into nanoseconds (for the limits).
u64 clockevent_delta2ns(unsigned long latch, const clock_event_device *evt);

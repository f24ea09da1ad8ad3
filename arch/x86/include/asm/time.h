// The x86 platform timer.
#pragma once

#include <omvek/irqreturn.h>

struct clockevents_device;

// The device behind the legacy timer interrupt (IRQ 0), or null.
extern clockevents_device *global_clock_event;
// The IRQ 0 handler: runs the global clock-event device's handler.
irqreturn_t timer_interrupt(int irq, void *dev_id);

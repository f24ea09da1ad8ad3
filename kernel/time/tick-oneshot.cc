// One-shot mode of a tick device.
#include "tick-internal.h"

void tick_setup_oneshot(clockevents_device *newdev, void (*handler)(clockevents_device *), ktime_t next_event)
{
	newdev->event_handler = handler;
	clockevents_switch_state(newdev, CLOCK_EVT_STATE_ONESHOT);
	(void)clockevents_program_event(newdev, next_event, true);
}

void tick_resume_oneshot(void)
{
	clockevents_device *dev = this_cpu_ptr_of(tick_cpu_device)->event_device;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	(void)clockevents_program_event(dev, ktime_get(), true);
}

// stand-in(kernel/time): the tick-sched layer's switch to high-resolution
// or tick-less one-shot mode, which this notice would start.
void tick_oneshot_notify(void)
{
}

// stand-in(kernel/time): the tick-sched layer; the tick never leaves
// periodic mode until it exists.
bool tick_oneshot_mode_active(void)
{
	return false;
}

// stand-in(kernel/time): the tick-sched layer's per-CPU check of the
// clocks, which this notice would start.
void tick_clock_notify(void)
{
}

// Clock-event devices.
#include <omvek/clockchips.h>
#include <omvek/clocksource.h>
#include <omvek/math64.h>

u64 clockevent_delta2ns(unsigned long latch, const clock_event_device *evt)
{
	if (!evt->mult)
		return 0;
	u64 clc = (u64)latch << evt->shift;
	u64 rnd = evt->mult - 1;
	// Round up, so that the converted limit never undershoots.
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ull;
	if (~0ull - clc > rnd)
		clc += rnd;
	return div_u64(clc, evt->mult);
}

// stand-in(kernel/time): the device list, the choice of the tick device
// and the broadcast machinery; a registration only marks the device.
void clockevents_register_device(clock_event_device *dev)
{
	dev->registered = true;
}

void clockevents_config_and_register(clock_event_device *dev, u32 freq, unsigned long min_delta,
						unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	// Conversion from nanoseconds to device ticks over up to 600 seconds.
	clocks_calc_mult_shift(&dev->mult, &dev->shift, 1000000000u, freq, 600);
	dev->min_delta_ns = clockevent_delta2ns(min_delta, dev);
	dev->max_delta_ns = clockevent_delta2ns(max_delta, dev);
	clockevents_register_device(dev);
}

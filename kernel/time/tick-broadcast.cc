// The broadcast tick, which serves CPUs whose tick device stops in deep
// idle states or is only a placeholder.
//
// stand-in(kernel/time): the broadcast device and its CPU masks, the
// periodic and one-shot broadcast handlers and the idle hand-over; until
// they exist no device becomes the broadcast device, every CPU ticks from
// its own device, and a placeholder (dummy) device gives no tick.
#include <omvek/errno.h>
#include "tick-internal.h"

void tick_install_broadcast_device(clockevents_device *dev, int cpu)
{
	(void)dev;
	(void)cpu;
}

bool tick_is_broadcast_device(clockevents_device *dev)
{
	(void)dev;
	return false;
}

int tick_device_uses_broadcast(clockevents_device *dev, int cpu)
{
	(void)dev;
	(void)cpu;
	return 0;
}

int tick_broadcast_update_freq(clockevents_device *dev, u32 freq)
{
	(void)dev;
	(void)freq;
	return -ENODEV;
}

bool tick_broadcast_oneshot_available(void)
{
	return false;
}

bool tick_broadcast_oneshot_active(void)
{
	return false;
}

bool tick_resume_check_broadcast(void)
{
	return false;
}

void tick_suspend_broadcast(void)
{
}

void tick_resume_broadcast(void)
{
}

void tick_broadcast_offline(unsigned int cpu)
{
	(void)cpu;
}

void tick_broadcast_init(void)
{
}

void tick_handle_periodic_broadcast(clockevents_device *dev)
{
	(void)dev;
}

int __tick_broadcast_oneshot_control(int state)
{
	(void)state;
	return -EBUSY;
}

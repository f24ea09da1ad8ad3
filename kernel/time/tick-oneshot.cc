// One-shot mode of a tick device.
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/printk.h>
#include "tick-internal.h"

int tick_program_event(ktime_t expires, int force)
{
	clockevents_device *dev = this_cpu_ptr_of(tick_cpu_device)->event_device;
	if (expires == KTIME_MAX) {
		// Nothing is due: keep the device quiet until asked again.
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		dev->next_event = KTIME_MAX;
		return 0;
	}
	if (clockevent_state_oneshot_stopped(dev))
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	return clockevents_program_event(dev, expires, force != 0);
}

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

int tick_switch_to_oneshot(void (*handler)(clockevents_device *))
{
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	clockevents_device *dev = td->event_device;

	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT) || (dev->features & CLOCK_EVT_FEAT_DUMMY)) {
		pr_info("Clockevents: could not switch to one-shot mode:");
		if (!dev)
			pr_cont(" no tick device\n");
		else if (dev->features & CLOCK_EVT_FEAT_DUMMY)
			pr_cont(" %s is not functional.\n", dev->name);
		else
			pr_cont(" %s does not support one-shot mode.\n", dev->name);
		return -EINVAL;
	}
	td->mode = TICKDEV_MODE_ONESHOT;
	dev->event_handler = handler;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	tick_broadcast_switch_to_oneshot();
	return 0;
}

bool tick_oneshot_mode_active(void)
{
	unsigned long flags;
	local_irq_save(flags);
	bool ret = this_cpu_ptr_of(tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT;
	local_irq_restore(flags);
	return ret;
}

// Tick devices: the choice of each CPU's tick device, the periodic tick,
// hand-over of the tick counter, suspend and resume.
#include <omvek/tick.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/kstrtox.h>
#include <omvek/module.h>
#include <omvek/smp.h>
#include <omvek/timer.h>
#include <asm/irq.h>
#include <asm/ptrace.h>
#include "tick-internal.h"

DEFINE_PER_CPU(cpu_tick_device, tick_cpu_device);
int jiffies_owner_cpu = TICK_DO_TIMER_BOOT;
ktime_t next_period_time;
spinlock_t tick_counter_lock;
tick_seqcount tick_counter_seq;

cpu_tick_device *tick_get_device(int cpu)
{
	return &per_cpu(tick_cpu_device, cpu);
}

int tick_is_oneshot_available(void)
{
	clockevents_device *dev = this_cpu_ptr_of(tick_cpu_device)->event_device;
	if (!dev || !(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return 0;
	if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
		return 1;
	return tick_broadcast_oneshot_available();
}

void tick_periodic(int cpu)
{
	// A CPU that stopped its one-shot tick in idle gave the duty up; a CPU
	// still ticking periodically takes it, or nobody would count.
	if (READ_ONCE(jiffies_owner_cpu) == TICK_DO_TIMER_NONE)
		WRITE_ONCE(jiffies_owner_cpu, cpu);
	if (READ_ONCE(jiffies_owner_cpu) == cpu) {
		{
			spin_lock_guard g(&tick_counter_lock);
			tick_write_seqbegin(&tick_counter_seq);
			// Once another CPU's tick is one-shot, the time of the
			// counter's value must follow it, or the one-shot update
			// would count these periods again.
			if (last_tick_time)
				last_tick_time = next_period_time;
			next_period_time += TICK_NSEC;
			do_timer(1);
			tick_write_seqend(&tick_counter_seq);
		}
		update_wall_time();
	}
	// The interrupted context's privilege level tells a user tick from a
	// kernel one.
	const entry_register_frame *regs = get_irq_regs();
	update_process_times(regs && user_mode(regs));
}

void tick_handle_periodic(clockevents_device *dev)
{
	int cpu = (int)smp_processor_id();
	ktime_t next = dev->next_event;

	tick_periodic(cpu);
	// The tick moved to one-shot or tick-less mode inside the tick.
	if (dev->event_handler != tick_handle_periodic)
		return;
	// A device in periodic state repeats by itself.
	if (!clockevent_state_oneshot(dev))
		return;
	for (;;) {
		next += TICK_NSEC;
		if (!clockevents_program_event(dev, next, false))
			return;
		// The period was missed. With a good clock source account it
		// now; with a poor one, running the tick would advance the very
		// clock that decides expiry, and this would never end.
		if (timekeeping_valid_for_hres())
			tick_periodic(cpu);
	}
}

void tick_setup_periodic(clockevents_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return;
	if ((dev->features & CLOCK_EVT_FEAT_PERIODIC) && !tick_broadcast_oneshot_active()) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
		return;
	}
	// No periodic mode: emulate it with one-shot expiries.
	ktime_t next;
	unsigned int seq;
	do {
		seq = tick_read_seqbegin(&tick_counter_seq);
		next = next_period_time;
	} while (tick_read_seqretry(&tick_counter_seq, seq));
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	for (;;) {
		if (!clockevents_program_event(dev, next, false))
			return;
		next += TICK_NSEC;
	}
}

void tick_setup_device(cpu_tick_device *td, clockevents_device *newdev, int cpu, const cpumask *cpumask)
{
	void (*handler)(clockevents_device *) = nullptr;
	ktime_t next_event = 0;

	if (!td->event_device) {
		// The first CPU with a tick device advances the tick counter.
		if (jiffies_owner_cpu == TICK_DO_TIMER_BOOT) {
			jiffies_owner_cpu = cpu;
			next_period_time = ktime_get();
		}
		td->mode = TICKDEV_MODE_PERIODIC;
	} else {
		handler = td->event_device->event_handler;
		next_event = td->event_device->next_event;
		td->event_device->event_handler = clockevents_handle_noop;
	}
	td->event_device = newdev;

	if (newdev->cpumask->bits[0] != cpumask->bits[0] && newdev->irq >= 0)
		(void)irq_set_affinity((unsigned int)newdev->irq, cpumask);

	if (tick_device_uses_broadcast(newdev, cpu))
		return;
	if (td->mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(newdev, 0);
	else
		tick_setup_oneshot(newdev, handler, next_event);
}

bool tick_check_replacement(clockevents_device *curdev, clockevents_device *newdev)
{
	int cpu = (int)smp_processor_id();
	if (!cpumask_test_cpu((unsigned int)cpu, newdev->cpumask))
		return false;
	if (newdev->cpumask->bits[0] != cpumask_of_cpu((unsigned int)cpu)->bits[0]) {
		if (newdev->irq >= 0 && !irq_can_set_affinity((unsigned int)newdev->irq))
			return false;
		// A device local to this CPU stays.
		if (curdev && curdev->cpumask->bits[0] == cpumask_of_cpu((unsigned int)cpu)->bits[0])
			return false;
	}
	// One-shot capability is worth keeping.
	if (!(newdev->features & CLOCK_EVT_FEAT_ONESHOT)) {
		if (curdev && (curdev->features & CLOCK_EVT_FEAT_ONESHOT))
			return false;
		if (this_cpu_ptr_of(tick_cpu_device)->mode == TICKDEV_MODE_ONESHOT)
			return false;
	}
	// A per-CPU device replaces a global one even at a lower rating.
	return !curdev || newdev->rating > curdev->rating ||
	       curdev->cpumask->bits[0] != newdev->cpumask->bits[0];
}

void tick_check_new_device(clockevents_device *newdev)
{
	int cpu = (int)smp_processor_id();
	cpu_tick_device *td = &per_cpu(tick_cpu_device, cpu);
	clockevents_device *curdev = td->event_device;

	if (!tick_check_replacement(curdev, newdev)) {
		tick_install_broadcast_device(newdev, cpu);
		return;
	}
	if (!try_module_get(newdev->owner))
		return;
	// The broadcast device is not given back: it keeps serving.
	if (tick_is_broadcast_device(curdev)) {
		clockevents_shutdown(curdev);
		curdev = nullptr;
	}
	clockevents_exchange_device(curdev, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of_cpu((unsigned int)cpu));
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

void tick_install_replacement(clockevents_device *newdev)
{
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	int cpu = (int)smp_processor_id();
	clockevents_exchange_device(td->event_device, newdev);
	tick_setup_device(td, newdev, cpu, cpumask_of_cpu((unsigned int)cpu));
	if (newdev->features & CLOCK_EVT_FEAT_ONESHOT)
		tick_oneshot_notify();
}

int tick_broadcast_oneshot_control(int state)
{
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	if (!td->event_device || !(td->event_device->features & CLOCK_EVT_FEAT_C3STOP))
		return 0;
	return __tick_broadcast_oneshot_control(state);
}

void tick_handover_do_timer(void)
{
	if (jiffies_owner_cpu != (int)smp_processor_id())
		return;
	unsigned int cpu;
	for_each_online_cpu(cpu) {
		if (cpu != smp_processor_id()) {
			jiffies_owner_cpu = (int)cpu;
			return;
		}
	}
	jiffies_owner_cpu = TICK_DO_TIMER_NONE;
}

void tick_shutdown(unsigned int cpu)
{
	cpu_tick_device *td = &per_cpu(tick_cpu_device, cpu);
	clockevents_device *dev = td->event_device;
	td->mode = TICKDEV_MODE_PERIODIC;
	if (dev) {
		// The CPU is gone: mark the device detached without touching
		// the hardware.
		dev->state = CLOCK_EVT_STATE_DETACHED;
		clockevents_exchange_device(dev, nullptr);
		dev->event_handler = clockevents_handle_noop;
		td->event_device = nullptr;
	}
}

void tick_suspend_local(void)
{
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	if (td->event_device)
		clockevents_shutdown(td->event_device);
}

void tick_resume_local(void)
{
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	bool broadcast = tick_resume_check_broadcast();
	if (td->event_device) {
		clockevents_tick_resume(td->event_device);
		if (!broadcast) {
			if (td->mode == TICKDEV_MODE_PERIODIC)
				tick_setup_periodic(td->event_device, 0);
			else
				tick_resume_oneshot();
		}
	}
	// stand-in(kernel/time): hrtimers_resume_local, which reprograms this
	// CPU's high-resolution timers.
}

void tick_suspend(void)
{
	tick_suspend_local();
	tick_suspend_broadcast();
}

void tick_resume(void)
{
	tick_resume_broadcast();
	tick_resume_local();
}

void __init tick_init(void)
{
	tick_broadcast_init();
}

// --- Boot options ---------------------------------------------------------------

int tick_skew;
bool nohz_allowed = true;

static int __init skew_tick(char *str)
{
	return str && kstrtoint(str, 0, &tick_skew) ? -EINVAL : 0;
}
early_param("skew_tick", skew_tick);

static int __init setup_tick_nohz(char *str)
{
	return str && kstrtobool(str, &nohz_allowed) ? -EINVAL : 0;
}
__setup("nohz=", setup_tick_nohz);

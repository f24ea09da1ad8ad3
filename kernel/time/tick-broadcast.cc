// The broadcast tick: one global device that keeps running in deep idle
// delivers the periodic tick, or wakes sleeping CPUs at their expiry, for
// the CPUs whose own device stops there or is only a placeholder; and the
// per-CPU wake-up devices that can stand in for a stopping local device.
//
// Lock order: clockevent_list_lock, then broadcast_lock.
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/module.h>
#include <omvek/printk.h>
#include <omvek/smp.h>
#include <omvek/spinlock.h>
#include <omvek/timekeeping.h>
#include "tick-internal.h"

static cpu_tick_device tick_broadcast_device;
static DEFINE_PER_CPU(clockevents_device *, tick_oneshot_wakeup_device);
// CPUs whose periodic tick comes from the broadcast device.
static cpumask tick_broadcast_mask;
// CPUs that asked for broadcast through tick_broadcast_control.
static cpumask broadcast_on_mask;
// CPUs asleep in one-shot mode, waiting for the broadcast device.
static cpumask tick_broadcast_oneshot_mask;
// CPUs the one-shot handler just woke: their expiry has passed.
static cpumask broadcast_pending_mask;
// CPUs the next broadcast must wake whatever their expiry.
static cpumask broadcast_force_mask;
static cpumask broadcast_scratch;
static bool broadcast_forced;
static spinlock_t broadcast_lock;

static void tick_handle_oneshot_broadcast(clockevents_device *dev);
static void tick_broadcast_setup_oneshot(clockevents_device *bc, bool from_periodic);

static inline bool mask_test_and_set(unsigned int cpu, cpumask *m)
{
	bool was = cpumask_test_cpu(cpu, m);
	cpumask_set_cpu(cpu, m);
	return was;
}

static inline bool mask_test_and_clear(unsigned int cpu, cpumask *m)
{
	bool was = cpumask_test_cpu(cpu, m);
	cpumask_clear_cpu(cpu, m);
	return was;
}

static inline bool mask_empty(const cpumask *m)
{
	return cpumask_weight(m) == 0;
}

cpu_tick_device *tick_get_broadcast_device(void)
{
	return &tick_broadcast_device;
}

const cpumask *tick_get_broadcast_mask(void)
{
	return &tick_broadcast_mask;
}

const cpumask *tick_get_broadcast_oneshot_mask(void)
{
	return &tick_broadcast_oneshot_mask;
}

clockevents_device *tick_get_wakeup_device(int cpu)
{
	return per_cpu(tick_oneshot_wakeup_device, cpu);
}

bool tick_is_broadcast_device(clockevents_device *dev)
{
	return dev && tick_broadcast_device.event_device == dev;
}

bool tick_broadcast_oneshot_active(void)
{
	return tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT;
}

bool tick_broadcast_oneshot_available(void)
{
	clockevents_device *bc = tick_broadcast_device.event_device;
	return bc && (bc->features & CLOCK_EVT_FEAT_ONESHOT);
}

void tick_broadcast_clear_oneshot(int cpu)
{
	cpumask_clear_cpu((unsigned int)cpu, &tick_broadcast_oneshot_mask);
}

void tick_set_periodic_handler(clockevents_device *dev, int broadcast)
{
	dev->event_handler = broadcast ? tick_handle_periodic_broadcast : tick_handle_periodic;
}

// --- Installation -------------------------------------------------------------------

static void tick_oneshot_wakeup_handler(clockevents_device *)
{
	// An early wake-up after the tick was reprogrammed is harmless.
	(void)tick_receive_broadcast();
}

static bool tick_set_oneshot_wakeup_device(clockevents_device *newdev, int cpu)
{
	clockevents_device *curdev = per_cpu(tick_oneshot_wakeup_device, cpu);
	if (newdev->features & (CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_C3STOP))
		return false;
	if (!(newdev->features & CLOCK_EVT_FEAT_PERCPU) || !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
		return false;
	if (newdev->cpumask->bits[0] != cpumask_of_cpu((unsigned int)cpu)->bits[0])
		return false;
	if (curdev && newdev->rating <= curdev->rating)
		return false;
	if (!try_module_get(newdev->owner))
		return false;
	newdev->event_handler = tick_oneshot_wakeup_handler;
	clockevents_exchange_device(curdev, newdev);
	per_cpu(tick_oneshot_wakeup_device, cpu) = newdev;
	return true;
}

static bool tick_check_broadcast_device(clockevents_device *curdev, clockevents_device *newdev)
{
	if (newdev->features & (CLOCK_EVT_FEAT_DUMMY | CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_C3STOP))
		return false;
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT && !(newdev->features & CLOCK_EVT_FEAT_ONESHOT))
		return false;
	return !curdev || newdev->rating > curdev->rating;
}

void tick_install_broadcast_device(clockevents_device *dev, int cpu)
{
	{
		spin_lock_irqsave_guard g(&broadcast_lock);
		if (tick_set_oneshot_wakeup_device(dev, cpu))
			return;
		clockevents_device *cur = tick_broadcast_device.event_device;
		if (!tick_check_broadcast_device(cur, dev))
			return;
		if (!try_module_get(dev->owner))
			return;
		clockevents_exchange_device(cur, dev);
		if (cur)
			cur->event_handler = clockevents_handle_noop;
		tick_broadcast_device.event_device = dev;
		if (!mask_empty(&tick_broadcast_mask))
			tick_setup_periodic(dev, 1);
	}
	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;
	// CPUs whose device stops in deep idle may have stayed periodic for
	// want of a one-shot broadcast device.
	if (tick_broadcast_oneshot_active())
		tick_broadcast_switch_to_oneshot();
	else
		tick_clock_notify();
}

// --- Periodic broadcast ---------------------------------------------------------------

static void err_broadcast(const cpumask *)
{
	printk_once(KERN_CRIT "Failed to broadcast timer tick. Some CPUs may be unresponsive.\n");
}

static void tick_device_setup_broadcast_func(clockevents_device *dev)
{
	if (dev->broadcast)
		return;
	dev->broadcast = err_broadcast;
	pr_warn_once("%s depends on broadcast, but no broadcast function available\n", dev->name);
}

int tick_device_uses_broadcast(clockevents_device *dev, int cpu)
{
	spin_lock_irqsave_guard g(&broadcast_lock);
	clockevents_device *bc = tick_broadcast_device.event_device;
	unsigned int c = (unsigned int)cpu;

	if (dev->features & CLOCK_EVT_FEAT_DUMMY) {
		// A placeholder gives no tick of its own: the broadcast device
		// delivers it.
		dev->event_handler = tick_handle_periodic;
		tick_device_setup_broadcast_func(dev);
		cpumask_set_cpu(c, &tick_broadcast_mask);
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC) {
			if (bc)
				tick_setup_periodic(bc, 1);
		} else {
			tick_broadcast_setup_oneshot(bc, false);
		}
		return 1;
	}
	if (!(dev->features & CLOCK_EVT_FEAT_C3STOP))
		cpumask_clear_cpu(c, &tick_broadcast_mask);
	else
		tick_device_setup_broadcast_func(dev);
	if (!cpumask_test_cpu(c, &broadcast_on_mask))
		cpumask_clear_cpu(c, &tick_broadcast_mask);

	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT) {
		// The CPU runs its own device now.
		tick_broadcast_clear_oneshot(cpu);
		return 0;
	}
	if (mask_empty(&tick_broadcast_mask) && bc)
		clockevents_shutdown(bc);
	return cpumask_test_cpu(c, &tick_broadcast_mask) && bc && !(bc->features & CLOCK_EVT_FEAT_HRTIMER);
}

int tick_receive_broadcast(void)
{
	clockevents_device *evt = this_cpu_ptr_of(tick_cpu_device)->event_device;
	if (!evt)
		return -ENODEV;
	if (!evt->event_handler)
		return -EINVAL;
	evt->event_handler(evt);
	return 0;
}

// Wakes the CPUs of targets; true when this CPU was among them and must
// run its own handler (after the lock is dropped).
static bool tick_do_broadcast(cpumask *targets)
{
	unsigned int cpu = smp_processor_id();
	bool local = false;
	if (cpumask_test_cpu(cpu, targets)) {
		cpumask_clear_cpu(cpu, targets);
		clockevents_device *bc = tick_broadcast_device.event_device;
		local = !(bc->features & CLOCK_EVT_FEAT_HRTIMER);
	}
	if (!mask_empty(targets)) {
		// Every local device shares one broadcast function.
		unsigned int first = (unsigned int)__builtin_ctzl(targets->bits[0]);
		clockevents_device *td = per_cpu(tick_cpu_device, first).event_device;
		td->broadcast(targets);
	}
	return local;
}

static void run_local_tick_handler(void)
{
	clockevents_device *dev = this_cpu_ptr_of(tick_cpu_device)->event_device;
	dev->event_handler(dev);
}

void tick_handle_periodic_broadcast(clockevents_device *dev)
{
	bool local;
	{
		spin_lock_guard g(&broadcast_lock);
		// A late interrupt of a device that was shut down meanwhile.
		if (clockevent_state_shutdown(dev))
			return;
		broadcast_scratch = cpumask_of_bits(cpu_online_bits & tick_broadcast_mask.bits[0]);
		local = tick_do_broadcast(&broadcast_scratch);
		if (clockevent_state_oneshot(dev))
			(void)clockevents_program_event(dev, dev->next_event + TICK_NSEC, true);
	}
	// The local handler may switch modes, which takes the lock.
	if (local)
		run_local_tick_handler();
}

void tick_broadcast_control(int mode)
{
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	clockevents_device *dev = td->event_device;
	if (!dev || !(dev->features & CLOCK_EVT_FEAT_C3STOP) || (dev->features & CLOCK_EVT_FEAT_DUMMY))
		return;

	spin_lock_irqsave_guard g(&broadcast_lock);
	unsigned int cpu = smp_processor_id();
	clockevents_device *bc = tick_broadcast_device.event_device;
	bool bc_stopped = mask_empty(&tick_broadcast_mask);

	switch (mode) {
	case TICK_BROADCAST_FORCE:
		broadcast_forced = true;
		[[fallthrough]];
	case TICK_BROADCAST_ON:
		cpumask_set_cpu(cpu, &broadcast_on_mask);
		if (!mask_test_and_set(cpu, &tick_broadcast_mask)) {
			// A global device that is not a software timer takes
			// the tick over: the local device can rest.
			if (bc && !(bc->features & CLOCK_EVT_FEAT_HRTIMER) &&
			    tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
				clockevents_shutdown(dev);
		}
		break;
	case TICK_BROADCAST_OFF:
		if (broadcast_forced)
			break;
		cpumask_clear_cpu(cpu, &broadcast_on_mask);
		if (mask_test_and_clear(cpu, &tick_broadcast_mask) &&
		    tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			tick_setup_periodic(dev, 0);
		break;
	}

	if (!bc)
		return;
	if (mask_empty(&tick_broadcast_mask)) {
		if (!bc_stopped)
			clockevents_shutdown(bc);
	} else if (bc_stopped) {
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			tick_setup_periodic(bc, 1);
		else
			tick_broadcast_setup_oneshot(bc, false);
	}
}

int tick_broadcast_update_freq(clockevents_device *dev, u32 freq)
{
	if (!tick_is_broadcast_device(dev))
		return -ENODEV;
	spin_lock_irqsave_guard g(&broadcast_lock);
	return __clockevents_update_freq(dev, freq);
}

void tick_suspend_broadcast(void)
{
	spin_lock_irqsave_guard g(&broadcast_lock);
	clockevents_device *bc = tick_broadcast_device.event_device;
	if (bc)
		clockevents_shutdown(bc);
}

bool tick_resume_check_broadcast(void)
{
	if (tick_broadcast_device.mode == TICKDEV_MODE_ONESHOT)
		return false;
	return cpumask_test_cpu(smp_processor_id(), &tick_broadcast_mask);
}

void tick_resume_broadcast(void)
{
	spin_lock_irqsave_guard g(&broadcast_lock);
	clockevents_device *bc = tick_broadcast_device.event_device;
	if (!bc)
		return;
	(void)clockevents_tick_resume(bc);
	if (mask_empty(&tick_broadcast_mask))
		return;
	if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
		tick_setup_periodic(bc, 1);
	else
		clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
}

// --- One-shot broadcast ------------------------------------------------------------------

static void tick_broadcast_set_affinity(clockevents_device *bc, unsigned int cpu)
{
	if (!(bc->features & CLOCK_EVT_FEAT_DYNIRQ))
		return;
	const cpumask *target = cpumask_of_cpu(cpu);
	if (bc->cpumask->bits[0] == target->bits[0])
		return;
	bc->cpumask = target;
	if (bc->irq >= 0)
		(void)irq_set_affinity((unsigned int)bc->irq, target);
}

static void tick_broadcast_set_event(clockevents_device *bc, unsigned int cpu, ktime_t expires)
{
	if (!clockevent_state_oneshot(bc))
		clockevents_switch_state(bc, CLOCK_EVT_STATE_ONESHOT);
	(void)clockevents_program_event(bc, expires, true);
	tick_broadcast_set_affinity(bc, cpu);
}

void tick_check_oneshot_broadcast_this_cpu(void)
{
	if (!cpumask_test_cpu(smp_processor_id(), &tick_broadcast_oneshot_mask))
		return;
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	// The local device was shut down for deep idle; the CPU is awake.
	if (td->mode == TICKDEV_MODE_ONESHOT)
		clockevents_switch_state(td->event_device, CLOCK_EVT_STATE_ONESHOT);
}

static void tick_handle_oneshot_broadcast(clockevents_device *dev)
{
	bool local;
	{
		spin_lock_guard g(&broadcast_lock);
		dev->next_event = KTIME_MAX;
		ktime_t next_event = KTIME_MAX;
		unsigned int next_cpu = 0;
		ktime_t now = ktime_get();
		cpumask_clear(&broadcast_scratch);

		unsigned int cpu;
		for_each_cpu(cpu, &tick_broadcast_oneshot_mask) {
			clockevents_device *ld = per_cpu(tick_cpu_device, cpu).event_device;
			if (!ld)
				continue;
			if (ld->next_event <= now) {
				cpumask_set_cpu(cpu, &broadcast_scratch);
				cpumask_set_cpu(cpu, &broadcast_pending_mask);
			} else if (ld->next_event < next_event) {
				next_event = ld->next_event;
				next_cpu = cpu;
			}
		}
		// This CPU runs its handler right here.
		cpumask_clear_cpu(smp_processor_id(), &broadcast_pending_mask);
		cpumask_or(&broadcast_scratch, &broadcast_scratch, &broadcast_force_mask);
		cpumask_clear(&broadcast_force_mask);
		if (WARN_ON_ONCE(broadcast_scratch.bits[0] & ~cpu_online_bits))
			broadcast_scratch.bits[0] &= cpu_online_bits;

		local = tick_do_broadcast(&broadcast_scratch);
		if (next_event != KTIME_MAX)
			tick_broadcast_set_event(dev, next_cpu, next_event);
	}
	if (local)
		run_local_tick_handler();
}

// Whether an hrtimer-based broadcast device depends on cpu: it is armed
// and runs there.
static int broadcast_needs_cpu(clockevents_device *bc, int cpu)
{
	if (!(bc->features & CLOCK_EVT_FEAT_HRTIMER))
		return 0;
	if (bc->next_event == KTIME_MAX)
		return 0;
	return bc->bound_processor == cpu ? -EBUSY : 0;
}

static bool broadcast_shutdown_local(clockevents_device *bc, clockevents_device *dev)
{
	if (bc->features & CLOCK_EVT_FEAT_HRTIMER) {
		if (broadcast_needs_cpu(bc, (int)smp_processor_id()))
			return false;
		if (dev->next_event < bc->next_event)
			return false;
	}
	return true;
}

static int tick_oneshot_wakeup_control(int state, cpu_tick_device *td, unsigned int cpu)
{
	if (td->mode != TICKDEV_MODE_ONESHOT)
		return -EINVAL;
	clockevents_device *wd = per_cpu(tick_oneshot_wakeup_device, cpu);
	if (!wd)
		return -ENODEV;
	clockevents_device *dev = td->event_device;
	if (state == TICK_BROADCAST_ENTER) {
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		clockevents_switch_state(wd, CLOCK_EVT_STATE_ONESHOT);
		(void)clockevents_program_event(wd, dev->next_event, true);
	} else if (clockevent_state_oneshot(wd)) {
		clockevents_switch_state(wd, CLOCK_EVT_STATE_ONESHOT_STOPPED);
		clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
		if (dev->next_event != KTIME_MAX)
			(void)clockevents_program_event(dev, dev->next_event, true);
	}
	return 0;
}

int __tick_broadcast_oneshot_control(int state)
{
	unsigned int cpu = smp_processor_id();
	cpu_tick_device *td = this_cpu_ptr_of(tick_cpu_device);
	clockevents_device *dev = td->event_device;

	if (!tick_oneshot_wakeup_control(state, td, cpu))
		return 0;
	if (!tick_broadcast_device.event_device)
		return -EBUSY;

	spin_lock_guard g(&broadcast_lock);
	clockevents_device *bc = tick_broadcast_device.event_device;
	int ret = 0;
	if (state == TICK_BROADCAST_ENTER) {
		ret = broadcast_needs_cpu(bc, (int)cpu);
		if (ret)
			return ret;
		if (tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC)
			return (bc->features & CLOCK_EVT_FEAT_HRTIMER) ? -EBUSY : 0;
		if (mask_test_and_set(cpu, &tick_broadcast_oneshot_mask))
			return 0;
		WARN_ON_ONCE(cpumask_test_cpu(cpu, &broadcast_pending_mask));
		if (broadcast_shutdown_local(bc, dev))
			clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
		if (cpumask_test_cpu(cpu, &broadcast_force_mask))
			return -EBUSY;
		if (dev->next_event < bc->next_event) {
			tick_broadcast_set_event(bc, cpu, dev->next_event);
			ret = broadcast_needs_cpu(bc, (int)cpu);
			if (ret)
				cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
		}
		return ret;
	}

	if (!mask_test_and_clear(cpu, &tick_broadcast_oneshot_mask))
		return 0;
	clockevents_switch_state(dev, CLOCK_EVT_STATE_ONESHOT);
	// The broadcast interrupt already ran, or is about to run, this CPU's
	// handler.
	if (mask_test_and_clear(cpu, &broadcast_pending_mask))
		return 0;
	if (dev->next_event == KTIME_MAX)
		return 0;
	// Reprogramming an expiry that has passed would make this CPU and the
	// broadcast device chase each other: the next broadcast wakes it.
	if (dev->next_event <= ktime_get()) {
		cpumask_set_cpu(cpu, &broadcast_force_mask);
		return 0;
	}
	(void)tick_program_event(dev->next_event, 1);
	return 0;
}

static ktime_t tick_get_next_period(void)
{
	spin_lock_guard g(&tick_counter_lock);
	return next_period_time;
}

static void tick_broadcast_setup_oneshot(clockevents_device *bc, bool from_periodic)
{
	unsigned int cpu = smp_processor_id();
	if (!bc)
		return;
	// Another CPU switched it already and marked the periodic sleepers.
	if (bc->event_handler == tick_handle_oneshot_broadcast) {
		tick_broadcast_clear_oneshot((int)cpu);
		return;
	}
	bc->event_handler = tick_handle_oneshot_broadcast;
	bc->next_event = KTIME_MAX;

	ktime_t nexttick = 0;
	if (from_periodic) {
		// The CPUs that waited for the periodic broadcast wait for the
		// next period in one-shot mode now.
		cpumask others = tick_broadcast_mask;
		cpumask_clear_cpu(cpu, &others);
		cpumask_or(&tick_broadcast_oneshot_mask, &tick_broadcast_oneshot_mask, &others);
		nexttick = tick_get_next_period();
		unsigned int c;
		for_each_cpu(c, &others) {
			clockevents_device *ld = per_cpu(tick_cpu_device, c).event_device;
			if (ld)
				ld->next_event = nexttick;
		}
		if (clockevent_state_oneshot(bc))
			return;
	}
	if (!mask_empty(&tick_broadcast_oneshot_mask))
		tick_broadcast_set_event(bc, cpu, nexttick);
}

void tick_broadcast_switch_to_oneshot(void)
{
	spin_lock_irqsave_guard g(&broadcast_lock);
	bool was_periodic = tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC;
	tick_broadcast_device.mode = TICKDEV_MODE_ONESHOT;
	clockevents_device *bc = tick_broadcast_device.event_device;
	if (bc)
		tick_broadcast_setup_oneshot(bc, was_periodic);
}

bool tick_check_broadcast_expired(void)
{
	return cpumask_test_cpu(smp_processor_id(), &broadcast_force_mask);
}

void hotplug_cpu__broadcast_tick_pull(int deadcpu)
{
	spin_lock_irqsave_guard g(&broadcast_lock);
	clockevents_device *bc = tick_broadcast_device.event_device;
	if (!bc || !broadcast_needs_cpu(bc, deadcpu))
		return;
	if (tick_check_broadcast_expired()) {
		cpumask_clear_cpu(smp_processor_id(), &broadcast_force_mask);
		(void)tick_program_event(this_cpu_ptr_of(tick_cpu_device)->event_device->next_event, 1);
	}
	// Programming a software device moves it to this CPU.
	(void)clockevents_program_event(bc, bc->next_event, true);
}

void tick_broadcast_offline(unsigned int cpu)
{
	if (cpu >= NR_CPUS)
		return;
	spin_lock_guard g(&broadcast_lock);
	cpumask_clear_cpu(cpu, &tick_broadcast_mask);
	cpumask_clear_cpu(cpu, &broadcast_on_mask);
	clockevents_device *wd = per_cpu(tick_oneshot_wakeup_device, cpu);
	if (wd) {
		per_cpu(tick_oneshot_wakeup_device, cpu) = nullptr;
		clockevents_exchange_device(wd, nullptr);
	}
	cpumask_clear_cpu(cpu, &tick_broadcast_oneshot_mask);
	cpumask_clear_cpu(cpu, &broadcast_pending_mask);
	cpumask_clear_cpu(cpu, &broadcast_force_mask);
	clockevents_device *bc = tick_broadcast_device.event_device;
	if (bc && tick_broadcast_device.mode == TICKDEV_MODE_PERIODIC && mask_empty(&tick_broadcast_mask))
		clockevents_shutdown(bc);
}

void tick_broadcast_init(void)
{
	cpumask_clear(&tick_broadcast_mask);
	cpumask_clear(&broadcast_on_mask);
	cpumask_clear(&tick_broadcast_oneshot_mask);
	cpumask_clear(&broadcast_pending_mask);
	cpumask_clear(&broadcast_force_mask);
	cpumask_clear(&broadcast_scratch);
}

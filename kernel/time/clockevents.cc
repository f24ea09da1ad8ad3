// Clock-event devices: the device list, tick/ns conversion, state changes,
// programming with its retry policy, and hand-over to the tick layer.
#include <omvek/clockchips.h>
#include <omvek/clocksource.h>
#include <omvek/device.h>
#include <omvek/init.h>
#include <omvek/percpu.h>
#include <omvek/bug.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/module.h>
#include <omvek/mutex.h>
#include <omvek/printk.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include "tick-internal.h"

static LIST_HEAD(clockevent_devices);
static LIST_HEAD(clockevents_released);
spinlock_t clockevent_list_lock;
static DEFINE_MUTEX(clockevent_sysfs_mutex);

// After this many refusals in a row at one minimum, the minimum grows.
static constexpr int MIN_DELTA_TRIES = 3;
static constexpr u64 MIN_DELTA_LIMIT = TICK_NSEC;
static constexpr u64 MIN_DELTA_FLOOR = 5000;

static const cpumask cpu_single_masks[NR_CPUS] = {{{1ul << 0}}, {{1ul << 1}}, {{1ul << 2}}, {{1ul << 3}}};
static_assert(NR_CPUS == 4, "one single-CPU mask per CPU");

const cpumask *cpumask_of_cpu(unsigned int cpu)
{
	return &cpu_single_masks[cpu < NR_CPUS ? cpu : 0];
}

u64 cev_delta2ns(unsigned long latch, clockevents_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;
	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 rnd = (u64)evt->mult - 1;
	// A shift that loses bits gives the largest representable delta.
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ull;
	// Round up for the lower bound; for the upper bound only when the
	// device is not faster than 1 GHz, which would round above its limit.
	if ((~0ull - clc > rnd) && (!ismax || evt->mult <= (1ull << evt->shift)))
		clc += rnd;
	clc = div64_u64(clc, evt->mult);
	// A delta under one microsecond is never used.
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, clockevents_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

void clockevents_config(clockevents_device *dev, u32 freq)
{
	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;
	u64 sec = dev->max_delta_cycles / freq;
	if (!sec)
		sec = 1;
	else if (sec > 600 && dev->max_delta_cycles > UINT_MAX)
		sec = 600;
	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_cycles, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_cycles, dev, true);
}

static int __clockevents_switch_state(clockevents_device *dev, clock_event_state state)
{
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", (int)dev->state))
			return -EINVAL;
		return dev->set_oneshot_stopped ? dev->set_oneshot_stopped(dev) : 0;
	}
	return -ENOSYS;
}

void clockevents_switch_state(clockevents_device *dev, clock_event_state state)
{
	if (dev->state == state)
		return;
	if (__clockevents_switch_state(dev, state))
		return;
	dev->state = state;
	// A one-shot device converts deltas with mult; never let it be 0.
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_shutdown(clockevents_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

int clockevents_tick_resume(clockevents_device *dev)
{
	return dev->tick_resume ? dev->tick_resume(dev) : 0;
}

static u64 ns_to_ticks(const clockevents_device *dev, u64 delta)
{
	return (delta * dev->mult) >> dev->shift;
}

// The shortest delta the device takes. After MIN_DELTA_TRIES refusals at
// one minimum the minimum grows by half (at least to 5 us), up to one tick;
// past that the device is given up on.
static int clockevents_program_min_delta(clockevents_device *dev)
{
	for (int i = 0;;) {
		dev->next_event = ktime_get() + (ktime_t)dev->min_delta_ns;
		if (clockevent_state_shutdown(dev))
			return 0;
		dev->retries++;
		unsigned long clc = (unsigned long)ns_to_ticks(dev, dev->min_delta_ns);
		if (dev->set_next_event(clc, dev) == 0)
			return 0;
		if (++i < MIN_DELTA_TRIES)
			continue;
		if (dev->min_delta_ns >= MIN_DELTA_LIMIT) {
			printk_deferred(KERN_WARNING "CE: Reprogramming failure. Giving up\n");
			dev->next_event = KTIME_MAX;
			return -ETIME;
		}
		if (dev->min_delta_ns < MIN_DELTA_FLOOR)
			dev->min_delta_ns = MIN_DELTA_FLOOR;
		else
			dev->min_delta_ns += dev->min_delta_ns >> 1;
		if (dev->min_delta_ns > MIN_DELTA_LIMIT)
			dev->min_delta_ns = MIN_DELTA_LIMIT;
		// The caller may hold timer locks: no direct console output.
		printk_deferred(KERN_WARNING "CE: %s increased min_delta_ns to %llu nsec\n",
				dev->name ? dev->name : "?", (unsigned long long)dev->min_delta_ns);
		i = 0;
	}
}

int clockevents_program_event(clockevents_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;
	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;
	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", (int)dev->state);

	if (dev->features & CLOCK_EVT_FEAT_KTIME)
		return dev->set_next_time(expires, dev);

	s64 delta = expires - ktime_get();
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;

	u64 d = (u64)delta;
	if (d > dev->max_delta_ns)
		d = dev->max_delta_ns;
	if (d < dev->min_delta_ns)
		d = dev->min_delta_ns;
	int rc = dev->set_next_event((unsigned long)ns_to_ticks(dev, d), dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

// Offers every released device again, newest registration first.
static void clockevents_notify_released(void)
{
	while (!list_empty(&clockevents_released)) {
		clockevents_device *dev = list_entry(clockevents_released.next, clockevents_device, list);
		list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

void clockevents_register_device(clockevents_device *dev)
{
	dev->state = CLOCK_EVT_STATE_DETACHED;
	if (!dev->cpumask) {
		WARN_ON(num_possible_cpus() > 1);
		dev->cpumask = cpumask_of_cpu(smp_processor_id());
	}
	if (dev->cpumask->bits[0] == ~0ul) {
		WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
		static cpumask possible_mask;
		possible_mask = cpumask_of_bits(cpu_possible_bits);
		dev->cpumask = &possible_mask;
	}
	spin_lock_irqsave_guard g(&clockevent_list_lock);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released();
}

void clockevents_config_and_register(clockevents_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_delta_cycles = min_delta;
	dev->max_delta_cycles = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

int __clockevents_update_freq(clockevents_device *dev, u32 freq)
{
	clockevents_config(dev, freq);
	if (clockevent_state_oneshot(dev))
		return clockevents_program_event(dev, dev->next_event, false);
	if (clockevent_state_periodic(dev))
		return __clockevents_switch_state(dev, CLOCK_EVT_STATE_PERIODIC);
	return 0;
}

int clockevents_update_freq(clockevents_device *dev, u32 freq)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = tick_broadcast_update_freq(dev, freq);
	if (ret == -ENODEV)
		ret = __clockevents_update_freq(dev, freq);
	local_irq_restore(flags);
	return ret;
}

void clockevents_handle_noop(clockevents_device *dev)
{
	(void)dev;
}

void clockevents_exchange_device(clockevents_device *old, clockevents_device *newdev)
{
	if (old) {
		module_put(old->owner);
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (newdev) {
		BUG_ON(!clockevent_state_detached(newdev));
		clockevents_shutdown(newdev);
	}
}

void clockevents_suspend(void)
{
	clockevents_device *dev;
	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
}

void clockevents_resume(void)
{
	clockevents_device *dev;
	list_for_each_entry(dev, &clockevent_devices, list)
		if (dev->resume && !clockevent_state_detached(dev))
			dev->resume(dev);
}

// --- Unbinding ---------------------------------------------------------------

// A detached device, or else the best detached replacement on this CPU,
// is taken off the list. Runs on the CPU whose tick device ced is.
static int __clockevents_try_unbind(clockevents_device *ced, int cpu)
{
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == per_cpu(tick_cpu_device, cpu).event_device ? -EAGAIN : -EBUSY;
}

static int clockevents_replace(clockevents_device *ced)
{
	clockevents_device *dev, *newdev = nullptr;
	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	if (!newdev)
		return -EBUSY;
	tick_install_replacement(newdev);
	list_del_init(&ced->list);
	return 0;
}

struct ce_unbind {
	clockevents_device *ce;
	int res;
};

static void __clockevents_unbind(void *arg)
{
	ce_unbind *cu = (ce_unbind *)arg;
	spin_lock_guard g(&clockevent_list_lock);
	int res = __clockevents_try_unbind(cu->ce, (int)smp_processor_id());
	if (res == -EAGAIN)
		res = clockevents_replace(cu->ce);
	cu->res = res;
}

// The unbind of an active device runs on its CPU.
static int clockevents_unbind(clockevents_device *ced, int cpu)
{
	ce_unbind cu = {ced, -ENODEV};
	if (cpu == (int)smp_processor_id()) {
		unsigned long flags;
		local_irq_save(flags);
		__clockevents_unbind(&cu);
		local_irq_restore(flags);
		return cu.res;
	}
	int ret = smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
	return ret ? ret : cu.res;
}

int clockevents_unbind_device(clockevents_device *ced, int cpu)
{
	mutex_lock(&clockevent_sysfs_mutex);
	int ret = clockevents_unbind(ced, cpu);
	mutex_unlock(&clockevent_sysfs_mutex);
	return ret;
}

int clockevents_unbind_name(const char *name, unsigned int cpu)
{
	mutex_lock(&clockevent_sysfs_mutex);
	clockevents_device *ce = nullptr;
	int ret = -ENODEV;
	{
		spin_lock_irqsave_guard g(&clockevent_list_lock);
		clockevents_device *iter;
		list_for_each_entry(iter, &clockevent_devices, list) {
			if (!strcmp(iter->name, name)) {
				ret = __clockevents_try_unbind(iter, (int)cpu);
				ce = iter;
				break;
			}
		}
	}
	if (ret == -EAGAIN)
		ret = clockevents_unbind(ce, (int)cpu);
	mutex_unlock(&clockevent_sysfs_mutex);
	return ret;
}

// --- sysfs ----------------------------------------------------------------------

// /sys/devices/system/clockevents: one device per possible CPU and one for
// the broadcast device.

static const bus_type clockevents_subsys = {
	.name = "clockevents",
	.dev_name = "clockevent",
};

static DEFINE_PER_CPU(device, tick_percpu_dev);
static device tick_bc_dev;

static ssize_t current_device_show(device *dev, device_attribute *, char *buf)
{
	spin_lock_irqsave_guard g(&clockevent_list_lock);
	cpu_tick_device *td = dev == &tick_bc_dev ? tick_get_broadcast_device() : tick_get_device((int)dev->id);
	if (!td || !td->event_device)
		return 0;
	return sysfs_emit(buf, "%s\n", td->event_device->name);
}

static ssize_t unbind_device_store(device *dev, device_attribute *, const char *buf, size_t count)
{
	char name[CS_NAME_LEN];
	if (!count || count >= sizeof(name))
		return -EINVAL;
	size_t len = count;
	if (buf[len - 1] == '\n')
		len--;
	memcpy(name, buf, len);
	name[len] = 0;
	int ret = clockevents_unbind_name(name, dev->id);
	return ret ? ret : (ssize_t)count;
}

static device_attribute dev_attr_current_device = DEVICE_ATTR_INIT(current_device, 0444, current_device_show, nullptr);
static device_attribute dev_attr_unbind_device = DEVICE_ATTR_INIT(unbind_device, 0200, nullptr, unbind_device_store);

static int __init clockevents_init_sysfs(void)
{
	int err = subsys_system_register(&clockevents_subsys, nullptr);
	if (err)
		return err;
	tick_bc_dev.init_name = "broadcast";
	tick_bc_dev.bus = &clockevents_subsys;
	err = device_register(&tick_bc_dev);
	if (!err)
		err = device_create_file(&tick_bc_dev, &dev_attr_current_device);
	unsigned int cpu;
	for_each_possible_cpu(cpu) {
		if (err)
			break;
		device *dev = &per_cpu(tick_percpu_dev, cpu);
		dev->id = cpu;
		dev->bus = &clockevents_subsys;
		err = device_register(dev);
		if (!err)
			err = device_create_file(dev, &dev_attr_current_device);
		if (!err)
			err = device_create_file(dev, &dev_attr_unbind_device);
	}
	return err;
}
device_initcall(clockevents_init_sysfs);

// --- CPU hot-plug -------------------------------------------------------------

void tick_offline_cpu(unsigned int cpu)
{
	spin_lock_guard g(&clockevent_list_lock);
	tick_broadcast_offline(cpu);
}

void tick_cleanup_dead_cpu(int cpu)
{
	spin_lock_irqsave_guard g(&clockevent_list_lock);
	tick_shutdown((unsigned int)cpu);
	clockevents_device *dev, *tmp;
	list_for_each_entry_safe(dev, tmp, &clockevents_released, list)
		list_del(&dev->list);
	// Devices that served only the dead CPU are forgotten.
	list_for_each_entry_safe(dev, tmp, &clockevent_devices, list) {
		if (dev->cpumask->bits[0] == (1ul << cpu) && !tick_is_broadcast_device(dev)) {
			BUG_ON(!clockevent_state_detached(dev));
			list_del(&dev->list);
		}
	}
}

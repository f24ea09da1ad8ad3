// Clock-event devices: timers that raise one interrupt at a chosen time or a
// steady stream at a fixed rate. Drivers describe a device in a
// clockevents_device record and register it; the tick layer picks each
// CPU's tick device among the registered ones and installs the handler.
//
// Locking: clockevent_list_lock (interrupts off) guards the device list,
// the released list, registration, exchange and unbinding; the tick layer's
// choice of a device runs under it. A per-CPU device is programmed and
// switched only on its own CPU with interrupts off, without a lock.
#pragma once

#include <omvek/types.h>
#include <omvek/cpumask.h>
#include <omvek/hrtimer.h>
#include <omvek/ktime.h>
#include <omvek/list.h>

struct module;

// Operating states; the numbers show in the "Current state: %d" warning.
enum clock_event_state : int {
	CLOCK_EVT_STATE_DETACHED = 0,
	CLOCK_EVT_STATE_SHUTDOWN = 1,
	CLOCK_EVT_STATE_PERIODIC = 2,
	CLOCK_EVT_STATE_ONESHOT = 3,
	CLOCK_EVT_STATE_ONESHOT_STOPPED = 4,
};

// Capability bits (clockevents_device.features).
#define CLOCK_EVT_FEAT_PERIODIC 0x000001u
#define CLOCK_EVT_FEAT_ONESHOT 0x000002u
#define CLOCK_EVT_FEAT_KTIME 0x000004u
#define CLOCK_EVT_FEAT_C3STOP 0x000008u
#define CLOCK_EVT_FEAT_DUMMY 0x000010u
#define CLOCK_EVT_FEAT_DYNIRQ 0x000020u
#define CLOCK_EVT_FEAT_PERCPU 0x000040u
#define CLOCK_EVT_FEAT_HRTIMER 0x000080u

struct clockevents_device {
	// Called from the device's interrupt; installed by the tick layer,
	// clockevents_handle_noop while the device is not in use.
	void (*event_handler)(clockevents_device *dev);
	// Programs an expiry ticks device cycles from now; nonzero when the
	// delta is too short.
	int (*set_next_event)(unsigned long ticks, clockevents_device *dev);
	// Absolute expiry, for devices with the KTIME feature.
	int (*set_next_time)(ktime_t expires, clockevents_device *dev);
	ktime_t next_event;
	u64 max_delta_ns;
	u64 min_delta_ns;		// may grow when programming keeps failing
	u32 mult;			// ticks = (ns * mult) >> shift
	u32 shift;
	clock_event_state state;	// changed only through clockevents_switch_state
	unsigned int features;
	unsigned long retries;
	int (*set_state_periodic)(clockevents_device *dev);
	int (*set_state_oneshot)(clockevents_device *dev);
	int (*set_oneshot_stopped)(clockevents_device *dev);
	int (*set_state_shutdown)(clockevents_device *dev);
	int (*tick_resume)(clockevents_device *dev);
	void (*broadcast)(const struct cpumask *mask);
	void (*suspend)(clockevents_device *dev);
	void (*resume)(clockevents_device *dev);
	unsigned long min_delta_cycles;
	unsigned long max_delta_cycles;
	const char *name;
	int rating;
	int irq;			// negative: no interrupt of its own
	int bound_processor;
	const struct cpumask *cpumask;
	list_head list;			// device list or released list
	module *owner;
};

static inline bool clockevent_state_detached(const clockevents_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_DETACHED;
}
static inline bool clockevent_state_shutdown(const clockevents_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_SHUTDOWN;
}
static inline bool clockevent_state_periodic(const clockevents_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_PERIODIC;
}
static inline bool clockevent_state_oneshot(const clockevents_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_ONESHOT;
}
static inline bool clockevent_state_oneshot_stopped(const clockevents_device *dev)
{
	return dev->state == CLOCK_EVT_STATE_ONESHOT_STOPPED;
}

// A single-CPU mask, for per-CPU devices.
const cpumask *cpumask_of_cpu(unsigned int cpu);

// Registers dev (detached) at the head of the device list and offers it to
// the tick layer, then offers every released device again.
void clockevents_register_device(clockevents_device *dev);
// Stores the tick limits, sets the conversion for freq Hz and registers.
void clockevents_config_and_register(clockevents_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta);
// Sets mult, shift and the nanosecond limits for freq Hz (one-shot devices).
void clockevents_config(clockevents_device *dev, u32 freq);
// Device ticks to nanoseconds, rounded up: the lower bound of a delta.
u64 clockevent_delta2ns(unsigned long latch, clockevents_device *evt);
// Device ticks to nanoseconds for a lower (false) or upper (true) bound;
// never below 1000 ns.
u64 cev_delta2ns(unsigned long latch, clockevents_device *evt, bool ismax);
void clockevents_switch_state(clockevents_device *dev, clock_event_state state);
// Switches to shutdown and forgets the programmed expiry.
void clockevents_shutdown(clockevents_device *dev);
int clockevents_tick_resume(clockevents_device *dev);
// Programs an absolute monotonic expiry: 0, or -ETIME when it has passed
// (without force) or the device keeps refusing even its longest minimum.
[[nodiscard]] int clockevents_program_event(clockevents_device *dev, ktime_t expires, bool force);
// Changes the device's frequency (interrupts off inside): 0, or -ENOSYS
// for a periodic device without the periodic feature.
int clockevents_update_freq(clockevents_device *dev, u32 freq);
int __clockevents_update_freq(clockevents_device *dev, u32 freq);
// Releases old (detached, to the released list, module reference dropped)
// and prepares new (must be detached; shut down). Either may be null.
void clockevents_exchange_device(clockevents_device *old, clockevents_device *newdev);
void clockevents_handle_noop(clockevents_device *dev);
void clockevents_suspend(void);
void clockevents_resume(void);
// Unbinds dev from cpu's tick: 0, -ENODEV, -EBUSY.
[[nodiscard]] int clockevents_unbind_device(clockevents_device *dev, int cpu);
// The sysfs unbind of a name written to cpu's "unbind_device": 0, -ENODEV,
// -EBUSY or -EAGAIN (then unbound on that CPU).
[[nodiscard]] int clockevents_unbind_name(const char *name, unsigned int cpu);
// CPU hot-plug: the outgoing CPU leaves the broadcast layer; later a
// surviving CPU cleans up the dead CPU's devices.
void tick_offline_cpu(unsigned int cpu);
void tick_cleanup_dead_cpu(int cpu);

// The broadcast tick with a fixture broadcast device standing in for the
// global one: deep-idle entry hands this CPU's expiry over, exit takes it
// back, a passed expiry goes to the force mask and the next broadcast
// interrupt wakes the CPU; broadcast requests of the idle drivers.
#include <omvek/ktest.h>
#include <omvek/clockchips.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/smp.h>
#include <omvek/tick.h>
#include <omvek/timekeeping.h>
#include "../tick-internal.h"

namespace {

constexpr ktime_t MSEC = 1000000;

struct fixture_bc {
	clockevents_device ce;
	unsigned int programs;
	unsigned long last_delta;
	unsigned int shutdowns;
};

fixture_bc fbc;

int fbc_next(unsigned long delta, clockevents_device *)
{
	fbc.programs++;
	fbc.last_delta = delta;
	return 0;
}

int fbc_shutdown(clockevents_device *)
{
	fbc.shutdowns++;
	return 0;
}

int fbc_oneshot(clockevents_device *)
{
	return 0;
}

// Swaps the fixture in as the one-shot broadcast device of this CPU's
// world, with interrupts off, and puts everything back afterwards.
struct broadcast_fixture {
	cpu_tick_device saved_bc;
	clockevents_device *dev;
	ktime_t saved_next;
	clock_event_state saved_state;
	unsigned long flags;

	broadcast_fixture()
	{
		local_irq_save(flags);
		fbc = {};
		fbc.ce.set_next_event = fbc_next;
		fbc.ce.set_state_shutdown = fbc_shutdown;
		fbc.ce.set_state_oneshot = fbc_oneshot;
		fbc.ce.mult = 1;
		fbc.ce.shift = 0;
		fbc.ce.min_delta_ns = 1000;
		fbc.ce.max_delta_ns = 1000000000000ull;
		fbc.ce.features = CLOCK_EVT_FEAT_ONESHOT;
		fbc.ce.name = "fixture-bc";
		fbc.ce.irq = -1;
		fbc.ce.cpumask = cpumask_of_cpu(smp_processor_id());
		saved_bc = *tick_get_broadcast_device();
		*tick_get_broadcast_device() = {&fbc.ce, TICKDEV_MODE_ONESHOT};
		// Installs the one-shot handler; nobody sleeps yet.
		tick_broadcast_switch_to_oneshot();
		dev = tick_get_device((int)smp_processor_id())->event_device;
		saved_next = dev->next_event;
		saved_state = dev->state;
	}
	~broadcast_fixture()
	{
		// A case that failed half-way may leave this CPU forced: the
		// broadcast interrupt it waits for clears that, or the real
		// idle loop would be refused deep idle with nobody to wake it.
		if (tick_check_broadcast_expired()) {
			dev->next_event = KTIME_MAX;
			fbc.ce.event_handler(&fbc.ce);
		}
		tick_broadcast_clear_oneshot((int)smp_processor_id());
		*tick_get_broadcast_device() = saved_bc;
		clockevents_switch_state(dev, saved_state);
		if (saved_state == CLOCK_EVT_STATE_ONESHOT)
			(void)tick_program_event(saved_next, 1);
		local_irq_restore(flags);
	}
	broadcast_fixture(const broadcast_fixture &) = delete;
	broadcast_fixture &operator=(const broadcast_fixture &) = delete;
};

bool in_oneshot_mask()
{
	return cpumask_test_cpu(smp_processor_id(), tick_get_broadcast_oneshot_mask());
}

void tc_deep_idle_hands_the_expiry_over(ktest *t)
{
	broadcast_fixture fx;
	if (fx.saved_state != CLOCK_EVT_STATE_ONESHOT)
		KTEST_SKIP(t, "the tick is not one-shot");
	KEXPECT_TRUE(t, fbc.ce.event_handler != nullptr);
	// Far enough ahead that a host that stalls the guest for a while in
	// a run on real time does not make it pass before the exit.
	ktime_t expiry = ktime_get() + 1000 * MSEC;
	fx.dev->next_event = expiry;

	KEXPECT_EQ(t, __tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	KEXPECT_TRUE(t, in_oneshot_mask());
	KEXPECT_TRUE(t, clockevent_state_shutdown(fx.dev));
	// The broadcast device now fires for this CPU's expiry.
	KEXPECT_EQ(t, fbc.ce.next_event, expiry);
	KEXPECT_EQ(t, fbc.programs, 1u);
	// Entering again changes nothing.
	KEXPECT_EQ(t, __tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	KEXPECT_EQ(t, fbc.programs, 1u);

	// Woken early: the CPU runs its own device again for the same expiry.
	KEXPECT_EQ(t, __tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);
	KEXPECT_FALSE(t, in_oneshot_mask());
	KEXPECT_TRUE(t, clockevent_state_oneshot(fx.dev));
	KEXPECT_EQ(t, fx.dev->next_event, expiry);
	KEXPECT_FALSE(t, tick_check_broadcast_expired());
}

void tc_passed_expiry_goes_to_the_force_mask(ktest *t)
{
	broadcast_fixture fx;
	if (fx.saved_state != CLOCK_EVT_STATE_ONESHOT)
		KTEST_SKIP(t, "the tick is not one-shot");
	fx.dev->next_event = ktime_get() + 5 * MSEC;
	KEXPECT_EQ(t, __tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), 0);
	// Time passes beyond the expiry before the CPU leaves deep idle
	// for another reason.
	fx.dev->next_event = ktime_get() - 1;
	unsigned int programs = fbc.programs;
	KEXPECT_EQ(t, __tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);
	KEXPECT_FALSE(t, in_oneshot_mask());
	KEXPECT_TRUE(t, tick_check_broadcast_expired());
	// Not reprogrammed: the next broadcast interrupt wakes it.
	KEXPECT_EQ(t, fbc.programs, programs);
	// Entering deep idle while forced is refused.
	KEXPECT_EQ(t, __tick_broadcast_oneshot_control(TICK_BROADCAST_ENTER), -EBUSY);
	KEXPECT_EQ(t, __tick_broadcast_oneshot_control(TICK_BROADCAST_EXIT), 0);

	// The broadcast interrupt: the forced CPU is this one, whose own
	// handler runs; the force mask is empty again.
	fx.dev->next_event = KTIME_MAX;
	fbc.ce.event_handler(&fbc.ce);
	KEXPECT_FALSE(t, tick_check_broadcast_expired());
	KEXPECT_EQ(t, fbc.ce.next_event, KTIME_MAX);
}

// Idle drivers ask for broadcast for a CPU whose device stops in deep idle.
void tc_broadcast_control_on_off(ktest *t)
{
	broadcast_fixture fx;
	if (!(fx.dev->features & CLOCK_EVT_FEAT_C3STOP))
		KTEST_SKIP(t, "this CPU's timer keeps running in deep idle");
	unsigned int cpu = smp_processor_id();
	tick_broadcast_control(TICK_BROADCAST_ON);
	KEXPECT_TRUE(t, cpumask_test_cpu(cpu, tick_get_broadcast_mask()));
	unsigned int shutdowns = fbc.shutdowns;
	tick_broadcast_control(TICK_BROADCAST_OFF);
	KEXPECT_FALSE(t, cpumask_test_cpu(cpu, tick_get_broadcast_mask()));
	// Nobody depends on the broadcast device any more.
	KEXPECT_EQ(t, fbc.shutdowns, shutdowns + 1);
}

// A device without a broadcast device of its own choice: the rules of
// installation.
void tc_install_rules(ktest *t)
{
	unsigned long flags;
	local_irq_save(flags);
	cpu_tick_device saved = *tick_get_broadcast_device();
	static clockevents_device percpu_dev, c3_dev;
	percpu_dev = {};
	percpu_dev.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_PERCPU | CLOCK_EVT_FEAT_C3STOP;
	percpu_dev.cpumask = cpumask_of_cpu(smp_processor_id());
	percpu_dev.rating = 1000;
	percpu_dev.name = "fixture-percpu";
	c3_dev = percpu_dev;
	c3_dev.features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP;
	c3_dev.name = "fixture-c3";
	// Neither a per-CPU device nor one that stops in deep idle can serve
	// as the broadcast device, however well rated.
	tick_install_broadcast_device(&percpu_dev, (int)smp_processor_id());
	tick_install_broadcast_device(&c3_dev, (int)smp_processor_id());
	bool unchanged = tick_get_broadcast_device()->event_device == saved.event_device;
	bool no_wakeup = tick_get_wakeup_device((int)smp_processor_id()) != &percpu_dev;
	*tick_get_broadcast_device() = saved;
	local_irq_restore(flags);
	KEXPECT_TRUE(t, unchanged);
	KEXPECT_TRUE(t, no_wakeup);
	KEXPECT_FALSE(t, tick_is_broadcast_device(&c3_dev));
}

} // namespace

KTEST_SUITE(tick_broadcast, KTEST_CASE(tc_deep_idle_hands_the_expiry_over),
	    KTEST_CASE(tc_passed_expiry_goes_to_the_force_mask), KTEST_CASE(tc_broadcast_control_on_off),
	    KTEST_CASE(tc_install_rules));

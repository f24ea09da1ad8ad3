// Clock-event devices and the tick layer, driven with software devices that
// record what they are asked to do.
#include <omvek/ktest.h>
#include <omvek/clockchips.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/preempt.h>
#include <omvek/slab.h>
#include <omvek/timer.h>
#include <asm/apic.h>
#include <asm/msr.h>
#include <asm/tsc.h>
#include <asm/vdso/processor.h>
#include <omvek/jiffies.h>
#include <omvek/moduleparam.h>
#include <omvek/string.h>
#include <omvek/tick.h>
#include <omvek/hrtimer.h>
#include "../tick-internal.h"

namespace {

// A device without hardware: one tick per nanosecond, with counters for
// every operation and a way to refuse programming.
struct fake_dev {
	clockevents_device ce;
	unsigned int periodic_calls, oneshot_calls, shutdown_calls, stopped_calls, program_calls;
	unsigned long last_ticks;
	int refuse;		// set_next_event fails this many times (-1: always)
	int state_result;	// what the state callbacks answer
};

fake_dev *to_fake(clockevents_device *ce) { return container_of(ce, fake_dev, ce); }

int fake_next_event(unsigned long ticks, clockevents_device *ce)
{
	fake_dev *f = to_fake(ce);
	f->program_calls++;
	f->last_ticks = ticks;
	if (f->refuse) {
		if (f->refuse > 0)
			f->refuse--;
		return -ETIME;
	}
	return 0;
}
int fake_periodic(clockevents_device *ce) { to_fake(ce)->periodic_calls++; return to_fake(ce)->state_result; }
int fake_oneshot(clockevents_device *ce) { to_fake(ce)->oneshot_calls++; return to_fake(ce)->state_result; }
int fake_shutdown(clockevents_device *ce) { to_fake(ce)->shutdown_calls++; return to_fake(ce)->state_result; }
int fake_stopped(clockevents_device *ce) { to_fake(ce)->stopped_calls++; return to_fake(ce)->state_result; }

cpumask all_cpus_mask = {{(1ul << NR_CPUS) - 1}};

void fake_init(fake_dev *f, const char *name, unsigned int features, int rating, bool percpu)
{
	memset(f, 0, sizeof(*f));
	f->ce.set_next_event = fake_next_event;
	f->ce.features = features;
	f->ce.set_state_periodic = fake_periodic;
	f->ce.set_state_oneshot = fake_oneshot;
	f->ce.set_oneshot_stopped = fake_stopped;
	f->ce.set_state_shutdown = fake_shutdown;
	f->ce.name = name;
	f->ce.rating = rating;
	f->ce.irq = -1;
	f->ce.cpumask = percpu ? cpumask_of_cpu(0) : &all_cpus_mask;
	f->ce.mult = 1u << 20;	// 1 tick per ns
	f->ce.shift = 20;
	f->ce.min_delta_ns = 1000;
	f->ce.max_delta_ns = 50000000;
	f->ce.min_delta_cycles = 1000;
	f->ce.max_delta_cycles = 50000000;
	INIT_LIST_HEAD(&f->ce.list);
}

// CPU 0 without a tick device for the case, interrupts off; on exit the
// fake devices leave the lists and CPU 0 gets its own device back.
// While the fakes are registered, the broadcast layer is periodic and
// held by a device no fake outrates, so that none of them becomes it.
clockevents_device broadcast_holder = {
	.features = CLOCK_EVT_FEAT_ONESHOT,
	.name = "holder",
	.rating = __INT_MAX__,
	.irq = -1,
};

struct tick_fixture {
	cpu_tick_device saved_td;
	cpu_tick_device saved_bc;
	void (*saved_handler)(clockevents_device *);
	int saved_owner;
	ktime_t saved_next;
	unsigned long flags;
	fake_dev *fakes[4] = {};
	unsigned int nfakes = 0;

	tick_fixture()
	{
		local_irq_save(flags);
		saved_bc = *tick_get_broadcast_device();
		*tick_get_broadcast_device() = {&broadcast_holder, TICKDEV_MODE_PERIODIC};
		saved_td = per_cpu(tick_cpu_device, 0);
		// Softirqs run at the exit of a faked tick with interrupts on, so
		// the real one-shot device may still fire meanwhile: its timer
		// interrupt would then program the fake device in its place and
		// leave itself unarmed. It idles until the destructor rearms it.
		saved_handler = nullptr;
		if (saved_td.event_device && saved_td.mode == TICKDEV_MODE_ONESHOT) {
			saved_handler = saved_td.event_device->event_handler;
			saved_td.event_device->event_handler = clockevents_handle_noop;
		}
		saved_owner = jiffies_owner_cpu;
		saved_next = next_period_time;
		per_cpu(tick_cpu_device, 0) = {nullptr, TICKDEV_MODE_PERIODIC};
		jiffies_owner_cpu = TICK_DO_TIMER_BOOT;
	}
	void add(fake_dev *f) { fakes[nfakes++] = f; }
	~tick_fixture()
	{
		spin_lock(&clockevent_list_lock);
		for (unsigned int i = 0; i < nfakes; i++)
			list_del_init(&fakes[i]->ce.list);
		spin_unlock(&clockevent_list_lock);
		per_cpu(tick_cpu_device, 0) = saved_td;
		*tick_get_broadcast_device() = saved_bc;
		jiffies_owner_cpu = saved_owner;
		next_period_time = saved_next;
		if (saved_handler) {
			clockevents_device *real = saved_td.event_device;
			real->event_handler = saved_handler;
			// An event now lets the handler find what is due and
			// rearm for the rest.
			if (clockevent_state_oneshot(real))
				(void)clockevents_program_event(real, ktime_get(), true);
		}
		local_irq_restore(flags);
	}
	tick_fixture(const tick_fixture &) = delete;
	tick_fixture &operator=(const tick_fixture &) = delete;
};

void tc_delta2ns(ktest *t)
{
	struct row {
		unsigned long latch;
		u32 mult, shift;
		bool ismax;
		u64 want;
	};
	static const row rows[] = {
		{5000, 1u << 20, 20, false, 5000},	// exact
		{10, 1u << 20, 20, false, 1000},	// under 1 us reads 1 us
		{3001, 3, 1, false, 2001},		// lower bound rounds up
		{3001, 3, 1, true, 2000},		// faster than 1 GHz: upper bound does not
		{1001, 1u << 19, 20, true, 2002},	// slower: both round up
		{0x7fffffff, 0x80000000u, 40, false, 0x1ffffffffull},	// shift overflow: largest delta
	};
	for (const row &r : rows) {
		clockevents_device ce = {};
		ce.mult = r.mult;
		ce.shift = r.shift;
		KEXPECT_EQ(t, cev_delta2ns(r.latch, &ce, r.ismax), r.want);
	}
}

void tc_switch_state(ktest *t)
{
	struct row {
		unsigned int features;
		clock_event_state from, to;
		int result;
		clock_event_state want;
		unsigned int calls;	// callbacks expected
	};
	constexpr unsigned int P = CLOCK_EVT_FEAT_PERIODIC, O = CLOCK_EVT_FEAT_ONESHOT, D = CLOCK_EVT_FEAT_DUMMY;
	static const row rows[] = {
		{P | O, CLOCK_EVT_STATE_SHUTDOWN, CLOCK_EVT_STATE_PERIODIC, 0, CLOCK_EVT_STATE_PERIODIC, 1},
		{O, CLOCK_EVT_STATE_SHUTDOWN, CLOCK_EVT_STATE_PERIODIC, 0, CLOCK_EVT_STATE_SHUTDOWN, 0},
		{P, CLOCK_EVT_STATE_SHUTDOWN, CLOCK_EVT_STATE_ONESHOT, 0, CLOCK_EVT_STATE_SHUTDOWN, 0},
		{P | O, CLOCK_EVT_STATE_SHUTDOWN, CLOCK_EVT_STATE_ONESHOT, -EINVAL, CLOCK_EVT_STATE_SHUTDOWN, 1},
		{P | O, CLOCK_EVT_STATE_ONESHOT, CLOCK_EVT_STATE_ONESHOT_STOPPED, 0, CLOCK_EVT_STATE_ONESHOT_STOPPED, 1},
		{P | O, CLOCK_EVT_STATE_PERIODIC, CLOCK_EVT_STATE_DETACHED, 0, CLOCK_EVT_STATE_DETACHED, 1},
		{P | O, CLOCK_EVT_STATE_PERIODIC, CLOCK_EVT_STATE_PERIODIC, 0, CLOCK_EVT_STATE_PERIODIC, 0},
		{P | O | D, CLOCK_EVT_STATE_SHUTDOWN, CLOCK_EVT_STATE_PERIODIC, 0, CLOCK_EVT_STATE_PERIODIC, 0},
	};
	for (const row &r : rows) {
		fake_dev f;
		fake_init(&f, "fake", r.features, 1, true);
		f.ce.state = r.from;
		f.state_result = r.result;
		clockevents_switch_state(&f.ce, r.to);
		KEXPECT_EQ(t, f.ce.state, r.want);
		KEXPECT_EQ(t, f.periodic_calls + f.oneshot_calls + f.shutdown_calls + f.stopped_calls, r.calls);
	}
}

void tc_program_event(ktest *t)
{
	fake_dev f;
	fake_init(&f, "fake", CLOCK_EVT_FEAT_ONESHOT, 1, true);
	f.ce.state = CLOCK_EVT_STATE_ONESHOT;

	// A future expiry is converted at 1 tick per ns, minus the time taken.
	ktime_t now = ktime_get();
	KEXPECT_EQ(t, clockevents_program_event(&f.ce, now + 1000000, false), 0);
	KEXPECT_TRUE(t, f.last_ticks <= 1000000 && f.last_ticks > 900000);
	KEXPECT_EQ(t, f.ce.next_event, now + 1000000);

	// Beyond the longest delta: clamped.
	KEXPECT_EQ(t, clockevents_program_event(&f.ce, ktime_get() + 3000000000ll, false), 0);
	KEXPECT_EQ(t, f.last_ticks, 50000000ul);

	// In the past: -ETIME without force, the requested time kept.
	unsigned int calls = f.program_calls;
	ktime_t past = ktime_get() - 5000;
	KEXPECT_EQ(t, clockevents_program_event(&f.ce, past, false), -ETIME);
	KEXPECT_EQ(t, f.ce.next_event, past);
	KEXPECT_EQ(t, f.program_calls, calls);

	// ... and the minimum delta with force, counted as a retry.
	KEXPECT_EQ(t, clockevents_program_event(&f.ce, past, true), 0);
	KEXPECT_EQ(t, f.last_ticks, 1000ul);
	KEXPECT_EQ(t, f.ce.retries, 1ul);

	// A shut-down device only remembers the time.
	f.ce.state = CLOCK_EVT_STATE_SHUTDOWN;
	calls = f.program_calls;
	KEXPECT_EQ(t, clockevents_program_event(&f.ce, ktime_get() + 100000, false), 0);
	KEXPECT_EQ(t, f.program_calls, calls);
}

void tc_min_delta_grows_then_gives_up(ktest *t)
{
	fake_dev f;
	fake_init(&f, "refuser", CLOCK_EVT_FEAT_ONESHOT, 1, true);
	f.ce.state = CLOCK_EVT_STATE_ONESHOT;
	f.refuse = -1;
	u64 mark = ktest_log_mark();

	KEXPECT_EQ(t, clockevents_program_event(&f.ce, ktime_get() + 100000, true), -ETIME);
	// Three tries at each minimum: 1000, 5000, then +50 % up to one tick.
	unsigned int levels = 1, raised = 0;
	for (u64 m = 1000; m < 10000000; levels++, raised++)
		m = m < 5000 ? 5000 : (m + m / 2 > 10000000 ? 10000000 : m + m / 2);
	KEXPECT_EQ(t, f.ce.retries, 3ul * levels);
	KEXPECT_EQ(t, f.program_calls, 1 + 3 * levels);
	KEXPECT_EQ(t, f.ce.min_delta_ns, 10000000ull);
	KEXPECT_EQ(t, f.ce.next_event, KTIME_MAX);
	KEXPECT_EQ(t, ktest_log_count(mark, "CE: refuser increased min_delta_ns to "), (int)raised);
	KEXPECT_TRUE(t, ktest_log_has(mark, "CE: refuser increased min_delta_ns to 7500 nsec\n"));
	KEXPECT_TRUE(t, ktest_log_has(mark, "CE: Reprogramming failure. Giving up\n"));

	// A device that refuses twice gets there at the third try.
	fake_init(&f, "late", CLOCK_EVT_FEAT_ONESHOT, 1, true);
	f.ce.state = CLOCK_EVT_STATE_ONESHOT;
	f.refuse = 2;
	KEXPECT_EQ(t, clockevents_program_event(&f.ce, ktime_get() - 1, true), 0);
	KEXPECT_EQ(t, f.ce.min_delta_ns, 1000ull);
	KEXPECT_EQ(t, f.ce.retries, 3ul);
}

void tc_replacement_table(ktest *t)
{
	constexpr unsigned int P = CLOCK_EVT_FEAT_PERIODIC, O = CLOCK_EVT_FEAT_ONESHOT;
	struct row {
		const char *why;
		bool has_cur, cur_percpu;
		unsigned int cur_feat;
		int cur_rating;
		bool new_percpu;
		unsigned int new_feat;
		int new_rating;
		tick_device_mode mode;
		bool want;
	};
	static const row rows[] = {
		{"first device", false, false, 0, 0, false, P, 1, TICKDEV_MODE_PERIODIC, true},
		{"global higher rating keeps per-CPU", true, true, P | O, 100, false, P | O, 300, TICKDEV_MODE_PERIODIC, false},
		{"per-CPU lower rating beats global", true, false, P | O, 300, true, P | O, 100, TICKDEV_MODE_PERIODIC, true},
		{"no one-shot loses to one-shot", true, false, P | O, 100, true, P, 300, TICKDEV_MODE_PERIODIC, false},
		{"no one-shot in one-shot mode", false, false, 0, 0, true, P, 300, TICKDEV_MODE_ONESHOT, false},
		{"equal rating and mask", true, true, P | O, 100, true, P | O, 100, TICKDEV_MODE_PERIODIC, false},
		{"higher rating same mask", true, true, P | O, 100, true, P | O, 101, TICKDEV_MODE_PERIODIC, true},
	};
	ktest_restore<tick_device_mode> mode(&per_cpu(tick_cpu_device, 0).mode);
	for (const row &r : rows) {
		fake_dev cur, nd;
		fake_init(&cur, "cur", r.cur_feat, r.cur_rating, r.cur_percpu);
		fake_init(&nd, "new", r.new_feat, r.new_rating, r.new_percpu);
		per_cpu(tick_cpu_device, 0).mode = r.mode;
		if (tick_check_replacement(r.has_cur ? &cur.ce : nullptr, &nd.ce) != r.want)
			ktest_fail(t, __FILE__, __LINE__, "%s", r.why);
		t->checks++;
	}
	// A device that cannot serve this CPU never replaces.
	fake_dev other;
	fake_init(&other, "other", P | O, 500, false);
	other.ce.cpumask = cpumask_of_cpu(1);
	KEXPECT_FALSE(t, tick_check_replacement(nullptr, &other.ce));
}

// Registration picks the tick device, releases the replaced one and
// offers it again at the next registration.
void tc_register_and_release(ktest *t)
{
	tick_fixture fx;
	static fake_dev global, local, third;
	fake_init(&global, "global", CLOCK_EVT_FEAT_PERIODIC, 300, false);
	fake_init(&local, "local", CLOCK_EVT_FEAT_PERIODIC | CLOCK_EVT_FEAT_ONESHOT, 100, true);
	fake_init(&third, "third", CLOCK_EVT_FEAT_PERIODIC, 50, false);
	fx.add(&global);
	fx.add(&local);
	fx.add(&third);
	cpu_tick_device *td = &per_cpu(tick_cpu_device, 0);

	clockevents_register_device(&global.ce);
	KEXPECT_TRUE(t, td->event_device == &global.ce);
	KEXPECT_EQ(t, global.ce.state, CLOCK_EVT_STATE_PERIODIC);
	KEXPECT_TRUE(t, global.ce.event_handler == tick_handle_periodic);
	KEXPECT_EQ(t, jiffies_owner_cpu, 0);

	clockevents_register_device(&local.ce);
	KEXPECT_TRUE(t, td->event_device == &local.ce);
	KEXPECT_EQ(t, local.ce.state, CLOCK_EVT_STATE_PERIODIC);
	KEXPECT_EQ(t, global.ce.state, CLOCK_EVT_STATE_DETACHED);
	KEXPECT_TRUE(t, global.ce.event_handler == clockevents_handle_noop);
	// Released, then offered again after the new device: refused, it is
	// back at the head of the device list.
	KEXPECT_TRUE(t, local.ce.list.prev == &global.ce.list);

	// A global device does not displace the per-CPU one.
	clockevents_register_device(&third.ce);
	KEXPECT_TRUE(t, td->event_device == &local.ce);
	KEXPECT_TRUE(t, third.ce.list.next == &global.ce.list);
	KEXPECT_EQ(t, global.ce.state, CLOCK_EVT_STATE_DETACHED);

	// Unbinding: an unknown name, the active device with a detached
	// alternative, and a detached device.
	KEXPECT_EQ(t, clockevents_unbind_name("nosuch", 0), -ENODEV);
	KEXPECT_EQ(t, clockevents_unbind_name("third", 0), 0);
	KEXPECT_TRUE(t, list_empty(&third.ce.list));
	// The released global device becomes a better alternative than any
	// detached device of the machine's own.
	global.ce.cpumask = cpumask_of_cpu(0);
	KEXPECT_EQ(t, clockevents_unbind_name("local", 0), 0);
	KEXPECT_TRUE(t, td->event_device == &global.ce);
	KEXPECT_EQ(t, global.ce.state, CLOCK_EVT_STATE_PERIODIC);
}

// The owner's periodic tick advances the tick counter and the next
// period; a one-shot-only device is re-armed one period on each tick.
void tc_periodic_tick_and_emulation(ktest *t)
{
	// Expiries up to 35 ms back must still be positive times.
	while (ktime_get() < 50 * NSEC_PER_MSEC)
		cpu_relax();
	tick_fixture fx;
	static fake_dev dev;
	fake_init(&dev, "oneshot-only", CLOCK_EVT_FEAT_ONESHOT, 100, true);
	fx.add(&dev);
	clockevents_register_device(&dev.ce);
	cpu_tick_device *td = &per_cpu(tick_cpu_device, 0);
	KASSERT_TRUE(t, td->event_device == &dev.ce);
	KEXPECT_EQ(t, dev.ce.state, CLOCK_EVT_STATE_ONESHOT);
	ktime_t first = dev.ce.next_event;
	// The first period had begun already: the next one is armed.
	KEXPECT_EQ(t, first, next_period_time + TICK_NSEC);

	u64 j0 = jiffies_64;
	ktime_t p0 = next_period_time;
	// The expiry lies in the future: the handler runs one tick and arms
	// the next period.
	dev.ce.next_event = ktime_get() - TICK_NSEC / 2;
	ktime_t armed = dev.ce.next_event + TICK_NSEC;
	dev.ce.event_handler(&dev.ce);
	KEXPECT_EQ(t, jiffies_64, j0 + 1);
	KEXPECT_EQ(t, next_period_time, p0 + TICK_NSEC);
	KEXPECT_EQ(t, dev.ce.next_event, armed);

	// Three periods missed: with a good clock source the handler runs a
	// tick for each before an expiry in the future is accepted; with a
	// poor one it only moves the expiry on.
	j0 = jiffies_64;
	dev.ce.next_event = ktime_get() - 3 * TICK_NSEC - TICK_NSEC / 2;
	dev.ce.event_handler(&dev.ce);
	KEXPECT_EQ(t, jiffies_64, j0 + (timekeeping_valid_for_hres() ? 4 : 1));
	KEXPECT_TRUE(t, dev.ce.next_event > ktime_get());
}

struct wheel_probe {
	timer_list t;
	unsigned int fired;
	bool in_softirq;
};

void wheel_probe_fn(timer_list *tl)
{
	wheel_probe *p = from_timer(p, tl, t);
	p->fired++;
	p->in_softirq = in_serving_softirq() && !in_hardirq();
}

// One tick as the timer interrupt delivers it.
void tick_as_interrupt(clockevents_device *dev)
{
	irq_enter_rcu();
	dev->event_handler(dev);
	irq_exit_rcu();
}

// A due wheel timer fires from the TIMER softirq at the exit of the tick
// that made it due, not inside the tick itself.
void tc_tick_expires_wheel_timers(ktest *t)
{
	tick_fixture fx;
	static fake_dev dev;
	fake_init(&dev, "periodic", CLOCK_EVT_FEAT_PERIODIC, 100, true);
	fx.add(&dev);
	clockevents_register_device(&dev.ce);
	KASSERT_TRUE(t, per_cpu(tick_cpu_device, 0).event_device == &dev.ce);

	wheel_probe p = {};
	timer_setup(&p.t, wheel_probe_fn, 0);
	mod_timer(&p.t, jiffies + 2);
	tick_as_interrupt(&dev.ce);
	KEXPECT_EQ(t, p.fired, 0u);
	tick_as_interrupt(&dev.ce);
	tick_as_interrupt(&dev.ce);
	KEXPECT_EQ(t, p.fired, 1u);
	KEXPECT_TRUE(t, p.in_softirq);
	KEXPECT_FALSE(t, local_softirq_pending() & (1u << TIMER_SOFTIRQ));
	timer_delete_sync(&p.t);
}

// Measuring the rate busy-waits a second of instructions, which is long
// under instruction counting; the boot cases that look at it ask for it.
bool ktest_tick_rate;

// The boot processor's tick device is its APIC timer, or the PIT when the
// APIC or its timer is off; either ticks at HZ: interrupts and jiffies counted
// over one second of the TSC.
void tc_tick_device_runs_at_hz(ktest *t)
{
	clockevents_device *dev = per_cpu(tick_cpu_device, 0).event_device;
	KASSERT_TRUE(t, dev != nullptr);
	bool lapic = !strncmp(dev->name, "lapic", 5);
	bool pit = !strcmp(dev->name, "pit");
	KEXPECT_TRUE(t, apic_is_disabled ? pit : lapic || pit);
	// A one-shot tick runs from the high-resolution timer interrupt, and
	// the tick-counter duty moves to whichever CPU ticks while others idle.
	if (per_cpu(tick_cpu_device, 0).mode == TICKDEV_MODE_ONESHOT) {
		KEXPECT_TRUE(t, dev->event_handler == hrtimer_interrupt);
		KEXPECT_TRUE(t, jiffies_owner_cpu == TICK_DO_TIMER_NONE || cpu_online((unsigned int)jiffies_owner_cpu));
	} else {
		KEXPECT_TRUE(t, dev->event_handler == tick_handle_periodic);
		KEXPECT_EQ(t, jiffies_owner_cpu, 0);
	}
	if (irqs_disabled())
		KTEST_SKIP(t, "interrupts are off");
	if (!ktest_tick_rate)
		KTEST_SKIP(t, "the tick rate is measured with ktest_tick_rate=1");
	KASSERT_TRUE(t, tsc_khz != 0);
	unsigned int c0 = READ_ONCE(local_timer_interrupt_count[0]);
	u64 j0 = get_jiffies_64();
	u64 start = rdtsc();
	while (rdtsc() - start < (u64)tsc_khz * 1000)
		cpu_relax();
	unsigned int ticks = READ_ONCE(local_timer_interrupt_count[0]) - c0;
	u64 jticks = get_jiffies_64() - j0;
	ktest_bench_report(t, "%s: %u local timer interrupts, %llu jiffies in one second", dev->name, ticks,
			   (unsigned long long)jticks);
	KEXPECT_TRUE(t, jticks >= 95 && jticks <= 105);
	if (lapic)
		KEXPECT_TRUE(t, ticks >= 95 && ticks <= 105);
}

// Instructions of one tick (handler, interrupt exit and the TIMER softirq
// it raises) with no timer, 1,000 timers pending later, and 1,000 due.
void bench_tick_handler(ktest *t)
{
	tick_fixture fx;
	static fake_dev dev;
	fake_init(&dev, "periodic", CLOCK_EVT_FEAT_PERIODIC, 100, true);
	fx.add(&dev);
	clockevents_register_device(&dev.ce);
	KASSERT_TRUE(t, per_cpu(tick_cpu_device, 0).event_device == &dev.ce);

	constexpr unsigned int N = 1000;
	wheel_probe *probes = (wheel_probe *)kcalloc(N, sizeof(wheel_probe), GFP_KERNEL);
	KASSERT_TRUE(t, probes != nullptr);
	auto measure = [&](const char *what) {
		u64 best = ~0ull;
		for (int i = 0; i < 5; i++) {
			u64 a = rdtsc();
			tick_as_interrupt(&dev.ce);
			u64 b = rdtsc() - a;
			best = b < best ? b : best;
		}
		ktest_bench_report(t, "tick with %s: %llu instructions", what, (unsigned long long)best);
	};
	measure("no timer");
	for (unsigned int i = 0; i < N; i++) {
		timer_setup(&probes[i].t, wheel_probe_fn, 0);
		mod_timer(&probes[i].t, jiffies + 1000 + i);
	}
	measure("1000 timers pending");
	for (unsigned int i = 0; i < N; i++)
		mod_timer(&probes[i].t, jiffies + 1);
	tick_as_interrupt(&dev.ce);
	u64 a = rdtsc();
	tick_as_interrupt(&dev.ce);
	u64 due = rdtsc() - a;
	unsigned int fired = 0;
	for (unsigned int i = 0; i < N; i++) {
		fired += probes[i].fired;
		timer_delete_sync(&probes[i].t);
	}
	ktest_bench_report(t, "tick expiring 1000 timers: %llu instructions", (unsigned long long)due);
	KEXPECT_EQ(t, fired, N);
	kfree(probes);
}

} // namespace

core_param(ktest_tick_rate, ktest_tick_rate, bool, 0444);

KTEST_SUITE(clockevents, KTEST_CASE(tc_delta2ns), KTEST_CASE(tc_switch_state), KTEST_CASE(tc_program_event),
	    KTEST_CASE(tc_min_delta_grows_then_gives_up), KTEST_CASE(tc_replacement_table),
	    KTEST_CASE(tc_register_and_release), KTEST_CASE(tc_periodic_tick_and_emulation),
	    KTEST_CASE(tc_tick_expires_wheel_timers), KTEST_CASE(tc_tick_device_runs_at_hz), KTEST_BENCH(bench_tick_handler));

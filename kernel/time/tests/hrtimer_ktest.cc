// High-resolution timers on the running system: the tick expires them (the
// queues run from the periodic tick until one-shot mode exists), so cases
// arm real timers and wait with interrupts on.
#include <omvek/ktest.h>
#include <omvek/hrtimer.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/math64.h>
#include <omvek/preempt.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/tick.h>
#include <omvek/timekeeping.h>
#include <asm/vdso/processor.h>
#include "../tick-sched.h"

namespace {

constexpr ktime_t SEC = NSEC_PER_SEC;
constexpr ktime_t MSEC = NSEC_PER_MSEC;

// Cases that wait for the tick run with interrupts on, whatever state an
// earlier case left behind, and put the state back afterwards.
struct irqs_on {
	unsigned long flags;
	irqs_on()
	{
		local_irq_save(flags);
		local_irq_enable();
	}
	~irqs_on() { local_irq_restore(flags); }
	irqs_on(const irqs_on &) = delete;
	irqs_on &operator=(const irqs_on &) = delete;
};

// Does what the tick does for the high-resolution timers: run the hard
// queues and then the softirqs this raised.
void run_queues_as_the_tick()
{
	unsigned long flags;
	local_irq_save(flags);
	hrtimer_run_queues();
	local_irq_restore(flags);
	do_softirq();
}

// Whether the tick advances jiffies within a few periods.
bool tick_runs()
{
	unsigned long j = jiffies;
	ktime_t end = ktime_get() + 5 * (ktime_t)TICK_NSEC;
	while (ktime_get() < end) {
		if (READ_ONCE(jiffies) != j)
			return true;
		cpu_relax();
	}
	return false;
}

// Waits with interrupts on until cond holds or limit ns of monotonic time
// have passed; whether cond held. Should the tick stand still (a case
// before may have stopped it), the wait runs the queues in its place.
template <typename F>
bool wait_for(F cond, ktime_t limit)
{
	ktime_t now = ktime_get(), end = now + limit, moved = now;
	unsigned long j = jiffies;
	while (!cond()) {
		now = ktime_get();
		if (now > end)
			return cond();
		if (READ_ONCE(jiffies) != j) {
			j = jiffies;
			moved = now;
		} else if (now - moved > 3 * (ktime_t)TICK_NSEC) {
			run_queues_as_the_tick();
		}
		cpu_relax();
	}
	return true;
}

constexpr unsigned int NR_RANDOM = 48;

struct recorded_timer {
	hrtimer timer;
	ktime_t fired_at;	// the timer's clock when the callback ran
	bool in_softirq;
	bool irqs_off;
};

struct fire_log {
	recorded_timer timers[NR_RANDOM];
	unsigned int order[NR_RANDOM];
	unsigned int fired;
};

fire_log *current_log;

hrtimer_restart record_fire(hrtimer *timer)
{
	recorded_timer *r = container_of(timer, recorded_timer, timer);
	r->fired_at = hrtimer_cb_get_time(timer);
	r->in_softirq = in_serving_softirq();
	r->irqs_off = irqs_disabled();
	fire_log *log = current_log;
	log->order[log->fired++] = (unsigned int)(r - log->timers);
	return HRTIMER_NORESTART;
}

// Cancels whatever a failed case left armed.
fire_log the_log;

struct log_fixture {
	fire_log &log = the_log;
	log_fixture() { memset(&log, 0, sizeof(log)); current_log = &log; }
	~log_fixture()
	{
		for (recorded_timer &r : log.timers) {
			if (r.timer.function)
				hrtimer_cancel(&r.timer);
		}
		current_log = nullptr;
	}
	log_fixture(const log_fixture &) = delete;
	log_fixture &operator=(const log_fixture &) = delete;
};

// Many timers with random expiries on one clock: they fire in expiry
// order, none before its expiry, in the context the mode asks for.
void check_random_expiries(ktest *t, int clock, hrtimer_mode mode, u32 seed)
{
	irqs_on irq;
	log_fixture f;
	ktest_rng rng{seed};
	for (recorded_timer &r : f.log.timers) {
		hrtimer_init(&r.timer, clock, mode);
		r.timer.function = record_fire;
	}
	ktime_t now = f.log.timers[0].timer.base->get_time();
	for (recorded_timer &r : f.log.timers) {
		ktime_t delta = (ktime_t)rng.below(40 * MSEC);
		if (mode & HRTIMER_MODE_REL)
			hrtimer_start(&r.timer, delta, mode);
		else
			hrtimer_start(&r.timer, now + delta, mode);
	}
	KASSERT_TRUE(t, wait_for([&] { return READ_ONCE(f.log.fired) == NR_RANDOM; }, 2 * SEC));
	for (unsigned int i = 0; i < NR_RANDOM; i++) {
		recorded_timer &r = f.log.timers[f.log.order[i]];
		KEXPECT_TRUE(t, r.fired_at >= hrtimer_get_softexpires(&r.timer));
		KEXPECT_EQ(t, r.in_softirq, (mode & HRTIMER_MODE_SOFT) != 0);
		// Hard callbacks run with interrupts off, soft ones with them on.
		KEXPECT_EQ(t, r.irqs_off, (mode & HRTIMER_MODE_SOFT) == 0);
		KEXPECT_FALSE(t, hrtimer_active(&r.timer));
		if (i) {
			recorded_timer &prev = f.log.timers[f.log.order[i - 1]];
			KEXPECT_TRUE(t, hrtimer_get_expires(&prev.timer) <= hrtimer_get_expires(&r.timer));
		}
	}
}

void tc_random_expiries_fire_in_order_and_never_early(ktest *t)
{
	static const struct {
		int clock;
		hrtimer_mode mode;
	} cases[] = {
		{CLOCK_MONOTONIC, HRTIMER_MODE_REL},
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT},
		{CLOCK_REALTIME, HRTIMER_MODE_ABS},
		{CLOCK_BOOTTIME, HRTIMER_MODE_REL_SOFT},
		{CLOCK_TAI, HRTIMER_MODE_ABS},
	};
	u32 seed = 0x5eed1;
	for (const auto &c : cases)
		check_random_expiries(t, c.clock, c.mode, seed++);
}

// Which of the eight queues a timer lands on.
void tc_init_picks_the_queue(ktest *t)
{
	static const struct {
		int clock;
		hrtimer_mode mode;
		unsigned int index;
	} cases[] = {
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS, HRTIMER_BASE_MONOTONIC},
		{CLOCK_REALTIME, HRTIMER_MODE_ABS, HRTIMER_BASE_REALTIME},
		// A relative realtime timer measures an interval: monotonic.
		{CLOCK_REALTIME, HRTIMER_MODE_REL, HRTIMER_BASE_MONOTONIC},
		{CLOCK_REALTIME, HRTIMER_MODE_REL_SOFT, HRTIMER_BASE_MONOTONIC_SOFT},
		{CLOCK_BOOTTIME, HRTIMER_MODE_REL, HRTIMER_BASE_BOOTTIME},
		{CLOCK_TAI, HRTIMER_MODE_ABS_SOFT, HRTIMER_BASE_TAI_SOFT},
		{CLOCK_REALTIME, HRTIMER_MODE_ABS_SOFT, HRTIMER_BASE_REALTIME_SOFT},
		{CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD, HRTIMER_BASE_MONOTONIC},
	};
	for (const auto &c : cases) {
		hrtimer timer;
		hrtimer_init(&timer, c.clock, c.mode);
		KEXPECT_EQ(t, timer.base->index, c.index);
		KEXPECT_EQ(t, timer.is_soft, (c.mode & HRTIMER_MODE_SOFT) != 0);
		KEXPECT_EQ(t, timer.is_hard, (c.mode & HRTIMER_MODE_HARD) != 0);
		KEXPECT_FALSE(t, hrtimer_active(&timer));
	}
}

hrtimer_restart never_called(hrtimer *)
{
	return HRTIMER_NORESTART;
}

void tc_forward(ktest *t)
{
	constexpr ktime_t I = 20 * MSEC;
	// In high-resolution mode the resolution is 1 ns, else a tick.
	const bool hres = hrtimer_resolution == 1;
	const struct {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t new_expires;
	} cases[] = {
		// Not yet expired: nothing to do.
		{1000, 999, I, 0, 1000},
		// Due now, less than an interval late.
		{1000, 1000, I, 1, 1000 + I},
		// 10.5 intervals late: 11 intervals, ending after now.
		{1000, 1000 + 10 * I + I / 2, I, 11, 1000 + 11 * I},
		// Exactly three intervals late lands on now, one more passes it.
		{0, 3 * I, I, 4, 4 * I},
		// An interval below the resolution uses the resolution.
		{0, 5, 1, hres ? 6u : 1u, hres ? 6 : (ktime_t)TICK_NSEC},
		// Near the end of time the expiry saturates.
		{KTIME_MAX - 10, KTIME_MAX - 5, I, 1, KTIME_MAX},
	};
	for (const auto &c : cases) {
		hrtimer timer;
		hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		timer.function = never_called;
		hrtimer_set_expires(&timer, c.expires);
		KEXPECT_EQ(t, hrtimer_forward(&timer, c.now, c.interval), c.overruns);
		KEXPECT_EQ(t, hrtimer_get_expires(&timer), c.new_expires);
		KEXPECT_EQ(t, hrtimer_get_softexpires(&timer), c.new_expires);
	}
	KEXPECT_TRUE(t, hrtimer_resolution == (unsigned int)TICK_NSEC || hrtimer_resolution == 1u);
}

// What a callback sees of its own timer.
struct self_view {
	hrtimer timer;
	int try_cancel;
	bool active;
	bool running;
	bool queued;
	volatile bool done;
};

hrtimer_restart look_at_self(hrtimer *timer)
{
	self_view *v = container_of(timer, self_view, timer);
	v->try_cancel = hrtimer_try_to_cancel(timer);
	v->active = hrtimer_active(timer);
	v->running = hrtimer_callback_running(timer);
	v->queued = hrtimer_is_queued(timer);
	v->done = true;
	return HRTIMER_NORESTART;
}

void tc_try_to_cancel_from_own_callback(ktest *t)
{
	irqs_on irq;
	static const hrtimer_mode modes[] = {HRTIMER_MODE_REL, HRTIMER_MODE_REL_SOFT};
	for (hrtimer_mode mode : modes) {
		self_view v = {};
		hrtimer_init(&v.timer, CLOCK_MONOTONIC, mode);
		v.timer.function = look_at_self;
		// An expiry of now can fire at once: look before it can.
		unsigned long flags;
		local_irq_save(flags);
		hrtimer_start(&v.timer, 0, mode);
		KEXPECT_TRUE(t, hrtimer_active(&v.timer));
		local_irq_restore(flags);
		bool fired = wait_for([&] { return v.done; }, SEC);
		if (!fired)
			hrtimer_cancel(&v.timer);
		KASSERT_TRUE(t, fired);
		KEXPECT_EQ(t, v.try_cancel, -1);
		KEXPECT_TRUE(t, v.active);
		KEXPECT_TRUE(t, v.running);
		KEXPECT_FALSE(t, v.queued);
		KEXPECT_FALSE(t, hrtimer_active(&v.timer));
		KEXPECT_EQ(t, hrtimer_try_to_cancel(&v.timer), 0);
	}
}

// hrtimer_cancel of a timer whose callback runs (on another CPU, played
// here by the pause hook): it waits until the callback is done and then
// removes the timer the callback re-armed.
struct running_fixture {
	unsigned long flags;
	hrtimer timer;
	ktest_restore<void (*)(hrtimer *)> hook{&hrtimer_cancel_wait_hook};
	running_fixture()
	{
		local_irq_save(flags);
		hrtimer_init(&timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
		timer.function = never_called;
	}
	~running_fixture()
	{
		if (timer.base->running == &timer)
			WRITE_ONCE(timer.base->running, nullptr);
		hrtimer_cancel(&timer);
		local_irq_restore(flags);
	}
	running_fixture(const running_fixture &) = delete;
	running_fixture &operator=(const running_fixture &) = delete;
};

unsigned int pauses;
constexpr unsigned int CALLBACK_PAUSES = 3;

void finish_callback_after_pauses(hrtimer *timer)
{
	if (++pauses < CALLBACK_PAUSES)
		return;
	// The callback re-arms its timer and returns.
	hrtimer_start(timer, KTIME_MAX / 2, HRTIMER_MODE_ABS);
	WRITE_ONCE(timer->base->running, nullptr);
}

void tc_cancel_waits_for_running_callback(ktest *t)
{
	running_fixture f;
	pauses = 0;
	WRITE_ONCE(f.timer.base->running, &f.timer);
	KEXPECT_TRUE(t, hrtimer_active(&f.timer));
	KEXPECT_EQ(t, hrtimer_try_to_cancel(&f.timer), -1);
	hrtimer_cancel_wait_hook = finish_callback_after_pauses;
	KEXPECT_EQ(t, hrtimer_cancel(&f.timer), 1);
	KEXPECT_EQ(t, pauses, CALLBACK_PAUSES);
	KEXPECT_FALSE(t, hrtimer_active(&f.timer));
	KEXPECT_EQ(t, hrtimer_cancel(&f.timer), 0);
}

// A periodic timer through restart and forward: each run is on the grid of
// the first expiry and never before its own expiry.
struct periodic {
	hrtimer timer;
	unsigned int count;
	ktime_t at[4];
	ktime_t expiry[4];
};

constexpr ktime_t PERIOD = 20 * MSEC;

hrtimer_restart periodic_fire(hrtimer *timer)
{
	periodic *p = container_of(timer, periodic, timer);
	p->at[p->count] = hrtimer_cb_get_time(timer);
	p->expiry[p->count] = hrtimer_get_softexpires(timer);
	if (++p->count == ARRAY_SIZE(p->at))
		return HRTIMER_NORESTART;
	hrtimer_forward_now(timer, PERIOD);
	return HRTIMER_RESTART;
}

void tc_restart_runs_periodically(ktest *t)
{
	irqs_on irq;
	periodic p = {};
	hrtimer_init(&p.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.timer.function = periodic_fire;
	ktime_t start = ktime_get();
	hrtimer_start(&p.timer, PERIOD, HRTIMER_MODE_REL);
	bool done = wait_for([&] { return READ_ONCE(p.count) == ARRAY_SIZE(p.at); }, SEC);
	hrtimer_cancel(&p.timer);
	KASSERT_TRUE(t, done);
	KEXPECT_TRUE(t, p.expiry[0] >= start + PERIOD);
	for (unsigned int i = 0; i < ARRAY_SIZE(p.at); i++) {
		KEXPECT_TRUE(t, p.at[i] >= p.expiry[i]);
		if (i) {
			ktime_t step = p.expiry[i] - p.expiry[i - 1];
			s32 rem;
			div_s64_rem(step, (s32)PERIOD, &rem);
			KEXPECT_TRUE(t, step > 0 && rem == 0);
			// Forwarded past the time of the previous run.
			KEXPECT_TRUE(t, p.expiry[i] > p.at[i - 1]);
		}
	}
	KEXPECT_FALSE(t, hrtimer_active(&p.timer));
}

// A callback that re-arms its own timer and also asks for a restart leaves
// it queued once, at the new time.
struct rearm_self {
	hrtimer timer;
	ktime_t new_expiry;
	volatile bool done;
};

hrtimer_restart rearm_and_restart(hrtimer *timer)
{
	rearm_self *r = container_of(timer, rearm_self, timer);
	hrtimer_start(timer, r->new_expiry, HRTIMER_MODE_ABS);
	r->done = true;
	return HRTIMER_RESTART;
}

void tc_restart_after_start_in_callback_queues_once(ktest *t)
{
	irqs_on irq;
	rearm_self r = {};
	hrtimer_init(&r.timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	r.timer.function = rearm_and_restart;
	r.new_expiry = ktime_get() + 100 * SEC;
	hrtimer_start(&r.timer, ktime_get(), HRTIMER_MODE_ABS);
	bool fired = wait_for([&] { return r.done; }, SEC);
	KEXPECT_TRUE(t, fired);
	KEXPECT_TRUE(t, hrtimer_is_queued(&r.timer));
	KEXPECT_EQ(t, hrtimer_get_expires(&r.timer), r.new_expiry);
	KEXPECT_EQ(t, hrtimer_cancel(&r.timer), 1);
	KEXPECT_EQ(t, hrtimer_cancel(&r.timer), 0);
}

// The wheel's tick-less query sees the earliest hard or soft timer.
void tc_next_event_covers_hard_and_soft(ktest *t)
{
	unsigned long flags;
	local_irq_save(flags);
	ktime_t now = ktime_get();
	hrtimer hard, soft;
	hrtimer_init(&hard, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	hrtimer_init(&soft, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_SOFT);
	hard.function = soft.function = never_called;
	// In high-resolution mode the timers program the device themselves and
	// the wheel's query sees none; the idle code asks past the tick timer.
	hrtimer_cpu_bases *cpu_base = this_cpu_ptr_of(hrtimer_bases);
	const bool hres = cpu_base->state & HRTIMER_HRES_ACTIVE;
	const hrtimer *tick = &tick_get_tick_sched((int)smp_processor_id())->tick_timer;
	auto next = [&]() { return hres ? hrtimer_next_event_without(tick) : hrtimer_get_next_event(); };
	if (hres)
		KEXPECT_EQ(t, hrtimer_get_next_event(), (u64)KTIME_MAX);
	u64 before = next();
	hrtimer_start(&hard, now + 300 * SEC, HRTIMER_MODE_ABS);
	hrtimer_start(&soft, now + 200 * SEC, HRTIMER_MODE_ABS_SOFT);
	u64 both = next();
	hrtimer_cancel(&soft);
	u64 hard_only = next();
	ktime_t remaining = hrtimer_get_remaining(&hard);
	hrtimer_cancel(&hard);
	local_irq_restore(flags);
	if (before < (u64)(now + 200 * SEC))
		KTEST_SKIP(t, "another timer expires first");
	KEXPECT_EQ(t, both, now + 200 * SEC);
	KEXPECT_EQ(t, hard_only, now + 300 * SEC);
	KEXPECT_TRUE(t, remaining > 299 * SEC && remaining <= 300 * SEC);
}

void tc_schedule_hrtimeout_sleeps_until_expiry(ktest *t)
{
	irqs_on irq;
	// Only the tick ends a sleep.
	if (!tick_runs())
		KTEST_SKIP(t, "the tick does not run");
	static const ktime_t sleeps[] = {0, 1 * MSEC, 25 * MSEC};
	for (ktime_t d : sleeps) {
		ktime_t start = ktime_get();
		ktime_t expires = d;
		set_current_state(TASK_UNINTERRUPTIBLE);
		KEXPECT_EQ(t, schedule_hrtimeout(&expires, HRTIMER_MODE_REL), 0);
		KEXPECT_TRUE(t, ktime_get() - start >= d);
		KEXPECT_EQ(t, current->run_state, TASK_RUNNING);
	}
}

} // namespace

KTEST_SUITE(hrtimer, KTEST_CASE(tc_random_expiries_fire_in_order_and_never_early),
	    KTEST_CASE(tc_init_picks_the_queue), KTEST_CASE(tc_forward),
	    KTEST_CASE(tc_try_to_cancel_from_own_callback), KTEST_CASE(tc_cancel_waits_for_running_callback),
	    KTEST_CASE(tc_restart_runs_periodically), KTEST_CASE(tc_restart_after_start_in_callback_queues_once),
	    KTEST_CASE(tc_next_event_covers_hard_and_soft), KTEST_CASE(tc_schedule_hrtimeout_sleeps_until_expiry));

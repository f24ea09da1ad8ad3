// The per-CPU tick timer of one-shot mode, the tick-counter duty that
// goes with it, and stopping the tick while a CPU is idle.
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/printk.h>
#include <omvek/rcupdate.h>
#include <omvek/sched.h>
#include <omvek/smp.h>
#include <omvek/string.h>
#include <omvek/timer.h>
#include <omvek/vmstat.h>
#include <asm/irq.h>
#include <asm/ptrace.h>
#include "tick-sched.h"

DEFINE_PER_CPU(tick_sched_state, tick_cpu_sched);
ktime_t last_tick_time;
// Bit 0: some CPU runs a tick-less mode.
static unsigned long nohz_in_use;

tick_sched_state *tick_get_tick_sched(int cpu)
{
	return &per_cpu(tick_cpu_sched, cpu);
}

// --- The tick counter -----------------------------------------------------------

void tick_do_update_jiffies64(ktime_t now)
{
	unsigned int seq;
	ktime_t next;
	do {
		seq = tick_read_seqbegin(&tick_counter_seq);
		next = next_period_time;
	} while (tick_read_seqretry(&tick_counter_seq, seq));
	if (now < next)
		return;

	{
		spin_lock_guard g(&tick_counter_lock);
		if (now < next_period_time)
			return;
		tick_write_seqbegin(&tick_counter_seq);
		ktime_t delta = now - next_period_time;
		unsigned long ticks = 1;
		if (delta >= TICK_NSEC) {
			s64 extra = delta / TICK_NSEC;
			ticks += (unsigned long)extra;
			last_tick_time += TICK_NSEC * (s64)ticks;
		} else {
			last_tick_time += TICK_NSEC;
		}
		do_timer(ticks);
		next_period_time = last_tick_time + TICK_NSEC;
		tick_write_seqend(&tick_counter_seq);
		// stand-in(kernel/sched): calc_global_load, the load average.
	}
	update_wall_time();
}

ktime_t tick_init_jiffy_update(void)
{
	spin_lock_irqsave_guard g(&tick_counter_lock);
	tick_write_seqbegin(&tick_counter_seq);
	if (last_tick_time == 0) {
		ktime_t rem = next_period_time % TICK_NSEC;
		if (rem)
			next_period_time += TICK_NSEC - rem;
		last_tick_time = next_period_time;
	}
	ktime_t period = last_tick_time;
	tick_write_seqend(&tick_counter_seq);
	return period;
}

static void tick_sched_do_timer(tick_sched_state *ts, ktime_t now)
{
	int cpu = (int)smp_processor_id();
	if (READ_ONCE(jiffies_owner_cpu) == TICK_DO_TIMER_NONE)
		WRITE_ONCE(jiffies_owner_cpu, cpu);
	if (READ_ONCE(jiffies_owner_cpu) == cpu)
		tick_do_update_jiffies64(now);

	// An owner stuck with interrupts off, or a descheduled virtual CPU,
	// must not freeze the counter for everyone.
	unsigned long j = (unsigned long)get_jiffies_64();
	if (j != ts->last_seen_jiffies) {
		ts->stall_count = 0;
		ts->last_seen_jiffies = j;
	} else if (++ts->stall_count >= 5) {
		tick_do_update_jiffies64(now);
		ts->stall_count = 0;
		ts->last_seen_jiffies = (unsigned long)get_jiffies_64();
	}
	if (ts->idle_entered)
		ts->idle_tick_seen = 1;
}

static void handle_sched_tick(tick_sched_state *ts, const entry_register_frame *regs)
{
	if (ts->tick_stopped) {
		if (is_idle_task(current))
			ts->idle_jiffies++;
		ts->next_tick = 0;
	}
	update_process_times(user_mode(regs));
}

// --- The tick timer -------------------------------------------------------------

static hrtimer_restart tick_sched_timer(hrtimer *timer)
{
	tick_sched_state *ts = container_of(timer, tick_sched_state, tick_timer);
	ktime_t now = ktime_get();
	tick_sched_do_timer(ts, now);
	const entry_register_frame *regs = get_irq_regs();
	if (regs)
		handle_sched_tick(ts, regs);
	else
		ts->next_tick = 0;
	if (ts->tick_stopped)
		return HRTIMER_NORESTART;
	(void)hrtimer_forward(timer, now, TICK_NSEC);
	return HRTIMER_RESTART;
}

static void tick_nohz_handler(clockevents_device *dev)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	ktime_t now = ktime_get();
	dev->next_event = KTIME_MAX;
	tick_sched_do_timer(ts, now);
	const entry_register_frame *regs = get_irq_regs();
	if (regs)
		handle_sched_tick(ts, regs);
	if (ts->tick_stopped)
		return;
	(void)hrtimer_forward(&ts->tick_timer, now, TICK_NSEC);
	(void)tick_program_event(hrtimer_get_expires(&ts->tick_timer), 1);
}

static void tick_nohz_activate(tick_sched_state *ts, tick_nohz_mode mode)
{
	if (!nohz_allowed)
		return;
	ts->nohz_mode = mode;
	if (!test_and_set_bit(0, &nohz_in_use)) {
		// stand-in(kernel/time): timers_update_nohz, the timer wheel's
		// tick-less migration key.
	}
}

void tick_setup_sched_timer(void)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	ts->tick_timer.function = tick_sched_timer;
	hrtimer_set_expires(&ts->tick_timer, tick_init_jiffy_update());
	if (tick_skew) {
		s64 offset = TICK_NSEC / 2 / (s64)num_possible_cpus();
		offset *= (s64)smp_processor_id();
		hrtimer_set_expires(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer) + offset);
	}
	(void)hrtimer_forward(&ts->tick_timer, ktime_get(), TICK_NSEC);
	hrtimer_start(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), HRTIMER_MODE_ABS_PINNED_HARD);
	tick_nohz_activate(ts, NOHZ_MODE_HIGHRES);
}

void tick_cancel_sched_timer(int cpu)
{
	tick_sched_state *ts = &per_cpu(tick_cpu_sched, cpu);
	if (ts->tick_timer.base)
		(void)hrtimer_cancel(&ts->tick_timer);
	ktime_t idle_sleeptime = ts->idle_sleeptime;
	ktime_t iowait_sleeptime = ts->iowait_sleeptime;
	unsigned long idle_calls = ts->idle_calls;
	unsigned long idle_sleeps = ts->idle_sleeps;
	memset(static_cast<void *>(ts), 0, sizeof(*ts));
	ts->idle_sleeptime = idle_sleeptime;
	ts->iowait_sleeptime = iowait_sleeptime;
	ts->idle_calls = idle_calls;
	ts->idle_sleeps = idle_sleeps;
}

void tick_clock_notify(void)
{
	unsigned int cpu;
	for_each_possible_cpu(cpu)
		set_bit(0, &per_cpu(tick_cpu_sched, cpu).clock_change_pending);
}

void tick_oneshot_notify(void)
{
	set_bit(0, &this_cpu_ptr_of(tick_cpu_sched)->clock_change_pending);
}

static void tick_nohz_switch_to_nohz(tick_sched_state *ts)
{
	if (!nohz_allowed)
		return;
	if (tick_switch_to_oneshot(tick_nohz_handler))
		return;
	hrtimer_init(&ts->tick_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	hrtimer_set_expires(&ts->tick_timer, tick_init_jiffy_update());
	(void)hrtimer_forward(&ts->tick_timer, ktime_get(), TICK_NSEC);
	(void)tick_program_event(hrtimer_get_expires(&ts->tick_timer), 1);
	tick_nohz_activate(ts, NOHZ_MODE_LOWRES);
}

int tick_check_oneshot_change(int allow_nohz)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	if (!test_and_clear_bit(0, &ts->clock_change_pending))
		return 0;
	if (ts->nohz_mode != NOHZ_MODE_INACTIVE)
		return 0;
	if (!timekeeping_valid_for_hres() || !tick_is_oneshot_available())
		return 0;
	if (!allow_nohz)
		return 1;
	tick_nohz_switch_to_nohz(ts);
	return 0;
}

// --- Tick-less idle -------------------------------------------------------------

// Idle and I/O-wait time.
// stand-in(kernel/sched): nr_iowait_cpu; no task waits for I/O yet, so all
// idle time is plain idle time.
static unsigned int tick_nr_iowait(int cpu)
{
	(void)cpu;
	return 0;
}

static void tick_nohz_start_idle(tick_sched_state *ts)
{
	tick_write_seqbegin(&ts->idle_time_seq);
	ts->idle_entrytime = ktime_get();
	ts->idle_accounting = true;
	tick_write_seqend(&ts->idle_time_seq);
	sched_clock_idle_sleep_event();
}

static void tick_nohz_stop_idle(tick_sched_state *ts, ktime_t now)
{
	if (WARN_ON_ONCE(!ts->idle_accounting))
		return;
	ktime_t delta = now - ts->idle_entrytime;
	tick_write_seqbegin(&ts->idle_time_seq);
	if (tick_nr_iowait((int)smp_processor_id()) > 0)
		ts->iowait_sleeptime += delta;
	else
		ts->idle_sleeptime += delta;
	ts->idle_entrytime = now;
	ts->idle_accounting = false;
	tick_write_seqend(&ts->idle_time_seq);
	sched_clock_idle_wakeup_event();
}

static u64 get_cpu_sleep_time_us(int cpu, bool iowait, u64 *last_update_time)
{
	if (!test_bit(0, &nohz_in_use))
		return (u64)-1;
	tick_sched_state *ts = &per_cpu(tick_cpu_sched, cpu);
	ktime_t now = ktime_get();
	if (last_update_time)
		*last_update_time = (u64)now / 1000;
	ktime_t total;
	unsigned int seq;
	do {
		seq = tick_read_seqbegin(&ts->idle_time_seq);
		total = iowait ? ts->iowait_sleeptime : ts->idle_sleeptime;
		if (ts->idle_accounting && (tick_nr_iowait(cpu) > 0) == iowait)
			total += now - ts->idle_entrytime;
	} while (tick_read_seqretry(&ts->idle_time_seq, seq));
	return (u64)total / 1000;
}

u64 get_cpu_idle_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, false, last_update_time);
}

u64 get_cpu_iowait_time_us(int cpu, u64 *last_update_time)
{
	return get_cpu_sleep_time_us(cpu, true, last_update_time);
}

// Whether this CPU may stop its tick now.
static bool can_stop_idle_tick(int cpu, tick_sched_state *ts)
{
	static int ratelimit;
	if (!cpu_online((unsigned int)cpu)) {
		if (READ_ONCE(jiffies_owner_cpu) == cpu)
			WRITE_ONCE(jiffies_owner_cpu, TICK_DO_TIMER_NONE);
		ts->next_tick = 0;
		return false;
	}
	if (ts->nohz_mode == NOHZ_MODE_INACTIVE)
		return false;
	if (need_resched())
		return false;
	unsigned int pending = local_softirq_pending();
	if (pending) {
		// A CPU on its way out keeps the kinds that survive unplug for
		// the CPU that takes its work over.
		constexpr unsigned int survivors = (1u << TIMER_SOFTIRQ) | (1u << IRQ_POLL_SOFTIRQ) |
						   (1u << HRTIMER_SOFTIRQ) | (1u << RCU_SOFTIRQ);
		if (!cpu_active((unsigned int)cpu)) {
			pending &= ~survivors;
			if (!pending)
				return true;
		}
		if (ratelimit >= 10)
			return true;
		pr_warn("NOHZ tick-stop error: local softirq work is pending, handler #%02x!!!\n", pending);
		ratelimit++;
		return false;
	}
	return true;
}

static ktime_t tick_nohz_next_event(tick_sched_state *ts, int cpu)
{
	u64 basemono;
	unsigned long basejiff;
	unsigned int seq;
	do {
		seq = tick_read_seqbegin(&tick_counter_seq);
		basemono = (u64)last_tick_time;
		basejiff = (unsigned long)jiffies_64;
	} while (tick_read_seqretry(&tick_counter_seq, seq));
	ts->last_jiffies = basejiff;
	ts->stop_base = basemono;

	u64 next_tick;
	// stand-in(kernel): irq_work_needs_cpu, queued interrupt work that
	// waits for the tick.
	if (rcu_needs_cpu() || (local_softirq_pending() & (1u << TIMER_SOFTIRQ))) {
		next_tick = basemono + TICK_NSEC;
	} else {
		next_tick = get_next_timer_interrupt(basejiff, basemono);
		ts->next_timer = next_tick;
	}

	u64 delta = next_tick - basemono;
	if (delta <= (u64)TICK_NSEC) {
		timer_clear_idle();
		if (!ts->tick_stopped) {
			ts->stop_expires = 0;
			return 0;
		}
	}

	int owner = READ_ONCE(jiffies_owner_cpu);
	if (owner == cpu || (owner == TICK_DO_TIMER_NONE && ts->was_jiffies_owner))
		delta = timekeeping_max_deferment();
	else
		delta = (u64)KTIME_MAX;

	u64 expires = delta < (u64)KTIME_MAX - basemono ? basemono + delta : (u64)KTIME_MAX;
	ts->stop_expires = expires < next_tick ? expires : next_tick;
	return (ktime_t)ts->stop_expires;
}

static void tick_nohz_stop_tick(tick_sched_state *ts, int cpu)
{
	clockevents_device *dev = this_cpu_ptr_of(tick_cpu_device)->event_device;
	ktime_t expires = (ktime_t)ts->stop_expires;
	ts->stop_base = 0;

	if (READ_ONCE(jiffies_owner_cpu) == cpu) {
		WRITE_ONCE(jiffies_owner_cpu, TICK_DO_TIMER_NONE);
		ts->was_jiffies_owner = true;
	} else if (READ_ONCE(jiffies_owner_cpu) != TICK_DO_TIMER_NONE) {
		ts->was_jiffies_owner = false;
	}

	if (ts->tick_stopped && expires == ts->next_tick) {
		if (expires == KTIME_MAX || hrtimer_get_expires(&ts->tick_timer) == ts->next_tick)
			return;
		WARN_ON_ONCE(1);
		pr_warn("basemono: %llu ts->next_tick: %llu dev->next_event: %llu timer->active: %d timer->expires: %llu\n",
			(unsigned long long)ts->last_tick, (unsigned long long)ts->next_tick,
			(unsigned long long)dev->next_event, (int)hrtimer_active(&ts->tick_timer),
			(unsigned long long)hrtimer_get_expires(&ts->tick_timer));
	}

	if (!ts->tick_stopped) {
		// stand-in(kernel/sched): calc_load_nohz_start.
		quiet_vmstat();
		ts->last_tick = hrtimer_get_expires(&ts->tick_timer);
		ts->tick_stopped = true;
	}
	ts->next_tick = expires;

	if (expires == KTIME_MAX) {
		if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
			(void)hrtimer_cancel(&ts->tick_timer);
		else
			(void)tick_program_event(KTIME_MAX, 1);
		return;
	}
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES) {
		hrtimer_start(&ts->tick_timer, expires, HRTIMER_MODE_ABS_PINNED_HARD);
	} else {
		hrtimer_set_expires(&ts->tick_timer, expires);
		(void)tick_program_event(expires, 1);
	}
}

void tick_nohz_idle_stop_tick(void)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	int cpu = (int)smp_processor_id();
	ktime_t expires;

	if (ts->stop_base)
		expires = (ktime_t)ts->stop_expires;
	else if (can_stop_idle_tick(cpu, ts))
		expires = tick_nohz_next_event(ts, cpu);
	else
		return;

	ts->idle_calls++;
	if (!expires) {
		ts->stop_base = 0;
		return;
	}
	bool was_stopped = ts->tick_stopped;
	tick_nohz_stop_tick(ts, cpu);
	ts->idle_sleeps++;
	ts->idle_expires = expires;
	if (!was_stopped && ts->tick_stopped) {
		ts->idle_jiffies = ts->last_jiffies;
		// stand-in(kernel/sched): nohz_balance_enter_idle.
	}
}

void tick_nohz_idle_retain_tick(void)
{
	this_cpu_ptr_of(tick_cpu_sched)->stop_base = 0;
}

void tick_nohz_idle_enter(void)
{
	unsigned long flags;
	local_irq_save(flags);
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	WARN_ON_ONCE(ts->stop_base);
	ts->idle_entered = true;
	tick_nohz_start_idle(ts);
	local_irq_restore(flags);
}

void tick_nohz_irq_exit(void)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	if (ts->idle_entered)
		tick_nohz_start_idle(ts);
}

bool tick_nohz_idle_got_tick(void)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	if (ts->idle_tick_seen) {
		ts->idle_tick_seen = 0;
		return true;
	}
	return false;
}

ktime_t tick_nohz_get_next_hrtimer(void)
{
	return this_cpu_ptr_of(tick_cpu_device)->event_device->next_event;
}

ktime_t tick_nohz_get_sleep_length(ktime_t *delta_next)
{
	clockevents_device *dev = this_cpu_ptr_of(tick_cpu_device)->event_device;
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	int cpu = (int)smp_processor_id();
	WARN_ON_ONCE(!ts->idle_entered);
	ktime_t now = ts->idle_entrytime;
	*delta_next = dev->next_event - now;
	if (!can_stop_idle_tick(cpu, ts))
		return *delta_next;
	ktime_t next_event = tick_nohz_next_event(ts, cpu);
	if (!next_event)
		return *delta_next;
	ktime_t hr = (ktime_t)hrtimer_next_event_without(&ts->tick_timer);
	return (hr < next_event ? hr : next_event) - now;
}

unsigned long tick_nohz_get_idle_calls_cpu(int cpu)
{
	return per_cpu(tick_cpu_sched, cpu).idle_calls;
}

unsigned long tick_nohz_get_idle_calls(void)
{
	return this_cpu_ptr_of(tick_cpu_sched)->idle_calls;
}

bool tick_nohz_tick_stopped(void)
{
	return this_cpu_ptr_of(tick_cpu_sched)->tick_stopped;
}

bool tick_nohz_tick_stopped_cpu(int cpu)
{
	return per_cpu(tick_cpu_sched, cpu).tick_stopped;
}

static void tick_nohz_restart(tick_sched_state *ts, ktime_t now)
{
	(void)hrtimer_cancel(&ts->tick_timer);
	hrtimer_set_expires(&ts->tick_timer, ts->last_tick);
	(void)hrtimer_forward(&ts->tick_timer, now, TICK_NSEC);
	if (ts->nohz_mode == NOHZ_MODE_HIGHRES)
		hrtimer_start(&ts->tick_timer, hrtimer_get_expires(&ts->tick_timer), HRTIMER_MODE_ABS_PINNED_HARD);
	else
		(void)tick_program_event(hrtimer_get_expires(&ts->tick_timer), 1);
	ts->next_tick = 0;
}

static void tick_nohz_restart_sched_tick(tick_sched_state *ts, ktime_t now)
{
	tick_do_update_jiffies64(now);
	timer_clear_idle();
	// stand-in(kernel/sched): calc_load_nohz_stop.
	ts->tick_stopped = false;
	tick_nohz_restart(ts, now);

	ts->idle_exittime = now;
	unsigned long ticks = (unsigned long)get_jiffies_64() - ts->idle_jiffies;
	if (ticks && ticks < (unsigned long)__LONG_MAX__) {
		// stand-in(kernel/sched): account_idle_ticks, the idle share of
		// the CPU-time statistics.
	}
}

void tick_nohz_idle_restart_tick(void)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	if (ts->tick_stopped)
		tick_nohz_restart_sched_tick(ts, ktime_get());
}

void tick_nohz_idle_exit(void)
{
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	local_irq_disable();
	WARN_ON_ONCE(!ts->idle_entered);
	WARN_ON_ONCE(ts->stop_base);
	ts->idle_entered = false;
	bool idle_active = ts->idle_accounting;
	bool tick_stopped = ts->tick_stopped;
	ktime_t now = 0;
	if (idle_active || tick_stopped)
		now = ktime_get();
	if (idle_active)
		tick_nohz_stop_idle(ts, now);
	if (tick_stopped)
		tick_nohz_restart_sched_tick(ts, now);
	local_irq_enable();
}

void tick_irq_enter(void)
{
	tick_check_oneshot_broadcast_this_cpu();
	tick_sched_state *ts = this_cpu_ptr_of(tick_cpu_sched);
	if (!ts->idle_accounting && !ts->tick_stopped)
		return;
	ktime_t now = ktime_get();
	if (ts->idle_accounting)
		tick_nohz_stop_idle(ts, now);
	if (ts->tick_stopped) {
		ts->idle_waketime = now;
		unsigned long flags;
		local_irq_save(flags);
		tick_do_update_jiffies64(now);
		local_irq_restore(flags);
	}
}

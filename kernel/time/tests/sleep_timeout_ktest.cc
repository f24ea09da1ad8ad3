// Timed sleeps on the tick: schedule_timeout's results, early wake-ups, and
// the millisecond sleeps measured on the tick counter and the scheduler
// clock.
#include <omvek/ktest.h>
#include <omvek/sched.h>
#include <omvek/sched/task.h>
#include <omvek/pid.h>
#include <omvek/delay.h>
#include <omvek/timer.h>
#include <omvek/jiffies.h>
#include <omvek/completion.h>
#include <omvek/printk.h>
#include <omvek/hrtimer.h>
#include <omvek/timekeeping.h>

namespace {

// One second of msleep is a timer 101 ticks ahead (100 plus the partial
// tick it started in). That far ahead the timer sits on the wheel's second
// level, whose buckets are 8 ticks apart: it fires up to 8 ticks late, so
// the sleep lasts between 1.00 and 1.09 s, plus a tick for the wake-up.
void msleep_1000_lasts_one_second(ktest *t)
{
	static_assert(calc_wheel_index(101, 0).idx / LVL_SIZE == 1);
	constexpr unsigned long max_ticks = 101 + lvl_gran(1) + 1;
	constexpr u64 tick_ns = 10000000;
	unsigned long j0 = jiffies;
	u64 c0 = local_clock();
	msleep(1000);
	u64 ns = local_clock() - c0;
	unsigned long ticks = jiffies - j0;
	bool ok = KEXPECT_TRUE(t, ticks >= 100 && ticks <= max_ticks);
	// On the scheduler clock it never ends early. Under instruction
	// counting the tick interrupt arrives a little behind that clock
	// (some 3 to 10 % over a second), so the upper bound allows a quarter
	// more than the tick count does.
	ok &= KEXPECT_TRUE(t, ns >= 100 * tick_ns && ns <= max_ticks * tick_ns * 5 / 4);
	if (!ok)
		ktest_fail(t, __FILE__, __LINE__, "msleep(1000) took %lu ticks, %llu ns", ticks, ns);
	pr_info("msleep(1000): %lu ticks, %llu ns on the scheduler clock\n", ticks, ns);
	KEXPECT_EQ(t, current->run_state, TASK_RUNNING);
}

void short_sleeps_take_at_least_a_tick(ktest *t)
{
	static const struct {
		unsigned int ms;
		unsigned long min_ticks, max_ticks;
	} cases[] = {{0, 1, 2}, {1, 1, 3}, {10, 1, 3}, {25, 3, 5}};
	for (const auto &c : cases) {
		unsigned long j0 = jiffies;
		msleep(c.ms);
		unsigned long ticks = jiffies - j0;
		if (!KEXPECT_TRUE(t, ticks >= c.min_ticks && ticks <= c.max_ticks))
			ktest_fail(t, __FILE__, __LINE__, "msleep(%u) took %lu ticks", c.ms, ticks);
	}
	KEXPECT_EQ(t, msleep_interruptible(20), 0);
}

void schedule_timeout_results(ktest *t)
{
	// 0 ticks: a timer for now, fired by the next tick.
	unsigned long j0 = jiffies;
	set_current_state(TASK_INTERRUPTIBLE);
	KEXPECT_EQ(t, schedule_timeout(0), 0);
	KEXPECT_TRUE(t, jiffies - j0 <= 1);

	// A negative time-out is reported and counts as expired.
	u64 mark = ktest_log_mark();
	set_current_state(TASK_UNINTERRUPTIBLE);
	KEXPECT_EQ(t, schedule_timeout(-1), 0);
	KEXPECT_EQ(t, current->run_state, TASK_RUNNING);
	KEXPECT_TRUE(t, ktest_log_has(mark, "schedule_timeout: wrong timeout value ffffffff"));

	j0 = jiffies;
	KEXPECT_EQ(t, schedule_timeout_uninterruptible(3), 0);
	KEXPECT_TRUE(t, jiffies - j0 >= 3);
	KEXPECT_EQ(t, schedule_timeout_idle(1), 0);
	KEXPECT_EQ(t, schedule_timeout_killable(1), 0);
}

struct waker_run {
	task_struct *sleeper;
	completion done;
};

int waker_thread(void *arg)
{
	waker_run *w = (waker_run *)arg;
	wake_up_process(w->sleeper);
	complete(&w->done);
	do_exit(0);
}

// A wake-up before the time-out ends the sleep early with the ticks left;
// a pending signal ends an interruptible millisecond sleep with the time
// left.
void early_wake_ups_return_the_time_left(ktest *t)
{
	waker_run w = {current, {}};
	init_completion(&w.done);
	pid_t nr = kernel_thread(waker_thread, &w, "sleep-waker", 0);
	KASSERT_TRUE(t, nr > 0);
	task_struct *p = get_task_struct(find_task_by_vpid(nr));
	unsigned long j0 = jiffies;
	long left = schedule_timeout_interruptible(50);
	KEXPECT_TRUE(t, left > 40 && left <= 50);
	KEXPECT_TRUE(t, jiffies - j0 < 10);
	wait_for_completion(&w.done);
	while (READ_ONCE(p->run_state) != TASK_DEAD || READ_ONCE(p->running_now))
		schedule();
	release_task(p);
	put_task_struct(p);

	set_tsk_thread_flag(current, TIF_SIGPENDING);
	unsigned long ms = msleep_interruptible(200);
	clear_tsk_thread_flag(current, TIF_SIGPENDING);
	KEXPECT_EQ(t, ms, 210);
}

struct early_waker {
	hrtimer timer;
	task_struct *task;
	int fired;
};

hrtimer_restart wake_sleeper_early(hrtimer *timer)
{
	early_waker *w = container_of(timer, early_waker, timer);
	WRITE_ONCE(w->fired, 1);
	wake_up_process(w->task);
	return HRTIMER_NORESTART;
}

// A wake-up after 50 us sends usleep_range(100, 200) back to sleep until
// the 100 us have passed.
void usleep_range_outlasts_an_early_wake_up(ktest *t)
{
	early_waker w;
	hrtimer_init(&w.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL_HARD);
	w.timer.function = wake_sleeper_early;
	w.task = current;
	w.fired = 0;
	ktime_t t0 = ktime_get();
	hrtimer_start(&w.timer, 50 * NSEC_PER_USEC, HRTIMER_MODE_REL_HARD);
	usleep_range_state(100, 200, TASK_UNINTERRUPTIBLE);
	ktime_t slept = ktime_get() - t0;
	(void)hrtimer_cancel(&w.timer);
	KEXPECT_EQ(t, READ_ONCE(w.fired), 1);
	KEXPECT_TRUE(t, slept >= 100 * NSEC_PER_USEC);
	KEXPECT_EQ(t, current->run_state, TASK_RUNNING);

	// An expiry of 0 returns at once, in either mode.
	ktime_t zero = 0;
	__set_current_state(TASK_INTERRUPTIBLE);
	KEXPECT_EQ(t, schedule_hrtimeout_range(&zero, 0, HRTIMER_MODE_REL), 0);
	KEXPECT_EQ(t, current->run_state, TASK_RUNNING);
}

} // namespace

KTEST_SUITE(sleep_timeout,
	    KTEST_CASE(msleep_1000_lasts_one_second),
	    KTEST_CASE(short_sleeps_take_at_least_a_tick),
	    KTEST_CASE(schedule_timeout_results),
	    KTEST_CASE(early_wake_ups_return_the_time_left),
	    KTEST_CASE(usleep_range_outlasts_an_early_wake_up));

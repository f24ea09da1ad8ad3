// Alarm timers: timers on wall or boot time kept in per-type queues so that
// the earliest can be programmed into a wake-up clock chip before suspend.
// While the system runs, each alarm is an ordinary high-resolution timer.
#include <omvek/alarmtimer.h>
#include <omvek/bug.h>
#include <omvek/cred.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/math64.h>
#include <omvek/posix-timers.h>
#include <omvek/rtc_class.h>
#include <omvek/sched.h>
#include <omvek/sched/signal.h>
#include <omvek/spinlock.h>
#include <omvek/tick.h>
#include <omvek/timekeeping.h>
#include "posix-timers.h"

#define CAP_WAKE_ALARM 35

struct alarm_base {
	spinlock_t lock;	// guards the queue
	timerqueue_head timerqueue;
	ktime_t (*get_ktime)(void);
	void (*get_timespec)(timespec64 *tp);
	clockid_t base_clockid;
};

static void get_boottime_timespec(timespec64 *tp) { *tp = ktime_to_timespec64(ktime_get_boottime()); }
static ktime_t get_real_ktime(void) { return ktime_get_real(); }
static ktime_t get_boot_ktime(void) { return ktime_get_boottime(); }

static alarm_base alarm_bases[ALARM_NUMTYPE] = {
	{{}, {}, get_real_ktime, ktime_get_real_ts64, CLOCK_REALTIME},
	{{}, {}, get_boot_ktime, get_boottime_timespec, CLOCK_BOOTTIME},
};

// The wake-up clock chip: the first clock with an alarm, chosen once.
// Without one the alarm clocks cannot be read and host neither timers nor
// sleeps; in-kernel alarms work anyway while the system runs.
// stand-in(kernel/power): suspend, which programs the earliest alarm into
// the chip; the "alarmtimer" platform device and the chip's wake-up rights.
static rtc_device *alarm_rtcdev;

static bool alarmtimer_get_rtcdev(void)
{
	if (!READ_ONCE(alarm_rtcdev))
		WRITE_ONCE(alarm_rtcdev, rtc_class_first_alarm());
	return READ_ONCE(alarm_rtcdev) != nullptr;
}

ktime_t alarm_base_now(alarmtimer_type type) { return alarm_bases[type].get_ktime(); }

static void alarmtimer_enqueue(alarm_base *base, alarm *a)
{
	if (a->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &a->node);
	timerqueue_add(&base->timerqueue, &a->node);
	a->state |= ALARMTIMER_STATE_ENQUEUED;
}

static void alarmtimer_dequeue(alarm_base *base, alarm *a)
{
	if (!(a->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &a->node);
	a->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

static hrtimer_restart alarmtimer_fired(hrtimer *timer)
{
	alarm *a = container_of(timer, alarm, timer);
	alarm_base *base = &alarm_bases[a->type];
	{
		spin_lock_irqsave_guard g(&base->lock);
		alarmtimer_dequeue(base, a);
	}
	alarmtimer_restart restart = ALARMTIMER_NORESTART;
	if (a->function)
		restart = a->function(a, base->get_ktime());
	if (restart == ALARMTIMER_NORESTART)
		return HRTIMER_NORESTART;
	spin_lock_irqsave_guard g(&base->lock);
	hrtimer_set_expires(&a->timer, a->node.expires);
	alarmtimer_enqueue(base, a);
	return HRTIMER_RESTART;
}

void alarm_init(alarm *a, alarmtimer_type type, alarmtimer_restart (*function)(alarm *, ktime_t))
{
	hrtimer_init(&a->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	a->timer.function = alarmtimer_fired;
	timerqueue_init(&a->node);
	a->function = function;
	a->type = type;
	a->state = 0;
}

void alarm_start(alarm *a, ktime_t start)
{
	alarm_base *base = &alarm_bases[a->type];
	spin_lock_irqsave_guard g(&base->lock);
	a->node.expires = start;
	alarmtimer_enqueue(base, a);
	hrtimer_start(&a->timer, start, HRTIMER_MODE_ABS);
}

void alarm_start_relative(alarm *a, ktime_t start)
{
	alarm_start(a, ktime_add_safe(start, alarm_base_now(a->type)));
}

void alarm_restart(alarm *a)
{
	alarm_base *base = &alarm_bases[a->type];
	spin_lock_irqsave_guard g(&base->lock);
	hrtimer_set_expires(&a->timer, a->node.expires);
	hrtimer_start(&a->timer, a->node.expires, HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, a);
}

int alarm_try_to_cancel(alarm *a)
{
	alarm_base *base = &alarm_bases[a->type];
	spin_lock_irqsave_guard g(&base->lock);
	int ret = hrtimer_try_to_cancel(&a->timer);
	if (ret >= 0)
		alarmtimer_dequeue(base, a);
	return ret;
}

int alarm_cancel(alarm *a)
{
	for (;;) {
		int ret = alarm_try_to_cancel(a);
		if (ret >= 0)
			return ret;
		while (hrtimer_callback_running(&a->timer))
			cpu_relax();
	}
}

u64 alarm_forward(alarm *a, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - a->node.expires;
	if (delta < 0)
		return 0;
	u64 overrun = 1;
	if (delta >= interval) {
		overrun = div64_u64((u64)delta, (u64)interval);
		a->node.expires += interval * (s64)overrun;
		if (a->node.expires > now)
			return overrun;
		overrun++;
	}
	a->node.expires = ktime_add_safe(a->node.expires, interval);
	return overrun;
}

u64 alarm_forward_now(alarm *a, ktime_t interval)
{
	return alarm_forward(a, alarm_base_now(a->type), interval);
}

ktime_t alarm_expires_remaining(const alarm *a)
{
	return a->node.expires - alarm_bases[a->type].get_ktime();
}

// --- The alarm clocks ----------------------------------------------------------------

static alarmtimer_type clock2alarm(clockid_t clockid)
{
	return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

static alarmtimer_restart alarm_handle_timer(alarm *a, ktime_t now)
{
	posix_timer *ptr = container_of(a, posix_timer, it.alarm_timer);
	alarmtimer_restart result = ALARMTIMER_NORESTART;
	spin_lock_irqsave_guard g(&ptr->lock);
	ptr->active = 0;
	int si_private = 0;
	if (ptr->interval)
		si_private = (int)++ptr->rearm_pending;
	if (posix_timer_event(ptr, si_private) && ptr->interval) {
		// Ignored: keep counting overruns, at most once a tick.
		if (ptr->interval < TICK_NSEC)
			now += TICK_NSEC;
		ptr->overrun += (s64)alarm_forward(a, now, ptr->interval);
		result = ALARMTIMER_RESTART;
		++ptr->rearm_pending;
		ptr->active = 1;
	}
	return result;
}

static void alarm_timer_rearm(posix_timer *timr)
{
	alarm *a = &timr->it.alarm_timer;
	timr->overrun += (s64)alarm_forward_now(a, timr->interval);
	alarm_start(a, a->node.expires);
}

static s64 alarm_timer_forward(posix_timer *timr, ktime_t now)
{
	return (s64)alarm_forward(&timr->it.alarm_timer, now, timr->interval);
}

static ktime_t alarm_timer_remaining(posix_timer *timr, ktime_t now)
{
	return timr->it.alarm_timer.node.expires - now;
}

static int alarm_timer_try_to_cancel(posix_timer *timr) { return alarm_try_to_cancel(&timr->it.alarm_timer); }

static void alarm_timer_wait_running(posix_timer *timr)
{
	while (hrtimer_callback_running(&timr->it.alarm_timer.timer))
		cpu_relax();
}

static void alarm_timer_arm(posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	alarm *a = &timr->it.alarm_timer;
	if (!absolute)
		expires = ktime_add_safe(expires, alarm_base_now(a->type));
	if (sigev_none)
		a->node.expires = expires;
	else
		alarm_start(a, expires);
}

static int alarm_clock_getres(clockid_t, timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	*tp = ns_to_timespec64((s64)hrtimer_resolution);
	return 0;
}

static int alarm_clock_get_timespec(clockid_t which_clock, timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	alarm_bases[clock2alarm(which_clock)].get_timespec(tp);
	return 0;
}

static ktime_t alarm_clock_get_ktime(clockid_t which_clock)
{
	return alarm_bases[clock2alarm(which_clock)].get_ktime();
}

static int alarm_timer_create(posix_timer *new_timer)
{
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	alarm_init(&new_timer->it.alarm_timer, clock2alarm(new_timer->clock_id), alarm_handle_timer);
	return 0;
}

static alarmtimer_restart alarmtimer_nsleep_wakeup(alarm *a, ktime_t now)
{
	task_struct *task = (task_struct *)a->data;
	a->data = nullptr;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

// Sleeps until the alarm fires (0) or a signal comes: then the time left is
// reported and the restart code returned.
static long alarmtimer_do_nsleep(alarm *a, ktime_t absexp, alarmtimer_type type)
{
	a->data = current;
	do {
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(a, absexp);
		if (likely(READ_ONCE(a->data)))
			schedule();
		alarm_cancel(a);
	} while (READ_ONCE(a->data) && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	if (!READ_ONCE(a->data))
		return 0;
	restart_record *restart = &current->restart_block;
	if (restart->nanosleep.type != TT_NONE) {
		ktime_t rem = absexp - alarm_bases[type].get_ktime();
		if (rem <= 0)
			return 0;
		timespec64 rmt = ns_to_timespec64(rem);
		return nanosleep_copyout(restart, &rmt);
	}
	return -ERESTART_RESTARTBLOCK;
}

static long alarm_timer_nsleep_restart(restart_record *restart)
{
	alarmtimer_type type = (alarmtimer_type)restart->nanosleep.clockid;
	alarm a;
	alarm_init(&a, type, alarmtimer_nsleep_wakeup);
	long ret = alarmtimer_do_nsleep(&a, (ktime_t)restart->nanosleep.expires, type);
	if (ret == -ERESTART_RESTARTBLOCK)
		restart->fn = alarm_timer_nsleep_restart;
	return ret;
}

static int alarm_timer_nsleep(clockid_t which_clock, int flags, const timespec64 *tsreq)
{
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	alarmtimer_type type = clock2alarm(which_clock);
	alarm a;
	alarm_init(&a, type, alarmtimer_nsleep_wakeup);
	ktime_t exp = timespec64_to_ktime(*tsreq);
	if (flags != TIMER_ABSTIME)
		exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);
	long ret = alarmtimer_do_nsleep(&a, exp, type);
	if (ret != -ERESTART_RESTARTBLOCK)
		return (int)ret;
	// An absolute sleep restarts as asked; a relative one keeps its expiry.
	if (flags == TIMER_ABSTIME)
		return -ERESTARTNOHAND;
	restart_record *restart = &current->restart_block;
	restart->nanosleep.clockid = type;
	restart->nanosleep.expires = (u64)exp;
	restart->fn = alarm_timer_nsleep_restart;
	return (int)ret;
}

constexpr posix_clock_ops_table alarm_clock = {
	.get_resolution = alarm_clock_getres,
	.get_timespec = alarm_clock_get_timespec,
	.get_ktime = alarm_clock_get_ktime,
	.create_timer = alarm_timer_create,
	.nanosleep_op = alarm_timer_nsleep,
	.set_timer = common_timer_set,
	.delete_timer = common_timer_del,
	.get_timer = common_timer_get,
	.rearm_timer = alarm_timer_rearm,
	.forward_timer = alarm_timer_forward,
	.remaining_time = alarm_timer_remaining,
	.try_cancel_timer = alarm_timer_try_to_cancel,
	.start_timer_op = alarm_timer_arm,
	.wait_timer_expiry = alarm_timer_wait_running,
};

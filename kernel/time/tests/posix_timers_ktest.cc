// Alarm timers and the clock-id table: alarm_forward's overrun arithmetic,
// an in-kernel alarm that fires and restarts itself, and which operation
// table each kind of clock id reaches.
#include <omvek/ktest.h>
#include <omvek/alarmtimer.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/posix-timers.h>
#include <omvek/string.h>
#include "../posix-timers.h"

namespace {

void pt_alarm_forward_table(ktest *t)
{
	struct row {
		ktime_t expires, now, interval;
		u64 overruns;
		ktime_t after;
	};
	static constexpr row rows[] = {
		{100, 135, 10, 4, 140},	// three skipped plus the one due
		{100, 95, 10, 0, 100},	// not due: nothing moves
		{100, 100, 10, 1, 110},
		{100, 110, 10, 2, 120},	// exactly on a boundary goes past it
		{100, 109, 10, 1, 110},
		{0, 1000000007, 3, 333333336, 1000000008},
	};
	for (const row &r : rows) {
		alarm a;
		memset(&a, 0, sizeof(a));
		a.node.expires = r.expires;
		KEXPECT_EQ(t, alarm_forward(&a, r.now, r.interval), r.overruns);
		KEXPECT_EQ(t, a.node.expires, r.after);
	}
}

struct alarm_probe {
	alarm a;
	int fired;
	ktime_t last_now;
};

alarmtimer_restart probe_fn(alarm *a, ktime_t now)
{
	alarm_probe *p = container_of(a, alarm_probe, a);
	p->last_now = now;
	if (++p->fired >= 3)
		return ALARMTIMER_NORESTART;
	alarm_forward(a, now, 2000000);
	return ALARMTIMER_RESTART;
}

// An alarm on boot time fires, restarts itself twice through its
// callback's answer, and leaves its queue when done.
void pt_alarm_fires_and_restarts(ktest *t)
{
	static alarm_probe p;
	memset(&p, 0, sizeof(p));
	alarm_init(&p.a, ALARM_BOOTTIME, probe_fn);
	ktime_t start = alarm_base_now(ALARM_BOOTTIME);
	alarm_start_relative(&p.a, 2000000);
	KEXPECT_TRUE(t, alarm_expires_remaining(&p.a) > 0);
	for (int i = 0; i < 200 && READ_ONCE(p.fired) < 3; i++)
		msleep(1);
	KEXPECT_EQ(t, READ_ONCE(p.fired), 3);
	KEXPECT_TRUE(t, p.last_now - start >= 6000000);
	KEXPECT_EQ(t, p.a.state & ALARMTIMER_STATE_ENQUEUED, 0u);
	// Cancelling an idle alarm finds nothing running.
	KEXPECT_EQ(t, alarm_cancel(&p.a), 0);
	// Started and cancelled before it is due: it never fires.
	p.fired = 0;
	alarm_start_relative(&p.a, 50000000);
	KEXPECT_EQ(t, p.a.state & ALARMTIMER_STATE_ENQUEUED, ALARMTIMER_STATE_ENQUEUED);
	KEXPECT_EQ(t, alarm_try_to_cancel(&p.a), 1);
	KEXPECT_EQ(t, p.a.state & ALARMTIMER_STATE_ENQUEUED, 0u);
	msleep(60);
	KEXPECT_EQ(t, READ_ONCE(p.fired), 0);
}

// Which table each kind of id reaches: the fixed ids, the gap at 10, the
// CPU clocks encoded in negative ids and the descriptor clocks.
void pt_clock_id_decoding(ktest *t)
{
	KEXPECT_TRUE(t, clock_ops_for_id(CLOCK_REALTIME) != nullptr);
	KEXPECT_TRUE(t, clock_ops_for_id(CLOCK_REALTIME)->create_timer != nullptr);
	KEXPECT_TRUE(t, clock_ops_for_id(CLOCK_MONOTONIC_RAW)->create_timer == nullptr);
	KEXPECT_TRUE(t, clock_ops_for_id(10) == nullptr);
	KEXPECT_TRUE(t, clock_ops_for_id(12) == nullptr);
	KEXPECT_TRUE(t, clock_ops_for_id(CLOCK_PROCESS_CPUTIME_ID) == &clock_process);
	KEXPECT_TRUE(t, clock_ops_for_id(CLOCK_THREAD_CPUTIME_ID) == &clock_thread);
	KEXPECT_TRUE(t, clock_ops_for_id(CLOCK_REALTIME_ALARM) == &alarm_clock);
	KEXPECT_TRUE(t, clock_ops_for_id(CLOCK_BOOTTIME_ALARM) == &alarm_clock);
	KEXPECT_TRUE(t, clock_ops_for_id(make_process_cpuclock(1, CPUCLOCK_PROF)) == &clock_posix_cpu);
	KEXPECT_TRUE(t, clock_ops_for_id(make_thread_cpuclock(0, CPUCLOCK_SCHED)) == &clock_posix_cpu);
	KEXPECT_TRUE(t, clock_ops_for_id(fd_to_clockid(3)) == &clock_posix_dynamic);
	// A descriptor clock id naming a descriptor that is not open.
	timespec64 ts;
	KEXPECT_EQ(t, clock_posix_dynamic.get_timespec(fd_to_clockid(1000), &ts), -EINVAL);
	// Kind 3 with the per-thread bit is no CPU clock.
	KEXPECT_EQ(t, clock_posix_cpu.get_timespec(make_thread_cpuclock(0, 3), &ts), -EINVAL);
	KEXPECT_EQ(t, clock_posix_cpu.get_timespec(make_thread_cpuclock(0, CPUCLOCK_SCHED), &ts), 0);
}

} // namespace

KTEST_SUITE(posix_timers, KTEST_CASE(pt_alarm_forward_table), KTEST_CASE(pt_alarm_fires_and_restarts),
	    KTEST_CASE(pt_clock_id_decoding));

// POSIX timers on the high-resolution clocks and the clock-id table:
// invalid ids and unsupported operations, per-process timer ids, expiry
// signals with their information, overruns while a signal waits, the
// remaining time of a timer whose signal is still queued, re-setting a
// timer whose signal is queued, and the error cases of every timer call.
#include "../lib/u.h"

namespace {

constexpr int RT = SIGRTMIN + 1;

u64 block(u64 set)
{
	u64 old = 0;
	sigprocmask(SIG_BLOCK, &set, &old);
	return old;
}

void unblock(u64 set) { sigprocmask(SIG_UNBLOCK, &set, nullptr); }

itimerspec_rec spec_ms(long value_ms, long interval_ms)
{
	itimerspec_rec s = {};
	s.value = {value_ms / 1000, (value_ms % 1000) * 1000000};
	s.interval = {interval_ms / 1000, (interval_ms % 1000) * 1000000};
	return s;
}

int make_timer(int clock, int sig, int value, int notify = SIGEV_SIGNAL)
{
	sigevent_rec ev = {};
	ev.signo = sig;
	ev.value = value;
	ev.notify = notify;
	int id = -1;
	CHECK_EQ(u_timer_create(clock, &ev, &id), 0);
	return id;
}

void clock_table()
{
	timespec_rec ts = {};
	// Id 10 and ids past the table exist for no call.
	static constexpr int invalid_ids[] = {10, 12, 100};
	for (int id : invalid_ids) {
		CHECK_EQ(u_clock_gettime(id, &ts), -EINVAL);
		CHECK_EQ(u_clock_getres(id, &ts), -EINVAL);
		CHECK_EQ(sys_int80(NR_clock_settime32, id, (long)&ts), -EINVAL);
		int tid;
		CHECK_EQ(u_timer_create(id, nullptr, &tid), -EINVAL);
	}
	CHECK_EQ(sys_int80(NR_clock_settime32, CLOCK_MONOTONIC, (long)&ts), -EINVAL);
	char tx[256] = {};
	CHECK_EQ(sys_int80(NR_clock_adjtime32, CLOCK_MONOTONIC, (long)tx), -EOPNOTSUPP);
	// Clocks that cannot host timers.
	static constexpr int timerless[] = {CLOCK_MONOTONIC_RAW, CLOCK_REALTIME_COARSE, CLOCK_MONOTONIC_COARSE};
	for (int id : timerless) {
		int tid;
		CHECK_EQ(u_timer_create(id, nullptr, &tid), -EOPNOTSUPP);
	}
	CHECK_EQ(u_clock_getres(CLOCK_MONOTONIC_COARSE, &ts), 0);
	CHECK_EQ(ts.sec, 0);
	CHECK_EQ(ts.nsec, 10000000);
	CHECK_EQ(u_clock_getres(CLOCK_MONOTONIC, nullptr), 0);
	// The CMOS clock is the wake-up chip: the alarm clocks read as their
	// base clocks, host timers and sleeps (never early), and refuse bad
	// flags and callers without CAP_WAKE_ALARM.
	long long b0 = u_clock_ns(CLOCK_BOOTTIME);
	CHECK_EQ(u_clock_gettime(CLOCK_BOOTTIME_ALARM, &ts), 0);
	long long b1 = u_clock_ns(CLOCK_BOOTTIME);
	CHECK_EQ(u_spec_ns(ts) >= b0 && u_spec_ns(ts) <= b1, 1);
	int tid;
	CHECK_EQ(u_timer_create(CLOCK_REALTIME_ALARM, nullptr, &tid), 0);
	CHECK_EQ(u_timer_delete(tid), 0);
	timespec_rec nap = {0, 20000000};
	CHECK_EQ(sys_int80(NR_clock_nanosleep32, CLOCK_BOOTTIME_ALARM, 2, (long)&nap, 0), -EINVAL);
	b0 = u_clock_ns(CLOCK_BOOTTIME);
	CHECK_EQ(sys_int80(NR_clock_nanosleep32, CLOCK_BOOTTIME_ALARM, 0, (long)&nap, 0), 0);
	CHECK_EQ(u_clock_ns(CLOCK_BOOTTIME) - b0 >= 20000000, 1);
	long st = in_child([](ulong) -> int {
		int id;
		if (u_become(1000))
			return 1;
		return u_timer_create(CLOCK_BOOTTIME_ALARM, nullptr, &id) == -EPERM ? 0 : 2;
	}, 0);
	CHECK_EQ(st, exited_with(0));
	// A full second in the nanoseconds field is not a time.
	timespec_rec bad = {0, 1000000000};
	CHECK_EQ(sys_int80(NR_clock_nanosleep32, CLOCK_MONOTONIC, 0, (long)&bad, 0), -EINVAL);
}

// Each process numbers its timers from 0 and sees only its own.
void ids_per_process()
{
	long pid = fork();
	if (pid == 0) {
		int a = -1, b = -1;
		failures = 0;
		CHECK_EQ(u_timer_create(CLOCK_MONOTONIC, nullptr, &a), 0);
		CHECK_EQ(a, 0);
		CHECK_EQ(u_timer_create(CLOCK_MONOTONIC, nullptr, &b), 0);
		CHECK_EQ(b, 1);
		exit(failures);
	}
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	int first = -1;
	CHECK_EQ(u_timer_create(CLOCK_MONOTONIC, nullptr, &first), 0);
	CHECK_EQ(first, 0);
	// The child's second id is nothing here.
	itimerspec_rec cur;
	CHECK_EQ(u_timer_gettime(1, &cur), -EINVAL);
	CHECK_EQ(u_timer_delete(first), 0);
	CHECK_EQ(u_timer_delete(first), -EINVAL);
	CHECK_EQ(u_timer_getoverrun(first), -EINVAL);
}

// Without a sigevent: SIGALRM with the id as value.
void default_event()
{
	u64 old = block(sigbit(SIGALRM));
	int id = -1;
	CHECK_EQ(u_timer_create(CLOCK_REALTIME, nullptr, &id), 0);
	itimerspec_rec s = spec_ms(5, 0);
	CHECK_EQ(u_timer_settime(id, 0, &s), 0);
	siginfo_rec info = {};
	CHECK_EQ(u_sigtimedwait_ms(sigbit(SIGALRM), &info, 1000), SIGALRM);
	CHECK_EQ(info.code, SI_TIMER);
	CHECK_EQ(u_si_timerid(&info), id);
	CHECK_EQ(u_si_value(&info), id);
	CHECK_EQ(u_si_overrun(&info), 0);
	CHECK_EQ(u_timer_delete(id), 0);
	sigprocmask(SIG_SETMASK, &old, nullptr);
}

// An interval timer whose signal waits counts the expiries it could not
// deliver; the count comes with the signal and from timer_getoverrun.
void overruns()
{
	block(sigbit(RT));
	int id = make_timer(CLOCK_MONOTONIC, RT, 77);
	itimerspec_rec s = spec_ms(1, 1);
	long long start = u_clock_ns(CLOCK_MONOTONIC);
	CHECK_EQ(u_timer_settime(id, 0, &s), 0);
	nanosleep_ms(30);
	siginfo_rec info = {};
	CHECK_EQ(u_sigtimedwait_ms(sigbit(RT), &info, 0), RT);
	long waited = (long)(u_clock_ns(CLOCK_MONOTONIC) - start) / 1000000;
	CHECK_EQ(info.code, SI_TIMER);
	CHECK_EQ(u_si_value(&info), 77);
	// One expiry a millisecond, one of them delivered.
	int ovr = u_si_overrun(&info);
	CHECK_EQ(ovr >= waited - 3 && ovr <= waited, 1);
	CHECK_EQ(u_timer_getoverrun(id), ovr);
	// Re-armed by the dequeue: it runs on with a fresh count.
	itimerspec_rec cur = {};
	CHECK_EQ(u_timer_gettime(id, &cur), 0);
	CHECK_EQ(u_spec_ns(cur.interval), 1000000);
	CHECK_EQ(u_spec_ns(cur.value) > 0 && u_spec_ns(cur.value) <= 1000000, 1);
	CHECK_EQ(u_timer_delete(id), 0);
	// A signal still queued from the deleted timer is delivered once more.
	u_sigtimedwait_ms(sigbit(RT), &info, 0);
	unblock(sigbit(RT));
}

// A one-shot timer whose signal is still queued reports 1 ns to go; one
// without signal reports zero once past.
void remaining_time_rules()
{
	block(sigbit(RT));
	int id = make_timer(CLOCK_MONOTONIC, RT, 1);
	itimerspec_rec s = spec_ms(2, 0), cur = {};
	CHECK_EQ(u_timer_settime(id, 0, &s), 0);
	nanosleep_ms(10);
	CHECK_EQ(u_timer_gettime(id, &cur), 0);
	CHECK_EQ(u_spec_ns(cur.value), 0);
	CHECK_EQ(u_spec_ns(cur.interval), 0);
	int none = make_timer(CLOCK_MONOTONIC, 0, 0, SIGEV_NONE);
	CHECK_EQ(u_timer_settime(none, 0, &s), 0);
	CHECK_EQ(u_timer_gettime(none, &cur), 0);
	CHECK_EQ(u_spec_ns(cur.value) > 0 && u_spec_ns(cur.value) <= 2000000, 1);
	nanosleep_ms(10);
	CHECK_EQ(u_timer_gettime(none, &cur), 0);
	CHECK_EQ(u_spec_ns(cur.value), 0);
	siginfo_rec info;
	CHECK_EQ(u_sigtimedwait_ms(sigbit(RT), &info, 0), RT);
	CHECK_EQ(u_timer_delete(id), 0);
	CHECK_EQ(u_timer_delete(none), 0);
	unblock(sigbit(RT));
}

// Setting a timer while its signal is queued: taking that signal neither
// re-arms the timer nor reports overruns of the old setting.
void reset_while_queued()
{
	block(sigbit(RT));
	int id = make_timer(CLOCK_MONOTONIC, RT, 5);
	itimerspec_rec s = spec_ms(1, 1), off = {}, old = {};
	CHECK_EQ(u_timer_settime(id, 0, &s), 0);
	nanosleep_ms(20);
	CHECK_EQ(u_timer_settime(id, 0, &off, &old), 0);
	CHECK_EQ(u_spec_ns(old.interval), 1000000);
	siginfo_rec info = {};
	CHECK_EQ(u_sigtimedwait_ms(sigbit(RT), &info, 0), RT);
	CHECK_EQ(u_timer_getoverrun(id), 0);
	itimerspec_rec cur = {};
	CHECK_EQ(u_timer_gettime(id, &cur), 0);
	CHECK_EQ(u_spec_ns(cur.value), 0);
	CHECK_EQ(u_spec_ns(cur.interval), 0);
	nanosleep_ms(5);
	CHECK_EQ(u_sigtimedwait_ms(sigbit(RT), &info, 0), -EAGAIN);
	CHECK_EQ(u_timer_delete(id), 0);
	unblock(sigbit(RT));
}

// The thread mode sends to the thread named, which must be one of ours;
// an absolute realtime expiry in the past fires at once.
void thread_target_and_absolute()
{
	block(sigbit(RT));
	sigevent_rec ev = {};
	ev.signo = RT;
	ev.notify = SIGEV_SIGNAL | SIGEV_THREAD_ID;
	ev.tid = (int)gettid();
	int id = -1;
	CHECK_EQ(u_timer_create(CLOCK_REALTIME, &ev, &id), 0);
	timespec_rec now = {};
	CHECK_EQ(u_clock_gettime(CLOCK_REALTIME, &now), 0);
	itimerspec_rec s = {};
	s.value = now;
	CHECK_EQ(u_timer_settime(id, TIMER_ABSTIME, &s), 0);
	siginfo_rec info = {};
	CHECK_EQ(u_sigtimedwait_ms(sigbit(RT), &info, 100), RT);
	CHECK_EQ(u_si_timerid(&info), id);
	CHECK_EQ(u_timer_delete(id), 0);
	// The parent's thread is not the child's.
	long parent = getpid();
	long pid = fork();
	if (pid == 0) {
		sigevent_rec e = ev;
		e.tid = (int)parent;
		int t;
		exit(u_timer_create(CLOCK_MONOTONIC, &e, &t) == -EINVAL ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	unblock(sigbit(RT));
}

void bad_arguments()
{
	struct bad_event {
		int signo, notify;
	};
	static constexpr bad_event cases[] = {
		{0, SIGEV_SIGNAL}, {65, SIGEV_SIGNAL}, {-1, SIGEV_THREAD}, {RT, 3}, {RT, 8},
	};
	for (const bad_event &c : cases) {
		sigevent_rec ev = {};
		ev.signo = c.signo;
		ev.notify = c.notify;
		int id;
		CHECK_EQ(u_timer_create(CLOCK_MONOTONIC, &ev, &id), -EINVAL);
	}
	int id;
	CHECK_EQ(u_timer_create(CLOCK_MONOTONIC, (sigevent_rec *)1, &id), -EFAULT);
	CHECK_EQ(u_timer_create(CLOCK_MONOTONIC, nullptr, (int *)1), -EFAULT);
	id = make_timer(CLOCK_MONOTONIC, RT, 0);
	CHECK_EQ(u_timer_settime(id, 0, nullptr), -EINVAL);
	itimerspec_rec s = spec_ms(1, 0);
	s.value.nsec = 1000000000;
	CHECK_EQ(u_timer_settime(id, 0, &s), -EINVAL);
	s = spec_ms(1, 0);
	s.interval.sec = -1;
	CHECK_EQ(u_timer_settime(id, 0, &s), -EINVAL);
	CHECK_EQ(u_timer_settime(id + 1000, 0, &s), -EINVAL);
	CHECK_EQ(u_timer_settime(-1, 0, &s), -EINVAL);
	CHECK_EQ(u_timer_gettime(id, (itimerspec_rec *)1), -EFAULT);
	CHECK_EQ(u_timer_delete(id), 0);
}

} // namespace

int main(int, char **)
{
	// First: the ids a fresh process hands out.
	ids_per_process();
	clock_table();
	default_event();
	overruns();
	remaining_time_rules();
	reset_while_queued();
	thread_target_and_absolute();
	bad_arguments();
	return failures;
}

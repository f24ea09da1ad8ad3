// The classic interval timers: argument checks, alarm's rounding of the
// seconds left, ITIMER_REAL reloading when its signal is taken, the time
// left of a timer that fired with its signal still queued, and a null new
// value disarming.
#include "../lib/u.h"

namespace {

volatile int alarms;
void on_alarm(int, siginfo_rec *, void *) { alarms = alarms + 1; }

itimerval_rec val_us(long value_us, long interval_us)
{
	return {{interval_us / 1000000, interval_us % 1000000}, {value_us / 1000000, value_us % 1000000}};
}

long left_us(int which)
{
	itimerval_rec cur = {};
	CHECK_EQ(u_getitimer(which, &cur), 0);
	return cur.value.sec * 1000000 + cur.value.usec;
}

void arguments()
{
	itimerval_rec v = val_us(1000, 0), cur;
	CHECK_EQ(u_getitimer(3, &cur), -EINVAL);
	CHECK_EQ(u_setitimer(-1, &v, nullptr), -EINVAL);
	v.value.usec = 1000000;
	CHECK_EQ(u_setitimer(ITIMER_REAL, &v, nullptr), -EINVAL);
	v = val_us(1000, 0);
	v.interval.sec = -1;
	CHECK_EQ(u_setitimer(ITIMER_REAL, &v, nullptr), -EINVAL);
	CHECK_EQ(u_setitimer(ITIMER_REAL, (itimerval_rec *)1, nullptr), -EFAULT);
	CHECK_EQ(u_getitimer(ITIMER_REAL, (itimerval_rec *)1), -EFAULT);
}

// alarm returns the whole seconds left, half a second or more rounding
// up and any fraction below one second counting as one.
void alarm_rounding()
{
	struct round_case {
		long left_us;
		long expect;
	};
	static constexpr round_case cases[] = {
		{2400000, 2}, {2600000, 3}, {200000, 1}, {1000000, 1}, {7499999, 7},
	};
	for (const round_case &c : cases) {
		itimerval_rec v = val_us(c.left_us, 0);
		CHECK_EQ(u_setitimer(ITIMER_REAL, &v, nullptr), 0);
		CHECK_EQ(u_alarm(5), c.expect);
	}
	long left = left_us(ITIMER_REAL);
	CHECK_EQ(left > 4900000 && left <= 5000000, 1);
	CHECK_EQ(u_alarm(0), 5);
	CHECK_EQ(left_us(ITIMER_REAL), 0);
	CHECK_EQ(u_alarm(0), 0);
}

// The reload happens when SIGALRM is taken: a handled 10 ms interval
// timer delivers about one signal per 10 ms.
void real_reloads()
{
	CHECK_EQ(sigaction3(SIGALRM, on_alarm), 0);
	alarms = 0;
	itimerval_rec v = val_us(10000, 10000);
	CHECK_EQ(u_setitimer(ITIMER_REAL, &v, nullptr), 0);
	long long start = u_clock_ns(CLOCK_MONOTONIC);
	while (u_clock_ns(CLOCK_MONOTONIC) - start < 105000000)
		nanosleep_ms(3);
	itimerval_rec off = {}, old = {};
	CHECK_EQ(u_setitimer(ITIMER_REAL, &off, &old), 0);
	CHECK_EQ(old.interval.usec, 10000);
	CHECK_EQ(alarms >= 9 && alarms <= 11, 1);
}

// Fired with its signal blocked: nothing left until the signal is taken.
void queued_reports_zero()
{
	u64 set = sigbit(SIGALRM);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	itimerval_rec v = val_us(2000, 0);
	CHECK_EQ(u_setitimer(ITIMER_REAL, &v, nullptr), 0);
	nanosleep_ms(10);
	CHECK_EQ(left_us(ITIMER_REAL), 0);
	siginfo_rec info;
	CHECK_EQ(u_sigtimedwait_ms(set, &info, 0), SIGALRM);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void null_value_disarms()
{
	itimerval_rec v = val_us(3000000, 0), old = {};
	CHECK_EQ(u_setitimer(ITIMER_REAL, &v, nullptr), 0);
	CHECK_EQ(u_setitimer(ITIMER_REAL, nullptr, &old), 0);
	long was = old.value.sec * 1000000 + old.value.usec;
	CHECK_EQ(was > 2900000 && was <= 3000000, 1);
	CHECK_EQ(left_us(ITIMER_REAL), 0);
}

// A forked child starts with no interval timers.
void not_inherited()
{
	itimerval_rec v = val_us(3000000, 0);
	CHECK_EQ(u_setitimer(ITIMER_REAL, &v, nullptr), 0);
	long pid = fork();
	if (pid == 0)
		exit(left_us(ITIMER_REAL) == 0 ? 0 : 1);
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(u_alarm(0), 3);
}

} // namespace

int main(int, char **)
{
	arguments();
	alarm_rounding();
	real_reloads();
	queued_reports_zero();
	null_value_disarms();
	not_inherited();
	return failures;
}

// The scheduling-policy calls and the limit on real-time CPU time: a FIFO
// task that runs past its RLIMIT_RTTIME soft limit without sleeping gets
// SIGXCPU (and the soft limit rises by a second), past the hard limit
// SIGKILL; sleeping starts the count again, and tasks of the normal policy
// are not watched at all.
#include "../lib/u.h"

namespace {

volatile unsigned long spins;
volatile long long xcpu_at;

long long thread_cpu_ns() { return u_clock_ns(CLOCK_THREAD_CPUTIME_ID); }

// Burns ms of the caller's own CPU time.
void burn_ms(long ms)
{
	long long end = thread_cpu_ns() + ms * 1000000ll;
	while (thread_cpu_ns() < end)
		spins = spins + 1;
}

void on_xcpu(int, siginfo_rec *, void *) { xcpu_at = thread_cpu_ns(); }

// Runs fn in a child that first sets its RLIMIT_RTTIME to soft/hard
// microseconds and, if fifo, becomes a FIFO task at priority 10; the wait
// status.
int run(ulong soft, ulong hard, bool fifo, int (*fn)())
{
	long pid = fork();
	if (pid == 0) {
		sigaction3(SIGXCPU, on_xcpu);
		rlimit_rec r = {soft, hard};
		if (u_setrlimit(RLIMIT_RTTIME, &r))
			exit(101);
		if (fifo && u_sched_setscheduler(0, SCHED_FIFO, 10))
			exit(102);
		exit(fn());
	}
	int status = -1;
	if (wait4(pid, &status, 0) != pid)
		return -1;
	return status;
}

constexpr ulong INF = ~0ul;

// Soft limit 50 ms: the signal arrives after at least 50 ms of running
// (the count is in 10 ms ticks, so within a few ticks of it), and the soft
// limit has grown by one second.
int soft_limit()
{
	long long start = thread_cpu_ns();
	while (!xcpu_at && thread_cpu_ns() - start < 500000000ll)
		spins = spins + 1;
	if (!xcpu_at)
		return 1;
	long long ran = xcpu_at - start;
	if (ran < 40000000ll || ran > 120000000ll)
		return 2;
	rlimit_rec r = {};
	if (u_getrlimit(RLIMIT_RTTIME, &r) || r.cur != 50000 + 1000000)
		return 3;
	return 42;
}

// Bursts of 30 ms separated by sleeps never add up to the 60 ms limit.
int bursts()
{
	for (int i = 0; i < 5; i++) {
		burn_ms(30);
		nanosleep_ms(1);
	}
	return xcpu_at ? 1 : 43;
}

// Burning until killed.
int forever()
{
	for (;;)
		spins = spins + 1;
}

// The normal policy ignores the limit.
int normal_policy()
{
	burn_ms(100);
	return xcpu_at ? 1 : 44;
}

void check_calls()
{
	CHECK_EQ(sys(NR_sched_get_priority_max, SCHED_FIFO), 99);
	CHECK_EQ(sys(NR_sched_get_priority_min, SCHED_RR), 1);
	CHECK_EQ(sys(NR_sched_get_priority_max, SCHED_OTHER), 0);
	CHECK_EQ(sys(NR_sched_get_priority_min, 4), -EINVAL);
	struct {
		int policy, prio;
		long want;
	} const bad[] = {
		{SCHED_FIFO, 0, -EINVAL}, {SCHED_OTHER, 5, -EINVAL}, {4, 1, -EINVAL},
		{SCHED_RR, 100, -EINVAL}, {-1, 0, -EINVAL},
	};
	for (auto &b : bad)
		CHECK_EQ(u_sched_setscheduler(0, b.policy, b.prio), b.want);
	CHECK_EQ(u_sched_getscheduler(0), SCHED_OTHER);
	CHECK_EQ(u_sched_getscheduler(-1), -EINVAL);
	CHECK_EQ(u_sched_getscheduler(999999), -ESRCH);
	int prio = -1;
	CHECK_EQ(u_sched_getparam(0, &prio), 0);
	CHECK_EQ(prio, 0);
	// Round robin in a child: priority, policy with reset-on-fork, slice
	// of 100 ms; and an unprivileged child may not become real-time when
	// its RLIMIT_RTPRIO is 0.
	long pid = fork();
	if (pid == 0) {
		int bad = 0;
		bad |= u_sched_setscheduler(0, SCHED_RR | 0x40000000, 7) != 0;
		int p = 0;
		bad |= (u_sched_getparam(0, &p) != 0 || p != 7) << 1;
		bad |= (u_sched_getscheduler(0) != (SCHED_RR | 0x40000000)) << 2;
		timespec_rec ts = {-1, -1};
		bad |= (sys(NR_sched_rr_get_interval32, 0, (long)&ts) != 0 || ts.sec != 0 || ts.nsec != 100000000) << 3;
		bad |= (u_sched_setparam(0, 9) != 0 || u_sched_getparam(0, &p) != 0 || p != 9) << 4;
		// Clearing reset-on-fork needs the privilege; give it up first.
		bad |= (u_sched_setscheduler(0, SCHED_OTHER, 0) != 0) << 5;
		rlimit_rec none = {0, 0};
		bad |= (u_setrlimit(RLIMIT_RTPRIO, &none) != 0 || u_become(1000) != 0) << 6;
		bad |= (u_sched_setscheduler(0, SCHED_FIFO, 1) != -EPERM) << 7;
		exit(bad);
	}
	CHECK_EQ(wait_for(pid), exited_with(0));
}

} // namespace

int main(int, char **)
{
	check_calls();
	CHECK_EQ(run(50000, INF, true, soft_limit), exited_with(42));
	CHECK_EQ(run(60000, INF, true, bursts), exited_with(43));
	CHECK_EQ(run(30000, 30000, true, forever), killed_by(SIGKILL));
	CHECK_EQ(run(20000, INF, false, normal_policy), exited_with(44));
	return failures;
}

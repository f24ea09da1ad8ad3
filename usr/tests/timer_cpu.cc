// CPU-time clocks and timers: reading thread and process CPU time, the
// clock-id rules (another process's thread, the caller's own thread clock
// for sleeping, setting), a CPU-time timer that fires only after the
// process spent its CPU time, overruns of an interval CPU timer, an
// absolute expiry already passed, and the CPU-time interval timers.
#include "../lib/u.h"

namespace {

constexpr int RT = SIGRTMIN + 3;
constexpr ulong THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;

volatile int got_sig;
void on_sig(int sig, siginfo_rec *, void *) { got_sig = sig; }

// Spins until the process has used at least ns more CPU time or flag is
// set; the CPU time used.
long long burn(long long ns, volatile int *flag = nullptr)
{
	long long start = u_clock_ns(CLOCK_PROCESS_CPUTIME_ID);
	long long now = start;
	while (now - start < ns && !(flag && *flag)) {
		for (int i = 0; i < 2000; i++)
			__asm__ __volatile__("" ::: "memory");
		now = u_clock_ns(CLOCK_PROCESS_CPUTIME_ID);
	}
	return now - start;
}

itimerspec_rec spec_ns(long value, long interval)
{
	itimerspec_rec s = {};
	s.value = {value / 1000000000, value % 1000000000};
	s.interval = {interval / 1000000000, interval % 1000000000};
	return s;
}

int other_clock_rc = 1;
alignas(16) char thread_stack[8192];

int thread_reads(void *)
{
	// A process clock named by this thread's id reads the process.
	timespec_rec ts;
	other_clock_rc = (int)u_clock_gettime(u_process_cpuclock(gettid(), CPUCLOCK_SCHED), &ts);
	return 0;
}

void clock_rules()
{
	long long t0 = u_clock_ns(CLOCK_THREAD_CPUTIME_ID), p0 = u_clock_ns(CLOCK_PROCESS_CPUTIME_ID);
	burn(5000000);
	CHECK_EQ(u_clock_ns(CLOCK_THREAD_CPUTIME_ID) - t0 >= 5000000, 1);
	CHECK_EQ(u_clock_ns(CLOCK_PROCESS_CPUTIME_ID) - p0 >= 5000000, 1);
	// The same clocks by explicit id.
	CHECK_EQ(u_clock_ns(u_process_cpuclock(getpid(), CPUCLOCK_SCHED)) >= p0 + 5000000, 1);
	timespec_rec ts;
	CHECK_EQ(u_clock_getres(CLOCK_THREAD_CPUTIME_ID, &ts), 0);
	CHECK_EQ(u_spec_ns(ts), 1);
	CHECK_EQ(u_clock_getres(u_process_cpuclock(0, CPUCLOCK_PROF), &ts), 0);
	CHECK_EQ(u_spec_ns(ts), 10000000);
	CHECK_EQ(sys_int80(NR_clock_settime32, CLOCK_PROCESS_CPUTIME_ID, (long)&ts), -EINVAL);
	CHECK_EQ(sys_int80(NR_clock_settime32, u_process_cpuclock(0, CPUCLOCK_SCHED), (long)&ts), -EPERM);
	// Kind 3 is no CPU clock; the thread of another process is not ours.
	CHECK_EQ(u_clock_gettime(u_process_cpuclock(0, 3) | 4, &ts), -EINVAL);
	long pid = fork();
	if (pid == 0) {
		for (;;)
			sys_int80(NR_pause);
	}
	CHECK_EQ(u_clock_gettime(u_thread_cpuclock(pid, CPUCLOCK_SCHED), &ts), -EINVAL);
	CHECK_EQ(u_clock_gettime(u_process_cpuclock(pid, CPUCLOCK_SCHED), &ts), 0);
	CHECK_EQ(u_clock_gettime(u_process_cpuclock(999999, CPUCLOCK_SCHED), &ts), -EINVAL);
	kill(pid, SIGKILL);
	CHECK_EQ(wait4(pid, nullptr, 0), pid);
	// Sleeping on the caller's own thread clock would never end.
	timespec_rec req = {0, 1000000};
	CHECK_EQ(sys_int80(NR_clock_nanosleep32, u_thread_cpuclock(0, CPUCLOCK_SCHED), 0, (long)&req, 0), -EINVAL);
	CHECK_EQ(sys_int80(NR_clock_nanosleep32, u_thread_cpuclock(gettid(), CPUCLOCK_SCHED), 0, (long)&req, 0),
		 -EINVAL);
	long tid = u_clone_thread(THREAD_FLAGS, thread_stack + sizeof(thread_stack), thread_reads, nullptr);
	CHECK_EQ(tid > 0, 1);
	for (int i = 0; i < 200 && other_clock_rc; i++)
		nanosleep_ms(1);
	CHECK_EQ(other_clock_rc, 0);
}

// A process CPU-time timer fires after the process used that much CPU
// time, not after that much wall time.
void fires_after_cpu_time()
{
	CHECK_EQ(sigaction3(SIGUSR1, on_sig), 0);
	sigevent_rec ev = {};
	ev.signo = SIGUSR1;
	int id = -1;
	CHECK_EQ(u_timer_create(CLOCK_PROCESS_CPUTIME_ID, &ev, &id), 0);
	got_sig = 0;
	itimerspec_rec s = spec_ns(30000000, 0);
	CHECK_EQ(u_timer_settime(id, 0, &s), 0);
	// Sleeping spends no CPU time.
	nanosleep_ms(60);
	CHECK_EQ(got_sig, 0);
	itimerspec_rec cur = {};
	CHECK_EQ(u_timer_gettime(id, &cur), 0);
	CHECK_EQ(u_spec_ns(cur.value) > 20000000, 1);
	long long used = burn(500000000, &got_sig);
	CHECK_EQ(got_sig, SIGUSR1);
	CHECK_EQ(used >= 25000000 && used < 60000000, 1);
	CHECK_EQ(u_timer_delete(id), 0);
}

// An interval CPU timer whose signal waits 4.5 intervals counts the
// expiries it missed; an absolute expiry already passed fires at once.
void overruns_and_past_expiry()
{
	u64 set = sigbit(RT);
	sigprocmask(SIG_BLOCK, &set, nullptr);
	sigevent_rec ev = {};
	ev.signo = RT;
	int id = -1;
	CHECK_EQ(u_timer_create(CLOCK_THREAD_CPUTIME_ID, &ev, &id), 0);
	itimerspec_rec s = spec_ns(10000000, 10000000);
	CHECK_EQ(u_timer_settime(id, 0, &s), 0);
	burn(55000000);
	siginfo_rec info = {};
	CHECK_EQ(u_sigtimedwait_ms(set, &info, 0), RT);
	CHECK_EQ(info.code, SI_TIMER);
	int ovr = u_si_overrun(&info);
	CHECK_EQ(ovr >= 3 && ovr <= 5, 1);
	CHECK_EQ(u_timer_getoverrun(id), ovr);
	itimerspec_rec cur = {};
	CHECK_EQ(u_timer_gettime(id, &cur), 0);
	CHECK_EQ(u_spec_ns(cur.value) > 0 && u_spec_ns(cur.value) <= 10000000, 1);
	// Absolute, already passed: the signal is queued before the call returns.
	itimerspec_rec past = spec_ns(1, 0);
	CHECK_EQ(u_timer_settime(id, TIMER_ABSTIME, &past), 0);
	CHECK_EQ(u_sigtimedwait_ms(set, &info, 0), RT);
	CHECK_EQ(u_timer_delete(id), 0);
	sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// ITIMER_VIRTUAL is lengthened by one tick and counts user time only;
// ITIMER_PROF counts all of it.
void cpu_itimers()
{
	CHECK_EQ(sigaction3(SIGVTALRM, on_sig), 0);
	CHECK_EQ(sigaction3(SIGPROF, on_sig), 0);
	itimerval_rec v = {{0, 0}, {0, 50000}}, cur = {};
	CHECK_EQ(u_setitimer(ITIMER_VIRTUAL, &v, nullptr), 0);
	CHECK_EQ(u_getitimer(ITIMER_VIRTUAL, &cur), 0);
	long left = cur.value.sec * 1000000 + cur.value.usec;
	CHECK_EQ(left > 50000 && left <= 60000, 1);
	got_sig = 0;
	long long used = burn(1000000000, &got_sig);
	CHECK_EQ(got_sig, SIGVTALRM);
	CHECK_EQ(used >= 40000000 && used < 100000000, 1);
	CHECK_EQ(u_getitimer(ITIMER_VIRTUAL, &cur), 0);
	CHECK_EQ(cur.value.sec | cur.value.usec, 0);
	// Reload: two signals from one setting.
	itimerval_rec p = {{0, 20000}, {0, 20000}};
	CHECK_EQ(u_setitimer(ITIMER_PROF, &p, nullptr), 0);
	for (int n = 0; n < 2; n++) {
		got_sig = 0;
		burn(1000000000, &got_sig);
		CHECK_EQ(got_sig, SIGPROF);
	}
	itimerval_rec off = {}, old = {};
	CHECK_EQ(u_setitimer(ITIMER_PROF, &off, &old), 0);
	CHECK_EQ(old.interval.usec, 20000);
	CHECK_EQ(u_getitimer(ITIMER_PROF, &cur), 0);
	CHECK_EQ(cur.value.sec | cur.value.usec | cur.interval.usec, 0);
}

} // namespace

int main(int, char **)
{
	clock_rules();
	fires_after_cpu_time();
	overruns_and_past_expiry();
	cpu_itimers();
	return failures;
}

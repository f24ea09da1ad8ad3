// nanosleep across signals: a stop and continue restart a relative sleep
// toward the expiry it first had (not a new full period), and a caught
// signal ends it with -EINTR and the time that was left.
#include "../lib/u.h"

namespace {

constexpr long ms = 1000000;

long long mono_ns()
{
	timespec_rec ts = {0, 0};
	sys_int80(NR_clock_gettime, 1, (long)&ts);
	return (long long)ts.sec * 1000000000ll + ts.nsec;
}

// Child: one 300 ms sleep; the exit code says what went wrong.
int sleep_300_ms()
{
	long long t0 = mono_ns();
	timespec_rec req = {0, 300 * ms};
	timespec_rec rem = {-1, -1};
	long r = sys_int80(NR_nanosleep, (long)&req, (long)&rem);
	long long slept = mono_ns() - t0;
	if (r != 0)
		return 1;
	if (slept < 300 * ms)
		return 2;
	// Stopped from about 50 ms to about 450 ms: a restart toward the
	// first expiry ends soon after the continue; a new 300 ms period
	// would run to about 700 ms.
	if (slept >= 600 * ms)
		return 3;
	return 0;
}

void stop_and_continue_resume_toward_the_first_expiry()
{
	long pid = fork();
	if (pid == 0)
		exit(sleep_300_ms());
	CHECK_EQ(nanosleep_ms(50), 0);
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_EQ(status, (SIGSTOP << 8) | 0x7f);
	CHECK_EQ(nanosleep_ms(400), 0);
	CHECK_EQ(kill(pid, SIGCONT), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

volatile int usr1_seen;
void on_usr1(int, siginfo_rec *, void *) { usr1_seen = 1; }

// Child: a 300 ms sleep interrupted by a caught SIGUSR1 after about 100 ms.
int interrupted_sleep()
{
	if (sigaction3(SIGUSR1, on_usr1, SA_RESTART) != 0)
		return 10;
	timespec_rec req = {0, 300 * ms};
	timespec_rec rem = {-1, -1};
	long r = sys_int80(NR_nanosleep, (long)&req, (long)&rem);
	// Even with SA_RESTART a handler ends the sleep.
	if (r != -EINTR)
		return 11;
	if (!usr1_seen)
		return 12;
	if (rem.sec != 0 || rem.nsec <= 0 || rem.nsec >= 300 * ms)
		return 13;
	return 0;
}

void caught_signal_ends_the_sleep_with_the_time_left()
{
	long pid = fork();
	if (pid == 0)
		exit(interrupted_sleep());
	CHECK_EQ(nanosleep_ms(100), 0);
	CHECK_EQ(kill(pid, SIGUSR1), 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
}

} // namespace

int main(int, char **)
{
	stop_and_continue_resume_toward_the_first_expiry();
	caught_signal_ends_the_sleep_with_the_time_left();
	return failures;
}

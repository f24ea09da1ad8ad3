// Job control: SIGSTOP stops a child as a group and its parent is told
// (wait status and SIGCHLD with CLD_STOPPED), SIGCONT resumes it and is
// reported once (0xffff, CLD_CONTINUED), and a stopped child still dies
// of SIGKILL.
#include "../lib/u.h"

namespace {

volatile int chld_code[8];
volatile int nchld;

void on_sigchld(int, siginfo_rec *info, void *)
{
	if (nchld < 8)
		chld_code[nchld] = info->code;
	nchld = nchld + 1;
}

// Waits (up to a second) until the handler saw n notices.
void await_notices(int n)
{
	for (int i = 0; i < 1000 && nchld < n; i++)
		nanosleep_ms(1);
}

void stop_and_continue()
{
	CHECK_EQ(sigaction3(SIGCHLD, on_sigchld, SA_RESTART), 0);
	long pid = fork();
	if (pid == 0) {
		for (;;)
			nanosleep_ms(1);
	}
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_EQ(status, (SIGSTOP << 8) | 0x7f);
	// The stop is reported once.
	CHECK_EQ(waitpid(pid, &status, WUNTRACED | WNOHANG), 0);
	await_notices(1);
	CHECK_EQ(nchld, 1);
	CHECK_EQ(chld_code[0], CLD_STOPPED);

	CHECK_EQ(kill(pid, SIGCONT), 0);
	siginfo_rec info = {};
	CHECK_EQ(waitid(P_PID, pid, &info, WCONTINUED), 0);
	CHECK_EQ(info.code, CLD_CONTINUED);
	CHECK_EQ(info.status, SIGCONT);
	CHECK_EQ(waitpid(pid, &status, WCONTINUED | WNOHANG), 0);
	await_notices(2);
	CHECK_EQ(nchld, 2);
	CHECK_EQ(chld_code[1], CLD_CONTINUED);

	// Stopped again, continued, and this time seen through waitpid.
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	info = {};
	CHECK_EQ(waitid(P_PID, pid, &info, WUNTRACED), 0);
	CHECK_EQ(info.code, CLD_STOPPED);
	CHECK_EQ(info.status, SIGSTOP);
	CHECK_EQ(kill(pid, SIGCONT), 0);
	CHECK_EQ(waitpid(pid, &status, WCONTINUED), pid);
	CHECK_EQ(status, 0xffff);

	// Stopped, then killed: SIGKILL ends a stopped process.
	CHECK_EQ(kill(pid, SIGSTOP), 0);
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_EQ(kill(pid, SIGKILL), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, SIGKILL);
}

// A stop signal with a handler is an ordinary signal; an ignored SIGTSTP
// does not stop.
volatile int tstp_seen;
void on_tstp(int, siginfo_rec *, void *) { tstp_seen = 1; }

void caught_and_ignored_stops()
{
	long pid = fork();
	if (pid == 0) {
		sigaction3(SIGTSTP, on_tstp);
		kill(getpid(), SIGTSTP);
		exit(tstp_seen ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_EQ(status, 0);
	pid = fork();
	if (pid == 0) {
		sigaction_rec ign = {(void (*)(int, siginfo_rec *, void *))1, 0, nullptr, 0};
		sys_int80(NR_rt_sigaction, SIGTSTP, (long)&ign, 0, 8);
		kill(getpid(), SIGTSTP);
		exit(2);
	}
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_EQ(status, 2 << 8);
}

} // namespace

int main(int, char **)
{
	stop_and_continue();
	caught_and_ignored_stops();
	return failures;
}

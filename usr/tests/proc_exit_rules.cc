// The rules of a process's end: the parent-death signal, a stopped
// process group that becomes orphaned gets SIGHUP and SIGCONT, and a
// group leader that exits before its other thread is reported only when
// the last thread is gone.
#include "../lib/u.h"

namespace {

constexpr ulong THREAD_FLAGS = 0x100 | 0x200 | 0x400 | 0x800 | 0x10000;
enum : int { PR_SET_PDEATHSIG = 1, PR_GET_PDEATHSIG = 2, PR_SET_CHILD_SUBREAPER = 36 };

char stack[8192] __attribute__((aligned(16)));

// The grandchild asks for SIGKILL at its parent's death and stops; the
// parent waits for the stop and exits; this process, the subreaper, reaps
// the grandchild killed by that signal.
void parent_death_signal()
{
	CHECK_EQ(prctl(PR_SET_PDEATHSIG, 65), -EINVAL);
	CHECK_EQ(prctl(PR_SET_PDEATHSIG, SIGUSR1), 0);
	int sig = -1;
	CHECK_EQ(prctl(PR_GET_PDEATHSIG, (ulong)&sig), 0);
	CHECK_EQ(sig, SIGUSR1);
	CHECK_EQ(prctl(PR_SET_PDEATHSIG, 0), 0);
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	long a = fork();
	if (a == 0) {
		long b = fork();
		if (b == 0) {
			prctl(PR_SET_PDEATHSIG, SIGKILL);
			kill(getpid(), SIGSTOP);
			exit(1);
		}
		int st = -1;
		waitpid(b, &st, WUNTRACED);
		exit(st == ((SIGSTOP << 8) | 0x7f) ? 0 : 2);
	}
	int status = -1;
	CHECK_EQ(waitpid(a, &status, 0), a);
	CHECK_EQ(status, 0);
	long b = wait4(-1, &status, 0);
	CHECK_EQ(b > 0, 1);
	CHECK_EQ(status, SIGKILL);
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
}

volatile int hup_seen;
void on_hup(int, siginfo_rec *, void *) { hup_seen = 1; }

// With a session id of its own (setsid), this process's child makes a
// process group, forks a member that stops, and exits: the member goes to
// the subreaper above, whose session id differs, so the group is orphaned
// with a stopped member. The member reports SIGHUP (and its continuation)
// with SIGUSR1, or SIGUSR2.
int orphaned_stopped_group()
{
	long session = sys_int80(NR_setsid);
	if (session != getpid())
		return 10;
	u64 answers = sigbit(SIGUSR1) | sigbit(SIGUSR2);
	sigprocmask(SIG_BLOCK, &answers, nullptr);
	long me = getpid();
	long a = fork();
	if (a == 0) {
		if (sys_int80(NR_setpgid, 0, 0) != 0)
			exit(11);
		long b = fork();
		if (b == 0) {
			sigaction3(SIGHUP, on_hup);
			kill(getpid(), SIGSTOP);
			kill(me, hup_seen ? SIGUSR1 : SIGUSR2);
			exit(0);
		}
		int st = -1;
		waitpid(b, &st, WUNTRACED);
		exit(st == ((SIGSTOP << 8) | 0x7f) ? 0 : 12);
	}
	int status = -1;
	if (waitpid(a, &status, 0) != a || status != 0)
		return 13;
	timespec_rec limit = {5, 0};
	siginfo_rec info;
	long got = sys_int80(NR_rt_sigtimedwait, (long)&answers, (long)&info, (long)&limit, 8);
	return got == SIGUSR1 ? 0 : got == SIGUSR2 ? 14 : 15;
}

volatile int leader_gone;
int late_thread(void *)
{
	for (int i = 0; i < 1000 && !leader_gone; i++)
		nanosleep_ms(1);
	nanosleep_ms(30);
	return 6;
}

void leader_waits_for_its_threads()
{
	long pid = fork();
	if (pid == 0) {
		u_clone_thread(THREAD_FLAGS, stack + sizeof(stack), late_thread, nullptr);
		leader_gone = 1;
		// The leader's own exit, not the group's.
		for (;;)
			sys_int80(NR_exit, 5);
	}
	nanosleep_ms(10);
	// The leader is gone but its thread runs: nothing to reap yet.
	int status = -1;
	CHECK_EQ(wait4(pid, &status, WNOHANG), 0);
	CHECK_EQ(kill(pid, 0), 0);
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status & 0x7f, 0);
	CHECK_EQ(wait4(pid, &status, WNOHANG), -ECHILD);
}

} // namespace

int main(int, char **)
{
	parent_death_signal();
	// The orphaned member comes here, a subreaper with another session id,
	// rather than to process 1.
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	long c = fork();
	if (c == 0)
		exit(orphaned_stopped_group());
	int status = -1;
	CHECK_EQ(waitpid(c, &status, 0), c);
	CHECK_EQ(status, 0);
	CHECK_EQ(wait4(-1, &status, 0) > 0, 1);
	CHECK_EQ(status, 0);
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0);
	leader_waits_for_its_threads();
	return failures;
}

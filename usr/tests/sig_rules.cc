// The rules around signal generation and the signal calls: SIGCONT and
// the stop signals discard each other, an ignored SIGCHLD reaps children at
// once and drops a pending SIGCHLD, reset-on-delivery, signal()'s one-shot
// handler, the refusals of rt_sigaction, rt_sigprocmask and sigaltstack,
// a real-time kill past the queue limit, and job-control stops of an
// orphaned process group.
#include "../lib/u.h"

namespace {

enum : ulong { SA_RESETHAND = 0x80000000 };

#define SIG_IGN_ ((void (*)(int, siginfo_rec *, void *))1)

volatile int hits;
void count(int, siginfo_rec *, void *) { hits = hits + 1; }

u64 pending()
{
	u64 set = 0;
	sys_int80(NR_rt_sigpending, (long)&set, 8);
	return set;
}

long set_ignored(int sig)
{
	sigaction_rec sa = {SIG_IGN_, 0, nullptr, 0};
	return sys_int80(NR_rt_sigaction, sig, (long)&sa, 0, 8);
}

void continue_and_stop_discard_each_other()
{
	CHECK_EQ(sigaction3(SIGTSTP, count), 0);
	CHECK_EQ(sigaction3(SIGCONT, count), 0);
	u64 both = sigbit(SIGTSTP) | sigbit(SIGCONT), none = 0;
	CHECK_EQ(sigprocmask(SIG_BLOCK, &both, nullptr), 0);
	CHECK_EQ(kill(getpid(), SIGTSTP), 0);
	CHECK_EQ(pending() & both, sigbit(SIGTSTP));
	CHECK_EQ(kill(getpid(), SIGCONT), 0);
	CHECK_EQ(pending() & both, sigbit(SIGCONT));
	CHECK_EQ(kill(getpid(), SIGTSTP), 0);
	CHECK_EQ(pending() & both, sigbit(SIGTSTP));
	hits = 0;
	CHECK_EQ(sigprocmask(SIG_SETMASK, &none, nullptr), 0);
	CHECK_EQ(hits, 1);
}

void ignored_sigchld()
{
	// A pending SIGCHLD goes when SIGCHLD becomes ignored, blocked or not.
	u64 chld = sigbit(SIGCHLD), none = 0;
	CHECK_EQ(sigaction3(SIGCHLD, count), 0);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &chld, nullptr), 0);
	CHECK_EQ(kill(getpid(), SIGCHLD), 0);
	CHECK_EQ(pending() & chld, chld);
	CHECK_EQ(set_ignored(SIGCHLD), 0);
	CHECK_EQ(pending() & chld, 0);
	CHECK_EQ(sigprocmask(SIG_SETMASK, &none, nullptr), 0);
	// Children of a process that ignores SIGCHLD are reaped at once: the
	// wait finds none once they are gone.
	for (int i = 0; i < 3; i++)
		if (fork() == 0)
			exit(1);
	int status = -1;
	CHECK_EQ(wait4(-1, &status, 0), -ECHILD);
	CHECK_EQ(status, -1);
	CHECK_EQ(sigaction3(SIGCHLD, nullptr), 0);
}

void one_shot_handlers()
{
	// Reset on delivery: the second SIGUSR2 kills with the default action.
	long pid = fork();
	if (pid == 0) {
		hits = 0;
		sigaction3(SIGUSR2, count, SA_RESETHAND);
		kill(getpid(), SIGUSR2);
		if (hits != 1)
			exit(1);
		kill(getpid(), SIGUSR2);
		exit(2);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, SIGUSR2);
	// signal() gives the previous handler and resets after one delivery.
	pid = fork();
	if (pid == 0) {
		hits = 0;
		sigaction3(SIGUSR1, count);
		long prev = sys_int80(48, SIGUSR1, 0);
		if (prev != (long)count)
			exit(3);
		sys_int80(48, SIGUSR1, (long)count);
		// signal()'s handlers return through the vDSO or the frame's
		// own code; this one only counts.
		kill(getpid(), SIGUSR1);
		if (hits != 1)
			exit(4);
		kill(getpid(), SIGUSR1);
		exit(5);
	}
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, SIGUSR1);
}

void refusals()
{
	sigaction_rec sa = {count, SA_SIGINFO, nullptr, 0}, old = {};
	CHECK_EQ(sys_int80(NR_rt_sigaction, SIGKILL, (long)&sa, 0, 8), -EINVAL);
	CHECK_EQ(sys_int80(NR_rt_sigaction, SIGSTOP, (long)&sa, 0, 8), -EINVAL);
	CHECK_EQ(sys_int80(NR_rt_sigaction, SIGKILL, 0, (long)&old, 8), 0);
	CHECK_EQ(sys_int80(NR_rt_sigaction, SIGUSR1, (long)&sa, 0, 4), -EINVAL);
	CHECK_EQ(sys_int80(NR_rt_sigaction, 0, (long)&sa, 0, 8), -EINVAL);
	CHECK_EQ(sys_int80(NR_rt_sigaction, 65, (long)&sa, 0, 8), -EINVAL);
	u64 set = 0;
	CHECK_EQ(sys_int80(NR_rt_sigprocmask, SIG_BLOCK, (long)&set, 0, 4), -EINVAL);
	CHECK_EQ(sys_int80(NR_rt_sigpending, (long)&set, 16), -EINVAL);
	static char stack[4096];
	stack_rec ss = {stack, 0, 2047};
	CHECK_EQ(sys_int80(NR_sigaltstack, (long)&ss, 0), -ENOMEM);
	ss.flags = 0x1234;
	ss.size = sizeof(stack);
	CHECK_EQ(sys_int80(NR_sigaltstack, (long)&ss, 0), -EINVAL);
}

char alt[8192] __attribute__((aligned(16)));
volatile long change_result;
void on_alt(int, siginfo_rec *, void *)
{
	stack_rec ss = {alt, 0, sizeof(alt)};
	change_result = sys_int80(NR_sigaltstack, (long)&ss, 0);
}

void altstack_busy()
{
	stack_rec ss = {alt, 0, sizeof(alt)};
	CHECK_EQ(sys_int80(NR_sigaltstack, (long)&ss, 0), 0);
	CHECK_EQ(sigaction3(SIGUSR2, on_alt, SA_ONSTACK), 0);
	change_result = 1;
	CHECK_EQ(kill(getpid(), SIGUSR2), 0);
	// The stack may not change while a handler runs on it.
	CHECK_EQ(change_result, -EPERM);
	stack_rec off = {nullptr, SS_DISABLE, 0};
	CHECK_EQ(sys_int80(NR_sigaltstack, (long)&off, 0), 0);
}

// Past the queue limit a real-time signal from kill still arrives, with
// no information but its number.
void realtime_kill_past_the_limit()
{
	const int queued = SIGRTMIN + 3, killed = SIGRTMIN + 4;
	u64 block = sigbit(queued) | sigbit(killed);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &block, nullptr), 0);
	long me = getpid();
	int n = 0;
	while (n < 200000 && sigqueue(me, queued, n) == 0)
		n++;
	CHECK_EQ(sigqueue(me, killed, 1), -EAGAIN);
	CHECK_EQ(kill(me, killed), 0);
	timespec_rec zero = {0, 0};
	u64 only_killed = sigbit(killed);
	siginfo_rec info = {};
	info.pid = 77;
	CHECK_EQ(sys_int80(NR_rt_sigtimedwait, (long)&only_killed, (long)&info, (long)&zero, 8), killed);
	CHECK_EQ(info.code, SI_USER);
	CHECK_EQ(info.pid, 0);
	u64 only_queued = sigbit(queued);
	for (int i = 0; i < n; i++)
		sys_int80(NR_rt_sigtimedwait, (long)&only_queued, (long)&info, (long)&zero, 8);
	CHECK_EQ(pending() & block, 0);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &block, nullptr), 0);
}

// A process alone in a new session is an orphaned process group: SIGTSTP
// does not stop it, SIGSTOP does.
void orphaned_group_stops()
{
	long pid = fork();
	if (pid == 0) {
		if (sys_int80(NR_setsid) < 0)
			exit(1);
		kill(getpid(), SIGTSTP);
		kill(getpid(), SIGSTOP);
		exit(2);
	}
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, WUNTRACED), pid);
	CHECK_EQ(status, (SIGSTOP << 8) | 0x7f);
	CHECK_EQ(kill(pid, SIGCONT), 0);
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 2 << 8);
}

} // namespace

int main(int, char **)
{
	continue_and_stop_discard_each_other();
	ignored_sigchld();
	one_shot_handlers();
	refusals();
	altstack_busy();
	realtime_kill_past_the_limit();
	orphaned_group_stops();
	return failures;
}

// Signal generation and the signal calls: classic signals merge while
// pending, real-time signals queue in order with their values up to the
// pending-signal limit, kill/tkill/tgkill codes, the mask calls,
// sigsuspend, rt_sigtimedwait and the alternate stack.
#include "../lib/u.h"

namespace {

struct seen_rec {
	int sig, code, value, pid;
};
seen_rec seen[64];
volatile int nseen;

void record(int sig, siginfo_rec *info, void *)
{
	if (nseen < 64)
		seen[nseen] = {sig, info->code, info->status, info->pid};
	nseen = nseen + 1;
}

u64 pending()
{
	u64 set = 0;
	sys_int80(NR_rt_sigpending, (long)&set, 8);
	return set;
}

void classic_merge_realtime_queue()
{
	const int rt = SIGRTMIN + 2;
	// Handlers that block everything run one at a time, in the order the
	// kernel picks the signals.
	CHECK_EQ(sigaction3(SIGUSR1, record, 0, ~0ull), 0);
	CHECK_EQ(sigaction3(rt, record, 0, ~0ull), 0);
	u64 block = sigbit(SIGUSR1) | sigbit(rt), old = 0;
	CHECK_EQ(sigprocmask(SIG_BLOCK, &block, &old), 0);
	long me = getpid();
	for (int i = 0; i < 3; i++)
		CHECK_EQ(kill(me, SIGUSR1), 0);
	for (int i = 1; i <= 5; i++)
		CHECK_EQ(sigqueue(me, rt, 100 + i), 0);
	CHECK_EQ(pending() & block, block);
	CHECK_EQ(nseen, 0);
	nseen = 0;
	CHECK_EQ(sigprocmask(SIG_SETMASK, &old, nullptr), 0);
	// One SIGUSR1 (merged), then the five queued values in order; the
	// classic signal, lower-numbered, is delivered first.
	CHECK_EQ(nseen, 6);
	CHECK_EQ(seen[0].sig, SIGUSR1);
	CHECK_EQ(seen[0].code, SI_USER);
	CHECK_EQ(seen[0].pid, me);
	for (int i = 1; i <= 5; i++) {
		CHECK_EQ(seen[i].sig, rt);
		CHECK_EQ(seen[i].code, SI_QUEUE);
		CHECK_EQ(seen[i].value, 100 + i);
	}
	CHECK_EQ(pending() & block, 0);
	// A signal queued to another process may not claim to come from
	// kill or the kernel.
	long other = fork();
	if (other == 0) {
		for (;;)
			sys_int80(NR_pause);
	}
	siginfo_rec forged = {};
	forged.signo = rt;
	forged.code = SI_USER;
	CHECK_EQ(sys_int80(NR_rt_sigqueueinfo, other, rt, (long)&forged), -EPERM);
	forged.code = SI_TKILL;
	CHECK_EQ(sys_int80(NR_rt_sigqueueinfo, other, rt, (long)&forged), -EPERM);
	CHECK_EQ(kill(other, SIGKILL), 0);
	CHECK_EQ(wait4(other, nullptr, 0), other);
}

void thread_directed()
{
	nseen = 0;
	CHECK_EQ(sigaction3(SIGUSR2, record), 0);
	CHECK_EQ(sys_int80(NR_tgkill, getpid(), gettid(), SIGUSR2), 0);
	CHECK_EQ(nseen, 1);
	CHECK_EQ(seen[0].code, SI_TKILL);
	CHECK_EQ(sys_int80(NR_tkill, gettid(), SIGUSR2), 0);
	CHECK_EQ(nseen, 2);
	CHECK_EQ(sys_int80(NR_tgkill, getpid() + 100000, gettid(), SIGUSR2), -ESRCH);
	CHECK_EQ(sys_int80(NR_tgkill, getpid(), gettid(), 65), -EINVAL);
	CHECK_EQ(kill(getpid(), 65), -EINVAL);
	// Signal 0 checks only.
	CHECK_EQ(kill(getpid(), 0), 0);
}

// Queues until the pending-signal limit refuses, then takes them all back
// with rt_sigtimedwait in order; the count is the same a second time, so
// every dequeue gave its charge back.
void queue_to_the_limit()
{
	const int rt = SIGRTMIN + 5;
	u64 block = sigbit(rt);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &block, nullptr), 0);
	long me = getpid();
	int first_count = -1;
	for (int round = 0; round < 2; round++) {
		int n = 0;
		long ret = 0;
		while (n < 200000 && (ret = sigqueue(me, rt, n)) == 0)
			n++;
		CHECK_EQ(ret, -EAGAIN);
		if (round == 0)
			first_count = n;
		else
			CHECK_EQ(n, first_count);
		// A classic signal still gets through: it needs no record.
		CHECK_EQ(kill(me, SIGUSR1), 0);
		timespec_rec zero = {0, 0};
		bool in_order = true;
		for (int i = 0; i < n; i++) {
			siginfo_rec info = {};
			long got = sys_int80(NR_rt_sigtimedwait, (long)&block, (long)&info, (long)&zero, 8);
			if (got != rt || info.status != i)
				in_order = false;
		}
		CHECK_EQ(in_order, true);
		siginfo_rec info;
		CHECK_EQ(sys_int80(NR_rt_sigtimedwait, (long)&block, (long)&info, (long)&zero, 8), -EAGAIN);
	}
	CHECK_EQ(first_count > 0, 1);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &block, nullptr), 0);
}

void timed_wait()
{
	u64 set = sigbit(SIGUSR2);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &set, nullptr), 0);
	timespec_rec t = {0, 20 * 1000000};
	siginfo_rec info = {};
	// Nothing comes within 20 ms.
	CHECK_EQ(sys_int80(NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&t, 8), -EAGAIN);
	CHECK_EQ(kill(getpid(), SIGUSR2), 0);
	CHECK_EQ(sys_int80(NR_rt_sigtimedwait, (long)&set, (long)&info, (long)&t, 8), SIGUSR2);
	CHECK_EQ(info.signo, SIGUSR2);
	CHECK_EQ(info.pid, getpid());
	// Taken by the wait: not pending, not delivered.
	CHECK_EQ(pending() & set, 0);
	CHECK_EQ(sigprocmask(SIG_UNBLOCK, &set, nullptr), 0);
	// SIGKILL and SIGSTOP cannot be blocked.
	u64 all = ~0ull, now = 0;
	CHECK_EQ(sigprocmask(SIG_SETMASK, &all, nullptr), 0);
	CHECK_EQ(sigprocmask(SIG_SETMASK, nullptr, &now), 0);
	CHECK_EQ(now & (sigbit(SIGKILL) | sigbit(SIGSTOP)), 0);
	u64 none = 0;
	CHECK_EQ(sigprocmask(SIG_SETMASK, &none, nullptr), 0);
	CHECK_EQ(sigprocmask(7, &none, nullptr), -EINVAL);
}

// sigsuspend waits with a temporary mask; the handler runs, the call
// fails with EINTR and the old mask is back.
void suspend()
{
	nseen = 0;
	CHECK_EQ(sigaction3(SIGUSR1, record), 0);
	u64 block = sigbit(SIGUSR1);
	CHECK_EQ(sigprocmask(SIG_BLOCK, &block, nullptr), 0);
	long parent = getpid();
	long pid = fork();
	if (pid == 0) {
		nanosleep_ms(5);
		exit(kill(parent, SIGUSR1) == 0 ? 0 : 1);
	}
	u64 during = 0;
	CHECK_EQ(sys_int80(NR_rt_sigsuspend, (long)&during, 8), -EINTR);
	CHECK_EQ(nseen, 1);
	CHECK_EQ(seen[0].pid, pid);
	u64 now = 0;
	CHECK_EQ(sigprocmask(SIG_SETMASK, nullptr, &now), 0);
	CHECK_EQ(now, block);
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	u64 none = 0;
	CHECK_EQ(sigprocmask(SIG_SETMASK, &none, nullptr), 0);
}

char altstack[16384] __attribute__((aligned(16)));
volatile ulong handler_sp;
volatile int handler_ss_flags;

void on_alt(int, siginfo_rec *, void *)
{
	int local = 0;
	handler_sp = (ulong)&local;
	stack_rec now = {};
	sys_int80(NR_sigaltstack, 0, (long)&now);
	handler_ss_flags = now.flags;
}

void alternate_stack()
{
	stack_rec ss = {altstack, 0, sizeof(altstack)}, old = {};
	CHECK_EQ(sys_int80(NR_sigaltstack, (long)&ss, (long)&old), 0);
	CHECK_EQ(old.flags, SS_DISABLE);
	CHECK_EQ(sigaction3(SIGUSR2, on_alt, SA_ONSTACK), 0);
	CHECK_EQ(kill(getpid(), SIGUSR2), 0);
	CHECK_EQ(handler_sp > (ulong)altstack && handler_sp < (ulong)altstack + sizeof(altstack), 1);
	CHECK_EQ(handler_ss_flags, SS_ONSTACK);
	// Too small a stack is refused.
	stack_rec tiny = {altstack, 0, 100};
	CHECK_EQ(sys_int80(NR_sigaltstack, (long)&tiny, 0), -12);
	// Back on the normal stack after the handler.
	stack_rec now = {};
	CHECK_EQ(sys_int80(NR_sigaltstack, 0, (long)&now), 0);
	CHECK_EQ(now.flags, 0);
	stack_rec off = {nullptr, SS_DISABLE, 0};
	CHECK_EQ(sys_int80(NR_sigaltstack, (long)&off, 0), 0);
}

} // namespace

int main(int, char **)
{
	classic_merge_realtime_queue();
	thread_directed();
	queue_to_the_limit();
	timed_wait();
	suspend();
	alternate_stack();
	return failures;
}

// Attaching to a running process: ATTACH's stop, SEIZE's argument rules and
// its trap on PTRACE_INTERRUPT, the -EPERM cases (own process, already
// traced, an unprivileged caller against another user's process), -ESRCH
// for tasks not traced by the caller, detach, and a tracer's exit letting
// its tracees go.
#include "../lib/ptrace.h"

namespace {

enum : long {
	EIO_ = 5,
};
constexpr int sig_trap = 5;
constexpr long opt_exitkill = 0x100000;

volatile long counter;
volatile long marker = 4242;

long spinner()
{
	long pid = fork();
	if (pid == 0) {
		for (;;) {
			counter = counter + 1;
			sys_int80(NR_sched_yield_);
		}
	}
	return pid;
}

void attach_and_detach()
{
	long pid = spinner();
	CHECK_EQ(ptrace(PT_ATTACH, pid), 0);
	CHECK_EQ(stopped_by(wait_for(pid), SIGSTOP), 1);
	// Twice is once too often.
	CHECK_EQ(ptrace(PT_ATTACH, pid), -EPERM);
	long v = -1;
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&marker, (long)&v), 0);
	CHECK_EQ(v, 4242);
	// A detached task runs on untraced; requests find no tracee.
	CHECK_EQ(ptrace(PT_DETACH, pid, 0, 0), 0);
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&counter, (long)&v), -ESRCH);
	CHECK_EQ(ptrace(PT_ATTACH, pid), 0);
	CHECK_EQ(stopped_by(wait_for(pid), SIGSTOP), 1);
	// Detaching with a signal delivers it.
	CHECK_EQ(ptrace(PT_DETACH, pid, 0, SIGTERM), 0);
	CHECK_EQ(wait_for(pid), killed_by(SIGTERM));
}

void refusals()
{
	// Oneself, an unknown pid, a task that is not traced.
	CHECK_EQ(ptrace(PT_ATTACH, getpid()), -EPERM);
	CHECK_EQ(ptrace(PT_ATTACH, 999999), -ESRCH);
	long pid = spinner();
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), -ESRCH);
	// SEIZE's arguments.
	CHECK_EQ(ptrace(PT_SEIZE, pid, 0, 0x200000), -EINVAL);
	CHECK_EQ(ptrace(PT_SEIZE, pid, 0, 0x400000), -EIO_);
	CHECK_EQ(ptrace(PT_SEIZE, pid, 4, 0), -EIO_);
	// Attached but running: requests that need a stop find none.
	CHECK_EQ(ptrace(PT_SEIZE, pid, 0, 0), 0);
	long v;
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&counter, (long)&v), -ESRCH);
	CHECK_EQ(ptrace(PT_LISTEN, pid), -ESRCH);
	// INTERRUPT traps a seized tracee in an event stop.
	CHECK_EQ(ptrace(PT_INTERRUPT, pid), 0);
	long st = wait_for(pid);
	CHECK_EQ(st >> 8, sig_trap | 128 << 8);
	siginfo_rec si = {};
	CHECK_EQ(ptrace(PT_GETSIGINFO, pid, 0, (long)&si), 0);
	CHECK_EQ(si.code >> 8, 128);
	CHECK_EQ(ptrace(PT_PEEKDATA, pid, (long)&counter, (long)&v), 0);
	kill(pid, SIGKILL);
	CHECK_EQ(wait_for(pid), killed_by(SIGKILL));

	// An unprivileged caller may not trace a process of another user.
	long parent = getpid();
	long r = in_child([](ulong target) -> int {
		if (u_setresuid(1000, 1000, 1000) != 0)
			return 1;
		return ptrace(PT_ATTACH, (long)target) == -EPERM ? 0 : 2;
	}, (ulong)parent);
	CHECK_EQ(r, exited_with(0));
}

// The tracer's end: an EXITKILL tracee dies with it, another runs on.
void tracer_exit()
{
	long victim = spinner();
	long survivor = spinner();
	long tracer = fork();
	if (tracer == 0) {
		if (ptrace(PT_SEIZE, victim, 0, opt_exitkill) != 0 || ptrace(PT_ATTACH, survivor) != 0)
			exit(1);
		int status;
		if (wait4(survivor, &status, 0) != survivor || !stopped_by(status, SIGSTOP))
			exit(2);
		exit(0);
	}
	CHECK_EQ(wait_for(tracer), exited_with(0));
	CHECK_EQ(wait_for(victim), killed_by(SIGKILL));
	// The survivor's stop was collected, so it runs on, alive, and is
	// free for another tracer.
	siginfo_rec info = {};
	CHECK_EQ(waitid(P_PID, survivor, &info, WEXITED | WNOHANG), 0);
	CHECK_EQ(info.pid, 0);
	CHECK_EQ(ptrace(PT_ATTACH, survivor), 0);
	CHECK_EQ(stopped_by(wait_for(survivor), SIGSTOP), 1);
	kill(survivor, SIGKILL);
	CHECK_EQ(wait_for(survivor), killed_by(SIGKILL));
}

} // namespace

int main(int, char **)
{
	attach_and_detach();
	refusals();
	tracer_exit();
	return failures;
}

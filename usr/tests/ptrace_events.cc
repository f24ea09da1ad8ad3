// Event stops: a traced fork takes its child along (the tracer hears the
// new pid, the child starts in a stop of its own) and PTRACE_SYSEMU
// stopping at a call's entry without running it.
#include "../lib/ptrace.h"

namespace {

constexpr int sig_trap = 5;
constexpr long opt_tracefork = 2;

volatile long grandchild_mark = 31;

// Forks a grandchild that exits with 21, reaps it, and passes on its status.
int fork_once()
{
	long g = fork();
	if (g == 0)
		exit(21);
	int status = 0;
	if (wait4(g, &status, 0) != g)
		return 50;
	return status == (21 << 8) ? 0 : 51;
}

void fork_event()
{
	long pid = traced_child(fork_once);
	CHECK_EQ(ptrace(PT_SETOPTIONS, pid, 0, opt_tracefork), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	long st = wait_for(pid);
	CHECK_EQ(st >> 8, sig_trap | 1 << 8);
	long g = 0;
	CHECK_EQ(ptrace(PT_GETEVENTMSG, pid, 0, (long)&g), 0);
	CHECK_EQ(g > 0, 1);
	// The grandchild is traced by us too and starts stopped.
	int gst = 0;
	CHECK_EQ(wait4(g, &gst, 0x40000000 /* __WALL */), g);
	CHECK_EQ(stopped_by(gst, SIGSTOP), 1);
	long v = 0;
	CHECK_EQ(ptrace(PT_PEEKDATA, g, (long)&grandchild_mark, (long)&v), 0);
	CHECK_EQ(v, 31);
	CHECK_EQ(ptrace(PT_CONT, g, 0, 0), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	// The grandchild's exit is seen by its tracer first: collect it, then
	// its parent reaps it.
	gst = 0;
	CHECK_EQ(wait4(g, &gst, 0x40000000), g);
	CHECK_EQ(gst, 21 << 8);
	// The grandchild's SIGCHLD stops its parent for us on the way; let
	// every such stop pass and take the exit.
	long st2 = wait_for(pid);
	for (int i = 0; i < 4 && stopped_by(st2, SIGCHLD); i++) {
		CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
		st2 = wait_for(pid);
	}
	CHECK_EQ(st2, exited_with(0));
}

int getppid_twice()
{
	long a = sys_int80(NR_getppid);
	long b = sys_int80(NR_getppid);
	// The first call was emulated: the tracer's result stands.
	return a == 777 && b > 0 ? 0 : 1;
}

void sysemu()
{
	long pid = traced_child(getppid_twice);
	CHECK_EQ(ptrace(PT_SYSEMU, pid, 0, 0), 0);
	long st = wait_for(pid);
	CHECK_EQ(stopped_by(st, sig_trap), 1);
	CHECK_EQ(ptrace(PT_POKEUSR, pid, 24, 777), 0);
	CHECK_EQ(ptrace(PT_CONT, pid, 0, 0), 0);
	CHECK_EQ(wait_for(pid), exited_with(0));
}

} // namespace

int main(int, char **)
{
	fork_event();
	sysemu();
	return failures;
}

// The CPU-time limit: SIGXCPU when the process has used its soft limit of
// CPU time (not wall time), and death by that signal when nothing catches
// it before the hard limit.
#include "../lib/u.h"

namespace {

volatile unsigned long spins;

[[noreturn]] void burn()
{
	for (;;)
		spins = spins + 1;
}

void on_xcpu(int, siginfo_rec *, void *) { exit(42); }

// sigaction3's marker for "ignore".
auto *const ignore = (void (*)(int, siginfo_rec *, void *))1;

// Runs a child that sets its CPU limit to soft/hard seconds, installs the
// handler if any and burns CPU time; its wait status.
int run(ulong soft, ulong hard, void (*handler)(int, siginfo_rec *, void *))
{
	long pid = fork();
	if (pid == 0) {
		if (handler)
			sigaction3(SIGXCPU, handler);
		rlimit_rec r = {soft, hard};
		if (u_setrlimit(RLIMIT_CPU, &r))
			exit(1);
		burn();
	}
	int status = -1;
	if (wait4(pid, &status, 0) != pid)
		return -1;
	return status;
}

} // namespace

int main(int, char **)
{
	// A handler sees SIGXCPU at the soft limit.
	CHECK_EQ(run(1, 3, on_xcpu), (int)exited_with(42));
	// Uncaught, SIGXCPU ends the process (with a core-dump flag or not)
	// before the hard limit's SIGKILL.
	int status = run(1, 3, nullptr);
	CHECK_EQ(status & 0x7f, SIGXCPU);
	// Ignored, it repeats every second until the hard limit kills.
	CHECK_EQ(run(1, 2, ignore), (int)killed_by(SIGKILL));
	return failures;
}

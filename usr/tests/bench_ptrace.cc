// Tracing costs: one system-call stop round trip (the tracer resumes its
// tracee with PTRACE_SYSCALL and waits for the next stop), and one
// PTRACE_PEEKDATA of a stopped tracee. Instruction counts under
// -icount shift=0, best of the rounds.
#include "../lib/u.h"
#include "../lib/bench.h"

namespace {

enum : long { NR_ptrace = 26, PT_TRACEME = 0, PT_PEEKDATA = 2, PT_SYSCALL = 24 };

long ptrace(long req, long pid, long addr = 0, long data = 0) { return sys_int80(NR_ptrace, req, pid, addr, data); }

volatile long word = 7;

} // namespace

int main(int, char **)
{
	long pid = fork();
	if (pid == 0) {
		ptrace(PT_TRACEME, 0);
		kill(getpid(), SIGSTOP);
		for (;;)
			sys_int80(NR_getppid);
	}
	int status;
	wait4(pid, &status, 0);
	static long child;
	child = pid;
	u64 stop = best_of(200, [] {
		int st;
		ptrace(PT_SYSCALL, child, 0, 0);
		wait4(child, &st, 0);
	});
	u64 peek = best_of(200, [] {
		long v;
		ptrace(PT_PEEKDATA, child, (long)&word, (long)&v);
	});
	kill(pid, SIGKILL);
	wait4(pid, &status, 0);
	put("BENCH user.ptrace: system-call stop round trip ");
	put_num((long)stop);
	put(" instructions, PEEKDATA ");
	put_num((long)peek);
	put(" instructions (best of 200 each)\n");
	return status == SIGKILL ? 0 : 1;
}

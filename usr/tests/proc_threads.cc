// Threads of one process and the process's end: exit_group from any
// thread ends them all with its status, a thread's own exit leaves the
// process running, SIGKILL takes every thread, and tgkill reaches the
// thread it names.
#include "../lib/u.h"

namespace {

constexpr ulong CLONE_VM = 0x100, CLONE_FS = 0x200, CLONE_FILES = 0x400, CLONE_SIGHAND = 0x800,
		CLONE_THREAD = 0x10000;
constexpr ulong THREAD_FLAGS = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD;

char stacks[4][8192] __attribute__((aligned(16)));
volatile int ready;
volatile long thread_tid;
volatile long thread_pid;
volatile long handler_tid;

void *top(int i) { return stacks[i] + sizeof(stacks[i]); }

int spin(void *)
{
	thread_tid = gettid();
	thread_pid = getpid();
	ready = ready + 1;
	for (;;)
		nanosleep_ms(1);
}

int group_exit(void *)
{
	for (int i = 0; i < 1000 && ready < 2; i++)
		nanosleep_ms(1);
	sys_int80(NR_exit_group, 3);
	return 99;
}

int quiet_exit(void *)
{
	ready = 1;
	return 0;
}

void on_usr1(int, siginfo_rec *, void *) { handler_tid = gettid(); }

// Waits for child pid and returns its status.
int reap(long pid)
{
	int status = -1;
	if (wait4(pid, &status, 0) != pid)
		return -1;
	return status;
}

} // namespace

int main(int, char **)
{
	// exit_group from a thread that is not the leader ends the process
	// with its status while the others sleep.
	long pid = fork();
	if (pid == 0) {
		u_clone_thread(THREAD_FLAGS, top(0), spin, nullptr);
		u_clone_thread(THREAD_FLAGS, top(1), spin, nullptr);
		u_clone_thread(THREAD_FLAGS, top(2), group_exit, nullptr);
		for (;;)
			sys_int80(NR_pause);
	}
	CHECK_EQ(reap(pid), 3 << 8);

	// A thread's own exit: the process goes on and ends with the
	// leader's status.
	pid = fork();
	if (pid == 0) {
		long tid = u_clone_thread(THREAD_FLAGS, top(0), quiet_exit, nullptr);
		for (int i = 0; i < 1000 && !ready; i++)
			nanosleep_ms(1);
		nanosleep_ms(5);
		// The ended thread is gone (reaped by itself), the process is not.
		exit(tid > 0 && ready && sys_int80(NR_tgkill, getpid(), tid, 0) == -ESRCH ? 4 : 5);
	}
	CHECK_EQ(reap(pid), 4 << 8);

	// Threads share the process id; tgkill reaches the named thread.
	ready = 0;
	CHECK_EQ(sigaction3(SIGUSR1, on_usr1), 0);
	long tid = u_clone_thread(THREAD_FLAGS, top(3), spin, nullptr);
	CHECK_EQ(tid > 0, 1);
	for (int i = 0; i < 1000 && !ready; i++)
		nanosleep_ms(1);
	CHECK_EQ(thread_tid, tid);
	CHECK_EQ(thread_pid, getpid());
	CHECK_EQ(tid != gettid(), 1);
	CHECK_EQ(sys_int80(NR_tgkill, getpid(), tid, SIGUSR1), 0);
	for (int i = 0; i < 1000 && !handler_tid; i++)
		nanosleep_ms(1);
	CHECK_EQ(handler_tid, tid);
	// A thread is not a child: waiting for it finds nothing.
	CHECK_EQ(wait4(tid, nullptr, WNOHANG), -ECHILD);

	// SIGKILL to a process takes all its threads.
	pid = fork();
	if (pid == 0) {
		u_clone_thread(THREAD_FLAGS, top(0), spin, nullptr);
		u_clone_thread(THREAD_FLAGS, top(1), spin, nullptr);
		for (;;)
			sys_int80(NR_pause);
	}
	nanosleep_ms(5);
	CHECK_EQ(kill(pid, SIGKILL), 0);
	CHECK_EQ(reap(pid), SIGKILL);
	// The spinning thread of this process ends with it at exit_group.
	return failures;
}

// Children and their ends: a hundred forked children reaped with their
// exact statuses through wait4 and waitid, SIGCHLD to the parent, a zombie
// that keeps its id until reaped, WNOWAIT, a killed child, orphans handed
// to the nearest subreaper, clone's exit signal and the wait selectors.
#include "../lib/u.h"

namespace {

volatile int sigchld_count;
volatile int sigchld_last_pid;

void on_sigchld(int, siginfo_rec *info, void *)
{
	sigchld_count = sigchld_count + 1;
	sigchld_last_pid = info->pid;
}

// The exit code child i uses: every value of a byte, and some above 255
// whose low byte is all that survives (300 is seen as 44).
int code_of(int i) { return i == 0 ? 300 : i * 37 % 256 + (i % 3 == 0 ? 512 : 0); }

void hundred_children()
{
	constexpr int n = 100;
	long pids[n];
	for (int i = 0; i < n; i++) {
		pids[i] = fork();
		if (pids[i] == 0)
			exit(code_of(i));
		CHECK_EQ(pids[i] > 0, 1);
	}
	int found = 0;
	// Half through wait4 for any child, half through waitid.
	for (int k = 0; k < n / 2; k++) {
		int status = -1;
		long pid = wait4(-1, &status, 0);
		for (int i = 0; i < n; i++) {
			if (pids[i] != pid)
				continue;
			CHECK_EQ(status, (code_of(i) & 0xff) << 8);
			pids[i] = 0;
			found++;
		}
	}
	for (int k = 0; k < n / 2; k++) {
		siginfo_rec info = {};
		CHECK_EQ(waitid(P_ALL, 0, &info, WEXITED), 0);
		CHECK_EQ(info.signo, SIGCHLD);
		CHECK_EQ(info.code, CLD_EXITED);
		for (int i = 0; i < n; i++) {
			if (pids[i] != info.pid)
				continue;
			CHECK_EQ(info.status, code_of(i) & 0xff);
			pids[i] = 0;
			found++;
		}
	}
	CHECK_EQ(found, n);
	CHECK_EQ(wait4(-1, nullptr, 0), -ECHILD);
	siginfo_rec info;
	CHECK_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG), -ECHILD);
	// The children's exits reached the parent as SIGCHLD (merged while
	// one was pending, so at least once).
	CHECK_EQ(sigchld_count > 0, 1);
}

void zombie_keeps_its_id()
{
	long pid = fork();
	if (pid == 0)
		exit(5);
	// WNOWAIT reports without reaping: twice the same answer.
	siginfo_rec info = {};
	CHECK_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
	CHECK_EQ(info.pid, pid);
	CHECK_EQ(info.status, 5);
	info = {};
	CHECK_EQ(waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);
	CHECK_EQ(info.pid, pid);
	// The zombie still holds its id and its group.
	CHECK_EQ(kill(pid, 0), 0);
	CHECK_EQ(sys_int80(NR_getpgid, pid), sys_int80(NR_getpgrp));
	int status = -1;
	CHECK_EQ(waitpid(pid, &status, 0), pid);
	CHECK_EQ(status, 5 << 8);
	CHECK_EQ(kill(pid, 0), -ESRCH);
	CHECK_EQ(waitpid(pid, &status, 0), -ECHILD);
}

void running_child_and_killed_child()
{
	long pid = fork();
	if (pid == 0) {
		for (;;)
			sys_int80(NR_pause);
	}
	int status = -1;
	CHECK_EQ(wait4(pid, &status, WNOHANG), 0);
	siginfo_rec info = {};
	info.signo = 99;
	CHECK_EQ(waitid(P_PID, pid, &info, WEXITED | WNOHANG), 0);
	// Nothing ready: every field written is zero.
	CHECK_EQ(info.signo, 0);
	CHECK_EQ(info.pid, 0);
	CHECK_EQ(kill(pid, SIGKILL), 0);
	info = {};
	CHECK_EQ(waitid(P_PID, pid, &info, WEXITED), 0);
	CHECK_EQ(info.code, CLD_KILLED);
	CHECK_EQ(info.status, SIGKILL);
	// A second child killed the same way, seen through wait4.
	pid = fork();
	if (pid == 0) {
		kill(getpid(), SIGTERM);
		exit(1);
	}
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, SIGTERM);
	// Bad options and selectors.
	CHECK_EQ(wait4(-1, &status, 0x10), -EINVAL);
	CHECK_EQ(waitid(P_ALL, 0, &info, WNOHANG), -EINVAL);
	CHECK_EQ(waitid(7, 0, &info, WEXITED), -EINVAL);
	CHECK_EQ(waitid(P_PID, 0, &info, WEXITED), -EINVAL);
	CHECK_EQ(wait4(-2147483647 - 1, &status, 0), -ESRCH);
}

// The grandchild outlives its parent and is handed to this process, which
// made itself a subreaper; it reports the parent it then sees.
void orphan_goes_to_the_subreaper()
{
	CHECK_EQ(prctl(36, 1), 0);
	int flag = -1;
	CHECK_EQ(prctl(37, (ulong)&flag), 0);
	CHECK_EQ(flag, 1);
	long me = getpid();
	long child = fork();
	if (child == 0) {
		long grandchild = fork();
		if (grandchild == 0) {
			for (int i = 0; i < 1000 && getppid() != me; i++)
				nanosleep_ms(1);
			exit(getppid() == me ? 7 : 8);
		}
		exit(grandchild > 0 ? 3 : 4);
	}
	int status = -1;
	CHECK_EQ(wait4(child, &status, 0), child);
	CHECK_EQ(status, 3 << 8);
	long got = wait4(-1, &status, 0);
	CHECK_EQ(got > 0 && got != child, 1);
	CHECK_EQ(status, 7 << 8);
	CHECK_EQ(prctl(36, 0), 0);
}

// clone with exit signal 0: invisible to a plain wait, seen with
// __WALL (or __WCLONE).
void clone_exit_signal()
{
	long pid = sys_int80(NR_clone, 0, 0, 0, 0, 0);
	if (pid == 0)
		exit(9);
	CHECK_EQ(pid > 0, 1);
	int status = -1;
	CHECK_EQ(wait4(pid, &status, WNOHANG), -ECHILD);
	CHECK_EQ(wait4(pid, &status, 0x40000000), pid);
	CHECK_EQ(status, 9 << 8);
	// With SIGCHLD as exit signal it is an ordinary child.
	pid = sys_int80(NR_clone, SIGCHLD, 0, 0, 0, 0);
	if (pid == 0)
		exit(10);
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 10 << 8);
}

// Process groups: a child in a group of its own is waited for by group.
void groups_and_sessions()
{
	long me = getpid();
	long pgrp = sys_int80(NR_getpgrp);
	CHECK_EQ(sys_int80(NR_getpgid, 0), pgrp);
	long sid = sys_int80(NR_getsid, 0);
	CHECK_EQ(sid >= 0, 1);
	CHECK_EQ(sys_int80(NR_getsid, getppid()), sid);
	CHECK_EQ(sys_int80(NR_getpgid, 999999), -ESRCH);
	long pid = fork();
	if (pid == 0) {
		// Wait until the parent has moved this process.
		for (int i = 0; i < 1000 && sys_int80(NR_getpgrp) != getpid(); i++)
			nanosleep_ms(1);
		if (sys_int80(NR_getpgrp) != getpid())
			exit(1);
		// A process-group leader may not call setsid; the first call in
		// a fresh child may.
		if (sys_int80(NR_setsid) != -EPERM)
			exit(2);
		long inner = fork();
		if (inner == 0) {
			long sid = sys_int80(NR_setsid);
			if (sid != getpid() || sys_int80(NR_getsid, 0) != sid || sys_int80(NR_getpgrp) != sid)
				exit(3);
			exit(sys_int80(NR_setsid) == -EPERM ? 0 : 4);
		}
		int st = -1;
		if (waitpid(inner, &st, 0) != inner)
			exit(5);
		exit(st >> 8);
	}
	CHECK_EQ(sys_int80(NR_setpgid, pid, pid), 0);
	CHECK_EQ(sys_int80(NR_getpgid, pid), pid);
	// Into a group that does not exist in the session.
	CHECK_EQ(sys_int80(NR_setpgid, pid, 999999), -EPERM);
	CHECK_EQ(sys_int80(NR_setpgid, pid, -1), -EINVAL);
	CHECK_EQ(sys_int80(NR_setpgid, 999999, 0), -ESRCH);
	int status = -1;
	CHECK_EQ(wait4(-pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	CHECK_EQ(sys_int80(NR_getpgrp), pgrp);
	(void)me;
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(sigaction3(SIGCHLD, on_sigchld, SA_RESTART), 0);
	hundred_children();
	zombie_keeps_its_id();
	running_child_and_killed_child();
	orphan_goes_to_the_subreaper();
	clone_exit_signal();
	groups_and_sessions();
	return failures;
}

// A running program's file cannot be written: opening it for writing (with
// or without truncation) and truncating it give ETXTBSY for as long as any
// address space runs it, a forked copy included, and writing works again
// once the last one is gone.
#include "../lib/exec_util.h"

namespace {

enum : int { PR_SET_CHILD_SUBREAPER = 36 };
enum : long { ETXTBSY = 26 };
const char self[] = "/tests/exec_txtbsy";
const char copy[] = "/txtbsy_copy";

// Every way to write path, each expected to give want (0: it works).
void write_attempts(const char *path, long want)
{
	const long opens[] = {O_WRONLY, O_RDWR, O_WRONLY | O_TRUNC, O_RDWR | O_APPEND};
	for (long flags : opens) {
		long fd = u_open(path, flags);
		CHECK_EQ(fd < 0 ? fd : 0, want);
		if (fd >= 0)
			u_close(fd);
	}
	stat64 st;
	CHECK_EQ(u_stat64(path, &st), 0);
	// The same size: a truncation that went through changes nothing.
	CHECK_EQ(u_truncate(path, (long)st.size), want);
	long fd = u_open(path, O_RDONLY);
	CHECK_EQ(fd >= 0, 1);
	if (fd >= 0)
		u_close(fd);
}

// Run from the copy: a process group of its own, a forked child that keeps
// running the copy, and an exit that leaves only that child behind.
[[noreturn]] void hold()
{
	sys_int80(NR_setpgid, 0, 0);
	if (fork() == 0)
		for (;;)
			sys_int80(NR_pause);
	exit(0);
}

} // namespace

int main(int argc, char **argv)
{
	if (argc > 1 && exec_util::same(argv[1], "hold"))
		hold();

	write_attempts(self, -ETXTBSY);

	CHECK_EQ(exec_util::write_self(copy), 0);
	write_attempts(copy, 0);
	// The attempts above truncated it: a fresh copy to run.
	CHECK_EQ(exec_util::write_self(copy), 0);
	CHECK_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
	long holder = fork();
	if (holder == 0) {
		const char *const args[] = {"exec_txtbsy", "hold", nullptr};
		const char *const env[] = {nullptr};
		exec_util::execve(copy, args, env);
		exit(100);
	}
	CHECK_EQ(wait_for(holder), exited_with(0));
	// Only the forked child of the exec'd copy runs it now.
	write_attempts(copy, -ETXTBSY);
	CHECK_EQ(kill(-holder, SIGKILL), 0);
	int status = 0;
	long child = wait4(-1, &status, 0);
	CHECK_EQ(child > 0, 1);
	CHECK_EQ(status, killed_by(SIGKILL));
	write_attempts(copy, 0);
	CHECK_EQ(u_unlink(copy), 0);
	return failures;
}

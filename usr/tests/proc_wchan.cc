// /proc/PID/wchan: a process blocked in a read names the function it waits
// in, never one of the scheduler's own; a running process shows 0.
#include "../lib/procfs.h"

namespace {

bool is(const char *text, const char *want)
{
	return u_strlen(text) == u_strlen(want) && u_same(text, want, u_strlen(want));
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(proc_mount("/proc", nullptr), 0);
	char text[128];
	// The reader itself is running while it reads.
	CHECK_EQ(u_read_file("/proc/self/wchan", text, sizeof(text)), 1);
	CHECK_EQ(text[0], '0');

	int fds[2];
	CHECK_EQ(u_pipe2(fds, 0), 0);
	long child = fork();
	if (child == 0) {
		char c;
		u_read(fds[0], &c, 1);
		sys(NR_exit, 0);
	}
	CHECK_EQ(child > 0, true);
	char pid[12], path[48];
	proc_utoa((ulong)child, pid);
	proc_path(path, "/proc/", pid, "/wchan");
	// The child blocks soon after it starts; until then it shows 0.
	long n = 0;
	for (int tries = 0; tries < 200; tries++) {
		n = u_read_file(path, text, sizeof(text) - 1);
		if (n > 1)
			break;
		nanosleep_ms(5);
	}
	CHECK_EQ(n > 1, true);
	text[n > 0 ? n : 0] = 0;
	put("wchan of a reader blocked on a pipe: ");
	put(text);
	put("\n");
	const char *const scheduler[] = {"0", "schedule", "__schedule", "schedule_timeout", "wait_for_common"};
	for (const char *s : scheduler)
		CHECK_EQ(is(text, s), false);
	CHECK_EQ(u_write(fds[1], "x", 1), 1);
	int status = -1;
	CHECK_EQ(wait4(child, &status, 0), child);
	CHECK_EQ(status, 0);
	return failures;
}

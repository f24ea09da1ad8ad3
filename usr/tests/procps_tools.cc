// Debian's procps tools (dynamically linked, with their loader and
// libraries) reading this system's /proc: "ps -ef", "ps aux", "free",
// "vmstat 1 3", "pmap PID" and "uptime" must run to a clean exit, print no
// complaint about what they parsed, and show this process where it belongs;
// so must Debian's static busybox with "ps", "top -n 1 -b" and "free".
// The tools are in the image of the procps boot case only; elsewhere the
// program has nothing to do.
#include "../lib/exec_util.h"
#include "../lib/procfs.h"

namespace {

enum : long { NR_dup2 = 63 };

char out[32768];

bool contains(const char *hay, long n, const char *needle)
{
	ulong m = u_strlen(needle);
	for (long i = 0; i + (long)m <= n; i++)
		if (u_same(hay + i, needle, m))
			return true;
	return false;
}

// Runs the tool with its output (both streams) into out; the length, or -1
// when it did not exit with status 0.
long run_tool(const char *const *argv)
{
	int fds[2];
	CHECK_EQ(sys(42 /* pipe */, (long)fds), 0);
	long pid = fork();
	if (pid == 0) {
		sys(NR_dup2, fds[1], 1);
		sys(NR_dup2, fds[1], 2);
		u_close(fds[0]);
		u_close(fds[1]);
		static const char *const envp[] = {"PATH=/procps/bin", "TERM=dumb", "HOME=/", "LC_ALL=C", nullptr};
		exec_util::execve(argv[0], argv, envp);
		exit(127);
	}
	u_close(fds[1]);
	long n = 0;
	for (long r; n < (long)sizeof(out) - 1 && (r = u_read(fds[0], out + n, sizeof(out) - 1 - n)) > 0;)
		n += r;
	u_close(fds[0]);
	out[n] = 0;
	long status = wait_for(pid);
	// The tool's text goes to the log, where a failure can be read.
	put("--- ");
	put(argv[0]);
	for (int i = 1; argv[i]; i++) {
		put(" ");
		put(argv[i]);
	}
	put("\n");
	put(out);
	CHECK_EQ(status, exited_with(0));
	return status == exited_with(0) ? n : -1;
}

// Words procps prints when a /proc file did not read as it expects.
bool complains(const char *text, long n)
{
	const char *words[] = {"error", "Error", "unable", "Unable", "parse", "failed", "cannot", "Signal"};
	for (const char *w : words)
		if (contains(text, n, w))
			return true;
	return false;
}

// The line of out holding text, or an empty string.
const char *line_with(const char *text, long n, const char *needle, char *line, long size)
{
	ulong m = u_strlen(needle);
	line[0] = 0;
	for (long i = 0; i + (long)m <= n; i++) {
		if (!u_same(text + i, needle, m))
			continue;
		long s = i, e = i;
		while (s > 0 && text[s - 1] != '\n')
			s--;
		while (e < n && text[e] != '\n')
			e++;
		long k = 0;
		for (; s < e && k < size - 1; s++)
			line[k++] = text[s];
		line[k] = 0;
		break;
	}
	return line;
}

long count_lines(const char *text, long n)
{
	long lines = 0;
	for (long i = 0; i < n; i++)
		lines += text[i] == '\n';
	return lines;
}

} // namespace

int main(int, char **)
{
	stat64 st;
	if (u_stat64("/procps/bin/ps", &st) != 0)
		return 0;
	(void)proc_mount("/proc", nullptr);
	u_mkdir("/sys", 0555);
	(void)sys(21 /* mount */, (long)"sysfs", (long)"/sys", (long)"sysfs", 0, 0);
	// Without a battery clock the wall clock starts at the epoch, and the
	// tools take a boot time of 0 for none: set it as a system's start-up
	// would (2026-01-01 00:00:00 UTC).
	long tv[2] = {1767225600, 0};
	CHECK_EQ(sys(79 /* settimeofday */, (long)tv, 0), 0);
	char me[12];
	proc_utoa((ulong)getpid(), me);
	// What the tools parse, for the log.
	const char *shown[] = {"/proc/stat", "/proc/uptime", "/proc/meminfo"};
	for (const char *f : shown) {
		long n = u_read_file(f, out, sizeof(out) - 1);
		out[n > 0 ? n : 0] = 0;
		put("--- ");
		put(f);
		put("\n");
		put(out);
	}

	const char *const ps_ef[] = {"/procps/bin/ps", "-ef", nullptr};
	long n = run_tool(ps_ef);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(u_same(out, "UID        PID  PPID  C STIME TTY          TIME CMD\n", 51), true);
	// This process: its id, its parent the test init (1), asleep in wait.
	char line[160], pid_col[24];
	proc_path(pid_col, " ", me, "     1 ");
	line_with(out, n, " procps_tools\n", line, sizeof(line));
	CHECK_EQ(contains(line, (long)u_strlen(line), pid_col), true);
	CHECK_EQ(contains(out, n, "     2     0  0 "), true);
	CHECK_EQ(contains(out, n, "[kthreadd]\n"), true);

	const char *const ps_aux[] = {"/procps/bin/ps", "aux", nullptr};
	n = run_tool(ps_aux);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(u_same(out, "USER       PID %CPU %MEM    VSZ   RSS TTY      STAT START   TIME COMMAND\n", 72), true);
	line_with(out, n, " procps_tools\n", line, sizeof(line));
	CHECK_EQ(contains(line, (long)u_strlen(line), " S "), true);
	line_with(out, n, "/procps/bin/ps aux\n", line, sizeof(line));
	CHECK_EQ(contains(line, (long)u_strlen(line), " R "), true);

	const char *const free[] = {"/procps/bin/free", nullptr};
	n = run_tool(free);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(contains(out, n, "\nMem: "), true);
	CHECK_EQ(contains(out, n, "\nSwap: "), true);

	const char *const vmstat[] = {"/procps/bin/vmstat", "1", "3", nullptr};
	n = run_tool(vmstat);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(count_lines(out, n), 5); // two heading lines and three samples

	const char *const pmap[] = {"/procps/bin/pmap", me, nullptr};
	n = run_tool(pmap);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(contains(out, n, "procps_tools"), true);
	CHECK_EQ(contains(out, n, "[ stack ]"), true);
	CHECK_EQ(contains(out, n, " total "), true);

	const char *const uptime[] = {"/procps/bin/uptime", nullptr};
	n = run_tool(uptime);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(contains(out, n, "load average: "), true);

	if (u_stat64("/bb/busybox", &st) != 0)
		return failures;
	const char *const bb_ps[] = {"/bb/busybox", "ps", nullptr};
	n = run_tool(bb_ps);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(u_same(out, "PID   USER     COMMAND\n", 22), true);
	// This process by its id, its owner (a number: the image has no
	// password file) and its command line.
	char bb_line[48];
	proc_path(bb_line, " ", me, " 0        procps_tools\n");
	CHECK_EQ(contains(out, n, bb_line), true);
	CHECK_EQ(contains(out, n, "[kthreadd]\n"), true);

	const char *const bb_top[] = {"/bb/busybox", "top", "-n", "1", "-b", nullptr};
	n = run_tool(bb_top);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(u_same(out, "Mem: ", 5), true);
	CHECK_EQ(contains(out, n, "\nCPU:"), true);
	CHECK_EQ(contains(out, n, "\nLoad average: "), true);
	CHECK_EQ(contains(out, n, "  PID  PPID USER     STAT   VSZ %VSZ"), true);
	// This process: its parent the test init, asleep; top itself running.
	proc_path(bb_line, " ", me, "     1 0        S ");
	line_with(out, n, " procps_tools\n", line, sizeof(line));
	CHECK_EQ(contains(line, (long)u_strlen(line), bb_line), true);
	line_with(out, n, "/bb/busybox top -n 1 -b\n", line, sizeof(line));
	CHECK_EQ(contains(line, (long)u_strlen(line), " R "), true);

	const char *const bb_free[] = {"/bb/busybox", "free", nullptr};
	n = run_tool(bb_free);
	CHECK_EQ(n > 0 && !complains(out, n), true);
	CHECK_EQ(contains(out, n, "\nMem: "), true);
	CHECK_EQ(contains(out, n, "\nSwap: "), true);
	return failures;
}

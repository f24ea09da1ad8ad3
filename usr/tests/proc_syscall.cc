// /proc/PID/syscall: the call a task is in with its arguments, the call a
// sleeping task waits in, and "running" for a task on a processor; and
// /proc/PID/arch_status, empty unless the processor has AVX-512.
#include "../lib/procfs.h"

namespace {

char text[256];

// "0x" and v in lower-case hexadecimal.
void hex(ulong v, char *out)
{
	char digits[16];
	int n = 0;
	do
		digits[n++] = "0123456789abcdef"[v & 15];
	while (v >>= 4);
	*out++ = '0';
	*out++ = 'x';
	while (n)
		*out++ = digits[--n];
	*out = 0;
}

// The child's file once it shows something other than "running".
long read_settled(const char *path)
{
	long n = 0;
	for (int i = 0; i < 2000; i++) {
		n = u_read_file(path, text, sizeof(text) - 1);
		if (n <= 0 || !u_same(text, "running\n", 8))
			break;
		sys(158 /* sched_yield */);
	}
	text[n > 0 ? n : 0] = 0;
	return n;
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(proc_mount("/proc", nullptr), 0);

	// The reader's own read: number 3, then descriptor, buffer and count.
	long fd = u_open("/proc/self/syscall", O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	long n = u_read(fd, text, sizeof(text) - 1);
	u_close(fd);
	text[n > 0 ? n : 0] = 0;
	char want[64], a[20], b[20], c[20];
	hex((ulong)fd, a);
	hex((ulong)text, b);
	hex(sizeof(text) - 1, c);
	proc_path(want, "3 ", a, " ");
	proc_path(want + u_strlen(want), b, " ", c);
	CHECK_EQ(u_same(text, want, u_strlen(want)), true);
	// Nine fields in all: number, six arguments, stack and instruction pointer.
	int spaces = 0;
	for (long i = 0; i < n; i++)
		spaces += text[i] == ' ';
	CHECK_EQ(spaces, 8);
	CHECK_EQ(n > 0 && text[n - 1] == '\n', true);

	// A child asleep in pause (29).
	long pid = fork();
	if (pid == 0) {
		sys(29 /* pause */);
		exit(0);
	}
	char me[12], path[48];
	proc_utoa((ulong)pid, me);
	proc_path(path, "/proc/", me, "/syscall");
	CHECK_EQ(read_settled(path) > 0, true);
	CHECK_EQ(u_same(text, "29 0x", 5), true);
	kill(pid, 9);
	wait_for(pid);

	// A child that never enters the kernel is running, or was between two
	// looks: either way no registers are shown.
	pid = fork();
	if (pid == 0)
		for (;;)
			asm volatile("" ::: "memory");
	proc_utoa((ulong)pid, me);
	proc_path(path, "/proc/", me, "/syscall");
	n = u_read_file(path, text, sizeof(text) - 1);
	text[n > 0 ? n : 0] = 0;
	CHECK_EQ(n, 8);
	CHECK_EQ(u_same(text, "running\n", 8), true);
	kill(pid, 9);
	wait_for(pid);

	stat64 st;
	CHECK_EQ(u_stat64("/proc/self/arch_status", &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFREG | 0444));
	char thread[48];
	proc_utoa((ulong)getpid(), me);
	proc_path(thread, "/proc/self/task/", me, "/arch_status");
	CHECK_EQ(u_stat64(thread, &st), 0);
	n = u_read_file("/proc/self/arch_status", text, sizeof(text) - 1);
	CHECK_EQ(n == 0 || (n > 19 && u_same(text, "AVX512_elapsed_ms:\t", 19)), true);
	CHECK_EQ(proc_umount("/proc"), 0);
	return failures;
}

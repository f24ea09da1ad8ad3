// The system-wide slave limit of devpts: with kernel/pty/max at N, at most
// N - 1 pairs exist at once, kernel/pty/nr counts them, and closing one
// makes room again. New slave nodes are private to their owner (0600).
#include "../lib/procfs.h"
#include "../lib/tty.h"

namespace {

enum : long { ENOSPC_ = 28 };

long read_number(const char *path)
{
	char buf[24];
	long n = u_read_file(path, buf, sizeof(buf) - 1);
	if (n <= 0)
		return -1;
	buf[n] = 0;
	if (buf[n - 1] == '\n')
		buf[n - 1] = 0;
	return proc_atoi(buf);
}

long write_text(const char *path, const char *s)
{
	long fd = u_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = u_write(fd, s, (long)u_strlen(s));
	u_close(fd);
	return r;
}

bool wait_for_count(long want)
{
	for (int i = 0; i < 200; i++) {
		if (read_number("/proc/sys/kernel/pty/nr") == want)
			return true;
		nanosleep_ms(10);
	}
	return false;
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(pty_setup(), true);
	CHECK_EQ(proc_mount("/proc", nullptr), 0);
	CHECK_EQ(read_number("/proc/sys/kernel/pty/max"), 4096);
	CHECK_EQ(read_number("/proc/sys/kernel/pty/reserve"), 1024);
	long base = read_number("/proc/sys/kernel/pty/nr");
	CHECK_EQ(base >= 0, true);

	char limit[12];
	proc_utoa((ulong)(base + 3), limit);
	CHECK_EQ(write_text("/proc/sys/kernel/pty/max", limit), (long)u_strlen(limit));
	long n0, n1, n2;
	long m0 = pty_open_master(&n0);
	long m1 = pty_open_master(&n1);
	CHECK_EQ(m0 >= 0 && m1 >= 0, true);
	CHECK_EQ(read_number("/proc/sys/kernel/pty/nr"), base + 2);
	CHECK_EQ(pty_open_master(&n2), -ENOSPC_);
	CHECK_EQ(read_number("/proc/sys/kernel/pty/nr"), base + 2);

	char slave[32];
	pty_slave_path(slave, n0);
	stat64 st;
	CHECK_EQ(u_stat64(slave, &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFCHR | 0600));

	// A pair's number is given back when its last side is released, which
	// may finish just after close returns.
	u_close(m1);
	CHECK_EQ(wait_for_count(base + 1), true);
	long m2 = pty_open_master(&n2);
	CHECK_EQ(m2 >= 0, true);
	u_close(m2);
	u_close(m0);
	CHECK_EQ(wait_for_count(base), true);
	CHECK_EQ(write_text("/proc/sys/kernel/pty/max", "4096"), 4);
	CHECK_EQ(proc_umount("/proc"), 0);
	return failures;
}

// devpts: the system-wide slave limit (with kernel/pty/max at N, at most
// N - 1 pairs exist at once, kernel/pty/nr counts them, and closing one
// makes room again), new slave nodes private to their owner (0600), and
// instances of their own per mount with the mode, gid, ptmxmode and max
// options.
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

	// A fresh instance: its ptmx node (2) is closed to all until ptmxmode
	// opens it.
	u_mkdir("/pts-a", 0755);
	CHECK_EQ(u_mount("devpts", "/pts-a", "devpts", 0, nullptr), 0);
	CHECK_EQ(u_stat64("/pts-a/ptmx", &st), 0);
	CHECK_EQ(st.mode, (u32)S_IFCHR);
	CHECK_EQ(st.ino, 2ull);
	CHECK_EQ(st.rdev, (u64)((5 << 8) | 2));
	CHECK_EQ(st.uid, 0u);
	CHECK_EQ(sys(NR_umount2, (long)"/pts-a", 0), 0);

	// Options of one instance; its numbers start at 0 and stop at max.
	u_mkdir("/pts-b", 0755);
	CHECK_EQ(u_mount("devpts", "/pts-b", "devpts", 0, "mode=620,gid=5,,ptmxmode=666,max=2,newinstance"), 0);
	CHECK_EQ(u_stat64("/pts-b/ptmx", &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFCHR | 0666));
	long b0 = u_open("/pts-b/ptmx", (long)O_RDWR | O_NOCTTY);
	long b1 = u_open("/pts-b/ptmx", (long)O_RDWR | O_NOCTTY);
	CHECK_EQ(b0 >= 0 && b1 >= 0, true);
	CHECK_EQ(u_open("/pts-b/ptmx", (long)O_RDWR | O_NOCTTY), -ENOSPC_);
	u32 idx = 99;
	CHECK_EQ(u_ioctl(b1, TIOCGPTN, (long)&idx), 0);
	CHECK_EQ(idx, 1u);
	CHECK_EQ(u_stat64("/pts-b/1", &st), 0);
	CHECK_EQ(st.mode, (u32)(S_IFCHR | 0620));
	CHECK_EQ(st.gid, 5u);
	CHECK_EQ(st.ino, 4ull);
	CHECK_EQ(st.rdev, (u64)((136 << 8) | 1));
	// The slave opens through the instance's own node.
	int unlock = 0;
	CHECK_EQ(u_ioctl(b1, TIOCSPTLCK, (long)&unlock), 0);
	long sl = u_open("/pts-b/1", (long)O_RDWR | O_NOCTTY);
	CHECK_EQ(sl >= 0, true);
	CHECK_EQ(u_write(b1, "x\n", 2), 2);
	char c[4];
	CHECK_EQ(u_read(sl, c, sizeof(c)), 2);
	u_close(sl);
	// The peer of a master of this instance opens through its mount.
	long peer = u_ioctl(b1, 0x5441 /* TIOCGPTPEER */, (long)O_RDWR | O_NOCTTY);
	CHECK_EQ(peer >= 0, true);
	CHECK_EQ(u_write(b1, "y\n", 2), 2);
	CHECK_EQ(u_read(peer, c, sizeof(c)), 2);
	CHECK_EQ(c[0], 'y');
	u_close(peer);
	u_close(b0);
	u_close(b1);
	CHECK_EQ(wait_for_count(base), true);
	CHECK_EQ(sys(NR_umount2, (long)"/pts-b", 0), 0);

	// Refused options.
	CHECK_EQ(u_mount("devpts", "/pts-b", "devpts", 0, "max=1048577"), -EINVAL);
	CHECK_EQ(u_mount("devpts", "/pts-b", "devpts", 0, "bogus"), -EINVAL);
	CHECK_EQ(u_mount("devpts", "/pts-b", "devpts", 0, "mode=9"), -EINVAL);
	CHECK_EQ(proc_umount("/proc"), 0);
	return failures;
}

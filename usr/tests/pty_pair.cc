// Pseudo-terminal pairs through /dev/ptmx and devpts: the slave stays
// locked until unlocked, the job-control errors of TIOCSCTTY and
// TIOCSPGRP, the hangup of the slave when the master closes, and line
// discipline echo, editing and newline translation.
#include "../lib/tty.h"

namespace {

// Reads from fd until n bytes arrived.
long read_full(long fd, char *buf, long n)
{
	long got = 0;
	while (got < n) {
		long r = u_read(fd, buf + got, (ulong)(n - got));
		if (r <= 0)
			return got ? got : r;
		got += r;
	}
	return got;
}

bool same(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

long open_pair(long *slave)
{
	long n = -1;
	long m = pty_open_master(&n);
	CHECK_TRUE(m >= 0);
	char path[32];
	pty_slave_path(path, n);
	u32 lock = 0;
	CHECK_EQ(u_ioctl(m, TIOCSPTLCK, (long)&lock), 0);
	*slave = u_open(path, (long)O_RDWR | O_NOCTTY);
	CHECK_TRUE(*slave >= 0);
	return m;
}

void locked_until_unlocked()
{
	long n = -1;
	long m = pty_open_master(&n);
	CHECK_TRUE(m >= 0);
	CHECK_TRUE(n >= 0);
	char path[32];
	pty_slave_path(path, n);
	CHECK_EQ(u_open(path, (long)O_RDWR | O_NOCTTY), -EIO);
	u32 lock = 0;
	CHECK_EQ(u_ioctl(m, TIOCSPTLCK, (long)&lock), 0);
	long s = u_open(path, (long)O_RDWR | O_NOCTTY);
	CHECK_TRUE(s >= 0);
	u_close(s);
	u_close(m);
}

void echo_and_translation()
{
	long s;
	long m = open_pair(&s);
	CHECK_EQ(u_write(m, "ab\n", 3), 3);
	char buf[16];
	CHECK_EQ(u_read(s, buf, sizeof(buf)), 3);
	CHECK_TRUE(same(buf, "ab\n", 3));
	CHECK_EQ(read_full(m, buf, 4), 4);
	CHECK_TRUE(same(buf, "ab\r\n", 4));
	CHECK_EQ(u_write(s, "x\n", 2), 2);
	CHECK_EQ(read_full(m, buf, 3), 3);
	CHECK_TRUE(same(buf, "x\r\n", 3));
	// An erase edits the line before the reader sees it.
	CHECK_EQ(u_write(m, "ab\x7f" "c\n", 5), 5);
	CHECK_EQ(u_read(s, buf, sizeof(buf)), 3);
	CHECK_TRUE(same(buf, "ac\n", 3));
	u_close(s);
	u_close(m);
}

void jobctrl_errors()
{
	long s;
	long m = open_pair(&s);
	// Not a session leader: it may not take a controlling terminal.
	CHECK_EQ(u_ioctl(s, TIOCSCTTY, 0), -EPERM);
	// Not the caller's terminal.
	long pg = getpid();
	CHECK_EQ(u_ioctl(s, TIOCSPGRP, (long)&pg), -ENOTTY);
	u_close(s);
	u_close(m);
}

void master_close_hangs_up()
{
	long s;
	long m = open_pair(&s);
	u_close(m);
	char c;
	long r = u_read(s, &c, 1);
	CHECK_TRUE(r == 0 || r == -EIO);
	CHECK_EQ(u_read(s, &c, 1), 0);
	CHECK_EQ(u_write(s, "z", 1), -EIO);
	u_close(s);
}

} // namespace

int main(int, char **)
{
	u_mkdir("/dev/pts", 0755);
	CHECK_EQ(u_mount("devpts", "/dev/pts", "devpts", 0, nullptr), 0);
	long r = u_mknod("/dev/ptmx", (long)S_IFCHR | 0666, (5 << 8) | 2);
	CHECK_TRUE(r == 0 || r == -EEXIST);
	locked_until_unlocked();
	jobctrl_errors();
	master_close_hangs_up();
	echo_and_translation();
	return failures;
}

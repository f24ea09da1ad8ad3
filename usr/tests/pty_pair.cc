// Pseudo-terminal pairs through /dev/ptmx and devpts: the slave stays
// locked until unlocked, line discipline echo, editing and newline
// translation, packet-mode status bytes, ^C and ^Z to the foreground
// group, the job-control errors of TIOCSCTTY and TIOCSPGRP, SIGTTOU for a
// background writer with TOSTOP, and the hangup of the slave when the
// master closes.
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

// Without a controlling terminal /dev/tty has nothing to open; an
// unprivileged caller cannot make the kernel load a discipline module.
void no_terminal_and_disciplines()
{
	CHECK_EQ(u_open("/dev/tty", O_RDWR), -ENXIO);
	long s;
	long m = open_pair(&s);
	u32 d = 99;
	CHECK_EQ(u_ioctl(s, TIOCGETD, (long)&d), 0);
	CHECK_EQ(d, 0u);
	d = 31;
	CHECK_EQ(u_ioctl(s, TIOCSETD, (long)&d), -EINVAL);
	long pid = fork();
	if (pid == 0) {
		u_setresuid(1000, 1000, 1000);
		u32 unregistered = 5;
		exit(u_ioctl(s, TIOCSETD, (long)&unregistered) == -EPERM ? 0 : 1);
	}
	int status = -1;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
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
	// A hung-up file polls as readable, writable, in error and hung up.
	pollfd_rec p = {(int)s, 0x3ff, 0};
	CHECK_EQ(u_poll(&p, 1ul, 0), 1);
	CHECK_EQ(p.revents, 0x15d);
	CHECK_EQ(u_ioctl(s, TIOCSPGRP, (long)&r), -ENOTTY);
	CHECK_EQ(u_ioctl(s, TCGETS, (long)&r), -EIO);
	u_close(s);
}

void packet_mode()
{
	long s;
	long m = open_pair(&s);
	u32 on = 1;
	CHECK_EQ(u_ioctl(m, TIOCPKT, (long)&on), 0);
	// Flushing the slave's output tells the master.
	CHECK_EQ(u_ioctl(s, TCFLSH, 1), 0);
	char c = 0x7f;
	CHECK_EQ(u_read(m, &c, 1), 1);
	CHECK_EQ(c, 0x02);
	// VSTOP typed at the slave stops its output, VSTART restarts it.
	CHECK_EQ(u_write(m, "\x13", 1), 1);
	CHECK_EQ(u_read(m, &c, 1), 1);
	CHECK_EQ(c, 0x04);
	CHECK_EQ(u_write(m, "\x11", 1), 1);
	CHECK_EQ(u_read(m, &c, 1), 1);
	CHECK_EQ(c, 0x08);
	u_close(s);
	u_close(m);
}

constexpr int tstp_exit = 70;

void on_tstp(int, siginfo_rec *, void *)
{
	exit(tstp_exit);
}

// The child becomes a session leader with the slave as its terminal and
// its group in the foreground, tells the parent, then sleeps. Its group is
// orphaned, so a stop signal would be discarded: a SIGTSTP handler shows
// that one arrived.
[[noreturn]] void foreground_child(long n)
{
	sys_int80(NR_setsid);
	sigaction3(SIGTSTP, on_tstp);
	char path[32];
	pty_slave_path(path, n);
	long s = u_open(path, O_RDWR);
	if (s < 0)
		exit(90);
	long pg = getpid();
	if (u_ioctl(s, TIOCSPGRP, (long)&pg))
		exit(91);
	u_write(s, "r", 1);
	for (;;)
		nanosleep_ms(1000);
}

long unlocked_master(long *n)
{
	long m = pty_open_master(n);
	u32 lock = 0;
	u_ioctl(m, TIOCSPTLCK, (long)&lock);
	return m;
}

void wait_ready(long m)
{
	char c = 0;
	while (c != 'r')
		if (u_read(m, &c, 1) != 1)
			break;
}

// ^C sends SIGINT to the foreground group, ^Z SIGTSTP.
void signal_characters()
{
	struct {
		const char *key;
		int sig;
		bool handled;
	} const cases[] = {{"\x03", SIGINT, false}, {"\x1a", SIGTSTP, true}};
	for (const auto &c : cases) {
		long n = -1;
		long m = unlocked_master(&n);
		long pid = fork();
		if (pid == 0)
			foreground_child(n);
		wait_ready(m);
		CHECK_EQ(u_write(m, c.key, 1), 1);
		int status = 0;
		CHECK_EQ(wait4(pid, &status, 0), pid);
		if (c.handled)
			CHECK_EQ(status, tstp_exit << 8);
		else
			CHECK_EQ(status & 0x7f, c.sig);
		u_close(m);
	}
}

// In a session of its own with the slave as terminal and TOSTOP set, a
// background group's write stops it with SIGTTOU; exit status 0 says so.
[[noreturn]] void tostop_session(long n)
{
	sys_int80(NR_setsid);
	char path[32];
	pty_slave_path(path, n);
	long s = u_open(path, O_RDWR);
	if (s < 0)
		exit(80);
	// The terminal is now this session's: /dev/tty opens it, and the
	// foreground group only takes groups of this session.
	if (u_open("/dev/tty", O_RDWR) < 0)
		exit(85);
	long bad = -1, none = 99999;
	if (u_ioctl(s, TIOCSPGRP, (long)&bad) != -EINVAL || u_ioctl(s, TIOCSPGRP, (long)&none) != -ESRCH)
		exit(86);
	long one = 1;
	if (u_ioctl(s, TIOCSPGRP, (long)&one) != -EPERM)
		exit(87);
	termios_rec t;
	u_ioctl(s, TCGETS, (long)&t);
	t.c_lflag |= T_TOSTOP;
	if (u_ioctl(s, TCSETS, (long)&t))
		exit(81);
	long pid = fork();
	if (pid == 0) {
		sys_int80(NR_setpgid, 0, 0);
		u_write(s, "bg\n", 3);
		exit(82);
	}
	int status = 0;
	if (wait4(pid, &status, WUNTRACED) != pid)
		exit(83);
	bool stopped = (status & 0xff) == 0x7f && ((status >> 8) & 0xff) == 22;
	kill(pid, SIGKILL);
	wait4(pid, &status, 0);
	exit(stopped ? 0 : 84);
}

void background_writer_stops()
{
	long n = -1;
	long m = unlocked_master(&n);
	long pid = fork();
	if (pid == 0)
		tostop_session(n);
	int status = 0;
	CHECK_EQ(wait4(pid, &status, 0), pid);
	CHECK_EQ(status, 0);
	u_close(m);
}

} // namespace

int main(int, char **)
{
	CHECK_TRUE(pty_setup());
	locked_until_unlocked();
	jobctrl_errors();
	no_terminal_and_disciplines();
	master_close_hangs_up();
	echo_and_translation();
	packet_mode();
	signal_characters();
	background_writer_stops();
	return failures;
}

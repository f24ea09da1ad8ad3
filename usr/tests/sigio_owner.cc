// Signal-driven I/O: F_SETOWN and O_ASYNC on a pipe deliver SIGIO to the
// owner; F_SETSIG picks the signal and fills code, band and descriptor;
// owner arguments are checked; F_GETOWN follows the owner's life; the
// extended owner commands round-trip; a process group owner gets a
// negative F_GETOWN.
#include "../lib/u.h"

namespace {

constexpr long F_GETFL = 3, F_SETFL = 4;
constexpr int POLL_IN = 1, POLL_OUT = 2;

volatile int got_sig, got_code, got_band, got_fd, got_count;
void record(int sig, siginfo_rec *info, void *)
{
	got_sig = sig;
	got_code = info->code;
	got_band = info->pid;	// offset 12: the band
	got_fd = (int)info->uid; // offset 16: the descriptor
	got_count = got_count + 1;
}

void reset()
{
	got_sig = 0;
	got_code = 0;
	got_band = 0;
	got_fd = 0;
	got_count = 0;
}

void plain_sigio()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, O_NONBLOCK), 0);
	CHECK_EQ(sigaction3(SIGIO, record), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN, getpid()), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETOWN, 0), getpid());
	long fl = u_fcntl(p[0], F_GETFL, 0);
	CHECK_EQ(u_fcntl(p[0], F_SETFL, fl | O_ASYNC_BIT), 0);
	CHECK_EQ(u_fcntl(p[0], F_GETFL, 0) & O_ASYNC_BIT, O_ASYNC_BIT);
	reset();
	CHECK_EQ(u_write(p[1], "a", 1), 1);
	CHECK_EQ(got_sig, SIGIO);
	CHECK_EQ(got_count >= 1, true);
	// A write from another process reaches the owner too.
	reset();
	long child = fork();
	if (child == 0) {
		u_write(p[1], "b", 1);
		exit(0);
	}
	CHECK_EQ(wait_for(child), exited_with(0));
	CHECK_EQ(got_sig, SIGIO);

	// With a chosen signal the record names reason, band and descriptor.
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETSIG, SIGUSR1), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETSIG, 0), SIGUSR1);
	CHECK_EQ(sigaction3(SIGUSR1, record), 0);
	reset();
	CHECK_EQ(u_write(p[1], "c", 1), 1);
	CHECK_EQ(got_sig, SIGUSR1);
	CHECK_EQ(got_code, POLL_IN);
	CHECK_EQ(got_band, 0x41);
	CHECK_EQ(got_fd, p[0]);
	// Signal 11 has codes of its own: the I/O source code -5.
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETSIG, SIGSEGV), 0);
	CHECK_EQ(sigaction3(SIGSEGV, record), 0);
	reset();
	CHECK_EQ(u_write(p[1], "d", 1), 1);
	CHECK_EQ(got_sig, SIGSEGV);
	CHECK_EQ(got_code, -5);
	CHECK_EQ(sigaction3(SIGSEGV, nullptr), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETSIG, 65), -EINVAL);
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETSIG, 0), 0);

	// The write end's owner hears of room when a reader drains the pipe.
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETOWN, getpid()), 0);
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETSIG, SIGUSR2), 0);
	CHECK_EQ(sigaction3(SIGUSR2, record), 0);
	CHECK_EQ(u_fcntl(p[1], F_SETFL, O_NONBLOCK | O_ASYNC_BIT), 0);
	char b[16];
	reset();
	CHECK_EQ(u_read(p[0], b, sizeof(b)), 4);
	CHECK_EQ(got_sig, SIGUSR2);
	CHECK_EQ(got_code, POLL_OUT);
	CHECK_EQ(got_band, 0x304);
	CHECK_EQ(got_fd, p[1]);

	// O_ASYNC off: nothing more.
	CHECK_EQ(u_fcntl(p[0], F_SETFL, O_NONBLOCK), 0);
	CHECK_EQ(u_fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
	reset();
	CHECK_EQ(u_write(p[1], "e", 1), 1);
	CHECK_EQ(got_count, 0);
	u_close(p[0]);
	u_close(p[1]);
	CHECK_EQ(sigaction3(SIGIO, nullptr), 0);
	CHECK_EQ(sigaction3(SIGUSR1, nullptr), 0);
	CHECK_EQ(sigaction3(SIGUSR2, nullptr), 0);
}

void owner_rules()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETOWN, 0), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN, (long)0x80000000u), -EINVAL);
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN, 30000), -ESRCH);
	// An owner that exits: F_GETOWN reports 0.
	long child = fork();
	if (child == 0) {
		nanosleep_ms(5);
		exit(0);
	}
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN, child), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETOWN, 0), child);
	CHECK_EQ(wait_for(child), exited_with(0));
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETOWN, 0), 0);
	// A process group: negative.
	long pgrp = sys_int80(NR_getpgrp);
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN, -pgrp), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETOWN, 0), -pgrp);
	// The extended form: kind and pid.
	int ex[2] = {0, (int)getpid()};
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN_EX, (long)ex), 0);
	int back[2] = {-1, -1};
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETOWN_EX, (long)back), 0);
	CHECK_EQ(back[0], 0);
	CHECK_EQ(back[1], getpid());
	ex[0] = 3;
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN_EX, (long)ex), -EINVAL);
	ex[0] = 1;
	ex[1] = 30000;
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN_EX, (long)ex), -ESRCH);
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN_EX, 8), -EFAULT);
	u_close(p[0]);
	u_close(p[1]);
}

// An owner whose ids match none of the target's real or saved uids (and
// are not 0) signals nobody: a child running as uid 2000 makes this
// (root) process the owner of a shared file and writes.
void foreign_owner()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, O_NONBLOCK), 0);
	CHECK_EQ(sigaction3(SIGIO, record), 0);
	reset();
	long me = getpid();
	long child = fork();
	if (child == 0) {
		if (u_setresuid(2000, 2000, 2000))
			exit(100);
		if (u_fcntl(p[0], FCNTL_SETOWN, me) || u_fcntl(p[0], F_SETFL, O_NONBLOCK | O_ASYNC_BIT))
			exit(101);
		if (u_write(p[1], "x", 1) != 1)
			exit(102);
		exit(0);
	}
	CHECK_EQ(wait_for(child), exited_with(0));
	CHECK_EQ(got_count, 0);
	// Set by root, the same event reaches it.
	CHECK_EQ(u_fcntl(p[0], FCNTL_SETOWN, me), 0);
	CHECK_EQ(u_write(p[1], "y", 1), 1);
	CHECK_EQ(got_sig, SIGIO);
	CHECK_EQ(sigaction3(SIGIO, nullptr), 0);
	u_close(p[0]);
	u_close(p[1]);
}

} // namespace

int main(int, char **)
{
	plain_sigio();
	owner_rules();
	foreign_owner();
	return failures;
}

// Anonymous pipes: round trips through a forked child, end of file, SIGPIPE
// and -EPIPE, non-blocking ends, merging of small writes and packet mode,
// and pipe2's flag rules.
#include "../lib/u.h"

namespace {

constexpr long ESPIPE_ = 29;

volatile int sigpipe_count;
void on_sigpipe(int, siginfo_rec *, void *) { sigpipe_count = sigpipe_count + 1; }

void fill(char *b, int n, int seed)
{
	for (int i = 0; i < n; i++)
		b[i] = (char)(seed + i * 7);
}

// The child echoes every message back with each byte incremented, until
// end of file.
void forked_round_trips()
{
	int down[2], up[2];
	CHECK_EQ(u_pipe2(down, 0), 0);
	CHECK_EQ(u_pipe2(up, 0), 0);
	long child = fork();
	if (child == 0) {
		u_close(down[1]);
		u_close(up[0]);
		char b[512];
		for (;;) {
			long n = u_read(down[0], b, sizeof(b));
			if (n <= 0)
				exit(n == 0 ? 0 : 1);
			for (long i = 0; i < n; i++)
				b[i]++;
			if (u_write(up[1], b, (ulong)n) != n)
				exit(2);
		}
	}
	u_close(down[0]);
	u_close(up[1]);
	const int sizes[] = {1, 7, 100, 511, 512};
	for (int round = 0; round < 50; round++) {
		int n = sizes[round % 5];
		char out[512], in[512], want[512];
		fill(out, n, round);
		for (int i = 0; i < n; i++)
			want[i] = (char)(out[i] + 1);
		CHECK_EQ(u_write(down[1], out, (ulong)n), n);
		long got = 0;
		while (got < n) {
			long r = u_read(up[0], in + got, (ulong)(n - got));
			if (r <= 0)
				break;
			got += r;
		}
		CHECK_EQ(got, n);
		CHECK_EQ(u_same(in, want, (ulong)n), true);
	}
	u_close(down[1]);
	char b;
	// The child sees end of file, exits, and its write end goes with it.
	CHECK_EQ(wait_for(child), exited_with(0));
	CHECK_EQ(u_read(up[0], &b, 1), 0);
	u_close(up[0]);
}

void eof_and_epipe()
{
	int p[2];
	CHECK_EQ(sys(NR_pipe, (long)p), 0);
	CHECK_EQ(p[0] >= 0 && p[1] > p[0], true);
	char buf[16];
	// Zero-byte transfers return at once, even on an empty pipe.
	CHECK_EQ(u_read(p[0], buf, 0), 0);
	CHECK_EQ(u_write(p[1], buf, 0), 0);
	CHECK_EQ(u_write(p[1], "abc", 3), 3);
	CHECK_EQ(u_close(p[1]), 0);
	CHECK_EQ(u_read(p[0], buf, sizeof(buf)), 3);
	CHECK_EQ(u_read(p[0], buf, sizeof(buf)), 0);
	CHECK_EQ(u_close(p[0]), 0);

	CHECK_EQ(sigaction3(SIGPIPE, on_sigpipe), 0);
	CHECK_EQ(u_pipe2(p, 0), 0);
	CHECK_EQ(u_close(p[0]), 0);
	sigpipe_count = 0;
	CHECK_EQ(u_write(p[1], "x", 1), -EPIPE);
	CHECK_EQ(sigpipe_count, 1);
	// A zero-byte write sends nothing.
	CHECK_EQ(u_write(p[1], "x", 0), 0);
	CHECK_EQ(sigpipe_count, 1);
	CHECK_EQ(u_close(p[1]), 0);
	CHECK_EQ(sigaction3(SIGPIPE, nullptr), 0);
}

// Without a handler SIGPIPE ends the writer.
int write_to_closed(ulong)
{
	int p[2];
	if (u_pipe2(p, 0))
		return 100;
	u_close(p[0]);
	u_write(p[1], "x", 1);
	return 101;
}

void nonblocking_ends()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, O_NONBLOCK), 0);
	char buf[4096];
	CHECK_EQ(u_read(p[0], buf, 1), -EAGAIN);
	fill(buf, sizeof(buf), 3);
	long total = 0;
	for (int i = 0; i < 100; i++) {
		long r = u_write(p[1], buf, sizeof(buf));
		if (r < 0) {
			CHECK_EQ(r, -EAGAIN);
			break;
		}
		total += r;
	}
	// The default ring holds sixteen pages.
	CHECK_EQ(total, 65536);
	CHECK_EQ(u_write(p[1], buf, 1), -EAGAIN);
	CHECK_EQ(u_lseek(p[0], 0, 0), -ESPIPE_);
	CHECK_EQ(u_pread(p[0], buf, 1, 0), -ESPIPE_);
	u_close(p[0]);
	u_close(p[1]);
}

void merging_and_packets()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	char a[100], b[200];
	fill(a, 100, 1);
	CHECK_EQ(u_write(p[1], a, 100), 100);
	CHECK_EQ(u_write(p[1], a, 100), 100);
	CHECK_EQ(u_read(p[0], b, 200), 200);
	CHECK_EQ(u_same(b, a, 100) && u_same(b + 100, a, 100), true);
	// A 5000-byte write into a pipe whose last page has room: 904 bytes
	// top it up, 4096 start a new page.
	static char big[5000];
	fill(big, 5000, 9);
	CHECK_EQ(u_write(p[1], a, 100), 100);
	CHECK_EQ(u_write(p[1], big, 5000), 5000);
	static char back[5100];
	long got = 0;
	while (got < 5100) {
		long r = u_read(p[0], back + got, 5100 - (ulong)got);
		if (r <= 0)
			break;
		got += r;
	}
	CHECK_EQ(got, 5100);
	CHECK_EQ(u_same(back + 100, big, 5000), true);
	u_close(p[0]);
	u_close(p[1]);

	// Packet mode: each write is one message; a short read drops the rest.
	CHECK_EQ(u_pipe2(p, O_DIRECT_BIT), 0);
	CHECK_EQ(u_write(p[1], a, 100), 100);
	CHECK_EQ(u_write(p[1], a, 100), 100);
	CHECK_EQ(u_read(p[0], b, 200), 100);
	CHECK_EQ(u_read(p[0], b, 50), 50);
	CHECK_EQ(u_same(b, a, 50), true);
	CHECK_EQ(u_fcntl(p[0], 4, O_NONBLOCK), 0);
	CHECK_EQ(u_read(p[0], b, 1), -EAGAIN);
	u_close(p[0]);
	u_close(p[1]);
}

void pipe2_flags()
{
	int p[2] = {-1, -1};
	CHECK_EQ(u_pipe2(p, O_EXCL), -ENOPKG);
	CHECK_EQ(u_pipe2(p, O_APPEND), -EINVAL);
	CHECK_EQ(u_pipe2(p, 1), -EINVAL);
	CHECK_EQ(u_pipe2((int *)8, 0), -EFAULT);
	CHECK_EQ(u_pipe2(p, O_CLOEXEC_BIT | O_NONBLOCK), 0);
	CHECK_EQ(u_fcntl(p[0], 1, 0), 1);
	CHECK_EQ(u_fcntl(p[1], 1, 0), 1);
	CHECK_EQ(u_fcntl(p[0], 3, 0), O_RDONLY | O_NONBLOCK);
	CHECK_EQ(u_fcntl(p[1], 3, 0), O_WRONLY | O_NONBLOCK);
	u_close(p[0]);
	u_close(p[1]);
}

} // namespace

int main(int, char **)
{
	forked_round_trips();
	eof_and_epipe();
	CHECK_EQ(in_child(write_to_closed, 0), killed_by(SIGPIPE));
	nonblocking_ends();
	merging_and_packets();
	pipe2_flags();
	return failures;
}

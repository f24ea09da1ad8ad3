// Pipe sizes and atomic writes: F_GETPIPE_SZ/F_SETPIPE_SZ rounding, limits
// and data kept across a resize (also when the ring has wrapped), -EBUSY
// below the data held, the unprivileged limit, and writes of at most 4096
// bytes from two writers that never interleave.
#include "../lib/u.h"

namespace {


void fill(char *b, int n, int seed)
{
	for (int i = 0; i < n; i++)
		b[i] = (char)(seed + i * 13);
}

void size_rules()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, O_NONBLOCK), 0);
	CHECK_EQ(u_fcntl(p[0], FCNTL_GETPIPE_SZ, 0), 65536);
	CHECK_EQ(u_fcntl(p[1], FCNTL_GETPIPE_SZ, 0), 65536);
	struct row {
		long ask, want;
	};
	const row rows[] = {{0, 4096}, {1, 4096}, {4097, 8192}, {65536, 65536}, {100000, 131072},
			    {(long)0x80000001u, -EINVAL}, {-1, -EINVAL}, {1048576, 1048576}};
	for (const row &r : rows) {
		CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, r.ask), r.want);
		if (r.want > 0)
			CHECK_EQ(u_fcntl(p[0], FCNTL_GETPIPE_SZ, 0), r.want);
	}
	// Three pages held: a one-page ring cannot take them.
	static char buf[3 * 4096];
	fill(buf, sizeof(buf), 5);
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 65536), 65536);
	CHECK_EQ(u_write(p[1], buf, sizeof(buf)), (long)sizeof(buf));
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 4096), -EBUSY);
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 8192), -EBUSY);
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 16384), 16384);
	static char back[3 * 4096];
	CHECK_EQ(u_read(p[0], back, sizeof(back)), (long)sizeof(back));
	CHECK_EQ(u_same(back, buf, sizeof(buf)), true);
	// A full small ring refuses more.
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 4096), 4096);
	CHECK_EQ(u_write(p[1], buf, 4096), 4096);
	CHECK_EQ(u_write(p[1], buf, 1), -EAGAIN);
	u_close(p[0]);
	u_close(p[1]);

	// Not a pipe.
	long f = u_open("/pipe_size.tmp", O_CREAT | O_RDWR, 0600);
	CHECK_EQ(f >= 0, true);
	CHECK_EQ(u_fcntl(f, FCNTL_GETPIPE_SZ, 0), -EBADF);
	CHECK_EQ(u_fcntl(f, FCNTL_SETPIPE_SZ, 4096), -EBADF);
	u_close(f);
	u_unlink("/pipe_size.tmp");
}

// Slots wrap around the end of the ring before it grows; the bytes come
// back in order.
void resize_wrapped()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, O_NONBLOCK), 0);
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 4 * 4096), 4 * 4096);
	static char page[4096], back[4096];
	for (int i = 0; i < 3; i++) {
		fill(page, 4096, i);
		CHECK_EQ(u_write(p[1], page, 4096), 4096);
	}
	fill(page, 4096, 0);
	CHECK_EQ(u_read(p[0], back, 4096), 4096);
	CHECK_EQ(u_same(back, page, 4096), true);
	fill(page, 4096, 1);
	CHECK_EQ(u_read(p[0], back, 4096), 4096);
	CHECK_EQ(u_same(back, page, 4096), true);
	// Slots 2, 3 and then 0 and 1 of the four hold pages 2..5.
	for (int i = 3; i < 6; i++) {
		fill(page, 4096, i);
		CHECK_EQ(u_write(p[1], page, 4096), 4096);
	}
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 8 * 4096), 8 * 4096);
	for (int i = 2; i < 6; i++) {
		fill(page, 4096, i);
		CHECK_EQ(u_read(p[0], back, 4096), 4096);
		CHECK_EQ(u_same(back, page, 4096), true);
	}
	CHECK_EQ(u_read(p[0], back, 1), -EAGAIN);
	u_close(p[0]);
	u_close(p[1]);
}

// Without the resource capability a pipe may not grow past
// "pipe-max-size" (1 MiB), but may shrink.
int unprivileged(ulong)
{
	if (u_setresuid(1000, 1000, 1000))
		return 100;
	int p[2];
	if (u_pipe2(p, 0))
		return 101;
	if (u_fcntl(p[0], FCNTL_SETPIPE_SZ, 1048576) != 1048576)
		return 102;
	if (u_fcntl(p[0], FCNTL_SETPIPE_SZ, 2097152) != -EPERM)
		return 103;
	if (u_fcntl(p[0], FCNTL_SETPIPE_SZ, 4096) != 4096)
		return 104;
	return 0;
}

// Two writers of whole 4096-byte records, each of one byte value; every
// record read back is whole.
void atomic_writers()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	constexpr int records = 64;
	long kids[2];
	for (int k = 0; k < 2; k++) {
		kids[k] = fork();
		if (kids[k] == 0) {
			u_close(p[0]);
			static char rec[4096];
			for (int i = 0; i < 4096; i++)
				rec[i] = (char)('A' + k);
			for (int i = 0; i < records; i++)
				if (u_write(p[1], rec, 4096) != 4096)
					exit(1);
			exit(0);
		}
	}
	u_close(p[1]);
	static char rec[4096];
	int counts[2] = {0, 0}, torn = 0;
	for (;;) {
		long got = 0;
		while (got < 4096) {
			long n = u_read(p[0], rec + got, 4096 - (ulong)got);
			if (n <= 0)
				break;
			got += n;
		}
		if (got == 0)
			break;
		bool whole = got == 4096 && (rec[0] == 'A' || rec[0] == 'B');
		for (int i = 1; whole && i < 4096; i++)
			whole = rec[i] == rec[0];
		if (!whole)
			torn++;
		else
			counts[rec[0] - 'A']++;
	}
	CHECK_EQ(torn, 0);
	CHECK_EQ(counts[0], records);
	CHECK_EQ(counts[1], records);
	CHECK_EQ(wait_for(kids[0]), exited_with(0));
	CHECK_EQ(wait_for(kids[1]), exited_with(0));
	u_close(p[0]);
}

} // namespace

int main(int, char **)
{
	size_rules();
	resize_wrapped();
	CHECK_EQ(in_child(unprivileged, 0), exited_with(0));
	atomic_writers();
	return failures;
}

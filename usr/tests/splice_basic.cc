// splice, tee and vmsplice: a file copied through a pipe into another
// file, tee leaving its input unconsumed, part of a slot moved between
// pipes, vmsplice both ways, and the argument rules (length 0, unknown
// flags, a pipe into itself, offsets on pipe ends, full and reader-less
// pipes).
#include "../lib/u.h"

namespace {

const char src_name[] = "/splice_src.tmp";
const char dst_name[] = "/splice_dst.tmp";
constexpr long SPLICE_NONBLOCK = 2, SPLICE_GIFT = 8;

struct iovec_rec {
	const void *base;
	ulong len;
};

long splice(long in, long long *off_in, long out, long long *off_out, ulong len, long flags)
{
	return sys_int80(NR_splice, in, (long)off_in, out, (long)off_out, (long)len, flags);
}

void fill(char *b, int n, int seed)
{
	for (int i = 0; i < n; i++)
		b[i] = (char)(seed + i * 31 + (i >> 8));
}

volatile int sigpipes;
void on_sigpipe(int, siginfo_rec *, void *) { sigpipes = sigpipes + 1; }

void file_pipe_file()
{
	constexpr int size = 3 * 4096 + 1000;
	static char data[size], back[size];
	fill(data, size, 7);
	long src = u_open(src_name, O_CREAT | O_TRUNC | O_RDWR, 0600);
	long dst = u_open(dst_name, O_CREAT | O_TRUNC | O_RDWR, 0600);
	CHECK_EQ(src >= 0 && dst >= 0, true);
	CHECK_EQ(u_write(src, data, size), size);
	CHECK_EQ(u_lseek(src, 0, 0), 0);
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	long moved = 0;
	while (moved < size) {
		long in = splice(src, nullptr, p[1], nullptr, 5000, 0);
		if (in <= 0)
			break;
		long left = in;
		while (left > 0) {
			long out = splice(p[0], nullptr, dst, nullptr, (ulong)left, 0);
			if (out <= 0)
				break;
			left -= out;
		}
		CHECK_EQ(left, 0);
		moved += in;
	}
	CHECK_EQ(moved, size);
	// The file positions moved with the data.
	CHECK_EQ(u_lseek(src, 0, 1), size);
	CHECK_EQ(u_lseek(dst, 0, 1), size);
	CHECK_EQ(u_pread(dst, back, size, 0), size);
	CHECK_EQ(u_same(back, data, size), true);

	// With offsets the positions stay and the offsets advance.
	long long off_in = 4096, off_out = 100;
	CHECK_EQ(splice(src, &off_in, p[1], nullptr, 10, 0), 10);
	CHECK_EQ(off_in, 4106);
	CHECK_EQ(splice(p[0], nullptr, dst, &off_out, 10, 0), 10);
	CHECK_EQ(off_out, 110);
	CHECK_EQ(u_lseek(src, 0, 1), size);
	CHECK_EQ(u_pread(dst, back, 10, 100), 10);
	CHECK_EQ(u_same(back, data + 4096, 10), true);

	// An offset on a pipe end, a pipe into itself, no pipe at all.
	CHECK_EQ(splice(p[0], &off_in, dst, nullptr, 10, 0), -ESPIPE);
	CHECK_EQ(splice(src, nullptr, p[1], &off_out, 10, 0), -ESPIPE);
	CHECK_EQ(splice(p[0], nullptr, p[1], nullptr, 10, 0), -EINVAL);
	CHECK_EQ(splice(src, nullptr, dst, nullptr, 10, 0), -EINVAL);
	// Length 0 wins over bad descriptors; unknown flags do not.
	CHECK_EQ(splice(-1, nullptr, -1, nullptr, 0, 0), 0);
	CHECK_EQ(splice(src, nullptr, p[1], nullptr, 10, 0x10), -EINVAL);
	CHECK_EQ(splice(-1, nullptr, p[1], nullptr, 10, 0), -EBADF);
	// Wrong directions.
	CHECK_EQ(splice(p[1], nullptr, dst, nullptr, 10, 0), -EBADF);

	// A full pipe with the non-blocking flag; a pipe without readers.
	CHECK_EQ(u_fcntl(p[1], FCNTL_SETPIPE_SZ, 4096), 4096);
	CHECK_EQ(splice(src, &off_in, p[1], nullptr, 4096, 0), 4096);
	CHECK_EQ(splice(src, &off_in, p[1], nullptr, 10, SPLICE_NONBLOCK), -EAGAIN);
	u_close(p[0]);
	CHECK_EQ(sigaction3(SIGPIPE, on_sigpipe), 0);
	sigpipes = 0;
	CHECK_EQ(splice(src, &off_in, p[1], nullptr, 10, 0), -EPIPE);
	CHECK_EQ(sigpipes, 1);
	CHECK_EQ(sigaction3(SIGPIPE, nullptr), 0);
	u_close(p[1]);
	u_close(src);
	u_close(dst);
	u_unlink(src_name);
	u_unlink(dst_name);
}

void tee_and_pipe_to_pipe()
{
	int a[2], b[2];
	CHECK_EQ(u_pipe2(a, O_NONBLOCK), 0);
	CHECK_EQ(u_pipe2(b, O_NONBLOCK), 0);
	static char data[4096], back[4096];
	fill(data, 4096, 3);
	CHECK_EQ(u_write(a[1], data, 4096), 4096);
	// tee duplicates without consuming.
	CHECK_EQ(sys_int80(NR_tee, a[0], b[1], 300, 0), 300);
	CHECK_EQ(u_read(b[0], back, sizeof(back)), 300);
	CHECK_EQ(u_same(back, data, 300), true);
	CHECK_EQ(sys_int80(NR_tee, a[0], a[1], 10, 0), -EINVAL);
	CHECK_EQ(sys_int80(NR_tee, a[0], b[1], 10, 0x20), -EINVAL);
	CHECK_EQ(sys_int80(NR_tee, a[0], b[1], 0, 0), 0);
	CHECK_EQ(sys_int80(NR_tee, -1, b[1], 10, 0), -EBADF);
	// tee from an empty pipe that has writers, non-blocking.
	CHECK_EQ(sys_int80(NR_tee, b[0], a[1], 10, 0), -EAGAIN);

	// 100 bytes of the 4096-byte slot move to the other pipe; the rest
	// stays, and a later write to the other pipe does not merge into the
	// shared page.
	CHECK_EQ(splice(a[0], nullptr, b[1], nullptr, 100, 0), 100);
	CHECK_EQ(u_write(b[1], "zz", 2), 2);
	CHECK_EQ(u_read(b[0], back, sizeof(back)), 102);
	CHECK_EQ(u_same(back, data, 100) && back[100] == 'z', true);
	CHECK_EQ(u_read(a[0], back, sizeof(back)), 3996);
	CHECK_EQ(u_same(back, data + 100, 3996), true);
	// A whole slot moves.
	CHECK_EQ(u_write(a[1], data, 50), 50);
	CHECK_EQ(splice(a[0], nullptr, b[1], nullptr, 4096, 0), 50);
	CHECK_EQ(u_read(b[0], back, sizeof(back)), 50);
	CHECK_EQ(splice(a[0], nullptr, b[1], nullptr, 10, 0), -EAGAIN);
	u_close(a[1]);
	CHECK_EQ(splice(a[0], nullptr, b[1], nullptr, 10, 0), 0);
	u_close(a[0]);
	u_close(b[0]);
	u_close(b[1]);
}

void vmsplice_both_ways()
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	static char one[6000], two[300], back[6300];
	fill(one, sizeof(one), 11);
	fill(two, sizeof(two), 12);
	iovec_rec in[2] = {{one, sizeof(one)}, {two, sizeof(two)}};
	CHECK_EQ(sys_int80(NR_vmsplice, p[1], (long)in, 2, SPLICE_GIFT), 6300);
	// Out again through vmsplice into two buffers.
	static char x[1000], y[5300];
	iovec_rec out[2] = {{x, sizeof(x)}, {y, sizeof(y)}};
	CHECK_EQ(sys_int80(NR_vmsplice, p[0], (long)out, 2, 0), 6300);
	CHECK_EQ(u_same(x, one, 1000) && u_same(y, one + 1000, 5000) && u_same(y + 5000, two, 300), true);
	CHECK_EQ(sys_int80(NR_vmsplice, p[1], (long)in, 0, 0), 0);
	CHECK_EQ(sys_int80(NR_vmsplice, p[1], (long)in, 1, 0x40), -EINVAL);
	CHECK_EQ(sys_int80(NR_vmsplice, 99, (long)in, 1, 0), -EBADF);
	long f = u_open(src_name, O_CREAT | O_RDWR, 0600);
	CHECK_EQ(sys_int80(NR_vmsplice, f, (long)in, 1, 0), -EBADF);
	u_close(f);
	u_unlink(src_name);
	(void)back;
	u_close(p[0]);
	u_close(p[1]);
}

} // namespace

int main(int, char **)
{
	file_pipe_file();
	tee_and_pipe_to_pipe();
	vmsplice_both_ways();
	return failures;
}

// fadvise and readahead from user mode: every advice on a regular file is
// accepted and leaves its data intact; a FIFO, a bad descriptor, a bad
// advice and a negative length are refused; the 32-bit length of fadvise64
// is unsigned; readahead needs a readable regular file.
#include "../lib/fadvise.h"

namespace {

u8 block[4096];

void advice_keeps_data(long fd)
{
	for (int advice = POSIX_FADV_NORMAL; advice <= POSIX_FADV_NOREUSE; advice++) {
		CHECK_EQ(u_fadvise64_64(fd, 0, 0, advice), 0);
		CHECK_EQ(u_fadvise64_64(fd, 1, 4095, advice), 0);
		CHECK_EQ(u_fadvise64(fd, 0, 0xfffffffful, advice), 0);
		for (ulong page = 0; page < 4; page++) {
			CHECK_EQ(u_pread(fd, block, sizeof(block), page * 4096), 4096);
			CHECK_EQ(block[0], (long)('a' + page));
			CHECK_EQ(block[4095], (long)('a' + page));
		}
	}
	CHECK_EQ(u_readahead(fd, 0, 4 * 4096), 0);
}

void refusals(long fd, long wronly)
{
	int p[2];
	CHECK_EQ(u_pipe2(p, 0), 0);
	static const struct {
		long fd;
		long long off, len;
		int advice;
		long err;
	} cases[] = {
		{-1, 0, 0, POSIX_FADV_NORMAL, -9},		// EBADF
		{1000, 0, 0, POSIX_FADV_DONTNEED, -9},
		{0, 0, 0, POSIX_FADV_NORMAL, -29},		// ESPIPE: fd filled in below
		{0, 0, 0, 6, -22},				// EINVAL
		{0, 0, 0, -1, -22},
		{0, 0, -1, POSIX_FADV_WILLNEED, -22},
	};
	for (ulong i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
		long use = i == 2 ? p[0] : i >= 3 ? fd : cases[i].fd;
		CHECK_EQ(u_fadvise64_64(use, cases[i].off, cases[i].len, cases[i].advice), cases[i].err);
	}
	CHECK_EQ(u_readahead(-1, 0, 4096), -9);
	CHECK_EQ(u_readahead(wronly, 0, 4096), -9);
	CHECK_EQ(u_readahead(p[0], 0, 4096), -22);
	u_close(p[0]);
	u_close(p[1]);
}

} // namespace

int main(int, char **)
{
	u_mkdir("/fadv", 0755);
	long fd = u_open("/fadv/f", O_CREAT | O_RDWR | O_TRUNC, 0644);
	CHECK_EQ(fd >= 0, 1);
	for (ulong page = 0; page < 4; page++) {
		for (ulong i = 0; i < sizeof(block); i++)
			block[i] = (u8)('a' + page);
		CHECK_EQ(u_write(fd, block, sizeof(block)), 4096);
	}
	long wronly = u_open("/fadv/f", O_WRONLY);
	advice_keeps_data(fd);
	refusals(fd, wronly);
	u_close(wronly);
	u_close(fd);
	u_unlink("/fadv/f");
	return failures;
}

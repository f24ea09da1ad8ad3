// close_range: closing a range of descriptors, marking them close-on-exec
// instead, a range running past the table, and the argument errors.
#include "../lib/u.h"

namespace {

enum : long { NR_fcntl = 55, NR_close_range = 436 };
enum : int { F_GETFD = 1, FD_CLOEXEC = 1 };
enum : unsigned { CLOSE_RANGE_UNSHARE = 2, CLOSE_RANGE_CLOEXEC = 4 };

long close_range(ulong first, ulong last, ulong flags) { return sys(NR_close_range, (long)first, (long)last, (long)flags); }
long fd_flags(long fd) { return sys(NR_fcntl, fd, F_GETFD); }

// Five fresh descriptors, in order.
void open_five(long *fds)
{
	for (int i = 0; i < 5; i++)
		fds[i] = u_open("/", O_RDONLY | O_DIRECTORY);
	for (int i = 1; i < 5; i++)
		CHECK_EQ(fds[i], fds[0] + i);
}

} // namespace

int main(int, char **)
{
	long fds[5];
	open_five(fds);
	CHECK_EQ(close_range((ulong)fds[1], (ulong)fds[3], 0), 0);
	long want[] = {0, -EBADF, -EBADF, -EBADF, 0};
	for (int i = 0; i < 5; i++)
		CHECK_EQ(fd_flags(fds[i]), want[i]);
	CHECK_EQ(close_range((ulong)fds[0], ~0ul, 0), 0);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(fd_flags(fds[i]), -EBADF);

	open_five(fds);
	CHECK_EQ(close_range((ulong)fds[2], ~0ul, CLOSE_RANGE_CLOEXEC), 0);
	long marked[] = {0, 0, FD_CLOEXEC, FD_CLOEXEC, FD_CLOEXEC};
	for (int i = 0; i < 5; i++)
		CHECK_EQ(fd_flags(fds[i]), marked[i]);

	CHECK_EQ(close_range(5, 4, 0), -EINVAL);
	CHECK_EQ(close_range((ulong)fds[0], ~0ul, 1), -EINVAL);
	CHECK_EQ(close_range((ulong)fds[0], ~0ul, CLOSE_RANGE_UNSHARE), 0);
	for (int i = 0; i < 5; i++)
		CHECK_EQ(fd_flags(fds[i]), -EBADF);
	return failures;
}

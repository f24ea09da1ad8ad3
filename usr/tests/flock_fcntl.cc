// Descriptor duplication, descriptor and status flags, and record and
// flock locks as one process sees them. The second owner is an OFD lock
// through a second open of the same file, so no other process is needed.
#include "../lib/u.h"

enum : long {
	NR_dup = 41,
	NR_fcntl = 55,
	NR_dup2 = 63,
	NR_flock = 143,
	NR_fcntl64 = 221,
	NR_dup3 = 330,
};

enum : long { O_CLOEXEC = 0x80000 };
enum : long {
	F_DUPFD = 0, F_GETFD = 1, F_SETFD = 2, F_GETFL = 3, F_SETFL = 4,
	F_GETLK = 5, F_SETLK = 6, F_SETLKW = 7, F_GETLK64 = 12, F_SETLK64 = 13,
	F_OFD_GETLK = 36, F_OFD_SETLK = 37, F_SETLEASE = 1024, F_GETLEASE = 1025,
	F_DUPFD_CLOEXEC = 1030,
};
enum : short { F_RDLCK = 0, F_WRLCK = 1, F_UNLCK = 2 };
enum : long { LOCK_SH = 1, LOCK_EX = 2, LOCK_NB = 4, LOCK_UN = 8, LOCK_MAND = 32 };

struct flock32 {
	short type, whence;
	int start, len, pid;
};
static_assert(sizeof(flock32) == 16);

struct __attribute__((packed, aligned(4))) flock64 {
	short type, whence;
	long long start, len;
	int pid;
};
static_assert(sizeof(flock64) == 24);

static const char path[] = "/flock_fcntl.tmp";

static long lk(int fd, long cmd, short type, int start, int len, flock32 *out = nullptr)
{
	flock32 l = {type, 0, start, len, 0};
	long r = sys(NR_fcntl, fd, cmd, (long)&l);
	if (out)
		*out = l;
	return r;
}

static long lk64(int fd, long cmd, short type, long long start, long long len, flock64 *out = nullptr,
		 int pid = 0)
{
	flock64 l = {type, 0, start, len, pid};
	long r = sys(NR_fcntl64, fd, cmd, (long)&l);
	if (out)
		*out = l;
	return r;
}

// Descriptors 1 and 2 may be free (the console stands in for them): the
// program keeps its own descriptors at 10 and above.
static int open_high(long flags, long mode = 0)
{
	int t = (int)sys(NR_open, (long)path, flags, mode);
	if (t < 0)
		return t;
	int fd = (int)sys(NR_fcntl, t, F_DUPFD, 10);
	sys(NR_close, t);
	return fd;
}

static void dup_family(int fd)
{
	// Close-on-exec belongs to the descriptor, not the file.
	CHECK_EQ(sys(NR_fcntl, fd, F_GETFD), 0);
	CHECK_EQ(sys(NR_fcntl, fd, F_SETFD, 1), 0);
	CHECK_EQ(sys(NR_fcntl, fd, F_GETFD), 1);
	int d = (int)sys(NR_dup, fd);
	CHECK_EQ(d >= 0 && d != fd, 1);
	CHECK_EQ(sys(NR_fcntl, d, F_GETFD), 0);
	CHECK_EQ(sys(NR_fcntl, fd, F_SETFD, 0), 0);
	CHECK_EQ(sys(NR_fcntl, fd, F_GETFD), 0);

	// Duplicates share the open file and so its status flags.
	CHECK_EQ(sys(NR_fcntl, d, F_SETFL, O_NONBLOCK), 0);
	CHECK_EQ(sys(NR_fcntl, fd, F_GETFL) & O_NONBLOCK, O_NONBLOCK);
	CHECK_EQ(sys(NR_fcntl, fd, F_SETFL, 0), 0);
	CHECK_EQ(sys(NR_fcntl, d, F_GETFL) & O_NONBLOCK, 0);

	CHECK_EQ(sys(NR_dup2, fd, fd), fd);
	CHECK_EQ(sys(NR_dup2, 77, 77), -EBADF);
	CHECK_EQ(sys(NR_dup3, fd, fd, 0), -EINVAL);
	CHECK_EQ(sys(NR_dup3, fd, 40, 1), -EINVAL);
	CHECK_EQ(sys(NR_dup3, fd, 40, O_CLOEXEC), 40);
	CHECK_EQ(sys(NR_fcntl, 40, F_GETFD), 1);
	// dup2 onto an open descriptor replaces it and clears close-on-exec.
	CHECK_EQ(sys(NR_dup2, d, 40), 40);
	CHECK_EQ(sys(NR_fcntl, 40, F_GETFD), 0);
	CHECK_EQ(sys(NR_dup2, 78, 41), -EBADF);
	CHECK_EQ(sys(NR_dup3, fd, -1, 0), -EBADF);
	CHECK_EQ(sys(NR_dup3, fd, 1 << 24, 0), -EBADF);
	CHECK_EQ(sys(NR_dup, 79), -EBADF);

	CHECK_EQ(sys(NR_fcntl, fd, F_DUPFD, 50), 50);
	CHECK_EQ(sys(NR_fcntl, fd, F_DUPFD, 50), 51);
	CHECK_EQ(sys(NR_fcntl, 51, F_GETFD), 0);
	CHECK_EQ(sys(NR_fcntl, fd, F_DUPFD_CLOEXEC, 50), 52);
	CHECK_EQ(sys(NR_fcntl, 52, F_GETFD), 1);
	CHECK_EQ(sys(NR_fcntl, fd, F_DUPFD, -1), -EINVAL);
	const int opened[] = {d, 40, 50, 51, 52};
	for (int n : opened)
		CHECK_EQ(sys(NR_close, n), 0);
	CHECK_EQ(sys(NR_fcntl, 40, F_GETFD), -EBADF);
}

static void status_flags(int fd)
{
	CHECK_EQ(sys(NR_fcntl, fd, F_GETFL) & 3, O_RDWR);
	// Only append, non-blocking, direct and no-atime change; the access
	// mode stays.
	CHECK_EQ(sys(NR_fcntl, fd, F_SETFL, O_APPEND | O_NONBLOCK | O_WRONLY), 0);
	long fl = sys(NR_fcntl, fd, F_GETFL);
	CHECK_EQ(fl & (O_APPEND | O_NONBLOCK | 3), O_APPEND | O_NONBLOCK | O_RDWR);
	CHECK_EQ(sys(NR_fcntl, fd, F_SETFL, 0), 0);
	CHECK_EQ(sys(NR_fcntl, fd, F_GETFL) & (O_APPEND | O_NONBLOCK), 0);
	CHECK_EQ(sys(NR_fcntl, fd, 12345), -EINVAL);
	CHECK_EQ(sys(NR_fcntl, 99, F_GETFL), -EBADF);
}

static void record_locks(int fd, int fd2, int pid)
{
	flock32 l;
	flock64 w;

	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 0, 10), 0);
	// One's own lock is no conflict.
	CHECK_EQ(lk(fd, F_GETLK, F_WRLCK, 0, 0, &l), 0);
	CHECK_EQ(l.type, F_UNLCK);

	// The second open file is another owner for OFD locks.
	CHECK_EQ(lk64(fd2, F_OFD_GETLK, F_WRLCK, 5, 1, &w), 0);
	CHECK_EQ(w.type, F_WRLCK);
	CHECK_EQ(w.pid, pid);
	CHECK_EQ(w.start, 0);
	CHECK_EQ(w.len, 10);
	CHECK_EQ(lk64(fd2, F_OFD_SETLK, F_RDLCK, 5, 1), -EAGAIN);
	CHECK_EQ(lk64(fd2, F_OFD_SETLK, F_RDLCK, 50, 10), 0);
	CHECK_EQ(lk64(fd2, F_OFD_SETLK, F_RDLCK, 70, 1, nullptr, 1), -EINVAL);

	// The process sees the OFD lock with pid -1.
	CHECK_EQ(lk(fd, F_GETLK, F_WRLCK, 55, 1, &l), 0);
	CHECK_EQ(l.type, F_RDLCK);
	CHECK_EQ(l.pid, -1);
	CHECK_EQ(l.start, 50);
	CHECK_EQ(l.len, 10);
	CHECK_EQ(lk(fd, F_SETLK, F_RDLCK, 55, 1), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 55, 1), -EAGAIN);

	// F_OFD_GETLK of type unlock finds the caller's own lock.
	CHECK_EQ(lk64(fd2, F_OFD_GETLK, F_UNLCK, 55, 1, &w), 0);
	CHECK_EQ(w.type, F_RDLCK);
	CHECK_EQ(w.start, 50);
	CHECK_EQ(w.pid, -1);

	// The narrow record cannot report a lock beyond 2 GiB.
	CHECK_EQ(lk64(fd2, F_OFD_SETLK, F_RDLCK, 0x80000000ll, 0), 0);
	CHECK_EQ(lk(fd, F_GETLK, F_WRLCK, 0x7fff0000, 0), -EOVERFLOW);
	CHECK_EQ(lk64(fd, F_GETLK64, F_WRLCK, 0x7fff0000, 0, &w), 0);
	CHECK_EQ(w.start, 0x80000000ll);
	CHECK_EQ(w.len, 0);

	// Bad records.
	CHECK_EQ(lk(fd, F_SETLK, 7, 0, 1), -EINVAL);
	flock32 bad = {F_RDLCK, 3, 0, 1, 0};
	CHECK_EQ(sys(NR_fcntl, fd, F_SETLK, (long)&bad), -EINVAL);
	CHECK_EQ(lk(fd, F_SETLK, F_RDLCK, 3, -5), -EINVAL);
	CHECK_EQ(sys(NR_fcntl, fd, F_GETLK64, (long)&bad), -EINVAL);
	CHECK_EQ(sys(NR_fcntl, fd, F_GETLK, 16), -EFAULT);

	// A negative length covers the bytes before start: [15, 19].
	CHECK_EQ(lk(fd, F_SETLK, F_WRLCK, 20, -5), 0);
	CHECK_EQ(lk64(fd2, F_OFD_GETLK, F_RDLCK, 19, 1, &w), 0);
	CHECK_EQ(w.start, 15);
	CHECK_EQ(w.len, 5);
	CHECK_EQ(lk64(fd2, F_OFD_GETLK, F_RDLCK, 20, 1, &w), 0);
	CHECK_EQ(w.type, F_UNLCK);

	// Closing any descriptor of the file drops the process's locks, not
	// the OFD locks of the other open file.
	int d = (int)sys(NR_dup, fd);
	CHECK_EQ(sys(NR_close, d), 0);
	CHECK_EQ(lk64(fd2, F_OFD_GETLK, F_WRLCK, 0, 0, &w), 0);
	CHECK_EQ(w.type, F_UNLCK);
	CHECK_EQ(lk(fd, F_GETLK, F_WRLCK, 0, 0, &l), 0);
	CHECK_EQ(l.type, F_RDLCK);
	CHECK_EQ(l.pid, -1);
	CHECK_EQ(lk64(fd2, F_OFD_SETLK, F_UNLCK, 0, 0), 0);
	CHECK_EQ(lk(fd, F_GETLK, F_WRLCK, 0, 0, &l), 0);
	CHECK_EQ(l.type, F_UNLCK);

	// A waiting request that does not need to wait returns at once.
	CHECK_EQ(lk(fd, F_SETLKW, F_WRLCK, 0, 0), 0);
	CHECK_EQ(lk(fd, F_SETLK, F_UNLCK, 0, 0), 0);

	// A lock needs the matching access mode.
	int ro = open_high(O_RDONLY);
	CHECK_EQ(lk(ro, F_SETLK, F_WRLCK, 0, 1), -EBADF);
	CHECK_EQ(lk(ro, F_SETLK, F_RDLCK, 0, 1), 0);
	CHECK_EQ(sys(NR_close, ro), 0);
}

static void flock_locks(int fd, int fd2)
{
	CHECK_EQ(sys(NR_flock, fd, LOCK_EX), 0);
	CHECK_EQ(sys(NR_flock, fd2, LOCK_EX | LOCK_NB), -EAGAIN);
	CHECK_EQ(sys(NR_flock, fd2, LOCK_SH | LOCK_NB), -EAGAIN);
	// A duplicate is the same open file: no conflict.
	int d = (int)sys(NR_dup, fd);
	CHECK_EQ(sys(NR_flock, d, LOCK_SH | LOCK_NB), 0);
	CHECK_EQ(sys(NR_flock, fd2, LOCK_SH | LOCK_NB), 0);
	CHECK_EQ(sys(NR_flock, fd, LOCK_UN), 0);
	CHECK_EQ(sys(NR_flock, fd2, LOCK_EX | LOCK_NB), 0);
	CHECK_EQ(sys(NR_flock, fd, 3), -EINVAL);
	CHECK_EQ(sys(NR_flock, fd, 0), -EINVAL);
	CHECK_EQ(sys(NR_flock, fd, LOCK_MAND | LOCK_EX), 0);
	CHECK_EQ(sys(NR_flock, 99, LOCK_EX), -EBADF);
	CHECK_EQ(sys(NR_close, d), 0);
	// Closing one descriptor of an open file keeps its flock lock.
	CHECK_EQ(sys(NR_flock, fd, LOCK_SH | LOCK_NB), -EAGAIN);
	CHECK_EQ(sys(NR_flock, fd2, LOCK_UN), 0);
	CHECK_EQ(sys(NR_flock, fd, LOCK_SH | LOCK_NB), 0);
}

// A lease on a file nobody else has open; an opener that would break it
// and may not wait fails at once and leaves the lease breaking.
static void leases()
{
	int ro = open_high(O_RDONLY);
	CHECK_EQ(sys(NR_fcntl, ro, F_GETLEASE), F_UNLCK);
	CHECK_EQ(sys(NR_fcntl, ro, F_SETLEASE, F_RDLCK), 0);
	CHECK_EQ(sys(NR_fcntl, ro, F_GETLEASE), F_RDLCK);
	CHECK_EQ(sys(NR_fcntl, ro, F_SETLEASE, F_WRLCK), 0);
	CHECK_EQ(sys(NR_fcntl, ro, F_GETLEASE), F_WRLCK);
	CHECK_EQ(sys(NR_open, (long)path, O_RDONLY | O_NONBLOCK), -EAGAIN);
	CHECK_EQ(sys(NR_fcntl, ro, F_GETLEASE), F_RDLCK);
	CHECK_EQ(sys(NR_fcntl, ro, F_SETLEASE, 5), -EINVAL);
	CHECK_EQ(sys(NR_fcntl, ro, F_SETLEASE, F_UNLCK), 0);
	CHECK_EQ(sys(NR_fcntl, ro, F_GETLEASE), F_UNLCK);
	CHECK_EQ(sys(NR_close, ro), 0);
}

int main(int, char **)
{
	int pid = (int)sys(NR_getpid);
	int fd = open_high(O_RDWR | O_CREAT | O_TRUNC, 0644);
	CHECK_EQ(fd >= 10, 1);
	if (fd < 0)
		return failures;
	CHECK_EQ(sys(NR_write, fd, (long)"0123456789abcdefghij", 20), 20);
	int fd2 = open_high(O_RDWR);
	CHECK_EQ(fd2 > fd, 1);

	dup_family(fd);
	status_flags(fd);
	record_locks(fd, fd2, pid);
	flock_locks(fd, fd2);

	CHECK_EQ(sys(NR_close, fd2), 0);
	CHECK_EQ(sys(NR_close, fd), 0);
	leases();
	CHECK_EQ(sys(NR_unlink, (long)path), 0);
	return failures;
}

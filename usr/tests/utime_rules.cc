// Setting file times: explicit values, UTIME_NOW and UTIME_OMIT, the
// checks of flags and nanoseconds, a null name with a descriptor, the
// older calls, and who may do what (the owner sets any time, a writer may
// only touch).
#include "../lib/u.h"

enum : long { NR_utime = 30, NR_utimes = 271, NR_futimesat = 299,
	NR_utimensat_time32 = 320, NR_utimensat = 412,
};




static const long UTIME_NOW = (1l << 30) - 1, UTIME_OMIT = (1l << 30) - 2;

struct ts64 {
	s32 sec_lo, sec_hi;
	u32 nsec_lo, nsec_hi;
};
struct ts32 {
	s32 sec, nsec;
};

static const char path[] = "/utime-test";
static const char owned[] = "/utime-test-owned";

struct times_seen {
	long atime, atime_nsec, mtime, mtime_nsec;
};

static times_seen times_of(const char *p)
{
	u32 st[24] = {};
	times_seen t = {-1, -1, -1, -1};
	if (sys(NR_stat64, (long)p, (long)st) == 0)
		t = {(long)st[16], (long)st[17], (long)st[18], (long)st[19]};
	return t;
}

static long set64(long dfd, const char *p, long a, long an, long m, long mn, long flags)
{
	ts64 t[2] = {{(s32)a, 0, (u32)an, 0}, {(s32)m, 0, (u32)mn, 0}};
	return sys(NR_utimensat, dfd, (long)p, (long)t, flags);
}

static long touch(const char *p) { return sys(NR_utimensat, AT_FDCWD, (long)p, 0, 0); }

static long create(const char *p)
{
	long fd = sys(NR_open, (long)p, O_CREAT, 0644);
	if (fd >= 0)
		sys(NR_close, fd);
	return fd;
}

int main(int, char **)
{
	CHECK_EQ(create(path) >= 0, true);

	CHECK_EQ(set64(AT_FDCWD, path, 100, 5, 200, 6, 0), 0);
	times_seen t = times_of(path);
	CHECK_EQ(t.atime, 100);
	CHECK_EQ(t.atime_nsec, 5);
	CHECK_EQ(t.mtime, 200);
	CHECK_EQ(t.mtime_nsec, 6);

	// UTIME_OMIT keeps one time; UTIME_NOW takes the current one.
	CHECK_EQ(set64(AT_FDCWD, path, 0, UTIME_OMIT, 300, 0, 0), 0);
	t = times_of(path);
	CHECK_EQ(t.atime, 100);
	CHECK_EQ(t.mtime, 300);
	CHECK_EQ(set64(AT_FDCWD, path, 0, UTIME_NOW, 0, UTIME_OMIT, 0), 0);
	t = times_of(path);
	CHECK_EQ(t.atime != 100, true);
	CHECK_EQ(t.mtime, 300);

	// Both kept: the name and the flags are checked, nothing changes.
	CHECK_EQ(set64(AT_FDCWD, "/utime-none", 0, UTIME_OMIT, 0, UTIME_OMIT, 0), -ENOENT);
	CHECK_EQ(set64(AT_FDCWD, path, 0, UTIME_OMIT, 0, UTIME_OMIT, 0x7), -EINVAL);
	CHECK_EQ(set64(AT_FDCWD, path, 0, UTIME_OMIT, 0, UTIME_OMIT, 0), 0);
	CHECK_EQ(times_of(path).mtime, 300);
	// Bad flags and bad nanoseconds.
	CHECK_EQ(set64(AT_FDCWD, path, 1, 0, 1, 0, 0x1), -EINVAL);
	CHECK_EQ(set64(AT_FDCWD, path, 1, 1000000000, 1, 0, 0), -EINVAL);
	CHECK_EQ(set64(AT_FDCWD, path, 1, 0, 1, -1, 0), -EINVAL);
	// The high half of the 64-bit nanosecond field does not count.
	ts64 hi[2] = {{7, 0, 8, 1}, {9, 0, 10, 0xffff}};
	CHECK_EQ(sys(NR_utimensat, AT_FDCWD, (long)path, (long)hi, 0), 0);
	t = times_of(path);
	CHECK_EQ(t.atime_nsec, 8);
	CHECK_EQ(t.mtime_nsec, 10);
	// The 32-bit-time form.
	ts32 old[2] = {{11, 12}, {13, 14}};
	CHECK_EQ(sys(NR_utimensat_time32, AT_FDCWD, (long)path, (long)old, 0), 0);
	t = times_of(path);
	CHECK_EQ(t.atime, 11);
	CHECK_EQ(t.mtime_nsec, 14);

	// A null name: the descriptor's own file; no flags allowed then.
	long fd = sys(NR_open, (long)path, O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(set64(fd, 0, 21, 0, 22, 0, 0), 0);
	CHECK_EQ(times_of(path).mtime, 22);
	CHECK_EQ(set64(fd, 0, 21, 0, 22, 0, AT_SYMLINK_NOFOLLOW), -EINVAL);
	CHECK_EQ(set64(AT_FDCWD, 0, 21, 0, 22, 0, 0), -ENOENT);
	CHECK_EQ(set64(1000, 0, 21, 0, 22, 0, 0), -EBADF);
	// An empty name with AT_EMPTY_PATH also names the descriptor.
	CHECK_EQ(set64(fd, "", 23, 0, 24, 0, AT_EMPTY_PATH), 0);
	CHECK_EQ(times_of(path).mtime, 24);
	CHECK_EQ(sys(NR_close, fd), 0);

	// utime, utimes and futimesat.
	s32 ut[2] = {31, 32};
	CHECK_EQ(sys(NR_utime, (long)path, (long)ut), 0);
	t = times_of(path);
	CHECK_EQ(t.atime, 31);
	CHECK_EQ(t.mtime, 32);
	CHECK_EQ(t.mtime_nsec, 0);
	s32 tv[4] = {41, 5, 42, 999999};
	CHECK_EQ(sys(NR_utimes, (long)path, (long)tv), 0);
	t = times_of(path);
	CHECK_EQ(t.atime_nsec, 5000);
	CHECK_EQ(t.mtime_nsec, 999999000);
	tv[3] = 1000000;
	CHECK_EQ(sys(NR_utimes, (long)path, (long)tv), -EINVAL);
	long root = sys(NR_open, (long)"/", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(root >= 0, true);
	tv[3] = 7;
	CHECK_EQ(sys(NR_futimesat, root, (long)(path + 1), (long)tv), 0);
	CHECK_EQ(times_of(path).mtime_nsec, 7000);
	CHECK_EQ(sys(NR_close, root), 0);

	// Who may: a file of root's, and one owned by user 1000.
	CHECK_EQ(create(owned) >= 0, true);
	CHECK_EQ(sys(NR_chown32, (long)owned, 1000, 1000), 0);
	CHECK_EQ(sys(NR_chmod, (long)owned, 0600), 0);
	CHECK_EQ(sys(NR_chmod, (long)path, 0644), 0);
	CHECK_EQ(sys(NR_setresuid32, -1, 1000, -1), 0);
	CHECK_EQ(set64(AT_FDCWD, owned, 51, 0, 52, 0, 0), 0);	   // the owner
	CHECK_EQ(set64(AT_FDCWD, path, 51, 0, 52, 0, 0), -EPERM); // not the owner
	CHECK_EQ(touch(path), -EACCES);				   // nor a writer
	CHECK_EQ(sys(NR_setresuid32, -1, 0, -1), 0);
	CHECK_EQ(sys(NR_chmod, (long)path, 0666), 0); // the caller is still in group 0
	CHECK_EQ(sys(NR_setresuid32, -1, 1000, -1), 0);
	CHECK_EQ(touch(path), 0); // a writer may touch
	CHECK_EQ(set64(AT_FDCWD, path, 0, UTIME_NOW, 0, UTIME_NOW, 0), 0);
	CHECK_EQ(set64(AT_FDCWD, path, 0, UTIME_OMIT, 0, UTIME_NOW, 0), -EPERM);
	CHECK_EQ(set64(AT_FDCWD, path, 61, 0, 62, 0, 0), -EPERM);
	CHECK_EQ(sys(NR_setresuid32, -1, 0, -1), 0);
	t = times_of(owned);
	CHECK_EQ(t.atime, 51);
	CHECK_EQ(t.mtime, 52);

	CHECK_EQ(sys(NR_unlink, (long)owned), 0);
	CHECK_EQ(sys(NR_unlink, (long)path), 0);
	return failures;
}

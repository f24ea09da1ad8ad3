// ramfs mounted with mount(2) and "mode=": its root takes the mode, files
// written there read back and stay until unlinked, a busy mount refuses to
// go, a second mount on the same directory covers the first until it is
// unmounted, and a fresh mount after an unmount starts empty.
#include "../lib/u.h"

enum : long { NR_mount = 21, NR_umount2 = 52,
};
enum : long { ENODEV = 19};

enum : long { MNT_DETACH = 2 };

static const char dir[] = "/mount-ramfs-test";

static long mode_of(const char *path)
{
	u32 st[24];
	long r = sys(NR_stat64, (long)path, (long)st);
	return r < 0 ? r : (long)st[4];
}

static long write_file(const char *path, const char *text)
{
	long fd = sys(NR_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return fd;
	ulong n = 0;
	while (text[n])
		n++;
	long r = sys(NR_write, fd, (long)text, (long)n);
	sys(NR_close, fd);
	return r;
}

// The first bytes of a file as a small number: length, or the error.
static long read_file(const char *path, char *buf, long size)
{
	long fd = sys(NR_open, (long)path, O_RDONLY);
	if (fd < 0)
		return fd;
	long r = sys(NR_read, fd, (long)buf, size);
	sys(NR_close, fd);
	return r;
}

static bool same(const char *a, const char *b, long n)
{
	for (long i = 0; i < n; i++)
		if (a[i] != b[i])
			return false;
	return true;
}

static long mount_ramfs(const char *options, ulong flags = 0)
{
	return sys(NR_mount, (long)"none", (long)dir, (long)"ramfs", (long)flags, (long)options);
}

int main(int, char **)
{
	char buf[64];
	CHECK_EQ(sys(NR_mkdir, (long)dir, 0755), 0);

	// Refusals that leave the directory as it was.
	CHECK_EQ(sys(NR_mount, (long)"none", (long)dir, (long)"nosuchfs", 0, 0), -ENODEV);
	CHECK_EQ(mount_ramfs("mode=9"), -EINVAL);
	CHECK_EQ(mount_ramfs(0, 0x80000000ul), -EINVAL);
	CHECK_EQ(sys(NR_umount2, (long)dir, 0), -EINVAL); // nothing mounted there
	CHECK_EQ(sys(NR_umount2, (long)dir, 0x10), -EINVAL);

	// The old magic number in the top half is dropped.
	CHECK_EQ(mount_ramfs("mode=1777", 0xc0ed0000ul), 0);
	CHECK_EQ(mode_of(dir), 0041777);
	CHECK_EQ(write_file("/mount-ramfs-test/a", "first file"), 10);
	CHECK_EQ(write_file("/mount-ramfs-test/b", "second"), 6);
	CHECK_EQ(read_file("/mount-ramfs-test/a", buf, sizeof(buf)), 10);
	CHECK_EQ(same(buf, "first file", 10), true);
	CHECK_EQ(read_file("/mount-ramfs-test/b", buf, sizeof(buf)), 6);
	CHECK_EQ(sys(NR_unlink, (long)"/mount-ramfs-test/b"), 0);
	CHECK_EQ(read_file("/mount-ramfs-test/b", buf, sizeof(buf)), -ENOENT);
	CHECK_EQ(read_file("/mount-ramfs-test/a", buf, sizeof(buf)), 10);

	// A second mount on the same place covers the first.
	CHECK_EQ(mount_ramfs("mode=0700"), 0);
	CHECK_EQ(mode_of(dir), 040700);
	CHECK_EQ(read_file("/mount-ramfs-test/a", buf, sizeof(buf)), -ENOENT);
	CHECK_EQ(write_file("/mount-ramfs-test/top", "top"), 3);
	CHECK_EQ(sys(NR_umount2, (long)dir, 0), 0);
	CHECK_EQ(mode_of(dir), 041777);
	CHECK_EQ(read_file("/mount-ramfs-test/a", buf, sizeof(buf)), 10);
	CHECK_EQ(read_file("/mount-ramfs-test/top", buf, sizeof(buf)), -ENOENT);

	// An open file keeps the mount busy; a lazy unmount detaches it and
	// the file stays readable.
	long fd = sys(NR_open, (long)"/mount-ramfs-test/a", O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(sys(NR_umount2, (long)dir, 0), -EBUSY);
	CHECK_EQ(sys(NR_umount2, (long)dir, MNT_DETACH), 0);
	CHECK_EQ(read_file("/mount-ramfs-test/a", buf, sizeof(buf)), -ENOENT);
	CHECK_EQ(sys(NR_read, fd, (long)buf, sizeof(buf)), 10);
	CHECK_EQ(same(buf, "first file", 10), true);
	CHECK_EQ(sys(NR_close, fd), 0);
	CHECK_EQ(mode_of(dir), 040755);

	// Mounted again: a new, empty instance with the default mode.
	CHECK_EQ(mount_ramfs(0), 0);
	CHECK_EQ(mode_of(dir), 040755);
	CHECK_EQ(read_file("/mount-ramfs-test/a", buf, sizeof(buf)), -ENOENT);
	CHECK_EQ(write_file("/mount-ramfs-test/c", "again"), 5);
	CHECK_EQ(read_file("/mount-ramfs-test/c", buf, sizeof(buf)), 5);
	// The old umount call (22) takes no flags.
	CHECK_EQ(sys(22, (long)dir), 0);
	CHECK_EQ(sys(NR_rmdir, (long)dir), 0);
	return failures;
}

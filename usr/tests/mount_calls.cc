// mount(2) beyond new mounts: bind mounts with and without their submounts,
// moves, remounts of the super block and of one mount read-only and back,
// the no-exec, no-device and no-set-id flags, umount2's detach and expire
// forms, busy mounts, and the refusals that leave nothing mounted.
#include "../lib/mount.h"

enum : long { NR_mknod_ = 14 };

static long statfs_flags(const char *path)
{
	u32 buf[21] = {};
	long r = sys(NR_statfs64, (long)path, sizeof(buf), (long)buf);
	return r < 0 ? r : (long)buf[16];
}

static void make_dirs()
{
	static const char *const dirs[] = {"/mc", "/mc/a", "/mc/b", "/mc/c", "/mc/d", "/mc/e", "/mc/f"};
	for (const char *d : dirs)
		CHECK_EQ(sys(NR_mkdir, (long)d, 0755), 0);
}

static void bind_and_move()
{
	char buf[64];
	CHECK_EQ(mount("none", "/mc/a", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mc/a/top", "top"), 3);
	CHECK_EQ(sys(NR_mkdir, (long)"/mc/a/sub", 0755), 0);
	CHECK_EQ(mount("none", "/mc/a/sub", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mc/a/sub/low", "low"), 3);
	CHECK_EQ(sys(NR_mkdir, (long)"/mc/a/dir", 0755), 0);

	// A plain bind shows the mount alone; a recursive one its submounts.
	CHECK_EQ(mount("/mc/a", "/mc/b", 0, MS_BIND), 0);
	CHECK_EQ(get_file("/mc/b/top", buf, sizeof(buf)), 3);
	CHECK_EQ(exists("/mc/b/sub"), 0);
	CHECK_EQ(exists("/mc/b/sub/low"), -ENOENT);
	CHECK_EQ(mount("/mc/a", "/mc/c", 0, MS_BIND | MS_REC), 0);
	CHECK_EQ(get_file("/mc/c/sub/low", buf, sizeof(buf)), 3);
	CHECK_EQ(str_same(buf, "low"), true);
	// A file written through one bind is the other's.
	CHECK_EQ(put_file("/mc/b/new", "shared"), 6);
	CHECK_EQ(get_file("/mc/a/new", buf, sizeof(buf)), 6);

	// A bind of a subdirectory, and of a file onto a file.
	CHECK_EQ(mount("/mc/a/sub", "/mc/d", 0, MS_BIND), 0);
	CHECK_EQ(get_file("/mc/d/low", buf, sizeof(buf)), 3);
	CHECK_EQ(put_file("/mc/plain", "plain"), 5);
	CHECK_EQ(mount("/mc/a/top", "/mc/plain", 0, MS_BIND), 0);
	CHECK_EQ(get_file("/mc/plain", buf, sizeof(buf)), 3);
	CHECK_EQ(mount("/mc/a", "/mc/plain", 0, MS_BIND), -ENOTDIR);
	CHECK_EQ(umount2("/mc/plain", 0), 0);
	CHECK_EQ(get_file("/mc/plain", buf, sizeof(buf)), 5);

	// Moving takes the mount (with its submounts) away from its old place.
	CHECK_EQ(mount("/mc/c", "/mc/e", 0, MS_MOVE), 0);
	CHECK_EQ(exists("/mc/c/top"), -ENOENT);
	CHECK_EQ(get_file("/mc/e/sub/low", buf, sizeof(buf)), 3);
	// Not into its own tree, and only the root of a mount moves.
	CHECK_EQ(mount("/mc/e", "/mc/e/sub", 0, MS_MOVE), -ELOOP);
	CHECK_EQ(mount("/mc/e/dir", "/mc/c", 0, MS_MOVE), -EINVAL);
	CHECK_EQ(mount(0, "/mc/c", 0, MS_MOVE), -EINVAL);
	CHECK_EQ(mount(0, "/mc/c", 0, MS_BIND), -EINVAL);

	CHECK_EQ(umount2("/mc/d", 0), 0);
	CHECK_EQ(umount2("/mc/e/sub", 0), 0);
	CHECK_EQ(umount2("/mc/e", 0), 0);
	CHECK_EQ(umount2("/mc/b", 0), 0);
}

static void remounts()
{
	char buf[64];
	// The super block read-only: every mount of it refuses writes.
	CHECK_EQ(mount("/mc/a", "/mc/b", 0, MS_BIND), 0);
	CHECK_EQ(mount(0, "/mc/a", 0, MS_REMOUNT | MS_RDONLY), 0);
	CHECK_EQ(put_file("/mc/a/ro", "x"), -EROFS);
	CHECK_EQ(put_file("/mc/b/ro", "x"), -EROFS);
	CHECK_EQ(sys(NR_mkdir, (long)"/mc/b/dir2", 0755), -EROFS);
	CHECK_EQ(get_file("/mc/a/top", buf, sizeof(buf)), 3);
	CHECK_EQ(statfs_flags("/mc/a") & 1, 1);
	CHECK_EQ(mount(0, "/mc/a", 0, MS_REMOUNT), 0);
	CHECK_EQ(put_file("/mc/a/rw", "x"), 1);
	CHECK_EQ(put_file("/mc/b/rw", "y"), 1);

	// One mount read-only: the other view of the super block stays
	// writable; a writer keeps the mount from turning read-only.
	long fd = sys(NR_open, (long)"/mc/b/rw", O_WRONLY);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(mount(0, "/mc/b", 0, MS_REMOUNT | MS_BIND | MS_RDONLY), -EBUSY);
	CHECK_EQ(sys(NR_close, fd), 0);
	CHECK_EQ(mount(0, "/mc/b", 0, MS_REMOUNT | MS_BIND | MS_RDONLY), 0);
	CHECK_EQ(put_file("/mc/b/rw", "z"), -EROFS);
	CHECK_EQ(put_file("/mc/a/rw", "w"), 1);
	CHECK_EQ(mount(0, "/mc/b", 0, MS_REMOUNT | MS_BIND), 0);
	CHECK_EQ(put_file("/mc/b/rw", "v"), 1);
	// Only the root of a mount is remounted.
	CHECK_EQ(mount(0, "/mc/a/dir", 0, MS_REMOUNT | MS_RDONLY), -EINVAL);
	CHECK_EQ(umount2("/mc/b", 0), 0);
}

static void mount_flags()
{
	// A script whose interpreter is missing: -ENOENT where execution is
	// allowed, -EACCES on a no-exec mount.
	const char script[] = "#!/no-such-interpreter\n";
	CHECK_EQ(mount("none", "/mc/b", "ramfs", MS_NOEXEC | MS_NODEV | MS_NOSUID), 0);
	CHECK_EQ(mount("none", "/mc/c", "ramfs", 0), 0);
	CHECK_EQ(statfs_flags("/mc/b") & 0xf, 0xe);
	CHECK_EQ(statfs_flags("/mc/c") & 0xf, 0);
	CHECK_EQ(put_file("/mc/b/s", script, 0755), (long)sizeof(script) - 1);
	CHECK_EQ(put_file("/mc/c/s", script, 0755), (long)sizeof(script) - 1);
	const char *argv[] = {"s", 0};
	CHECK_EQ(sys(NR_execve, (long)"/mc/b/s", (long)argv, 0), -EACCES);
	CHECK_EQ(sys(NR_execve, (long)"/mc/c/s", (long)argv, 0), -ENOENT);
	// A device node opens nowhere on a no-device mount.
	CHECK_EQ(sys(NR_mknod_, (long)"/mc/b/null", 0020666, 0x103), 0);
	CHECK_EQ(sys(NR_open, (long)"/mc/b/null", O_RDONLY), -EACCES);
	// The flags go and come with a remount of the mount.
	CHECK_EQ(mount(0, "/mc/b", 0, MS_REMOUNT | MS_BIND), 0);
	CHECK_EQ(statfs_flags("/mc/b") & 0xf, 0);
	CHECK_EQ(sys(NR_execve, (long)"/mc/b/s", (long)argv, 0), -ENOENT);
	CHECK_EQ(umount2("/mc/b", 0), 0);
	CHECK_EQ(umount2("/mc/c", 0), 0);
}

static void unmounts()
{
	char buf[64];
	// Busy: an open file keeps the mount; a lazy unmount takes the name
	// away at once and the open file stays usable.
	CHECK_EQ(mount("none", "/mc/b", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mc/b/f", "busy"), 4);
	long fd = sys(NR_open, (long)"/mc/b/f", O_RDONLY);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(umount2("/mc/b", 0), -EBUSY);
	CHECK_EQ(umount2("/mc/b", MNT_DETACH), 0);
	CHECK_EQ(exists("/mc/b/f"), -ENOENT);
	CHECK_EQ(sys(NR_read, fd, (long)buf, sizeof(buf)), 4);
	CHECK_EQ(sys(NR_close, fd), 0);

	// Expiry: the first call marks, the second unmounts an idle mount;
	// a use between the two takes the mark away.
	CHECK_EQ(mount("none", "/mc/b", "ramfs", 0), 0);
	CHECK_EQ(put_file("/mc/b/f", "x"), 1);
	CHECK_EQ(umount2("/mc/b", MNT_EXPIRE), -EAGAIN);
	fd = sys(NR_open, (long)"/mc/b/f", O_RDONLY);
	CHECK_EQ(sys(NR_close, fd), 0);
	CHECK_EQ(umount2("/mc/b", MNT_EXPIRE), -EAGAIN);
	CHECK_EQ(umount2("/mc/b", MNT_EXPIRE), 0);
	CHECK_EQ(exists("/mc/b/f"), -ENOENT);
	CHECK_EQ(umount2("/mc/b", MNT_EXPIRE | MNT_DETACH), -EINVAL);
	CHECK_EQ(umount2("/mc/b", 0x10), -EINVAL);
}

static void refusals()
{
	struct {
		const char *src, *target, *type;
		ulong flags;
		long err;
	} const cases[] = {
		{"none", "/mc/b", "nosuchfs", 0, -ENODEV},
		{"none", "/mc/nowhere", "ramfs", 0, -ENOENT},
		{"none", "/mc/plain", "ramfs", 0, -ENOTDIR},
		{"none", "/mc/b", "ramfs", 0x80000000ul, -EINVAL},
		{"none", "/mc/b", "ramfs", 0, 0}, // then made shared below
	};
	for (auto &c : cases)
		CHECK_EQ(mount(c.src, c.target, c.type, c.flags), c.err);
	// Propagation changes: one type bit, at the root of a mount.
	CHECK_EQ(mount(0, "/mc/b", 0, MS_SHARED | MS_SLAVE), -EINVAL);
	CHECK_EQ(mount(0, "/mc/b", 0, MS_SHARED | MS_RDONLY), -EINVAL);
	CHECK_EQ(mount(0, "/mc", 0, MS_PRIVATE), -EINVAL);
	CHECK_EQ(mount(0, "/mc/b", 0, MS_SHARED | MS_REC | 0x8000), 0);
	CHECK_EQ(mount(0, "/mc/b", 0, MS_PRIVATE), 0);
	// Nothing was left on the refused targets.
	CHECK_EQ(umount2("/mc/b", 0), 0);
	CHECK_EQ(umount2("/mc/b", 0), -EINVAL);
	CHECK_EQ(umount2("/mc/plain", 0), -EINVAL);

	// Without the administration capability nothing is mounted or
	// unmounted.
	CHECK_EQ(mount("none", "/mc/b", "ramfs", 0), 0);
	long r = in_child([] {
		int bad = 0;
		if (sys(NR_setresuid32, 1000, 1000, 1000) != 0)
			bad++;
		if (mount("none", "/mc/c", "ramfs", 0) != -EPERM)
			bad++;
		if (mount("/mc/a", "/mc/c", 0, MS_BIND) != -EPERM)
			bad++;
		if (umount2("/mc/b", 0) != -EPERM)
			bad++;
		return bad;
	});
	CHECK_EQ(r, 0);
	CHECK_EQ(umount2("/mc/b", 0), 0);
}

int main(int, char **)
{
	make_dirs();
	bind_and_move();
	remounts();
	mount_flags();
	unmounts();
	refusals();
	CHECK_EQ(umount2("/mc/a/sub", 0), 0);
	CHECK_EQ(umount2("/mc/a", 0), 0);
	return failures;
}

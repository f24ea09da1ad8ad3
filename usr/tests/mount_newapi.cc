// The descriptor-based mount calls: fsopen + fsconfig + fsmount + move_mount
// give what mount(2) gives; open_tree clones a mount or a whole tree;
// mount_setattr changes one mount or a subtree and checks its record;
// fspick reconfigures a live super block; move_mount's group copy; and
// pivot_root inside a new namespace.
#include "../lib/mount.h"

enum : long { NR_openat_ = 295, NR_chroot = 61, NR_getcwd = 183, E2BIG = 7 };
enum : long { SET_FLAG = 0, SET_STRING = 1, CMD_CREATE = 6, CMD_RECONFIGURE = 7 };
enum : long {
	OPEN_TREE_CLONE = 1, AT_RECURSIVE = 0x8000, MOVE_MOUNT_F_EMPTY_PATH = 4,
	MOVE_MOUNT_SET_GROUP = 0x100, MOUNT_ATTR_RDONLY = 1, MOUNT_ATTR_NOEXEC = 8,
};

static char text[16384];

struct mount_attr {
	u64 set, clr, propagation, userns_fd;
};

static long config(long fd, long cmd, const char *key = 0, const char *value = 0)
{
	return sys(NR_fsconfig, fd, cmd, (long)key, (long)value, 0);
}

static long setattr(const char *path, long flags, const mount_attr &a, long size = sizeof(mount_attr))
{
	return sys(NR_mount_setattr, AT_FDCWD, (long)path, flags, (long)&a, size);
}

static long attach(long fd, const char *target)
{
	return sys(NR_move_mount, fd, (long)"", AT_FDCWD, (long)target, MOVE_MOUNT_F_EMPTY_PATH);
}

// mountinfo's text for mount point mp from its fourth field on.
static bool info_tail(const char *mp, char *out)
{
	char line[512];
	if (get_file("/na/p/self/mountinfo", text, sizeof(text)) <= 0)
		return false;
	if (!listing_line(text, 4, mp, line, sizeof(line)))
		return false;
	const char *t = after_fields(line, 3);
	long i = 0;
	for (; t[i]; i++)
		out[i] = t[i];
	out[i] = 0;
	return true;
}

static void new_mounts()
{
	long fd = sys(NR_fsopen, (long)"ramfs", 0);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(sys(NR_fsmount, fd, 0, 0), -EINVAL); // no tree yet
	CHECK_EQ(config(fd, SET_STRING, "mode", "700"), 0);
	CHECK_EQ(config(fd, CMD_CREATE), 0);
	CHECK_EQ(sys(NR_fsmount, fd, 2, 0), -EINVAL);
	CHECK_EQ(sys(NR_fsmount, fd, 0, 0x400000), -EINVAL);
	CHECK_EQ(sys(NR_fsmount, fd, 0, 0x30), -EINVAL);
	long mfd = sys(NR_fsmount, fd, 0, MOUNT_ATTR_NOEXEC);
	CHECK_EQ(mfd >= 0, true);
	CHECK_EQ(sys(NR_fsmount, fd, 0, 0), -EBUSY);
	// Files can be made through the detached mount before it is attached.
	long f = sys(NR_openat_, mfd, (long)"early", O_WRONLY | O_CREAT, 0644);
	CHECK_EQ(f >= 0, true);
	CHECK_EQ(sys(NR_close, f), 0);
	CHECK_EQ(attach(mfd, "/na/a"), 0);
	CHECK_EQ(exists("/na/a/early"), 0);
	// Attached, the descriptor names a mount of the tree: it moves.
	CHECK_EQ(attach(mfd, "/na/b"), 0);
	CHECK_EQ(exists("/na/a/early"), -ENOENT);
	CHECK_EQ(exists("/na/b/early"), 0);
	CHECK_EQ(attach(mfd, "/na/a"), 0);
	// Closing it leaves the attached tree alone.
	CHECK_EQ(sys(NR_close, mfd), 0);
	CHECK_EQ(sys(NR_close, fd), 0);
	CHECK_EQ(exists("/na/a/early"), 0);

	// The same through mount(2) lists the same way.
	CHECK_EQ(mount("none", "/na/b", "ramfs", MS_NOEXEC, "mode=700"), 0);
	char a[256], b[256];
	CHECK_EQ(info_tail("/na/a", a), true);
	CHECK_EQ(info_tail("/na/b", b), true);
	CHECK_EQ(str_same(a, "/ /na/a rw,noexec,relatime - ramfs none rw,mode=700"), true);
	CHECK_EQ(str_same(b, "/ /na/b rw,noexec,relatime - ramfs none rw,mode=700"), true);
	CHECK_EQ(umount2("/na/b", 0), 0);

	// A detached mount whose descriptor closes goes with it.
	fd = sys(NR_fsopen, (long)"ramfs", 0);
	CHECK_EQ(config(fd, CMD_CREATE), 0);
	mfd = sys(NR_fsmount, fd, 0, 0);
	CHECK_EQ(mfd >= 0, true);
	CHECK_EQ(sys(NR_close, mfd), 0);
	CHECK_EQ(sys(NR_close, fd), 0);
}

static void clones_and_attributes()
{
	CHECK_EQ(sys(NR_mkdir, (long)"/na/a/sub", 0755), 0);
	CHECK_EQ(mount("none", "/na/a/sub", "ramfs", 0), 0);
	CHECK_EQ(put_file("/na/a/sub/low", "l"), 1);

	CHECK_EQ(sys(NR_open_tree, AT_FDCWD, (long)"/na/a", AT_RECURSIVE), -EINVAL);
	long t = sys(NR_open_tree, AT_FDCWD, (long)"/na/a", OPEN_TREE_CLONE);
	CHECK_EQ(t >= 0, true);
	CHECK_EQ(attach(t, "/na/b"), 0);
	CHECK_EQ(sys(NR_close, t), 0);
	CHECK_EQ(exists("/na/b/early"), 0);
	CHECK_EQ(exists("/na/b/sub/low"), -ENOENT);
	t = sys(NR_open_tree, AT_FDCWD, (long)"/na/a", OPEN_TREE_CLONE | AT_RECURSIVE);
	CHECK_EQ(t >= 0, true);
	CHECK_EQ(attach(t, "/na/c"), 0);
	CHECK_EQ(sys(NR_close, t), 0);
	CHECK_EQ(exists("/na/c/sub/low"), 0);
	// An unattached clone of a tree is dropped with its descriptor.
	t = sys(NR_open_tree, AT_FDCWD, (long)"/na/a", OPEN_TREE_CLONE | AT_RECURSIVE);
	CHECK_EQ(sys(NR_close, t), 0);

	// Read-only over a whole subtree, and back.
	mount_attr ro = {MOUNT_ATTR_RDONLY, 0, 0, 0};
	mount_attr rw = {0, MOUNT_ATTR_RDONLY, 0, 0};
	CHECK_EQ(setattr("/na/c", AT_RECURSIVE, ro), 0);
	CHECK_EQ(put_file("/na/c/x", "x"), -EROFS);
	CHECK_EQ(put_file("/na/c/sub/x", "x"), -EROFS);
	CHECK_EQ(put_file("/na/a/x", "x"), 1);
	CHECK_EQ(put_file("/na/a/sub/x", "x"), 1);
	CHECK_EQ(setattr("/na/c", 0, rw), 0);
	CHECK_EQ(put_file("/na/c/y", "y"), 1);
	CHECK_EQ(put_file("/na/c/sub/y", "y"), -EROFS);
	CHECK_EQ(setattr("/na/c", AT_RECURSIVE, rw), 0);
	CHECK_EQ(put_file("/na/c/sub/y", "y"), 1);
	// A writer keeps a mount from turning read-only; nothing changes.
	long w = sys(NR_open, (long)"/na/c/sub/y", O_WRONLY);
	CHECK_EQ(setattr("/na/c", AT_RECURSIVE, ro), -EBUSY);
	CHECK_EQ(put_file("/na/c/z", "z"), 1);
	CHECK_EQ(sys(NR_close, w), 0);

	// The record and its bits.
	struct {
		mount_attr a;
		long size;
		long err;
	} const bad[] = {
		{{MOUNT_ATTR_RDONLY, 0, 0, 0}, 31, -EINVAL},
		{{MOUNT_ATTR_RDONLY, 0, 0, 0}, 4097, -E2BIG},
		{{0, 0x10, 0, 0}, 32, -EINVAL},
		{{0x10, 0, 0, 0}, 32, -EINVAL},
		{{0x30, 0x70, 0, 0}, 32, -EINVAL},
		{{0, 0, 0x180000, 0}, 32, -EINVAL},
		{{0, 0, 0x1, 0}, 32, -EINVAL},
		{{0x400000, 0, 0, 0}, 32, -EINVAL},
	};
	for (auto &c : bad)
		CHECK_EQ(setattr("/na/c", 0, c.a, c.size), c.err);
	struct {
		mount_attr a;
		u64 tail;
	} big = {{MOUNT_ATTR_RDONLY, 0, 0, 0}, 1};
	CHECK_EQ(sys(NR_mount_setattr, AT_FDCWD, (long)"/na/c", 0, (long)&big, sizeof(big)), -E2BIG);
	big.tail = 0;
	CHECK_EQ(sys(NR_mount_setattr, AT_FDCWD, (long)"/na/c", 0, (long)&big, sizeof(big)), 0);
	CHECK_EQ(setattr("/na/c", 0, rw), 0);
	// An empty request still names an existing mount.
	mount_attr none = {};
	CHECK_EQ(setattr("/na/nowhere", 0, none), -ENOENT);
	CHECK_EQ(setattr("/na/c", 0, none), 0);
	// Propagation through the attribute record.
	mount_attr shared = {0, 0, MS_SHARED, 0};
	char tail[256];
	CHECK_EQ(setattr("/na/c", 0, shared), 0);
	CHECK_EQ(info_tail("/na/c", tail), true);
	const char *opt = after_fields(tail, 2);
	CHECK_EQ(str_same(after_fields(opt, 1), "- ramfs none rw,mode=700"), false);
	CHECK_EQ(str_same(after_fields(opt, 2), "- ramfs none rw,mode=700"), true);
	const char *group = after_fields(opt, 1);
	CHECK_EQ(group[0] == 's' && group[1] == 'h' && group[6] == ':', true);

	// Copying a peer group: the target joins the source's group.
	CHECK_EQ(sys(NR_move_mount, AT_FDCWD, (long)"/na/b", AT_FDCWD, (long)"/na/c", MOVE_MOUNT_SET_GROUP),
		 -EINVAL);
	CHECK_EQ(sys(NR_move_mount, AT_FDCWD, (long)"/na/c", AT_FDCWD, (long)"/na/b", MOVE_MOUNT_SET_GROUP),
		 0);
	CHECK_EQ(sys(NR_move_mount, AT_FDCWD, (long)"/na/c", AT_FDCWD, (long)"/na/b", MOVE_MOUNT_SET_GROUP),
		 -EINVAL);
	CHECK_EQ(sys(NR_mkdir, (long)"/na/a/p", 0755), 0);
	CHECK_EQ(mount("none", "/na/c/p", "ramfs", 0), 0);
	CHECK_EQ(put_file("/na/c/p/m", "m"), 1);
	CHECK_EQ(exists("/na/b/p/m"), 0);
	CHECK_EQ(umount2("/na/c/p", 0), 0);
	CHECK_EQ(exists("/na/b/p/m"), -ENOENT);

	CHECK_EQ(umount2("/na/c/sub", 0), 0);
	CHECK_EQ(umount2("/na/c", 0), 0);
	CHECK_EQ(umount2("/na/b", 0), 0);
}

static void reconfiguration()
{
	long fd = sys(NR_fspick, AT_FDCWD, (long)"/na/a", 0);
	CHECK_EQ(fd >= 0, true);
	CHECK_EQ(config(fd, SET_FLAG, "ro"), 0);
	CHECK_EQ(config(fd, CMD_RECONFIGURE), 0);
	CHECK_EQ(put_file("/na/a/r", "r"), -EROFS);
	CHECK_EQ(config(fd, SET_FLAG, "rw"), 0);
	CHECK_EQ(config(fd, CMD_RECONFIGURE), 0);
	CHECK_EQ(put_file("/na/a/r", "r"), 1);
	CHECK_EQ(sys(NR_close, fd), 0);
}

static void pivot()
{
	long r = in_child([] {
		int bad = 0;
		if (sys(NR_unshare, CLONE_NEWNS) != 0)
			return 100;
		// The boot root has no parent: it cannot be pivoted away.
		if (sys(NR_pivot_root, (long)"/na/a", (long)"/na/a/sub") != -EINVAL)
			bad++;
		if (mount("none", "/na/b", "ramfs", 0) != 0 || sys(NR_chroot, (long)"/na/b") != 0 ||
		    sys(NR_chdir, (long)"/") != 0)
			return 101;
		sys(NR_mkdir, (long)"/new", 0755);
		if (mount("none", "/new", "ramfs", 0) != 0)
			bad++;
		sys(NR_mkdir, (long)"/new/old", 0755);
		put_file("/mark", "m");
		if (sys(NR_pivot_root, (long)"/", (long)"/new/old") != -EBUSY)
			bad++;
		if (sys(NR_pivot_root, (long)"/new", (long)"/") != -EBUSY)
			bad++;
		if (sys(NR_pivot_root, (long)"/new", (long)"/new/old") != 0)
			bad++;
		// The old root now lies below the new one.
		if (exists("/old/mark") != 0 || exists("/old/new") != 0)
			bad++;
		if (umount2("/old", MNT_DETACH) != 0 || exists("/old/mark") != -ENOENT)
			bad++;
		return bad;
	});
	CHECK_EQ(r, 0);
}

int main(int, char **)
{
	static const char *const dirs[] = {"/na", "/na/p", "/na/a", "/na/b", "/na/c"};
	for (const char *d : dirs)
		CHECK_EQ(sys(NR_mkdir, (long)d, 0755), 0);
	CHECK_EQ(mount("proc", "/na/p", "proc", 0), 0);
	new_mounts();
	clones_and_attributes();
	reconfiguration();
	pivot();
	CHECK_EQ(umount2("/na/a/sub", 0), 0);
	CHECK_EQ(umount2("/na/a", 0), 0);
	CHECK_EQ(umount2("/na/p", 0), 0);
	return failures;
}

// Permission rules met by an unprivileged process (setresuid away from root,
// keeping root as the saved id to come back): owner, group and other mode
// bits, chmod and chown by owners and others, set-gid stripping, sticky
// directories, device nodes, and the "protected_*"
// rules at their default (off); their other values are tested in-kernel.
#include "../lib/u.h"

namespace {

constexpr long me = 1000, them = 1001, my_group = 100, extra_group = 300;

void make(const char *name, long mode, long uid, long gid)
{
	long fd = u_open(name, O_CREAT | O_WRONLY | O_TRUNC, 0600);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_write(fd, "data", 4), 4);
	u_close(fd);
	CHECK_EQ(u_chown(name, uid, gid), 0);
	CHECK_EQ(u_chmod(name, mode), 0);
}

long mode_of(const char *name)
{
	stat64 st;
	long r = u_lstat64(name, &st);
	return r ? r : (long)(st.mode & 07777);
}

long try_open(const char *name, long flags)
{
	long fd = u_open(name, flags, 0644);
	if (fd >= 0) {
		u_close(fd);
		return 0;
	}
	return fd;
}

struct open_case {
	const char *name;
	long flags;
	long err;
};

void become_user()
{
	const u32 groups[] = {extra_group};
	CHECK_EQ(u_setgroups(1, groups), 0);
	CHECK_EQ(u_setresgid(my_group, my_group, 0), 0);
	CHECK_EQ(u_setresuid(me, me, 0), 0);
}

void become_root()
{
	CHECK_EQ(u_setresuid(0, 0, 0), 0);
	CHECK_EQ(u_setresgid(0, 0, 0), 0);
	CHECK_EQ(u_setgroups(0, nullptr), 0);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fsp", 0777), 0);
	CHECK_EQ(u_chmod("/fsp", 0777), 0);
	CHECK_EQ(u_mkdir("/fsp/closed", 0755), 0);
	CHECK_EQ(u_mkdir("/fsp/closed/sub", 0755), 0);
	CHECK_EQ(u_mkdir("/fsp/sticky", 0777), 0);
	CHECK_EQ(u_chmod("/fsp/sticky", 01777), 0);
	make("/fsp/rootfile", 0644, 0, 0);
	make("/fsp/mine", 0644, me, my_group);
	make("/fsp/mine_g0", 0644, me, 0);
	make("/fsp/grp", 0604, 0, extra_group);
	make("/fsp/other", 0604, 0, 0);
	make("/fsp/noown", 0077, me, my_group);
	make("/fsp/rootsuid", 04755, 0, 0);
	make("/fsp/sticky/theirs", 0666, them, them);
	make("/fsp/sticky/own", 0644, me, my_group);
	CHECK_EQ(u_symlink("../rootfile", "/fsp/sticky/link"), 0);
	CHECK_EQ(u_lchown("/fsp/sticky/link", them, them), 0);

	become_user();
	const open_case opens[] = {
		{"/fsp/rootfile", O_RDONLY, 0},
		{"/fsp/rootfile", O_WRONLY, -EACCES},
		{"/fsp/rootfile", O_RDWR | O_TRUNC, -EACCES},
		// In the file's group: the group bits decide, though the other
		// bits would allow.
		{"/fsp/grp", O_RDONLY, -EACCES},
		{"/fsp/other", O_RDONLY, 0},
		// The owner is judged by the owner bits alone.
		{"/fsp/noown", O_RDONLY, -EACCES},
		{"/fsp/closed/new", O_CREAT | O_RDWR, -EACCES},
		{"/fsp/new", O_CREAT | O_RDWR, 0},
		// protected_regular and protected_symlinks are off by default:
		// another user's file in a sticky world-writable directory opens
		// with O_CREAT, and another user's link there is followed.
		{"/fsp/sticky/theirs", O_CREAT | O_RDWR, 0},
		{"/fsp/sticky/link", O_RDONLY, 0},
	};
	for (const open_case &c : opens) {
		long r = try_open(c.name, c.flags);
		if (r != c.err) {
			put(c.name);
			put(": ");
		}
		CHECK_EQ(r, c.err);
	}
	// chmod and chown: only the owner, and only to itself and its groups.
	CHECK_EQ(u_chmod("/fsp/mine", 0600), 0);
	CHECK_EQ(mode_of("/fsp/mine"), 0600);
	CHECK_EQ(u_chmod("/fsp/rootfile", 0666), -EPERM);
	CHECK_EQ(u_chown("/fsp/mine", me, -1), 0);
	CHECK_EQ(u_chown("/fsp/mine", them, -1), -EPERM);
	CHECK_EQ(u_chown("/fsp/mine", -1, extra_group), 0);
	CHECK_EQ(u_chown("/fsp/mine", -1, 400), -EPERM);
	CHECK_EQ(u_chown("/fsp/rootfile", -1, my_group), -EPERM);
	stat64 st;
	CHECK_EQ(u_stat64("/fsp/mine", &st), 0);
	CHECK_EQ(st.uid, me);
	CHECK_EQ(st.gid, extra_group);
	// Set-gid asked by an owner outside the file's group is dropped
	// silently; inside the group it stays.
	CHECK_EQ(u_chmod("/fsp/mine_g0", 02755), 0);
	CHECK_EQ(mode_of("/fsp/mine_g0"), 0755);
	CHECK_EQ(u_chmod("/fsp/mine", 02755), 0);
	CHECK_EQ(mode_of("/fsp/mine"), 02755);
	// A symlink's own mode cannot change.
	CHECK_EQ(u_symlink("mine", "/fsp/mylink"), 0);
	CHECK_EQ(sys(NR_fchmodat2, AT_FDCWD, (long)"/fsp/mylink", 0600, AT_SYMLINK_NOFOLLOW), -EOPNOTSUPP);
	CHECK_EQ(sys(NR_fchmodat2, AT_FDCWD, (long)"/fsp/mylink", 0600, 0x4), -EINVAL);
	// Truncation needs write permission.
	CHECK_EQ(u_truncate("/fsp/rootfile", 0), -EACCES);
	CHECK_EQ(u_truncate("/fsp/mine", 2), 0);
	// Sticky directory: another user's entry cannot be removed or
	// renamed away; one's own can.
	CHECK_EQ(u_unlink("/fsp/sticky/theirs"), -EPERM);
	CHECK_EQ(u_rename("/fsp/sticky/theirs", "/fsp/sticky/t2"), -EPERM);
	CHECK_EQ(u_rename("/fsp/sticky/own", "/fsp/sticky/own2"), 0);
	CHECK_EQ(u_unlink("/fsp/sticky/own2"), 0);
	// Device nodes need the capability; the whiteout (0/0) does not.
	CHECK_EQ(u_mknod("/fsp/dev", S_IFCHR | 0600, 0x103), -EPERM);
	CHECK_EQ(u_mknod("/fsp/wh", S_IFCHR | 0600, 0), 0);
	CHECK_EQ(u_mknod("/fsp/fifo", S_IFIFO | 0600, 0), 0);
	// protected_hardlinks is off: another user's set-uid file can be
	// linked.
	CHECK_EQ(u_link("/fsp/rootsuid", "/fsp/suidlink"), 0);
	CHECK_EQ(u_mkdir("/fsp/closed/d", 0755), -EACCES);
	CHECK_EQ(u_rmdir("/fsp/closed/sub"), -EACCES);
	become_root();

	// Root passes the mode bits, and changes any owner.
	CHECK_EQ(try_open("/fsp/noown", O_RDWR), 0);
	CHECK_EQ(u_chown("/fsp/mine", them, them), 0);
	CHECK_EQ(u_chmod("/fsp/mine", 0644), 0);
	CHECK_EQ(u_unlink("/fsp/sticky/theirs"), 0);

	const char *const files[] = {"/fsp/rootfile", "/fsp/mine", "/fsp/mine_g0", "/fsp/grp", "/fsp/other",
				     "/fsp/noown", "/fsp/rootsuid", "/fsp/sticky/link", "/fsp/new",
				     "/fsp/mylink", "/fsp/wh", "/fsp/fifo", "/fsp/suidlink"};
	for (const char *f : files)
		CHECK_EQ(u_unlink(f), 0);
	CHECK_EQ(u_rmdir("/fsp/sticky"), 0);
	CHECK_EQ(u_rmdir("/fsp/closed/sub"), 0);
	CHECK_EQ(u_rmdir("/fsp/closed"), 0);
	CHECK_EQ(u_rmdir("/fsp"), 0);
	return failures;
}

// The "at" calls and the working directory: names relative to a directory
// descriptor or to the working directory, descriptors that are not
// directories, the flag checks of unlinkat, linkat and renameat2, and names
// that are empty or too long.
#include "../lib/u.h"

namespace {

enum : long {
	NR_fchdir = 133, NR_mkdirat = 296, NR_mknodat = 297, NR_unlinkat = 301, NR_renameat = 302,
	NR_linkat = 303, NR_symlinkat = 304, NR_readlinkat = 305, NR_faccessat2 = 439,
};
enum : long { AT_REMOVEDIR = 0x200, AT_SYMLINK_FOLLOW = 0x400, AT_EACCESS = 0x200 };

void relative_names()
{
	long dfd = u_open("/fst", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(dfd >= 0, 1);
	CHECK_EQ(sys(NR_mkdirat, dfd, (long)"d", 0755), 0);
	long fd = sys(NR_openat, dfd, (long)"d/f", O_CREAT | O_RDWR, 0644);
	CHECK_EQ(fd >= 0, 1);
	CHECK_EQ(u_write(fd, "xyz", 3), 3);
	u_close(fd);
	CHECK_EQ(u_size_of("/fst/d/f"), 3);
	CHECK_EQ(sys(NR_symlinkat, (long)"d/f", dfd, (long)"l"), 0);
	char b[16];
	CHECK_EQ(sys(NR_readlinkat, dfd, (long)"l", (long)b, sizeof(b)), 3);
	CHECK_EQ(u_same(b, "d/f", 3), 1);
	CHECK_EQ(sys(NR_linkat, dfd, (long)"d/f", dfd, (long)"h", 0), 0);
	CHECK_EQ(u_nlink_of("/fst/d/f"), 2);
	// linkat follows a final symlink only when asked.
	CHECK_EQ(sys(NR_linkat, dfd, (long)"l", dfd, (long)"hl", 0), 0);
	stat64 st;
	CHECK_EQ(u_lstat64("/fst/hl", &st), 0);
	CHECK_EQ(st.mode & S_IFMT, S_IFLNK);
	CHECK_EQ(sys(NR_linkat, dfd, (long)"l", dfd, (long)"hf", AT_SYMLINK_FOLLOW), 0);
	CHECK_EQ(u_nlink_of("/fst/d/f"), 3);
	CHECK_EQ(sys(NR_renameat, dfd, (long)"hf", dfd, (long)"d/hf"), 0);
	CHECK_EQ(sys(NR_mknodat, dfd, (long)"d/p", S_IFIFO | 0600, 0), 0);
	// An absolute name ignores the descriptor, even a bad one.
	CHECK_EQ(sys(NR_fstatat64, 1234, (long)"/fst/d/f", (long)&st, 0), 0);
	CHECK_EQ(sys(NR_fstatat64, 1234, (long)"d/f", (long)&st, 0), -EBADF);
	// A descriptor that is not a directory.
	fd = u_open("/fst/d/f", O_RDONLY);
	CHECK_EQ(sys(NR_openat, fd, (long)"x", O_RDONLY, 0), -ENOTDIR);
	CHECK_EQ(sys(NR_mkdirat, fd, (long)"x", 0755), -ENOTDIR);
	u_close(fd);
	// Flag checks.
	CHECK_EQ(sys(NR_unlinkat, dfd, (long)"d", 0x1), -EINVAL);
	CHECK_EQ(sys(NR_unlinkat, dfd, (long)"d", 0), -EISDIR);
	CHECK_EQ(sys(NR_unlinkat, dfd, (long)"h", AT_REMOVEDIR), -ENOTDIR);
	CHECK_EQ(sys(NR_linkat, dfd, (long)"h", dfd, (long)"h2", 0x1), -EINVAL);
	CHECK_EQ(u_renameat2("/fst/h", "/fst/h2", 4), -EINVAL); // no whiteouts here
	CHECK_EQ(sys(NR_faccessat2, dfd, (long)"h", 4, 0x1), -EINVAL);
	CHECK_EQ(sys(NR_faccessat2, dfd, (long)"h", 4, AT_EACCESS), 0);
	// Unprivileged, a descriptor cannot be linked by its empty name.
	fd = u_open("/fst/h", O_RDONLY);
	CHECK_EQ(u_setresuid(1000, 1000, 0), 0);
	CHECK_EQ(sys(NR_linkat, fd, (long)"", AT_FDCWD, (long)"/fst/e", AT_EMPTY_PATH), -ENOENT);
	CHECK_EQ(u_setresuid(0, 0, 0), 0);
	CHECK_EQ(sys(NR_linkat, fd, (long)"", AT_FDCWD, (long)"/fst/e", AT_EMPTY_PATH), 0);
	u_close(fd);
	CHECK_EQ(u_nlink_of("/fst/e"), 4);

	const char *const names[] = {"h", "hl", "l", "e", "d/hf", "d/f", "d/p"};
	for (const char *n : names)
		CHECK_EQ(sys(NR_unlinkat, dfd, (long)n, 0), 0);
	CHECK_EQ(sys(NR_unlinkat, dfd, (long)"d", AT_REMOVEDIR), 0);
	u_close(dfd);
}

void working_directory()
{
	CHECK_EQ(u_mkdir("/fst/w", 0755), 0);
	CHECK_EQ(u_chdir("/fst/w"), 0);
	long fd = u_open("rel", O_CREAT | O_RDWR, 0644);
	CHECK_EQ(fd >= 0, 1);
	u_close(fd);
	CHECK_EQ(u_size_of("/fst/w/rel"), 0);
	CHECK_EQ(u_size_of("../w/./rel"), 0);
	CHECK_EQ(u_chdir("rel"), -ENOTDIR);
	CHECK_EQ(u_chdir("/fst/none"), -ENOENT);
	// fchdir through a descriptor, then back by name.
	long dfd = u_open("/fst", O_RDONLY | O_DIRECTORY);
	CHECK_EQ(sys(NR_fchdir, dfd), 0);
	CHECK_EQ(u_size_of("w/rel"), 0);
	u_close(dfd);
	dfd = u_open("/fst/w/rel", O_RDONLY);
	CHECK_EQ(sys(NR_fchdir, dfd), -ENOTDIR);
	u_close(dfd);
	// Search permission is needed to enter.
	CHECK_EQ(u_chmod("/fst/w", 0600), 0);
	CHECK_EQ(u_setresuid(1000, 1000, 0), 0);
	CHECK_EQ(u_chdir("/fst/w"), -EACCES);
	CHECK_EQ(u_size_of("/fst/w/rel"), -EACCES);
	CHECK_EQ(u_setresuid(0, 0, 0), 0);
	CHECK_EQ(u_chmod("/fst/w", 0755), 0);
	// A removed working directory: nothing can be created in it.
	CHECK_EQ(u_chdir("/fst/w"), 0);
	CHECK_EQ(u_unlink("rel"), 0);
	CHECK_EQ(u_rmdir("/fst/w"), 0);
	CHECK_EQ(u_open("new", O_CREAT | O_RDWR, 0644), -ENOENT);
	CHECK_EQ(u_mkdir("sub", 0755), -ENOENT);
	CHECK_EQ(u_chdir("/"), 0);
}

void odd_names()
{
	stat64 st;
	CHECK_EQ(u_stat64("", &st), -ENOENT);
	CHECK_EQ(u_symlink("", "/fst/empty"), -ENOENT);
	CHECK_EQ(u_stat64("/fst/none/../fst", &st), -ENOENT);
	CHECK_EQ(u_stat64((const char *)16, &st), -EFAULT);
	// A name of 4096 bytes or more is refused before any lookup.
	static char longpath[4200];
	for (int i = 0; i < 4100; i++)
		longpath[i] = (i % 2) ? '/' : 'a';
	longpath[0] = '/';
	longpath[4100] = 0;
	CHECK_EQ(u_stat64(longpath, &st), -ENAMETOOLONG);
	// 4095 bytes of slashes name the root.
	for (int i = 0; i < 4095; i++)
		longpath[i] = '/';
	longpath[4095] = 0;
	CHECK_EQ(u_stat64(longpath, &st), 0);
	CHECK_EQ(st.mode & S_IFMT, S_IFDIR);
}

} // namespace

int main(int, char **)
{
	CHECK_EQ(u_mkdir("/fst", 0755), 0);
	relative_names();
	working_directory();
	odd_names();
	CHECK_EQ(u_rmdir("/fst"), 0);
	return failures;
}

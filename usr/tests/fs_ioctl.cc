// The generic ioctl commands: close-on-exec and non-blocking flags, bytes
// left to read and bytes in use, the block size, the freeze commands'
// refusals, attribute flags on a file system without them, path-only
// descriptors, and a command only the file knows reaching the file.
#include "../lib/mount.h"

enum : long { NR_ioctl = 54, NR_fcntl64 = 221, NOTTY = 25, O_PATH_ = 0x200000 };
enum : ulong {
	FIONCLEX = 0x5450, FIOCLEX = 0x5451, FIONBIO = 0x5421, FIOASYNC = 0x5452, FIOQSIZE = 0x5460,
	FIONREAD = 0x541b, FIGETBSZ = 2, FIFREEZE = 0xc0045877, FITHAW = 0xc0045878,
	FS_IOC_GETFLAGS = 0x80046601, FS_IOC_SETFLAGS = 0x40046602, FS_IOC_FSGETXATTR = 0x801c581f,
	TCGETS = 0x5401,
};

static long ioctl(long fd, ulong cmd, void *arg = 0) { return sys(NR_ioctl, fd, (long)cmd, (long)arg); }

int main(int, char **)
{
	CHECK_EQ(sys(NR_mkdir, (long)"/fi", 0755), 0);
	CHECK_EQ(mount("none", "/fi", "ramfs", 0), 0);
	char hundred[101];
	for (int i = 0; i < 100; i++)
		hundred[i] = 'a';
	hundred[100] = 0;
	CHECK_EQ(put_file("/fi/f", hundred), 100);
	long fd = sys(NR_open, (long)"/fi/f", O_RDWR);
	CHECK_EQ(fd >= 0, true);

	CHECK_EQ(ioctl(fd, FIOCLEX), 0);
	CHECK_EQ(sys(NR_fcntl64, fd, 1), 1);
	CHECK_EQ(ioctl(fd, FIONCLEX), 0);
	CHECK_EQ(sys(NR_fcntl64, fd, 1), 0);
	int on = 1;
	CHECK_EQ(ioctl(fd, FIONBIO, &on), 0);
	CHECK_EQ(sys(NR_fcntl64, fd, 3) & O_NONBLOCK, O_NONBLOCK);
	on = 0;
	CHECK_EQ(ioctl(fd, FIONBIO, &on), 0);
	CHECK_EQ(sys(NR_fcntl64, fd, 3) & O_NONBLOCK, 0);
	CHECK_EQ(ioctl(fd, FIONBIO, (void *)0xc0000000), -EFAULT);
	// Regular files have no asynchronous notification.
	on = 1;
	CHECK_EQ(ioctl(fd, FIOASYNC, &on), -NOTTY);
	on = 0;
	CHECK_EQ(ioctl(fd, FIOASYNC, &on), 0);

	int left = -1;
	CHECK_EQ(sys(NR_lseek, fd, 30, 0), 30);
	CHECK_EQ(ioctl(fd, FIONREAD, &left), 0);
	CHECK_EQ(left, 70);
	// Bytes in use: for files, directories and links only.
	long long used = -1;
	CHECK_EQ(ioctl(fd, FIOQSIZE, &used), 0);
	CHECK_EQ(used >= 0, true);
	long pipe_fds[2];
	CHECK_EQ(sys(NR_pipe, (long)pipe_fds), 0);
	CHECK_EQ(ioctl(pipe_fds[0], FIOQSIZE, &used), -NOTTY);
	// A pipe answers "bytes readable" itself.
	CHECK_EQ(sys(NR_write, pipe_fds[1], (long)"abc", 3), 3);
	CHECK_EQ(ioctl(pipe_fds[0], FIONREAD, &left), 0);
	CHECK_EQ(left, 3);
	sys(NR_close, pipe_fds[0]);
	sys(NR_close, pipe_fds[1]);
	int bsz = 0;
	CHECK_EQ(ioctl(fd, FIGETBSZ, &bsz), 0);
	CHECK_EQ(bsz, 4096);

	// ramfs cannot be frozen and keeps no attribute flags; the file does
	// not know the commands either.
	CHECK_EQ(ioctl(fd, FIFREEZE), -EOPNOTSUPP);
	unsigned int flags = 0;
	CHECK_EQ(ioctl(fd, FS_IOC_GETFLAGS, &flags), -NOTTY);
	CHECK_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), -NOTTY);
	char xattr[28];
	CHECK_EQ(ioctl(fd, FS_IOC_FSGETXATTR, xattr), -NOTTY);
	CHECK_EQ(ioctl(fd, TCGETS, xattr), -NOTTY);
	long r = in_child([fd] {
		if (sys(NR_setresuid32, 1000, 1000, 1000) != 0)
			return 100;
		return (ioctl(fd, FIFREEZE) == -EPERM ? 0 : 1) + (ioctl(fd, FITHAW) == -EPERM ? 0 : 2);
	});
	CHECK_EQ(r, 0);
	CHECK_EQ(sys(NR_close, fd), 0);

	// A path-only descriptor answers nothing.
	long pfd = sys(NR_open, (long)"/fi/f", O_PATH_);
	CHECK_EQ(pfd >= 0, true);
	CHECK_EQ(ioctl(pfd, FIOCLEX), -EBADF);
	CHECK_EQ(sys(NR_close, pfd), 0);
	CHECK_EQ(umount2("/fi", 0), 0);
	return failures;
}

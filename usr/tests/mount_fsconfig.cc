// The file-system context calls: fsopen, fsconfig and fspick, the
// messages read back from the descriptor, and the rules of each command.
#include "../lib/u.h"

enum : long { NR_fsopen = 430,
	NR_fsconfig = 431, NR_fspick = 433,
};
enum : long { ENODEV = 19, ENODATA = 61, EMSGSIZE = 90,
};
enum : long {
	SET_FLAG = 0, SET_STRING = 1, SET_BINARY = 2, SET_PATH = 3, SET_PATH_EMPTY = 4, SET_FD = 5,
	CMD_CREATE = 6, CMD_RECONFIGURE = 7, CMD_CREATE_EXCL = 8,
};


static bool same(const char *a, const char *b)
{
	for (; *a || *b; a++, b++)
		if (*a != *b)
			return false;
	return true;
}

// Reads one message into buf as a string; its length or the error.
static long message(long fd, char *buf, long size)
{
	long n = sys(NR_read, fd, (long)buf, size - 1);
	buf[n > 0 ? n : 0] = 0;
	return n;
}

static long config(long fd, long cmd, const char *key, const void *value, long aux)
{
	return sys(NR_fsconfig, fd, cmd, (long)key, (long)value, aux);
}

int main(int, char **)
{
	char buf[128];
	CHECK_EQ(sys(NR_fsopen, (long)"nosuchfs", 0), -ENODEV);
	CHECK_EQ(sys(NR_fsopen, (long)"ramfs", 0x2), -EINVAL);
	long fd = sys(NR_fsopen, (long)"ramfs", 0x1);
	CHECK_EQ(fd >= 0, true);

	// An empty log, then a bad value and the message it leaves.
	CHECK_EQ(message(fd, buf, sizeof(buf)), -ENODATA);
	CHECK_EQ(config(fd, SET_STRING, "mode", "9", 0), -EINVAL);
	CHECK_EQ(sys(NR_read, fd, (long)buf, 1), -EMSGSIZE);
	CHECK_EQ(message(fd, buf, sizeof(buf)), 30);
	CHECK_EQ(same(buf, "e ramfs: Bad value for 'mode'\n"), true);
	CHECK_EQ(message(fd, buf, sizeof(buf)), -ENODATA);

	// Table rules, checked before the descriptor is.
	CHECK_EQ(config(fd, 9, 0, 0, 0), -EOPNOTSUPP);
	CHECK_EQ(config(fd, SET_FLAG, "ro", "x", 0), -EINVAL);
	CHECK_EQ(config(fd, SET_STRING, 0, "x", 0), -EINVAL);
	CHECK_EQ(config(fd, SET_BINARY, "b", "x", 0), -EINVAL);
	CHECK_EQ(config(fd, SET_BINARY, "b", "x", 1048577), -EINVAL);
	CHECK_EQ(config(fd, SET_PATH, "p", "/", -1), -EINVAL);
	CHECK_EQ(config(fd, SET_FD, "f", 0, -1), -EINVAL);
	CHECK_EQ(config(fd, CMD_CREATE, "k", 0, 0), -EINVAL);
	CHECK_EQ(config(-1, SET_FLAG, "ro", 0, 0), -EINVAL);
	CHECK_EQ(config(1000, SET_FLAG, "ro", 0, 0), -EBADF);
	long plain = sys(NR_open, (long)"/", 0);
	CHECK_EQ(config(plain, SET_FLAG, "ro", 0, 0), -EINVAL);
	CHECK_EQ(sys(NR_close, plain), 0);

	// Good parameters: the mode, an ignored option, the source twice.
	CHECK_EQ(config(fd, SET_STRING, "mode", "1777", 0), 0);
	CHECK_EQ(config(fd, SET_STRING, "size", "10m", 0), 0);
	CHECK_EQ(config(fd, SET_STRING, "source", "ramdisk", 0), 0);
	CHECK_EQ(config(fd, SET_STRING, "source", "again", 0), -EINVAL);
	CHECK_EQ(message(fd, buf, sizeof(buf)), 19);
	CHECK_EQ(same(buf, "e Multiple sources\n"), true);
	CHECK_EQ(config(fd, SET_FLAG, "rw", 0, 0), 0);

	// Create once; afterwards no command but release is accepted.
	CHECK_EQ(config(fd, CMD_CREATE, 0, 0, 0), 0);
	CHECK_EQ(config(fd, CMD_CREATE, 0, 0, 0), -EBUSY);
	CHECK_EQ(config(fd, SET_STRING, "mode", "700", 0), -EBUSY);
	CHECK_EQ(config(fd, CMD_RECONFIGURE, 0, 0, 0), -EBUSY);
	CHECK_EQ(sys(NR_close, fd), 0);

	// ramfs makes a new instance every time, so exclusive creation works.
	fd = sys(NR_fsopen, (long)"ramfs", 0);
	CHECK_EQ(config(fd, CMD_CREATE_EXCL, 0, 0, 0), 0);
	CHECK_EQ(sys(NR_close, fd), 0);

	// fspick names the root of a mount only.
	CHECK_EQ(sys(NR_mkdir, (long)"/fspick-test", 0755), 0);
	CHECK_EQ(sys(NR_fspick, AT_FDCWD, (long)"/fspick-test", 0), -EINVAL);
	CHECK_EQ(sys(NR_fspick, AT_FDCWD, (long)"/", 0x10), -EINVAL);
	CHECK_EQ(sys(NR_fspick, AT_FDCWD, (long)"/fspick-none", 0), -ENOENT);
	long pick = sys(NR_fspick, AT_FDCWD, (long)"/", 0);
	CHECK_EQ(pick >= 0, true);
	CHECK_EQ(config(pick, SET_STRING, "mode", "x", 0), -EINVAL);
	CHECK_EQ(message(pick, buf, sizeof(buf)), 31);
	CHECK_EQ(same(buf, "e rootfs: Bad value for 'mode'\n"), true);
	CHECK_EQ(config(pick, CMD_CREATE, 0, 0, 0), -EBUSY);
	CHECK_EQ(sys(NR_close, pick), 0);
	CHECK_EQ(sys(NR_rmdir, (long)"/fspick-test"), 0);
	return failures;
}

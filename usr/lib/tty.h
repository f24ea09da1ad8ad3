// Terminal calls of the user test programs: ioctl, mount and the
// terminal commands and settings record they use.
#pragma once
#include "u.h"

// A condition that must hold.
#define CHECK_TRUE(c) CHECK_EQ((c) ? 1 : 0, 1)

enum : long { NR_ioctl = 54, NR_mount_tty = 21 };
enum : ulong {
	TCGETS = 0x5401, TCSETS = 0x5402, TCFLSH = 0x540B, TIOCSCTTY = 0x540E, TIOCGPGRP = 0x540F,
	TIOCSPGRP = 0x5410, TIOCPKT = 0x5420, TIOCNOTTY = 0x5422, TIOCGPTN = 0x80045430,
	TIOCSPTLCK = 0x40045431, TIOCSETD = 0x5423, TIOCGETD = 0x5424, TIOCGWINSZ = 0x5413, TIOCSWINSZ = 0x5414, FIONREAD = 0x541B,
};
enum : long { EIO = 5, ENOTTY = 25 };
constexpr long O_NOCTTY = 0x100;
enum : u32 { T_ISIG = 0x1, T_ICANON = 0x2, T_ECHO = 0x8, T_TOSTOP = 0x100, T_IXON = 0x400 };

struct termios_rec {
	u32 c_iflag, c_oflag, c_cflag, c_lflag;
	u8 c_line;
	u8 c_cc[19];
};
static_assert(sizeof(termios_rec) == 36);

static inline long u_ioctl(long fd, ulong cmd, long arg) { return sys(NR_ioctl, fd, (long)cmd, arg); }
static inline long u_mount(const char *src, const char *dir, const char *type, ulong flags, const void *data)
{
	return sys(NR_mount_tty, (long)src, (long)dir, (long)type, (long)flags, (long)data);
}

// Mounts devpts on /dev/pts and makes /dev/ptmx (5, 2) and /dev/tty
// (5, 0), once per boot.
static inline bool pty_setup()
{
	u_mkdir("/dev/pts", 0755);
	long r = u_mknod("/dev/ptmx", (long)S_IFCHR | 0666, (5 << 8) | 2);
	if (r && r != -EEXIST)
		return false;
	if (r == 0 && u_mount("devpts", "/dev/pts", "devpts", 0, nullptr))
		return false;
	r = u_mknod("/dev/tty", (long)S_IFCHR | 0666, (5 << 8) | 0);
	if (r && r != -EEXIST)
		return false;
	return true;
}

// Opens a new pair: the master descriptor, and the slave's number in *n.
static inline long pty_open_master(long *n)
{
	long m = u_open("/dev/ptmx", (long)O_RDWR | O_NOCTTY);
	if (m >= 0) {
		u32 v = 0;
		u_ioctl(m, TIOCGPTN, (long)&v);
		*n = (long)v;
	}
	return m;
}

static inline void pty_slave_path(char *buf, long n)
{
	const char prefix[] = "/dev/pts/";
	int i = 0;
	for (; prefix[i]; i++)
		buf[i] = prefix[i];
	char digits[12];
	int k = 0;
	do {
		digits[k++] = (char)('0' + n % 10);
		n /= 10;
	} while (n);
	while (k)
		buf[i++] = digits[--k];
	buf[i] = 0;
}

// Mount calls for the test programs: mount(2), umount2, pivot_root, the
// new mount interface, and small file helpers the mount tests share.
#pragma once

#include "u.h"

enum : long {
	NR_mount = 21,
	NR_umount = 22,
	NR_umount2 = 52,
	NR_statfs64 = 268,
	NR_pivot_root = 217,
	NR_open_tree = 428,
	NR_move_mount = 429,
	NR_fsopen = 430,
	NR_fsconfig = 431,
	NR_fsmount = 432,
	NR_fspick = 433,
	NR_mount_setattr = 442,
};

enum : long { ENODEV = 19, EROFS = 30 };

// mount(2) flags.
enum : ulong {
	MS_RDONLY = 0x1, MS_NOSUID = 0x2, MS_NODEV = 0x4, MS_NOEXEC = 0x8, MS_REMOUNT = 0x20,
	MS_NOATIME = 0x400, MS_BIND = 0x1000, MS_MOVE = 0x2000, MS_REC = 0x4000,
	MS_UNBINDABLE = 0x20000, MS_PRIVATE = 0x40000, MS_SLAVE = 0x80000, MS_SHARED = 0x100000,
};
// umount2 flags.
enum : long { MNT_FORCE = 1, MNT_DETACH = 2, MNT_EXPIRE = 4, UMOUNT_NOFOLLOW = 8 };
enum : ulong { CLONE_NEWNS = 0x20000 };

static inline long mount(const char *src, const char *target, const char *type, ulong flags,
			 const char *data = 0)
{
	return sys(NR_mount, (long)src, (long)target, (long)type, (long)flags, (long)data);
}
static inline long umount2(const char *target, long flags) { return sys(NR_umount2, (long)target, flags); }

static inline long str_len(const char *s)
{
	long n = 0;
	while (s[n])
		n++;
	return n;
}

static inline bool str_same(const char *a, const char *b)
{
	for (; *a || *b; a++, b++)
		if (*a != *b)
			return false;
	return true;
}

// Creates (or truncates) path with text; the bytes written or the error.
static inline long put_file(const char *path, const char *text, long mode = 0644)
{
	long fd = sys(NR_open, (long)path, O_WRONLY | O_CREAT | O_TRUNC, mode);
	if (fd < 0)
		return fd;
	long r = sys(NR_write, fd, (long)text, str_len(text));
	sys(NR_close, fd);
	return r;
}

// Reads a whole file of at most size - 1 bytes into buf as a string; the
// length or the error.
static inline long get_file(const char *path, char *buf, long size)
{
	long fd = sys(NR_open, (long)path, O_RDONLY);
	if (fd < 0)
		return fd;
	long total = 0, n;
	while (total < size - 1 && (n = sys(NR_read, fd, (long)(buf + total), size - 1 - total)) > 0)
		total += n;
	sys(NR_close, fd);
	buf[total] = 0;
	return total;
}

// 0 when path exists, else the error.
static inline long exists(const char *path)
{
	u32 st[24];
	return sys(NR_stat64, (long)path, (long)st);
}

// Runs fn in a child process; its exit status (fn's result), or -1 when
// it did not exit normally.
template <typename Fn> static inline long in_child(Fn fn)
{
	long pid = fork();
	if (pid == 0)
		exit((int)fn());
	int status = 0;
	if (wait4(pid, &status, 0) != pid)
		return -1;
	return (status & 0x7f) ? -1 : (status >> 8) & 0xff;
}

// Copies the line of a mount listing whose field number `field` (from 0,
// fields separated by single spaces) equals want into out, without its
// newline; false when no line matches.
static inline bool listing_line(const char *text, int field, const char *want, char *out, long size)
{
	for (const char *line = text; *line;) {
		const char *end = line;
		while (*end && *end != '\n')
			end++;
		const char *f = line;
		for (int i = 0; i < field && f < end; i++) {
			while (f < end && *f != ' ')
				f++;
			if (f < end)
				f++;
		}
		long n = 0;
		while (f + n < end && f[n] != ' ')
			n++;
		bool match = n == str_len(want);
		for (long i = 0; match && i < n; i++)
			match = f[i] == want[i];
		if (match && end - line < size) {
			for (long i = 0; i < end - line; i++)
				out[i] = line[i];
			out[end - line] = 0;
			return true;
		}
		line = *end ? end + 1 : end;
	}
	return false;
}

// The text of line after its first `skip` fields.
static inline const char *after_fields(const char *line, int skip)
{
	for (int i = 0; i < skip && *line; i++) {
		while (*line && *line != ' ')
			line++;
		if (*line)
			line++;
	}
	return line;
}

// The decimal number at *p, advancing p past it.
static inline long take_num(const char *&p)
{
	long v = 0;
	while (*p >= '0' && *p <= '9')
		v = v * 10 + (*p++ - '0');
	return v;
}

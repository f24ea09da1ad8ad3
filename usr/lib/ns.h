// Namespaces for the test programs: the clone and unshare flags, and the
// /proc files of user namespaces through a /proc mount of the tests' own.
#pragma once

#include "u.h"
#include "procfs.h"

enum : ulong {
	CLONE_NEWUSER = 0x10000000,
	CLONE_NEWIPC_NS = 0x08000000,
};
enum : long { ENOSPC_NS = 28 };

#define NS_PROC "/nsproc"
static inline void ns_mount_proc()
{
	stat64 st;
	if (u_stat64(NS_PROC "/self", &st) == 0)
		return;
	u_mkdir(NS_PROC, 0555);
	proc_mount(NS_PROC, nullptr);
}

// Writes text at position 0 of an open file: the count or the error.
static inline long ns_write_fd(long fd, const char *text) { return u_write(fd, text, u_strlen(text)); }

// Opens path, writes text, closes: the count or the error.
static inline long ns_write(const char *path, const char *text)
{
	long fd = u_open(path, 2);
	if (fd < 0)
		return fd;
	long n = ns_write_fd(fd, text);
	u_close(fd);
	return n;
}

// Whether the file reads exactly want.
static inline bool ns_file_is(const char *path, const char *want)
{
	char buf[256];
	long fd = u_open(path, 0);
	if (fd < 0)
		return false;
	long n = u_read(fd, buf, sizeof(buf) - 1);
	u_close(fd);
	if (n < 0)
		return false;
	buf[n] = 0;
	return u_streq(buf, want);
}

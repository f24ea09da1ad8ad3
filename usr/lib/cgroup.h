// Control groups for the test programs: a cgroup2 mount of the tests' own,
// and small file helpers over it.
#pragma once

#include "u.h"
#include "procfs.h"

enum : long {
	EINVAL_CG = 22, EBUSY_CG = 16, EAGAIN_CG = 11, ENOENT_CG = 2, ERANGE_CG = 34, ESRCH_CG = 3,
	EOPNOTSUPP_CG = 95, ENODEV_CG = 19, EACCES_CG = 13, EEXIST_CG = 17,
};
enum : ulong { CLONE_NEWCGROUP = 0x02000000 };

#define CG_ROOT "/cgtest"
#define CG_PROC "/cgproc"

// Mounts cgroup2 at CG_ROOT and /proc at CG_PROC (once): 0 or the error.
static inline long cg_mount()
{
	stat64 st;
	if (u_stat64(CG_ROOT "/cgroup.procs", &st) == 0)
		return 0;
	(void)u_mkdir(CG_ROOT, 0755);
	long r = sys(21, (long)"none", (long)CG_ROOT, (long)"cgroup2", 0, 0);
	if (r)
		return r;
	if (u_stat64(CG_PROC "/self", &st))
		r = proc_mount(CG_PROC, nullptr);
	return r;
}

// Reads the whole file into buf (NUL-ended): the length or the error.
static inline long cg_read(const char *path, char *buf, long size)
{
	long fd = u_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	long n = 0;
	for (;;) {
		long r = u_read(fd, buf + n, (ulong)(size - 1 - n));
		if (r < 0) {
			n = r;
			break;
		}
		if (r == 0)
			break;
		n += r;
	}
	u_close(fd);
	if (n >= 0)
		buf[n] = 0;
	return n;
}

// Whether the file reads exactly want.
static inline bool cg_is(const char *path, const char *want)
{
	char buf[512];
	return cg_read(path, buf, sizeof(buf)) >= 0 && u_streq(buf, want);
}

// One write of text: the count or the error.
static inline long cg_write(const char *path, const char *text)
{
	long fd = u_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = u_write(fd, text, u_strlen(text));
	u_close(fd);
	return r;
}

// Writes a process or thread id.
static inline long cg_write_pid(const char *path, long pid)
{
	char num[16];
	proc_utoa((ulong)pid, num);
	return cg_write(path, num);
}

// clone3 with CLONE_INTO_CGROUP: like fork (the child goes on on the same
// stack), starting in the group open as cgroup_fd. The child's pid, 0 in
// the child, or the error.
enum : ulong { CLONE_INTO_CGROUP_LO = 0, CLONE_INTO_CGROUP_HI = 2 };
struct clone3_args_rec {
	u64 flags, pidfd, child_tid, parent_tid, exit_signal, stack, stack_size, tls, set_tid, set_tid_size,
		cgroup;
};
static_assert(sizeof(clone3_args_rec) == 88);
static inline long cg_fork_into(long cgroup_fd)
{
	clone3_args_rec a = {};
	a.flags = (u64)CLONE_INTO_CGROUP_HI << 32;
	a.exit_signal = 17;
	a.cgroup = (u64)cgroup_fd;
	return sys_int80(435, (long)&a, (long)sizeof(a));
}

// Helpers of the /proc test programs: mounting, listings as name arrays,
// numbers as text.
#pragma once

#include "u.h"

enum : long { NR_mount = 21, NR_umount2 = 52 };
enum : long { EPERM_ = 1, ESRCH_ = 3, ENOMEM_ = 12, EACCES_ = 13, EROFS_ = 30 };

static inline long proc_mount(const char *dir, const char *options)
{
	(void)u_mkdir(dir, 0555);
	return sys(NR_mount, (long)"proc", (long)dir, (long)"proc", 0, (long)options);
}

static inline long proc_umount(const char *dir) { return sys(NR_umount2, (long)dir, 0); }

// Decimal text of v into out (at least 12 bytes); the length.
static inline long proc_utoa(ulong v, char *out)
{
	char tmp[12];
	long n = 0;
	do {
		tmp[n++] = (char)('0' + v % 10);
		v /= 10;
	} while (v);
	for (long i = 0; i < n; i++)
		out[i] = tmp[n - 1 - i];
	out[n] = 0;
	return n;
}

// Joins up to three parts into out.
static inline const char *proc_path(char *out, const char *a, const char *b = "", const char *c = "")
{
	char *p = out;
	const char *parts[] = {a, b, c};
	for (const char *s : parts)
		while (*s)
			*p++ = *s++;
	*p = 0;
	return out;
}

struct proc_listing {
	int count;
	char names[512][32];
};

// Every name of the directory at path, in listing order, through small
// getdents64 buffers so that the listing is resumed many times. The count,
// or a negative error.
static inline long proc_list(const char *path, proc_listing *out, ulong bufsize = 96)
{
	long fd = u_open(path, O_RDONLY | O_DIRECTORY);
	if (fd < 0)
		return fd;
	out->count = 0;
	char buf[512];
	for (;;) {
		long n = u_getdents64(fd, buf, bufsize);
		if (n < 0) {
			u_close(fd);
			return n;
		}
		if (n == 0)
			break;
		for (long off = 0; off < n;) {
			unsigned short reclen = *(unsigned short *)(buf + off + 16);
			const char *name = buf + off + 19;
			if (out->count < 512) {
				ulong i = 0;
				for (; name[i] && i < 31; i++)
					out->names[out->count][i] = name[i];
				out->names[out->count][i] = 0;
				out->count++;
			}
			off += reclen;
		}
	}
	u_close(fd);
	return out->count;
}

static inline int proc_find(const proc_listing *l, const char *name)
{
	for (int i = 0; i < l->count; i++)
		if (u_streq(l->names[i], name))
			return i;
	return -1;
}

// The number a name stands for, or -1.
static inline long proc_atoi(const char *s)
{
	if (!*s)
		return -1;
	long v = 0;
	for (; *s; s++) {
		if (*s < '0' || *s > '9')
			return -1;
		v = v * 10 + (*s - '0');
	}
	return v;
}

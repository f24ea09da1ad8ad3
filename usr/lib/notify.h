// Notification and event descriptors for the user tests: inotify,
// fanotify, eventfd, timerfd and signalfd calls with their records.
#pragma once

#include "u.h"

enum : long {
	NR_inotify_init = 291,
	NR_inotify_add_watch = 292,
	NR_inotify_rm_watch = 293,
	NR_inotify_init1 = 332,
	NR_fanotify_init = 338,
	NR_fanotify_mark = 339,
	NR_signalfd = 321,
	NR_timerfd_create = 322,
	NR_eventfd = 323,
	NR_timerfd_settime32 = 325,
	NR_timerfd_gettime32 = 326,
	NR_signalfd4 = 327,
	NR_eventfd2 = 328,
	NR_timerfd_gettime = 410,
	NR_timerfd_settime = 411,
	NR_ioctl_ = 54,
	NR_fcntl64_ = 221,
};

enum : long { ECANCELED = 125, ENOSPC_ = 28, ENODEV = 19 };

enum : long { O_NONBLOCK_ = 0x800, O_CLOEXEC_ = 0x80000 };

// ---- eventfd ----
enum : long { EFD_SEMAPHORE = 1 };
static inline long u_eventfd2(u32 count, long flags) { return sys(NR_eventfd2, count, flags); }
static inline long u_efd_write(long fd, u64 v) { return u_write(fd, &v, sizeof(v)); }
static inline long u_efd_read(long fd, u64 *v) { return u_read(fd, v, sizeof(*v)); }

// ---- timerfd ----
enum : long { CLOCK_REALTIME_ = 0, CLOCK_MONOTONIC_ = 1, CLOCK_BOOTTIME_ = 7, CLOCK_REALTIME_ALARM_ = 8 };
enum : long { TFD_TIMER_ABSTIME = 1, TFD_TIMER_CANCEL_ON_SET = 2 };
// The 64-bit-time timer value.
struct itimerspec64_rec {
	long long interval_sec, interval_nsec;
	long long value_sec, value_nsec;
};
static_assert(sizeof(itimerspec64_rec) == 32);
static inline long u_timerfd_create(long clock, long flags) { return sys(NR_timerfd_create, clock, flags); }
static inline long u_timerfd_settime(long fd, long flags, const itimerspec64_rec *v, itimerspec64_rec *old)
{
	return sys(NR_timerfd_settime, fd, flags, (long)v, (long)old);
}
static inline long u_timerfd_gettime(long fd, itimerspec64_rec *v) { return sys(NR_timerfd_gettime, fd, (long)v); }

// ---- signalfd ----
struct signalfd_siginfo_rec {
	u32 ssi_signo;
	int ssi_errno;
	int ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	int ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	int ssi_status;
	int ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	unsigned short ssi_addr_lsb;
	unsigned short pad2;
	int ssi_syscall;
	u64 ssi_call_addr;
	u32 ssi_arch;
	u8 pad[28];
} __attribute__((packed));
static_assert(sizeof(signalfd_siginfo_rec) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo_rec, ssi_int) == 44);
static_assert(__builtin_offsetof(signalfd_siginfo_rec, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_siginfo_rec, ssi_arch) == 96);
static inline long u_signalfd4(long fd, const u64 *mask, long size, long flags)
{
	return sys(NR_signalfd4, fd, (long)mask, size, flags);
}

// ---- inotify ----
enum : u32 {
	IN_ACCESS = 0x1, IN_MODIFY = 0x2, IN_ATTRIB = 0x4, IN_CLOSE_WRITE = 0x8, IN_CLOSE_NOWRITE = 0x10,
	IN_OPEN = 0x20, IN_MOVED_FROM = 0x40, IN_MOVED_TO = 0x80, IN_CREATE = 0x100, IN_DELETE = 0x200,
	IN_DELETE_SELF = 0x400, IN_MOVE_SELF = 0x800, IN_ALL_EVENTS = 0xfff, IN_UNMOUNT = 0x2000,
	IN_Q_OVERFLOW = 0x4000, IN_IGNORED = 0x8000, IN_ONLYDIR = 0x01000000, IN_DONT_FOLLOW = 0x02000000,
	IN_EXCL_UNLINK = 0x04000000, IN_MASK_CREATE = 0x10000000, IN_MASK_ADD = 0x20000000,
	IN_ISDIR = 0x40000000, IN_ONESHOT = 0x80000000,
};
struct inotify_event_rec {
	int wd;
	u32 mask;
	u32 cookie;
	u32 len;
	char name[];
};
static_assert(sizeof(inotify_event_rec) == 16);
static inline long u_inotify_init1(long flags) { return sys(NR_inotify_init1, flags); }
static inline long u_inotify_add_watch(long fd, const char *path, u32 mask)
{
	return sys(NR_inotify_add_watch, fd, (long)path, (long)mask);
}
static inline long u_inotify_rm_watch(long fd, long wd) { return sys(NR_inotify_rm_watch, fd, wd); }

// ---- dnotify ----
enum : long { F_NOTIFY = 1026 };
enum : unsigned long {
	DN_ACCESS = 0x1, DN_MODIFY = 0x2, DN_CREATE = 0x4, DN_DELETE = 0x8, DN_RENAME = 0x10,
	DN_ATTRIB = 0x20, DN_MULTISHOT = 0x80000000ul,
};

// ---- fanotify ----
enum : u32 {
	FAN_CLOEXEC = 0x1, FAN_NONBLOCK = 0x2, FAN_CLASS_NOTIF = 0x0, FAN_CLASS_CONTENT = 0x4,
	FAN_UNLIMITED_QUEUE = 0x10, FAN_REPORT_TID = 0x100, FAN_REPORT_FID = 0x200,
	FAN_REPORT_DIR_FID = 0x400, FAN_REPORT_NAME = 0x800,
};
enum : u32 {
	FAN_MARK_ADD = 0x1, FAN_MARK_REMOVE = 0x2, FAN_MARK_MOUNT = 0x10, FAN_MARK_FLUSH = 0x80,
	FAN_MARK_FILESYSTEM = 0x100,
};
enum : u32 {
	FAN_ACCESS = 0x1, FAN_MODIFY = 0x2, FAN_CLOSE_WRITE = 0x8, FAN_CLOSE_NOWRITE = 0x10, FAN_OPEN = 0x20,
	FAN_CREATE = 0x100, FAN_Q_OVERFLOW = 0x4000, FAN_FS_ERROR = 0x8000, FAN_OPEN_PERM = 0x10000,
	FAN_ACCESS_PERM = 0x20000, FAN_EVENT_ON_CHILD = 0x08000000, FAN_ONDIR = 0x40000000,
};
enum : int { FAN_EVENT_INFO_TYPE_FID = 1, FAN_EVENT_INFO_TYPE_DFID_NAME = 2, FAN_EVENT_INFO_TYPE_DFID = 3 };
struct fanotify_event_metadata_rec {
	u32 event_len;
	u8 vers;
	u8 reserved;
	unsigned short metadata_len;
	u64 mask;
	int fd;
	int pid;
} __attribute__((packed));
static_assert(sizeof(fanotify_event_metadata_rec) == 24);
struct fanotify_fid_info_rec {
	u8 info_type;
	u8 pad;
	unsigned short len;
	u32 fsid[2];
	u32 handle_bytes;
	int handle_type;
	u8 handle[];
};
static_assert(sizeof(fanotify_fid_info_rec) == 20);
static inline long u_fanotify_init(u32 flags, u32 event_f_flags)
{
	return sys(NR_fanotify_init, flags, event_f_flags);
}
static inline long u_fanotify_mark(long fd, u32 flags, u64 mask, long dfd, const char *path)
{
	return sys(NR_fanotify_mark, fd, flags, (long)(u32)mask, (long)(u32)(mask >> 32), dfd, (long)path);
}

// POSIX message queues for the test programs: the six calls (both time-out
// widths of send and receive), the attribute and notification records.
#pragma once

#include "u.h"

enum : long {
	NR_mq_open = 277,
	NR_mq_unlink = 278,
	NR_mq_timedsend_time32 = 279,
	NR_mq_timedreceive_time32 = 280,
	NR_mq_notify = 281,
	NR_mq_getsetattr = 282,
	NR_mq_timedsend = 418,
	NR_mq_timedreceive = 419,
};

enum : long { EAGAIN_ = 11, EBADF_ = 9, EBUSY_ = 16, EMFILE_ = 24, ENOSPC_ = 28, EMSGSIZE_ = 90, ETIMEDOUT_ = 110 };

enum : long { MQ_RDONLY = 0, MQ_WRONLY = 1, MQ_RDWR = 2, MQ_CREAT = 0x40, MQ_EXCL = 0x80, MQ_NONBLOCK = 0x800 };

enum : int { SI_MESGQ = -3 };

struct mq_attr_rec {
	long flags, maxmsg, msgsize, curmsgs;
	long reserved[4];
};
static_assert(sizeof(mq_attr_rec) == 32);

struct sigevent_mq_rec {
	int value;
	int signo;
	int notify;
	int rest[13];
};
static_assert(sizeof(sigevent_mq_rec) == 64);

static inline long mq_open(const char *name, long flags, long mode = 0600, const mq_attr_rec *attr = nullptr)
{
	return sys_int80(NR_mq_open, (long)name, flags, mode, (long)attr);
}
static inline long mq_unlink(const char *name) { return sys_int80(NR_mq_unlink, (long)name); }
static inline long mq_send(long q, const void *text, ulong len, unsigned prio, const timespec_rec *abs = nullptr)
{
	return sys_int80(NR_mq_timedsend_time32, q, (long)text, (long)len, (long)prio, (long)abs);
}
static inline long mq_receive(long q, void *buf, ulong len, unsigned *prio, const timespec_rec *abs = nullptr)
{
	return sys_int80(NR_mq_timedreceive_time32, q, (long)buf, (long)len, (long)prio, (long)abs);
}
static inline long mq_send64(long q, const void *text, ulong len, unsigned prio, const timespec64_rec *abs)
{
	return sys_int80(NR_mq_timedsend, q, (long)text, (long)len, (long)prio, (long)abs);
}
static inline long mq_receive64(long q, void *buf, ulong len, unsigned *prio, const timespec64_rec *abs)
{
	return sys_int80(NR_mq_timedreceive, q, (long)buf, (long)len, (long)prio, (long)abs);
}
static inline long mq_notify(long q, const sigevent_mq_rec *ev) { return sys_int80(NR_mq_notify, q, (long)ev); }
static inline long mq_getsetattr(long q, const mq_attr_rec *nattr, mq_attr_rec *oattr)
{
	return sys_int80(NR_mq_getsetattr, q, (long)nattr, (long)oattr);
}

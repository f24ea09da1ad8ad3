// POSIX message queues: named queues of prioritised messages, each a file
// of the "mqueue" file system, one instance per IPC namespace.
#pragma once

#include <omvek/types.h>

struct ipc_namespace;
struct entry_register_frame;

// The queue attributes as user space reads and writes them.
struct mq_attr_record {
	s32 mq_flags;	// only O_NONBLOCK (0x800) means anything
	s32 mq_maxmsg;
	s32 mq_msgsize;
	s32 mq_curmsgs;
	s32 reserved[4];
};
static_assert(sizeof(mq_attr_record) == 32);

// The notification request of mq_notify (a 64-byte sigevent).
struct mq_notify_request {
	u32 value;	// integer or pointer handed to the owner
	int signo;	// signal number, or the netlink descriptor for thread notification
	int notify;	// MQ_NOTIFY_SIGNAL, MQ_NOTIFY_NONE or MQ_NOTIFY_THREAD
	u8 rest[52];
};
static_assert(sizeof(mq_notify_request) == 64);

enum : int { MQ_NOTIFY_SIGNAL = 0, MQ_NOTIFY_NONE = 1, MQ_NOTIFY_THREAD = 2 };

// Fixed bounds of every namespace.
#define MQ_PRIO_MAX 32768
#define HARD_MSGMAX 65536
#define HARD_MSGSIZEMAX 16777216
#define MQUEUE_MAGIC 0x19800202
// Defaults and lower bounds of the per-namespace limits.
#define DFLT_QUEUESMAX 256
#define DFLT_MSG 10
#define DFLT_MSGMAX 10
#define DFLT_MSGSIZE 8192
#define DFLT_MSGSIZEMAX 8192
#define MIN_MSGMAX 1
#define MIN_MSGSIZEMAX 128
#define NOTIFY_COOKIE_LEN 32

// Sets the namespace's queue limits to the defaults and makes its internal
// mount: 0 or the mount's error.
[[nodiscard]] int mq_init_ns(ipc_namespace *ns);
// Cuts the namespace's superblock loose from the dying namespace; called
// with mq_lock held.
void mq_clear_sbinfo(ipc_namespace *ns);
// Releases the namespace's internal mount (namespace teardown).
void mq_put_mnt(ipc_namespace *ns);

long __ia32_sys_mq_open(entry_register_frame *regs);
long __ia32_sys_mq_unlink(entry_register_frame *regs);
long __ia32_sys_mq_timedsend(entry_register_frame *regs);
long __ia32_sys_mq_timedreceive(entry_register_frame *regs);
long __ia32_sys_mq_timedsend_time32(entry_register_frame *regs);
long __ia32_sys_mq_timedreceive_time32(entry_register_frame *regs);
long __ia32_sys_mq_notify(entry_register_frame *regs);
long __ia32_sys_mq_getsetattr(entry_register_frame *regs);

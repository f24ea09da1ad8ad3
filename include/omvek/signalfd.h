// signalfd: signals read from a descriptor as fixed 128-byte records.
#pragma once

#include <omvek/types.h>
#include <omvek/wait.h>

struct sighand;
struct task_struct;

#define SFD_CLOEXEC	0x80000u
#define SFD_NONBLOCK	0x800u

// The record a read returns, little-endian; unused bytes are zero.
struct signalfd_siginfo {
	u32 ssi_signo;
	s32 ssi_errno;
	s32 ssi_code;
	u32 ssi_pid;
	u32 ssi_uid;
	s32 ssi_fd;
	u32 ssi_tid;
	u32 ssi_band;
	u32 ssi_overrun;
	u32 ssi_trapno;
	s32 ssi_status;
	s32 ssi_int;
	u64 ssi_ptr;
	u64 ssi_utime;
	u64 ssi_stime;
	u64 ssi_addr;
	u16 ssi_addr_lsb;
	u16 __pad2;
	s32 ssi_syscall;
	u64 ssi_call_addr;
	u32 ssi_arch;
	u8 __pad[28];
} __attribute__((packed));
static_assert(sizeof(signalfd_siginfo) == 128);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_ptr) == 48);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_addr_lsb) == 80);
static_assert(__builtin_offsetof(signalfd_siginfo, ssi_arch) == 96);

// A signal was queued for the process of t: wake its signalfd readers.
static inline void signalfd_notify(waitqueue_head *signalfd_wqh)
{
	if (waitqueue_active(signalfd_wqh))
		wake_up(signalfd_wqh);
}

// The last reference of a signal-action table goes: pollers still hooked
// on its signalfd queue detach themselves.
void signalfd_cleanup(sighand *sighand);

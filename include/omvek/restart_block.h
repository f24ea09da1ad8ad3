// The record a system call interrupted by a signal leaves behind, so that
// restart_syscall can carry on where it stopped.
#pragma once

#include <omvek/types.h>

#ifndef __user
#define __user
#endif

struct __kernel_timespec;
struct old_timespec32;

// Where an interrupted sleep reports the time left.
enum timespec_type : int {
	TT_NONE = 0,
	TT_NATIVE = 1,	// 64-bit timespec
	TT_COMPAT = 2,	// 32-bit timespec
};

struct restart_record {
	unsigned long arch_data;
	long (*fn)(restart_record *);
	union {
		struct {
			int clockid;
			timespec_type type;
			union {
				__kernel_timespec __user *rmtp;
				old_timespec32 __user *compat_rmtp;
			};
			u64 expires;
		} nanosleep;
		struct {
			void __user *ufds;
			unsigned int nfds;
			int has_timeout;
			s32 tv_sec;		// absolute monotonic end
			long tv_nsec;
		} poll;
		struct {
			u32 __user *uaddr;
			u32 val;
			u32 flags;	// FLAGS_* of the futex code
			u32 bitset;
			u64 time;	// absolute, with FLAGS_HAS_TIMEOUT
		} futex;
	};
};

// The default restart function: nothing to restart.
long do_no_restart_syscall(restart_record *parm);

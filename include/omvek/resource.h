// Resource limits and usage: the user records and the engines behind the
// limit and usage calls.
#pragma once

#include <omvek/time.h>
#include <omvek/types.h>

struct task_struct;
struct rlimit;
struct rusage;

// The limit pair of prlimit64; values of 0xffffffff or more mean infinity.
struct rlimit64 {
	u64 rlim_cur;
	u64 rlim_max;
};
static_assert(sizeof(rlimit64) == 16);

#define RLIM64_INFINITY (~0ull)
#define RLIMIT_FSIZE 1
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_LOCKS 10
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14

// The usage record's fields: 18 words, the layout of rusage.
struct rusage_fields {
	old_timeval32 ru_utime;
	old_timeval32 ru_stime;
	s32 ru_maxrss;		// KiB
	s32 ru_ixrss, ru_idrss, ru_isrss;
	s32 ru_minflt, ru_majflt, ru_nswap;
	s32 ru_inblock, ru_oublock;
	s32 ru_msgsnd, ru_msgrcv;
	s32 ru_nsignals;
	s32 ru_nvcsw, ru_nivcsw;
};
static_assert(sizeof(rusage_fields) == 72);

#define RUSAGE_SELF 0
#define RUSAGE_CHILDREN (-1)
#define RUSAGE_BOTH (-2)	// self and children, for callers in the kernel
#define RUSAGE_THREAD 1

// Reads (old_rlim) and/or sets (new_rlim) limit resource of tsk's process;
// 0, -EINVAL or -EPERM.
[[nodiscard]] int do_prlimit(task_struct *tsk, unsigned int resource, rlimit *new_rlim, rlimit *old_rlim);
// The process's user and system time in nanoseconds: its threads' run
// time, split as the tick saw it.
void thread_group_cputime_adjusted(task_struct *p, u64 *ut, u64 *st);
// One thread's user and system time in nanoseconds, split the same way.
void task_cputime_adjusted(task_struct *t, u64 *ut, u64 *st);
// Fills r with the usage of p (who: RUSAGE_*).
void getrusage(task_struct *p, int who, rusage *r);

// The vDSO's time data: two records on the read-only data page that user
// space reads under their sequence counters, and the kernel's writers.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>

struct timekeeper;

struct vdso_timestamp {
	u64 sec;
	u64 nsec;	// shifted left by the record's shift for the high-resolution clocks
};

// Record 0: the high-resolution and coarse clocks; record 1: the raw clock.
struct vdso_time_data {
	u32 seq;		// odd while an update is in progress
	s32 clock_mode;		// 0: read the clocks through the system call
	u64 cycle_last;
	u64 mask;
	u32 mult;
	u32 shift;
	vdso_timestamp basetime[12];
	s32 tz_minuteswest;	// record 0 only
	s32 tz_dsttime;
	u32 hrtimer_res;
	u32 unused;
};
static_assert(sizeof(vdso_time_data) == 240);
static_assert(__builtin_offsetof(vdso_time_data, basetime) == 32);
static_assert(__builtin_offsetof(vdso_time_data, tz_minuteswest) == 224);

// The data page: the time records start at byte 128.
struct vvar_page_layout {
	u8 head[128];
	vdso_time_data time[2];
	u8 tail[4096 - 128 - 2 * sizeof(vdso_time_data)];
};
static_assert(sizeof(vvar_page_layout) == 4096);
static_assert(__builtin_offsetof(vvar_page_layout, time) == 128);

extern vvar_page_layout vvar_page;

// After every timekeeping update, with the timekeeper lock held.
void update_vsyscall(const timekeeper *tk);
// After a timezone change.
void update_vsyscall_tz(void);
// Counts one suspend of t in the histogram (bin 0 under a second, bin n for
// 2^(n-1) to 2^n - 1 seconds, bin 31 from 2^30 s).
void tk_debug_account_sleep_time(const timespec64 *t);
unsigned int tk_debug_sleep_time_count(unsigned int bin);

// Time records: conversions between the kernel's time units, calendar
// conversion, and the copies of time records to and from user space.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>

#ifndef __user
#define __user
#endif

// A broken-down time as time64_to_tm fills it.
struct tm_record {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;   // 0-11
	long tm_year; // years since 1900
	int tm_wday;  // 0 = Sunday
	int tm_yday;  // 0-365
};

void time64_to_tm(time64_t totalsecs, int offset, tm_record *result);

// The architecture's timer set-up during start-up: the interrupt
// controller of the boot processor and the clock hardware.
void time_init(void);

// Seconds and microseconds, as the oldest calls return them.
struct kernel_old_timeval {
	long tv_sec;
	long tv_usec;
};

// An interval timer's setting: period and first expiry.
struct itimerspec64 {
	timespec64 it_interval;
	timespec64 it_value;
};

// User-space layouts of the system-call interface (little-endian).
struct __kernel_timespec {
	s64 tv_sec;
	s64 tv_nsec;		// only the low 32 bits are read
};
static_assert(sizeof(__kernel_timespec) == 16);

struct old_timespec32 {
	s32 tv_sec;
	s32 tv_nsec;
};
static_assert(sizeof(old_timespec32) == 8);

struct __kernel_itimerspec {
	__kernel_timespec it_interval;
	__kernel_timespec it_value;
};
static_assert(sizeof(__kernel_itimerspec) == 32);

struct old_itimerspec32 {
	old_timespec32 it_interval;
	old_timespec32 it_value;
};
static_assert(sizeof(old_itimerspec32) == 16);

struct old_timeval32 {
	s32 tv_sec;
	s32 tv_usec;
};
static_assert(sizeof(old_timeval32) == 8);

struct timezone_record {
	s32 tz_minuteswest;
	s32 tz_dsttime;
};
static_assert(sizeof(timezone_record) == 8);

// Seconds since 1970-01-01 00:00:00 of a Gregorian date and time (month
// 1-12).
time64_t mktime64(unsigned int year, unsigned int mon, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec);

// ns as seconds and microseconds, the remainder never negative.
kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec);

// The normalised sum; the largest time (TIME64_MAX, 0) when the seconds
// overflow.
timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs);

// Copies to and from user space: 0, or -EFAULT on a bad address.
[[nodiscard]] int get_timespec64(timespec64 *ts, const __kernel_timespec __user *uts);
[[nodiscard]] int put_timespec64(const timespec64 *ts, __kernel_timespec __user *uts);
[[nodiscard]] int get_old_timespec32(timespec64 *ts, const old_timespec32 __user *uts);
[[nodiscard]] int put_old_timespec32(const timespec64 *ts, old_timespec32 __user *uts);
[[nodiscard]] int get_itimerspec64(itimerspec64 *it, const __kernel_itimerspec __user *uit);
[[nodiscard]] int put_itimerspec64(const itimerspec64 *it, __kernel_itimerspec __user *uit);
[[nodiscard]] int get_old_itimerspec32(itimerspec64 *it, const old_itimerspec32 __user *uit);
[[nodiscard]] int put_old_itimerspec32(const itimerspec64 *it, old_itimerspec32 __user *uit);

// The system timezone: set by settimeofday, read by gettimeofday.
extern timezone_record system_timezone;
// settimeofday's core (either may be null): 0, -EINVAL or -EPERM.
[[nodiscard]] int do_sys_settimeofday64(const timespec64 *tv, const timezone_record *tz);

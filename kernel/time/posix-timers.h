// The operation table every POSIX clock id resolves to.
#pragma once

#include <omvek/types.h>
#include <omvek/ktime.h>

typedef int clockid_t;
struct timex_record;
struct posix_timer;
struct itimerspec64;

// clock_nanosleep flag: the time is absolute.
#define TIMER_ABSTIME 0x01

// An empty slot means the clock does not support the operation.
struct posix_clock_ops_table {
	int (*get_resolution)(clockid_t which_clock, timespec64 *tp);
	int (*set_time)(clockid_t which_clock, const timespec64 *tp);
	int (*get_timespec)(clockid_t which_clock, timespec64 *tp);
	ktime_t (*get_ktime)(clockid_t which_clock);
	int (*adjust_clock)(clockid_t which_clock, timex_record *tx);
	int (*create_timer)(posix_timer *timer);
	int (*nanosleep_op)(clockid_t which_clock, int flags, const timespec64 *tp);
	int (*set_timer)(posix_timer *timer, int flags, itimerspec64 *new_setting, itimerspec64 *old_setting);
	int (*delete_timer)(posix_timer *timer);
	void (*get_timer)(posix_timer *timer, itimerspec64 *cur_setting);
	void (*rearm_timer)(posix_timer *timer);
	s64 (*forward_timer)(posix_timer *timer, ktime_t now);
	ktime_t (*remaining_time)(posix_timer *timer, ktime_t now);
	int (*try_cancel_timer)(posix_timer *timer);
	void (*start_timer_op)(posix_timer *timer, ktime_t expires, bool absolute, bool sigev_none);
	void (*wait_timer_expiry)(posix_timer *timer);
};

// The table of a clock id, or null.
const posix_clock_ops_table *clock_ops_for_id(clockid_t id);
// adjtimex on a clock: the adjust slot's result, -EINVAL or -EOPNOTSUPP.
int do_clock_adjtime(clockid_t which_clock, timex_record *ktx);

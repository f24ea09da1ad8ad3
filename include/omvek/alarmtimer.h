// Alarm timers: high-resolution timers on wall or boot time that, once a
// wake-up clock chip exists, would also wake a suspended system.
#pragma once

#include <omvek/types.h>
#include <omvek/hrtimer.h>
#include <omvek/ktime.h>
#include <omvek/timerqueue.h>

enum alarmtimer_type : int {
	ALARM_REALTIME = 0,
	ALARM_BOOTTIME = 1,
	ALARM_NUMTYPE = 2,
};

enum alarmtimer_restart : int {
	ALARMTIMER_NORESTART = 0,
	ALARMTIMER_RESTART = 1,
};

#define ALARMTIMER_STATE_ENQUEUED 0x01u

// An alarm, embedded in its user's record. data is the sleeping task of an
// alarm sleep.
struct alarm {
	timerqueue_node node;
	hrtimer timer;
	alarmtimer_restart (*function)(alarm *a, ktime_t now);
	alarmtimer_type type;
	unsigned int state;
	void *data;
};

void alarm_init(alarm *a, alarmtimer_type type, alarmtimer_restart (*function)(alarm *, ktime_t));
void alarm_start(alarm *a, ktime_t start);
void alarm_start_relative(alarm *a, ktime_t start);
void alarm_restart(alarm *a);
// The hrtimer result: negative while the callback runs; else the alarm is
// off its queue.
int alarm_try_to_cancel(alarm *a);
int alarm_cancel(alarm *a);
// Moves the expiry past now by whole intervals; the number of intervals.
u64 alarm_forward(alarm *a, ktime_t now, ktime_t interval);
u64 alarm_forward_now(alarm *a, ktime_t interval);
ktime_t alarm_expires_remaining(const alarm *a);
// The current time of a type's base.
ktime_t alarm_base_now(alarmtimer_type type);

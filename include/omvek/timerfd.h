// timerfd: timers whose expirations are read from a descriptor.
#pragma once

#define TFD_CLOEXEC		0x80000u
#define TFD_NONBLOCK		0x800u
#define TIMERFD_ABSOLUTE	0x1u
#define TIMERFD_CANCEL_ON_CLOCK_SET 0x2u
#define TFD_SETTIME_FLAGS	(TIMERFD_ABSOLUTE | TIMERFD_CANCEL_ON_CLOCK_SET)

// The real-time clock was set: cancel-on-set timers wake their readers
// with -ECANCELED. Called by timekeeping.
void timerfd_clock_was_set(void);
// After resume: the clock-set check runs from a work item.
void timerfd_resume(void);

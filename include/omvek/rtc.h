// Real-time-clock calendar time. The clocks themselves, their drivers'
// operations and the calendar arithmetic are in omvek/rtc_class.h.
#pragma once

#include <omvek/types.h>

struct rtc_time_record {
	s32 tm_sec;
	s32 tm_min;
	s32 tm_hour;
	s32 tm_mday;
	s32 tm_mon;  // 0-based
	s32 tm_year; // years since 1900
	s32 tm_wday;
	s32 tm_yday;
	s32 tm_isdst;
};
static_assert(sizeof(rtc_time_record) == 36);

// Calendar conversion of seconds since the epoch.
//
// stand-in(kernel/time): timekeeping and clocks; only the conversion is here.
#pragma once

#include <omvek/types.h>

typedef s64 time64_t;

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

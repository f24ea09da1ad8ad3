// Calendar conversion of seconds since the epoch.
#include <omvek/time.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>

namespace {

constexpr int days_before_month[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

} // namespace

// Breaks totalsecs + offset down into a calendar date and time of day.
// Exact for about five million years either side of 1970; uses no 64-bit
// division.
void time64_to_tm(time64_t totalsecs, int offset, tm_record *result)
{
	s64 secs = totalsecs + offset;
	u32 rem;
	s64 days;

	if (secs >= 0) {
		days = (s64)div_u64_rem((u64)secs >> 7, 675, &rem); // 86400 = 128 * 675
		rem = rem * 128 + (u32)(secs & 127);
	} else {
		u64 neg = -(u64)secs;
		days = -(s64)div_u64_rem(neg >> 7, 675, &rem);
		rem = rem * 128 + (u32)(neg & 127);
		if (rem) {
			days--;
			rem = 86400 - rem;
		}
	}
	result->tm_hour = (int)(rem / 3600);
	rem %= 3600;
	result->tm_min = (int)(rem / 60);
	result->tm_sec = (int)(rem % 60);

	constexpr s64 day_limit = 0x7fffffffLL - 719468 - 146097;
	int d32 = (int)clamp(days, -day_limit, day_limit);
	result->tm_wday = ((d32 % 7) + 7 + 4) % 7; // 1970-01-01 was a Thursday

	// Days to a civil date in 400-year eras counted from 0000-03-01.
	int z = d32 + 719468;
	int era = (z >= 0 ? z : z - 146096) / 146097;
	int doe = z - era * 146097;
	int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	int mp = (5 * doy + 2) / 153;
	int mday = doy - (153 * mp + 2) / 5 + 1;
	int mon = mp < 10 ? mp + 3 : mp - 9;
	int year = yoe + era * 400 + (mon <= 2);
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;

	result->tm_year = year - 1900;
	result->tm_mon = mon - 1;
	result->tm_mday = mday;
	result->tm_yday = days_before_month[mon - 1] + mday - 1 + (leap && mon > 2);
}

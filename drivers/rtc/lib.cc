// Calendar arithmetic of real-time clocks: months, days of the year and
// the conversion between seconds since 1970 and broken-down time.
#include <omvek/errno.h>
#include <omvek/rtc_class.h>

static constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
static constexpr unsigned short rtc_ydays[2][13] = {
	{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
	{0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

static bool is_leap_year(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }

int rtc_month_days(unsigned int month, unsigned int year)
{
	return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
	return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

// Days since 1970-01-01 of a date, for any year from 1970 on.
static s64 days_from_civil(s64 year, unsigned int month, unsigned int mday)
{
	// March-based years put the leap day last.
	year -= month <= 2;
	s64 era = (year >= 0 ? year : year - 399) / 400;
	unsigned int yoe = (unsigned int)(year - era * 400);
	unsigned int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + mday - 1;
	unsigned int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	return era * 146097 + (s64)doe - 719468;
}

void rtc_time64_to_tm(time64_t time, rtc_time_record *tm)
{
	s64 days = time / 86400;
	s64 secs = time % 86400;
	if (secs < 0) {
		secs += 86400;
		days--;
	}
	// 1970-01-01 was a Thursday.
	tm->tm_wday = (int)((4 + days % 7 + 7) % 7);
	s64 z = days + 719468;
	s64 era = (z >= 0 ? z : z - 146096) / 146097;
	unsigned int doe = (unsigned int)(z - era * 146097);
	unsigned int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
	s64 year = (s64)yoe + era * 400;
	unsigned int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
	unsigned int mp = (5 * doy + 2) / 153;
	unsigned int mday = doy - (153 * mp + 2) / 5 + 1;
	unsigned int month = mp < 10 ? mp + 3 : mp - 9;
	year += month <= 2;
	tm->tm_year = (int)(year - 1900);
	tm->tm_mon = (int)month - 1;
	tm->tm_mday = (int)mday;
	tm->tm_yday = rtc_year_days(mday, month - 1, (unsigned int)year);
	tm->tm_hour = (int)(secs / 3600);
	tm->tm_min = (int)(secs % 3600 / 60);
	tm->tm_sec = (int)(secs % 60);
	tm->tm_isdst = 0;
}

time64_t rtc_tm_to_time64(const rtc_time_record *tm)
{
	s64 days = days_from_civil((s64)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday);
	return days * 86400 + tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
}

int rtc_valid_tm(const rtc_time_record *tm)
{
	if (tm->tm_year < 70 || tm->tm_year > 0x7fffffff - 1900 || (unsigned int)tm->tm_mon >= 12 ||
	    tm->tm_mday < 1 || tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
	    (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 || (unsigned int)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

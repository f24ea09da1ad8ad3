// Real-time clocks: the calendar arithmetic against known dates, the CMOS
// clock's time, the one-day reach of its alarm, and a real alarm one
// second ahead that arrives through the chip's interrupt line and disarms
// itself.
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/kernel.h>
#include <omvek/ktest.h>
#include <omvek/rtc_class.h>

static void calendar_dates(ktest *t)
{
	const struct {
		time64_t secs;
		int year, mon, mday, hour, min, sec, wday, yday;
	} dates[] = {
		{0, 70, 0, 1, 0, 0, 0, 4, 0},
		{951782400, 100, 1, 29, 0, 0, 0, 2, 59},	  // 2000-02-29, a Tuesday
		{1709251199, 124, 1, 29, 23, 59, 59, 4, 59},	  // 2024-02-29 23:59:59
		{4107542399ll, 200, 1, 28, 23, 59, 59, 0, 58},	  // 2100-02-28: no leap day
		{4102444799ll, 199, 11, 31, 23, 59, 59, 4, 364}, // 2099-12-31 23:59:59
	};
	for (auto &d : dates) {
		rtc_time_record tm = {};
		rtc_time64_to_tm(d.secs, &tm);
		KEXPECT_EQ(t, tm.tm_year, d.year);
		KEXPECT_EQ(t, tm.tm_mon, d.mon);
		KEXPECT_EQ(t, tm.tm_mday, d.mday);
		KEXPECT_EQ(t, tm.tm_hour, d.hour);
		KEXPECT_EQ(t, tm.tm_min, d.min);
		KEXPECT_EQ(t, tm.tm_sec, d.sec);
		KEXPECT_EQ(t, tm.tm_wday, d.wday);
		KEXPECT_EQ(t, tm.tm_yday, d.yday);
		KEXPECT_EQ(t, rtc_tm_to_time64(&tm), d.secs);
		KEXPECT_EQ(t, rtc_valid_tm(&tm), 0);
	}
	KEXPECT_EQ(t, rtc_month_days(1, 2000), 29);
	KEXPECT_EQ(t, rtc_month_days(1, 1900), 28);
	KEXPECT_EQ(t, rtc_month_days(1, 2024), 29);
	KEXPECT_EQ(t, rtc_month_days(3, 2023), 30);
	rtc_time_record feb30 = {0, 0, 0, 30, 1, 124, 0, 0, 0};
	KEXPECT_EQ(t, rtc_valid_tm(&feb30), -EINVAL);
	rtc_time_record hour24 = {0, 0, 24, 1, 0, 124, 0, 0, 0};
	KEXPECT_EQ(t, rtc_valid_tm(&hour24), -EINVAL);
}

static void cmos_time(ktest *t)
{
	rtc_device *rtc = rtc_class_find("rtc0");
	KASSERT_TRUE(t, rtc != nullptr);
	KEXPECT_TRUE(t, rtc_class_first_alarm() == rtc);
	rtc_time_record a = {}, b = {};
	KASSERT_EQ(t, rtc_read_time(rtc, &a), 0);
	KEXPECT_TRUE(t, a.tm_year >= 100);
	KASSERT_EQ(t, rtc_read_time(rtc, &b), 0);
	KEXPECT_TRUE(t, rtc_tm_to_time64(&b) >= rtc_tm_to_time64(&a));
}

// Leaves the alarm disarmed whatever the case did.
struct alarm_off {
	rtc_device *rtc;
	~alarm_off()
	{
		if (rtc)
			(void)rtc_alarm_irq_enable(rtc, 0);
	}
};

static void cmos_alarm(ktest *t)
{
	rtc_device *rtc = rtc_class_find("rtc0");
	KASSERT_TRUE(t, rtc != nullptr);
	alarm_off f = {rtc};
	rtc_time_record now;
	KASSERT_EQ(t, rtc_read_time(rtc, &now), 0);
	time64_t secs = rtc_tm_to_time64(&now);
	rtc_alarm_setting al = {};
	al.enabled = 1;
	// The chip compares hours, minutes and seconds: one day is too far.
	rtc_time64_to_tm(secs + 86400, &al.time);
	KEXPECT_EQ(t, rtc_set_alarm(rtc, &al), -EINVAL);
	unsigned long before = READ_ONCE(rtc->irq_data) >> 8;
	rtc_time64_to_tm(secs + 2, &al.time);
	KASSERT_EQ(t, rtc_set_alarm(rtc, &al), 0);
	rtc_alarm_setting back = {};
	KASSERT_EQ(t, rtc_read_alarm(rtc, &back), 0);
	KEXPECT_EQ(t, back.time.tm_sec, al.time.tm_sec);
	KEXPECT_EQ(t, back.time.tm_min, al.time.tm_min);
	KEXPECT_EQ(t, back.time.tm_hour, al.time.tm_hour);
	KEXPECT_EQ(t, back.enabled, 1);
	// The chip's clock runs on its own: wait up to 5 s of ours.
	for (int i = 0; i < 500 && (READ_ONCE(rtc->irq_data) >> 8) == before; i++)
		mdelay(10);
	unsigned long data = READ_ONCE(rtc->irq_data);
	KEXPECT_EQ(t, (data >> 8) - before, 1ul);
	KEXPECT_EQ(t, data & (RTC_IRQF | RTC_AF), (unsigned long)(RTC_IRQF | RTC_AF));
	// One-shot: the interrupt disarmed it.
	KASSERT_EQ(t, rtc_read_alarm(rtc, &back), 0);
	KEXPECT_EQ(t, back.enabled, 0);
}

KTEST_SUITE(rtc,
	    KTEST_CASE(calendar_dates),
	    KTEST_CASE(cmos_time),
	    KTEST_CASE(cmos_alarm));

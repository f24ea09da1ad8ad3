// Real-time clocks as devices: the clock drivers' operations, the alarm
// record and the core's calendar and device functions.
#pragma once

#include <omvek/ktime.h>
#include <omvek/mutex.h>
#include <omvek/rtc.h>
#include <omvek/spinlock.h>
#include <omvek/types.h>
#include <omvek/wait.h>

// An alarm as drivers and user space see it: enabled and pending flags,
// then the time (fields the hardware does not hold are -1).
struct rtc_alarm_setting {
	u8 enabled;
	u8 pending;
	u8 pad[2];
	rtc_time_record time;
};
static_assert(sizeof(rtc_alarm_setting) == 40);

struct rtc_device;

// A clock driver's operations.
struct rtc_ops {
	int (*read_time)(rtc_device *rtc, rtc_time_record *tm);
	int (*set_time)(rtc_device *rtc, rtc_time_record *tm);
	int (*read_alarm)(rtc_device *rtc, rtc_alarm_setting *alrm);
	int (*set_alarm)(rtc_device *rtc, rtc_alarm_setting *alrm);
	int (*alarm_irq_enable)(rtc_device *rtc, unsigned int enabled);
};

// Event flags of the irq data word; the count of events is above bit 8.
#define RTC_IRQF 0x80
#define RTC_PF 0x40
#define RTC_AF 0x20
#define RTC_UF 0x10

// Feature bits.
#define RTC_FEATURE_ALARM 0
#define RTC_FEATURE_UPDATE_INTERRUPT 4

// stand-in(drivers/rtc): the class device, the character device and its
// attributes, the timer queue that shares the hardware alarm between users
// (the alarm belongs to whoever set it last) and the update and periodic
// events.
struct rtc_device {
	int id;
	const rtc_ops *ops;
	void *priv;
	mutex ops_lock;
	unsigned long irq_data;
	spinlock_t irq_lock;
	waitqueue_head irq_queue;
	unsigned long features;
	// How far ahead the hardware alarm reaches, in seconds (0: unstated).
	time64_t alarm_offset_max;
	char name[8];
	rtc_device *next;
};

// Calendar arithmetic: days of a month (0-based) of a full year; the
// broken-down form of seconds since 1970 (weekday and day of the year
// filled, day of the year counting from 0); back again; 0 or -EINVAL.
int rtc_month_days(unsigned int month, unsigned int year);
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
void rtc_time64_to_tm(time64_t time, rtc_time_record *tm);
time64_t rtc_tm_to_time64(const rtc_time_record *tm);
[[nodiscard]] int rtc_valid_tm(const rtc_time_record *tm);

// Registers a driver's clock as "rtc<id>"; 0 or an error.
[[nodiscard]] int rtc_register_device(rtc_device *rtc, const rtc_ops *ops, void *priv);
void rtc_unregister_device(rtc_device *rtc);
// The registered clock with that name, or null.
rtc_device *rtc_class_find(const char *name);
// The first registered clock with an alarm, or null.
rtc_device *rtc_class_first_alarm(void);
[[nodiscard]] int rtc_read_time(rtc_device *rtc, rtc_time_record *tm);
[[nodiscard]] int rtc_read_alarm(rtc_device *rtc, rtc_alarm_setting *alarm);
[[nodiscard]] int rtc_set_alarm(rtc_device *rtc, rtc_alarm_setting *alarm);
[[nodiscard]] int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled);
// A driver's interrupt: num events of the kinds in events (RTC_AF, ...).
void rtc_update_irq(rtc_device *rtc, unsigned long num, unsigned long events);

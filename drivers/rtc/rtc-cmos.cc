// The PC's CMOS real-time clock (an MC146818 and its successors) at ports
// 0x70/0x71: calendar time in BCD or binary, the hour/minute/second alarm
// and its interrupt on line 8.
//
// stand-in(drivers/base): the platform device "rtc_cmos" and the PnP
// binding; the chip is probed once at its fixed ports with line 8.
// stand-in(arch/x86/kernel): the HPET's RTC emulation and the ACPI wake
// event; the chip's own line carries the alarm, and nothing wakes from
// sleep. Without day or month alarm registers an alarm reaches one day.
#define pr_fmt(fmt) "rtc_cmos: " fmt

#include <omvek/bcd.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irqreturn.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/rtc_class.h>
#include <omvek/spinlock.h>
#include <asm/io.h>
#include <asm/mc146818rtc.h>

// Registers and bits.
#define RTC_SECONDS 0
#define RTC_SECONDS_ALARM 1
#define RTC_MINUTES 2
#define RTC_MINUTES_ALARM 3
#define RTC_HOURS 4
#define RTC_HOURS_ALARM 5
#define RTC_DAY_OF_MONTH 7
#define RTC_MONTH 8
#define RTC_YEAR 9
#define RTC_REG_A 10
#define RTC_REG_B 11
#define RTC_REG_C 12
#define RTC_REG_D 13
#define RTC_UIP 0x80	// register A: update in progress
#define RTC_DM_BINARY 0x04 // register B: binary, not BCD
#define RTC_24H 0x02
#define RTC_AIE 0x20
#define RTC_IRQMASK 0x70 // periodic, alarm, update
#define RTC_IRQF_FLAG 0x80 // register C: some enabled event happened
#define RTC_ALARM_DONT_CARE 0xff

static constexpr int rtc_irq = 8;
static constexpr time64_t alarm_reach = 86399;

static DEFINE_SPINLOCK(rtc_lock);

static u8 cmos_read(u8 reg)
{
	lock_cmos(reg);
	outb(reg, RTC_PORT_INDEX);
	u8 v = inb(RTC_PORT_DATA);
	unlock_cmos();
	return v;
}

static void cmos_write(u8 val, u8 reg)
{
	lock_cmos(reg);
	outb(reg, RTC_PORT_INDEX);
	outb(val, RTC_PORT_DATA);
	unlock_cmos();
}

struct cmos_clock_state {
	rtc_device rtc;
	int irq;
	time64_t alarm_expires;
};

static cmos_clock_state cmos_rtc;

// Waits (up to timeout_ms) until the chip is not about to update: the
// registers are stable for at least 244 us once UIP reads 0.
static bool mc146818_avoid_UIP(unsigned int timeout_ms)
{
	for (unsigned int i = 0; i <= timeout_ms * 10; i++) {
		unsigned long flags;
		spin_lock_irqsave(&rtc_lock, flags);
		bool uip = cmos_read(RTC_REG_A) & RTC_UIP;
		spin_unlock_irqrestore(&rtc_lock, flags);
		if (!uip)
			return true;
		udelay(100);
	}
	return false;
}

// The calendar time; seconds read twice must agree, else the chip updated
// in between and the read starts again.
static int mc146818_get_time(rtc_time_record *tm, unsigned int timeout_ms)
{
	for (int tries = 0; tries < 10; tries++) {
		if (!mc146818_avoid_UIP(timeout_ms))
			return -EIO;
		unsigned long flags;
		spin_lock_irqsave(&rtc_lock, flags);
		u8 sec = cmos_read(RTC_SECONDS), min = cmos_read(RTC_MINUTES), hour = cmos_read(RTC_HOURS);
		u8 mday = cmos_read(RTC_DAY_OF_MONTH), mon = cmos_read(RTC_MONTH), year = cmos_read(RTC_YEAR);
		u8 ctrl = cmos_read(RTC_REG_B);
		bool again = (cmos_read(RTC_REG_A) & RTC_UIP) || cmos_read(RTC_SECONDS) != sec;
		spin_unlock_irqrestore(&rtc_lock, flags);
		if (again)
			continue;
		if (!(ctrl & RTC_DM_BINARY)) {
			sec = (u8)bcd2bin(sec);
			min = (u8)bcd2bin(min);
			hour = (u8)bcd2bin(hour);
			mday = (u8)bcd2bin(mday);
			mon = (u8)bcd2bin(mon);
			year = (u8)bcd2bin(year);
		}
		tm->tm_sec = sec;
		tm->tm_min = min;
		tm->tm_hour = hour;
		tm->tm_mday = mday;
		tm->tm_mon = mon - 1;
		// No century register: years 70-99 are 19xx, the rest 20xx.
		tm->tm_year = year < 70 ? year + 100 : year;
		tm->tm_wday = 0;
		tm->tm_yday = rtc_year_days(mday, (unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900);
		tm->tm_isdst = 0;
		return 0;
	}
	return -EIO;
}

static int cmos_read_time(rtc_device *rtc, rtc_time_record *tm)
{
	int err = mc146818_get_time(tm, 1000);
	if (err)
		pr_err("unable to read current time\n");
	return err;
}

// Acknowledges the chip (reading register C) and reports what it flagged
// among the sources enabled in ctrl.
static void cmos_checkintr(cmos_clock_state *cmos, u8 ctrl)
{
	u8 status = cmos_read(RTC_REG_C);
	status &= (ctrl & RTC_IRQMASK) | RTC_IRQF_FLAG;
	if ((status & RTC_IRQF_FLAG) && (status & RTC_IRQMASK))
		rtc_update_irq(&cmos->rtc, 1, status);
}

static void cmos_irq_enable(cmos_clock_state *cmos, u8 mask)
{
	u8 ctrl = cmos_read(RTC_REG_B);
	cmos_checkintr(cmos, ctrl);
	ctrl |= mask;
	cmos_write(ctrl, RTC_REG_B);
	cmos_checkintr(cmos, ctrl);
}

static void cmos_irq_disable(cmos_clock_state *cmos, u8 mask)
{
	u8 ctrl = cmos_read(RTC_REG_B);
	ctrl &= (u8)~mask;
	cmos_write(ctrl, RTC_REG_B);
	cmos_checkintr(cmos, ctrl);
}

static int cmos_alarm_irq_enable(rtc_device *rtc, unsigned int enabled)
{
	cmos_clock_state *cmos = (cmos_clock_state *)rtc->priv;
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	if (enabled)
		cmos_irq_enable(cmos, RTC_AIE);
	else
		cmos_irq_disable(cmos, RTC_AIE);
	spin_unlock_irqrestore(&rtc_lock, flags);
	return 0;
}

static int alarm_field(u8 v, u8 limit, bool bcd)
{
	if (bcd) {
		if (v >= limit)
			return -1;
		return (int)bcd2bin(v);
	}
	return v < bcd2bin(limit) ? v : -1;
}

static int cmos_read_alarm(rtc_device *rtc, rtc_alarm_setting *t)
{
	cmos_clock_state *cmos = (cmos_clock_state *)rtc->priv;
	if (cmos->irq <= 0)
		return -ETIMEDOUT;
	if (!mc146818_avoid_UIP(10))
		return -EIO;
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	u8 sec = cmos_read(RTC_SECONDS_ALARM), min = cmos_read(RTC_MINUTES_ALARM);
	u8 hour = cmos_read(RTC_HOURS_ALARM), ctrl = cmos_read(RTC_REG_B);
	spin_unlock_irqrestore(&rtc_lock, flags);
	bool bcd = !(ctrl & RTC_DM_BINARY);
	t->time.tm_sec = alarm_field(sec, 0x60, bcd);
	t->time.tm_min = alarm_field(min, 0x60, bcd);
	t->time.tm_hour = alarm_field(hour, 0x24, bcd);
	t->enabled = !!(ctrl & RTC_AIE);
	t->pending = 0;
	return 0;
}

static u8 alarm_reg(int v, int limit, bool bcd)
{
	if (v < 0 || v >= limit)
		return RTC_ALARM_DONT_CARE;
	return bcd ? bin2bcd((unsigned int)v) : (u8)v;
}

static int cmos_set_alarm(rtc_device *rtc, rtc_alarm_setting *t)
{
	cmos_clock_state *cmos = (cmos_clock_state *)rtc->priv;
	if (cmos->irq <= 0)
		return -EIO;
	// The chip compares hours, minutes and seconds only: one day ahead.
	rtc_time_record now;
	if (mc146818_get_time(&now, 1000))
		pr_err("unable to read current time\n");
	time64_t t_now = rtc_tm_to_time64(&now), t_alarm = rtc_tm_to_time64(&t->time);
	if (t_alarm > t_now + alarm_reach) {
		pr_err("Alarms can be up to one day in the future\n");
		return -EINVAL;
	}
	if (!mc146818_avoid_UIP(10))
		return -ETIMEDOUT;
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	bool bcd = !(cmos_read(RTC_REG_B) & RTC_DM_BINARY);
	cmos_irq_disable(cmos, RTC_AIE);
	cmos_write(alarm_reg(t->time.tm_hour, 24, bcd), RTC_HOURS_ALARM);
	cmos_write(alarm_reg(t->time.tm_min, 60, bcd), RTC_MINUTES_ALARM);
	cmos_write(alarm_reg(t->time.tm_sec, 60, bcd), RTC_SECONDS_ALARM);
	if (t->enabled)
		cmos_irq_enable(cmos, RTC_AIE);
	spin_unlock_irqrestore(&rtc_lock, flags);
	cmos->alarm_expires = t_alarm;
	return 0;
}

// Every alarm is one-shot: the routine clears the enable bit when it sees
// the alarm flag.
static irqreturn_t cmos_interrupt(int irq, void *p)
{
	cmos_clock_state *cmos = (cmos_clock_state *)p;
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	u8 status = cmos_read(RTC_REG_C);
	u8 ctrl = cmos_read(RTC_REG_B);
	status &= (ctrl & RTC_IRQMASK) | RTC_IRQF_FLAG;
	if (status & RTC_AIE) {
		ctrl &= (u8)~RTC_AIE;
		cmos_write(ctrl, RTC_REG_B);
	}
	spin_unlock_irqrestore(&rtc_lock, flags);
	if (!(status & RTC_IRQF_FLAG) || !(status & RTC_IRQMASK))
		return IRQ_UNHANDLED;
	rtc_update_irq(&cmos->rtc, 1, status);
	return IRQ_SERVED;
}

static const rtc_ops cmos_rtc_ops = {
	.read_time = cmos_read_time,
	.set_time = nullptr,
	.read_alarm = cmos_read_alarm,
	.set_alarm = cmos_set_alarm,
	.alarm_irq_enable = cmos_alarm_irq_enable,
};

static int __init cmos_init(void)
{
	cmos_clock_state *cmos = &cmos_rtc;
	rtc_time_record tm;
	if (mc146818_get_time(&tm, 1000) || rtc_valid_tm(&tm)) {
		pr_warn("broken or not accessible\n");
		return -ENXIO;
	}
	cmos->irq = rtc_irq;
	cmos->rtc.features = (1ul << RTC_FEATURE_ALARM) | (1ul << RTC_FEATURE_UPDATE_INTERRUPT);
	cmos->rtc.alarm_offset_max = alarm_reach;
	int err = rtc_register_device(&cmos->rtc, &cmos_rtc_ops, cmos);
	if (err)
		return err;
	unsigned long flags;
	spin_lock_irqsave(&rtc_lock, flags);
	// 32.768 kHz time base, periodic rate 1024 Hz; every source off.
	cmos_write(0x26, RTC_REG_A);
	cmos_irq_disable(cmos, RTC_IRQMASK);
	u8 ctrl = cmos_read(RTC_REG_B);
	spin_unlock_irqrestore(&rtc_lock, flags);
	if (!(ctrl & RTC_24H)) {
		pr_warn("only 24-hr supported\n");
		rtc_unregister_device(&cmos->rtc);
		return -ENXIO;
	}
	if (request_irq(rtc_irq, cmos_interrupt, 0, "rtc0", cmos)) {
		cmos->irq = -1;
		cmos->rtc.features &= ~(1ul << RTC_FEATURE_ALARM);
	}
	pr_info("%s: %s%s, %d bytes nvram%s\n", cmos->rtc.name, cmos->irq > 0 ? "alarms up to one day" : "no alarms",
		"", 128 - 14, "");
	return 0;
}
device_initcall(cmos_init);

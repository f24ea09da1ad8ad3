// The real-time-clock core: drivers register their clocks as "rtc<id>";
// every call into a driver is serialised by the clock's ops_lock and
// refused once the clock is gone.
#include <omvek/errno.h>
#include <omvek/rtc_class.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>

static DEFINE_MUTEX(rtc_list_lock);
static rtc_device *rtc_list;
static unsigned long rtc_ids;

int rtc_register_device(rtc_device *rtc, const rtc_ops *ops, void *priv)
{
	mutex_guard g(&rtc_list_lock);
	int id = 0;
	while (id < (int)(8 * sizeof(rtc_ids)) && (rtc_ids & (1ul << id)))
		id++;
	if (id == (int)(8 * sizeof(rtc_ids)))
		return -ENOSPC;
	rtc_ids |= 1ul << id;
	rtc->id = id;
	snprintf(rtc->name, sizeof(rtc->name), "rtc%d", id);
	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->irq_lock);
	init_waitqueue_head(&rtc->irq_queue);
	rtc->irq_data = 0;
	rtc->ops = ops;
	rtc->priv = priv;
	rtc->next = nullptr;
	rtc_device **tail = &rtc_list;
	while (*tail)
		tail = &(*tail)->next;
	*tail = rtc;
	return 0;
}

void rtc_unregister_device(rtc_device *rtc)
{
	{
		mutex_guard g(&rtc->ops_lock);
		rtc->ops = nullptr;
	}
	mutex_guard g(&rtc_list_lock);
	for (rtc_device **p = &rtc_list; *p; p = &(*p)->next) {
		if (*p == rtc) {
			*p = rtc->next;
			break;
		}
	}
	rtc_ids &= ~(1ul << rtc->id);
}

rtc_device *rtc_class_find(const char *name)
{
	mutex_guard g(&rtc_list_lock);
	for (rtc_device *r = rtc_list; r; r = r->next)
		if (!strcmp(r->name, name))
			return r;
	return nullptr;
}

rtc_device *rtc_class_first_alarm(void)
{
	mutex_guard g(&rtc_list_lock);
	for (rtc_device *r = rtc_list; r; r = r->next)
		if (r->ops && r->ops->set_alarm && (r->features & (1ul << RTC_FEATURE_ALARM)))
			return r;
	return nullptr;
}

int rtc_read_time(rtc_device *rtc, rtc_time_record *tm)
{
	mutex_guard g(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	int err = rtc->ops->read_time(rtc, tm);
	if (err)
		return err;
	return rtc_valid_tm(tm);
}

int rtc_read_alarm(rtc_device *rtc, rtc_alarm_setting *alarm)
{
	mutex_guard g(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_alarm || !(rtc->features & (1ul << RTC_FEATURE_ALARM)))
		return -EINVAL;
	memset(alarm, 0, sizeof(*alarm));
	alarm->time = {-1, -1, -1, -1, -1, -1, -1, -1, -1};
	return rtc->ops->read_alarm(rtc, alarm);
}

int rtc_set_alarm(rtc_device *rtc, rtc_alarm_setting *alarm)
{
	int err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	mutex_guard g(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->set_alarm || !(rtc->features & (1ul << RTC_FEATURE_ALARM)))
		return -EINVAL;
	return rtc->ops->set_alarm(rtc, alarm);
}

int rtc_alarm_irq_enable(rtc_device *rtc, unsigned int enabled)
{
	mutex_guard g(&rtc->ops_lock);
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->alarm_irq_enable || !(rtc->features & (1ul << RTC_FEATURE_ALARM)))
		return -EINVAL;
	return rtc->ops->alarm_irq_enable(rtc, enabled);
}

void rtc_update_irq(rtc_device *rtc, unsigned long num, unsigned long events)
{
	unsigned long flags;
	spin_lock_irqsave(&rtc->irq_lock, flags);
	rtc->irq_data = (rtc->irq_data + (num << 8)) | (RTC_IRQF | events);
	spin_unlock_irqrestore(&rtc->irq_lock, flags);
	wake_up_interruptible(&rtc->irq_queue);
}

// Log lines about a device: "<driver> <device>: " in front of the message,
// and the device's subsystem and identifier attached to the record for
// readers of the kernel log.
#include "base.h"

#include <omvek/err.h>
#include <omvek/errno.h>
#include <omvek/kdev_t.h>
#include <omvek/string.h>

void dev_printk_fill_info(const device *dev, dev_printk_info *info)
{
	*info = {};
	const char *subsys;
	if (dev->class_)
		subsys = dev->class_->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return;
	strscpy(info->subsystem, subsys, sizeof(info->subsystem));
	if (MAJOR(dev->devt)) {
		char c = strcmp(subsys, "block") == 0 ? 'b' : 'c';
		snprintf(info->device, sizeof(info->device), "%c%u:%u", c, MAJOR(dev->devt), MINOR(dev->devt));
	} else {
		// stand-in(net/core): network devices are named "n<ifindex>" once
		// interfaces embed devices.
		snprintf(info->device, sizeof(info->device), "+%s:%s", subsys, dev_name(dev));
	}
}

int dev_vprintk_emit(int level, const device *dev, const char *fmt, va_list args)
{
	dev_printk_info info;
	dev_printk_fill_info(dev, &info);
	return vprintk_emit(0, level, info.subsystem[0] ? &info : nullptr, fmt, args);
}

int dev_printk_emit(int level, const device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int r = dev_vprintk_emit(level, dev, fmt, ap);
	va_end(ap);
	return r;
}

namespace {

__printf(3, 0) void __dev_printk(const char *level, const device *dev, const char *fmt, va_list args)
{
	va_list copy;
	va_copy(copy, args);
	va_format_record vaf = {fmt, &copy};
	if (dev)
		(void)dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev),
				      &vaf);
	else
		printk("%s(NULL device *): %pV", level, &vaf);
	va_end(copy);
}

} // namespace

void _dev_printk(const char *level, const device *dev, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	__dev_printk(level, dev, fmt, ap);
	va_end(ap);
}

#define DEFINE_DEV_PRINTK(func, kern_level) \
	void func(const device *dev, const char *fmt, ...) \
	{ \
		va_list ap; \
		va_start(ap, fmt); \
		__dev_printk(kern_level, dev, fmt, ap); \
		va_end(ap); \
	}

DEFINE_DEV_PRINTK(_dev_emerg, KERN_EMERG)
DEFINE_DEV_PRINTK(_dev_alert, KERN_ALERT)
DEFINE_DEV_PRINTK(_dev_crit, KERN_CRIT)
DEFINE_DEV_PRINTK(_dev_err, KERN_ERR)
DEFINE_DEV_PRINTK(_dev_warn, KERN_WARNING)
DEFINE_DEV_PRINTK(_dev_notice, KERN_NOTICE)
DEFINE_DEV_PRINTK(_dev_info, KERN_INFO)

namespace {

__printf(4, 0) int dev_probe_failed(const device *dev, int err, bool fatal, const char *fmt, va_list args)
{
	va_list copy;
	va_copy(copy, args);
	va_format_record vaf = {fmt, &copy};
	if (err == -EPROBE_DEFER)
		device_set_deferred_probe_reason(dev, &vaf);
	else if (err != -ENOMEM) {
		if (fatal)
			dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
		else
			dev_warn(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
	}
	va_end(copy);
	return err;
}

} // namespace

int dev_err_probe(const device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	dev_probe_failed(dev, err, true, fmt, ap);
	va_end(ap);
	return err;
}

int dev_warn_probe(const device *dev, int err, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	dev_probe_failed(dev, err, false, fmt, ap);
	va_end(ap);
	return err;
}

// Mount-context messages.
#include <omvek/fs_context.h>
#include <omvek/printk.h>
#include <omvek/sprintf.h>

// stand-in(fs): the message ring of fsopen descriptors; every message goes
// to the kernel log, after the context's prefix when it has one.
__printf(3, 0) static void log_message(fs_context *fc, bool error, const char *fmt, va_list args)
{
	va_format_record vaf = {fmt, &args};
	const char *prefix = fc && fc->log_prefix ? fc->log_prefix : nullptr;
	if (error)
		printk(KERN_ERR "%s%s%pV\n", prefix ?: "", prefix ? ": " : "", &vaf);
	else
		printk(KERN_WARNING "%s%s%pV\n", prefix ?: "", prefix ? ": " : "", &vaf);
}

void errorf(fs_context *fc, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	log_message(fc, true, fmt, args);
	va_end(args);
}

void warnf(fs_context *fc, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	log_message(fc, false, fmt, args);
	va_end(args);
}

// Hosted stand-ins for the tick counter and the deferred log path, for the
// -m32 host unit tests. Tests move the clock by assigning to jiffies.
#include <cstdarg>

#include <omvek/jiffies.h>
#include <omvek/printk.h>

volatile unsigned long jiffies;

// Deferral only matters for console locking; here the message goes to the
// captured log like any other.
int _printk_deferred(const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int n = vprintk(fmt, ap);
	va_end(ap);
	return n;
}

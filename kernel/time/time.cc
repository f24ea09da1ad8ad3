// Conversions between the kernel's time units (jiffies at 100 Hz,
// nanoseconds, timespec64, user clock ticks) and the copies of time records
// to and from user space.
#include <omvek/time.h>
#include <omvek/errno.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/uaccess.h>

static_assert(HZ == 100 && JIFFY_NSEC * HZ == NSEC_PER_SEC);

// The longest span, in seconds, that still converts below
// MAX_JIFFY_OFFSET.
static constexpr time64_t MAX_SEC_IN_JIFFIES = MAX_JIFFY_OFFSET / HZ;
static_assert(MAX_SEC_IN_JIFFIES == 10737418);

unsigned int jiffies_to_msecs(unsigned long j)
{
	return (unsigned int)(j * (MSEC_PER_SEC / HZ));
}

unsigned int jiffies_to_usecs(unsigned long j)
{
	return (unsigned int)(j * (USEC_PER_SEC / HZ));
}

unsigned long __msecs_to_jiffies(unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long __usecs_to_jiffies(unsigned int u)
{
	// Near the top of the 32-bit range the rounding addition would wrap.
	constexpr unsigned int max_usecs = 4294947296u;
	if (u > max_usecs)
		return MAX_JIFFY_OFFSET;
	return (u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

unsigned long timespec64_to_jiffies(const timespec64 *value)
{
	time64_t sec = value->tv_sec;
	s64 nsec = value->tv_nsec;
	if (sec >= MAX_SEC_IN_JIFFIES) {
		sec = MAX_SEC_IN_JIFFIES;
		nsec = 0;
	}
	// Whole seconds are whole jiffies; the nanoseconds round up.
	return (unsigned long)(sec * HZ + div_s64(nsec + JIFFY_NSEC - 1, JIFFY_NSEC));
}

void jiffies_to_timespec64(unsigned long j, timespec64 *value)
{
	value->tv_sec = j / HZ;
	value->tv_nsec = (long)(j % HZ) * JIFFY_NSEC;
}

long jiffies_to_clock_t(unsigned long x)
{
	return (long)x;
}

unsigned long clock_t_to_jiffies(unsigned long x)
{
	return x;
}

u64 jiffies_64_to_clock_t(u64 x)
{
	return x;
}

u64 jiffies64_to_nsecs(u64 j)
{
	return j * JIFFY_NSEC;
}

u64 jiffies64_to_msecs(u64 j)
{
	return j * (MSEC_PER_SEC / HZ);
}

unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)nsecs_to_jiffies64(n);
}

u64 nsecs_to_jiffies64(u64 n)
{
	return div_u64(n, JIFFY_NSEC);
}

u64 nsec_to_clock_t(u64 x)
{
	return div_u64(x, JIFFY_NSEC);
}

kernel_old_timeval ns_to_kernel_old_timeval(s64 nsec)
{
	timespec64 ts = ns_to_timespec64(nsec);
	return {(long)ts.tv_sec, ts.tv_nsec / 1000};
}

timespec64 timespec64_add_safe(timespec64 lhs, timespec64 rhs)
{
	timespec64 res;
	// Added as unsigned: an overflow wraps instead of being undefined,
	// and shows as a sum below an input.
	time64_t sec = (time64_t)((u64)lhs.tv_sec + (u64)rhs.tv_sec);
	set_normalized_timespec64(&res, sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
	if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec) {
		res.tv_sec = TIME64_MAX;
		res.tv_nsec = 0;
	}
	return res;
}

time64_t mktime64(unsigned int year0, unsigned int mon0, unsigned int day, unsigned int hour, unsigned int min,
		  unsigned int sec)
{
	unsigned int mon = mon0, year = year0;
	// Months from March, so that the leap day ends the year.
	if ((int)(mon -= 2) <= 0) {
		mon += 12;
		year -= 1;
	}
	time64_t days = (time64_t)(year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day) + (time64_t)year * 365 -
			719499;
	return ((days * 24 + hour) * 60 + min) * 60 + sec;
}

// --- User copies --------------------------------------------------------------

int get_timespec64(timespec64 *ts, const __kernel_timespec __user *uts)
{
	__kernel_timespec kts;
	if (copy_from_user(&kts, uts, sizeof(kts)))
		return -EFAULT;
	ts->tv_sec = kts.tv_sec;
	// 32-bit callers leave the upper half of the nanoseconds undefined.
	ts->tv_nsec = (long)(s32)(u32)kts.tv_nsec;
	return 0;
}

int put_timespec64(const timespec64 *ts, __kernel_timespec __user *uts)
{
	__kernel_timespec kts = {ts->tv_sec, (s64)ts->tv_nsec};
	return copy_to_user(uts, &kts, sizeof(kts)) ? -EFAULT : 0;
}

int get_old_timespec32(timespec64 *ts, const old_timespec32 __user *uts)
{
	old_timespec32 ots;
	if (copy_from_user(&ots, uts, sizeof(ots)))
		return -EFAULT;
	ts->tv_sec = ots.tv_sec;
	ts->tv_nsec = ots.tv_nsec;
	return 0;
}

int put_old_timespec32(const timespec64 *ts, old_timespec32 __user *uts)
{
	old_timespec32 ots = {(s32)ts->tv_sec, (s32)ts->tv_nsec};
	return copy_to_user(uts, &ots, sizeof(ots)) ? -EFAULT : 0;
}

int get_itimerspec64(itimerspec64 *it, const __kernel_itimerspec __user *uit)
{
	if (get_timespec64(&it->it_interval, &uit->it_interval) || get_timespec64(&it->it_value, &uit->it_value))
		return -EFAULT;
	return 0;
}

int put_itimerspec64(const itimerspec64 *it, __kernel_itimerspec __user *uit)
{
	if (put_timespec64(&it->it_interval, &uit->it_interval) || put_timespec64(&it->it_value, &uit->it_value))
		return -EFAULT;
	return 0;
}

int get_old_itimerspec32(itimerspec64 *it, const old_itimerspec32 __user *uit)
{
	if (get_old_timespec32(&it->it_interval, &uit->it_interval) ||
	    get_old_timespec32(&it->it_value, &uit->it_value))
		return -EFAULT;
	return 0;
}

int put_old_itimerspec32(const itimerspec64 *it, old_itimerspec32 __user *uit)
{
	if (put_old_timespec32(&it->it_interval, &uit->it_interval) ||
	    put_old_timespec32(&it->it_value, &uit->it_value))
		return -EFAULT;
	return 0;
}

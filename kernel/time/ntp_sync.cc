// Copying the system time into the hardware clock every 11 minutes while
// the clock is synchronised, timed so that the write lands on a second
// boundary of the hardware clock.
#include <omvek/timex.h>
#include <omvek/errno.h>
#include <omvek/hrtimer.h>
#include <omvek/init.h>
#include <omvek/timekeeping.h>
#include <omvek/workqueue.h>
#include <asm/x86_init.h>

#define TIME_SET_NSEC_FUZZ (5 * (NSEC_PER_SEC / NTP_INTERVAL_FREQ))

static hrtimer sync_hrtimer;
static work_struct sync_work;
// When, before the next whole second, the hardware clock wants its write.
static long sync_offset_nsec = 500 * NSEC_PER_MSEC;

static hrtimer_restart sync_timer_callback(hrtimer *)
{
	if (system_wq)
		schedule_work(&sync_work);
	return HRTIMER_NORESTART;
}

static void sched_sync_hw_clock(long offset_nsec, bool retry)
{
	ktime_t exp = ktime_set(ktime_get_real_seconds(), 0);
	exp += (retry ? 2 * (ktime_t)NSEC_PER_SEC : 660 * (ktime_t)NSEC_PER_SEC) - offset_nsec;
	hrtimer_start(&sync_hrtimer, exp, HRTIMER_MODE_ABS);
}

// The time to write now, when now is close enough to a boundary.
static bool sync_target_ok(long offset_nsec, timespec64 *to_set, const timespec64 *now)
{
	*to_set = timespec64_add(*now, timespec64{-1, offset_nsec});
	if (to_set->tv_nsec < TIME_SET_NSEC_FUZZ) {
		to_set->tv_nsec = 0;
		return true;
	}
	if (to_set->tv_nsec > NSEC_PER_SEC - TIME_SET_NSEC_FUZZ) {
		to_set->tv_sec++;
		to_set->tv_nsec = 0;
		return true;
	}
	return false;
}

static void sync_hw_clock(work_struct *)
{
	if (!ntp_synced() || hrtimer_is_queued(&sync_hrtimer))
		return;
	timespec64 now, target;
	ktime_get_real_ts64(&now);
	bool retry = true;
	if (sync_target_ok(sync_offset_nsec, &target, &now)) {
		// stand-in(kernel/time): the timezone of settimeofday, for a
		// hardware clock that runs in local time.
		int rc = x86_platform.set_wallclock ? x86_platform.set_wallclock(&target) : -ENODEV;
		// stand-in(drivers/rtc): the "rtc0" class device and its set
		// offset, used when there is no persistent clock.
		retry = rc != 0;
	}
	sched_sync_hw_clock(sync_offset_nsec, retry);
}

void ntp_notify_cmos_timer(bool offset_set)
{
	(void)offset_set;
	if (!ntp_synced() || hrtimer_is_queued(&sync_hrtimer))
		return;
	if (system_wq)
		schedule_work(&sync_work);
}

void ntp_init_cmos_sync(void)
{
	hrtimer_init(&sync_hrtimer, CLOCK_REALTIME, HRTIMER_MODE_ABS);
	sync_hrtimer.function = sync_timer_callback;
	INIT_WORK(&sync_work, sync_hw_clock);
}

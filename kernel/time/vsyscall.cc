// The time data the vDSO reads to tell the time without a system call, kept
// current after every timekeeping update, and the suspend-time histogram.
#include <omvek/clocksource.h>
#include <omvek/compiler.h>
#include <omvek/hrtimer.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/vdso_datapage.h>

vvar_page_layout vvar_page __attribute__((aligned(4096)));

static inline void vdso_write_begin(vdso_time_data *vd)
{
	WRITE_ONCE(vd[0].seq, vd[0].seq + 1);
	WRITE_ONCE(vd[1].seq, vd[1].seq + 1);
	__atomic_thread_fence(__ATOMIC_RELEASE);
}

static inline void vdso_write_end(vdso_time_data *vd)
{
	__atomic_thread_fence(__ATOMIC_RELEASE);
	WRITE_ONCE(vd[0].seq, vd[0].seq + 1);
	WRITE_ONCE(vd[1].seq, vd[1].seq + 1);
}

// Seconds and shifted nanoseconds, the nanoseconds brought below one
// second (in shifted units).
static void normalise_shifted(vdso_timestamp *ts, u32 shift)
{
	while (ts->nsec >= ((u64)NSEC_PER_SEC << shift)) {
		ts->nsec -= (u64)NSEC_PER_SEC << shift;
		ts->sec++;
	}
}

void update_vsyscall(const timekeeper *tk)
{
	vdso_time_data *vd = vvar_page.time;
	const u32 shift = tk->tkr_mono.shift;
	vdso_write_begin(vd);

	s32 mode = tk->tkr_mono.clock ? (s32)tk->tkr_mono.clock->vdso_clock_mode : VDSO_CLOCKMODE_NONE;
	vd[0].clock_mode = mode;
	vd[1].clock_mode = mode;

	vdso_timestamp *real = &vd[0].basetime[CLOCK_REALTIME];
	real->sec = tk->xtime_sec;
	real->nsec = tk->tkr_mono.xtime_nsec;

	vdso_timestamp *rc = &vd[0].basetime[CLOCK_REALTIME_COARSE];
	rc->sec = tk->xtime_sec;
	rc->nsec = tk->tkr_mono.xtime_nsec >> shift;

	vdso_timestamp *mc = &vd[0].basetime[CLOCK_MONOTONIC_COARSE];
	mc->sec = rc->sec + (u64)tk->wall_to_monotonic.tv_sec;
	u64 nsec = rc->nsec + (u64)tk->wall_to_monotonic.tv_nsec;
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		mc->sec++;
	}
	mc->nsec = nsec;

	vd[0].hrtimer_res = hrtimer_resolution;

	if (mode != VDSO_CLOCKMODE_NONE) {
		vd[0].cycle_last = tk->tkr_mono.cycle_last;
		vd[0].mask = tk->tkr_mono.mask;
		vd[0].mult = tk->tkr_mono.mult;
		vd[0].shift = shift;
		vd[1].cycle_last = tk->tkr_raw.cycle_last;
		vd[1].mask = tk->tkr_raw.mask;
		vd[1].mult = tk->tkr_raw.mult;
		vd[1].shift = tk->tkr_raw.shift;

		vdso_timestamp *mono = &vd[0].basetime[CLOCK_MONOTONIC];
		mono->sec = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
		mono->nsec = tk->tkr_mono.xtime_nsec + ((u64)tk->wall_to_monotonic.tv_nsec << shift);
		normalise_shifted(mono, shift);

		vdso_timestamp *boot = &vd[0].basetime[CLOCK_BOOTTIME];
		timespec64 offs_boot = ktime_to_timespec64(tk->offs_boot);
		boot->sec = mono->sec + (u64)offs_boot.tv_sec;
		boot->nsec = mono->nsec + ((u64)offs_boot.tv_nsec << shift);
		normalise_shifted(boot, shift);

		vdso_timestamp *raw = &vd[1].basetime[CLOCK_MONOTONIC_RAW];
		raw->sec = tk->raw_sec;
		raw->nsec = tk->tkr_raw.xtime_nsec;

		vdso_timestamp *tai = &vd[0].basetime[CLOCK_TAI];
		tai->sec = tk->xtime_sec + (u64)(s64)tk->tai_offset;
		tai->nsec = tk->tkr_mono.xtime_nsec;
	}

	vdso_write_end(vd);
}

void update_vsyscall_tz(void)
{
	vvar_page.time[0].tz_minuteswest = system_timezone.tz_minuteswest;
	vvar_page.time[0].tz_dsttime = system_timezone.tz_dsttime;
}

// --- Suspend-time histogram -----------------------------------------------------

static unsigned int sleep_time_bin[32];

void tk_debug_account_sleep_time(const timespec64 *t)
{
	unsigned int bin = 0;
	if (t->tv_sec > 0) {
		bin = 64 - (unsigned int)__builtin_clzll((u64)t->tv_sec);
		if (bin > 31)
			bin = 31;
	}
	sleep_time_bin[bin]++;
}

unsigned int tk_debug_sleep_time_count(unsigned int bin)
{
	return bin < 32 ? sleep_time_bin[bin] : 0;
}

// stand-in(fs/debugfs): the "sleep_time" file (mode 0444) that shows the
// histogram.

// The kernel clock discipline: the tick length the timekeeping core
// accumulates, with the frequency correction, the phase-locked (or
// frequency-locked) loop's phase slew, the old adjtime slew and leap seconds.
//
// All state here is read and written under the timekeeper lock with its
// write sequence held.
#include <omvek/timex.h>
#include <omvek/init.h>
#include <omvek/kstrtox.h>
#include <omvek/math64.h>
#include <omvek/printk.h>
#include <omvek/timekeeping.h>

#define SECS_PER_DAY 86400

unsigned long tick_usec = 10000;	// USER_HZ = 100
unsigned long tick_nsec;

static u64 tick_length;
static u64 tick_length_base;
static int time_state = TIME_OK;
static int time_status = STA_UNSYNC;
static s64 time_offset;
static long time_constant = 2;
static long time_maxerror = NTP_PHASE_LIMIT;
static long time_esterror = NTP_PHASE_LIMIT;
static s64 time_freq;
static time64_t time_reftime;
static long time_adjust;
static s64 ntp_tick_adj;
static time64_t ntp_next_leap_sec = TIME64_MAX;

// An arithmetic shift right that rounds towards zero, as a division by
// 2^s would, also for negative values.
static inline s64 shift_right(s64 x, unsigned int s)
{
	return x < 0 ? -(s64)((u64)-x >> s) : (s64)((u64)x >> s);
}

template <typename T>
static inline T clamp_val(T v, T lo, T hi)
{
	return v < lo ? lo : v > hi ? hi : v;
}

// The second length (ns << 32) from the tick, the boot correction and the
// frequency; a change applies to the current tick at once.
static void ntp_update_frequency(void)
{
	u64 second_length = (u64)tick_usec * NSEC_PER_USEC * NTP_INTERVAL_FREQ << NTP_SCALE_SHIFT;
	second_length += (u64)ntp_tick_adj;
	second_length += (u64)time_freq;
	u64 new_base = div_u64(second_length, NTP_INTERVAL_FREQ);
	tick_nsec = (unsigned long)(new_base >> NTP_SCALE_SHIFT);
	tick_length += new_base - tick_length_base;
	tick_length_base = new_base;
}

void ntp_clear(void)
{
	time_adjust = 0;
	time_status |= STA_UNSYNC;
	time_maxerror = NTP_PHASE_LIMIT;
	time_esterror = NTP_PHASE_LIMIT;
	ntp_update_frequency();
	tick_length = tick_length_base;
	time_offset = 0;
	ntp_next_leap_sec = TIME64_MAX;
}

bool ntp_synced(void)
{
	return !(time_status & STA_UNSYNC);
}

u64 ntp_tick_length(void)
{
	return tick_length;
}

ktime_t ntp_get_next_leap(void)
{
	if (time_state == TIME_INS && (time_status & STA_INS))
		return ktime_set(ntp_next_leap_sec, 0);
	return KTIME_MAX;
}

int second_overflow(time64_t secs)
{
	int leap = 0;
	s32 rem;

	// Leap seconds happen at the end of a UTC day.
	switch (time_state) {
	case TIME_OK:
		if (time_status & STA_INS) {
			time_state = TIME_INS;
			div_s64_rem(secs, SECS_PER_DAY, &rem);
			ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
		} else if (time_status & STA_DEL) {
			time_state = TIME_DEL;
			div_s64_rem(secs + 1, SECS_PER_DAY, &rem);
			ntp_next_leap_sec = secs + SECS_PER_DAY - rem;
		}
		break;
	case TIME_INS:
		if (!(time_status & STA_INS)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = -1;
			time_state = TIME_OOP;
			printk(KERN_NOTICE "Clock: inserting leap second 23:59:60 UTC\n");
		}
		break;
	case TIME_DEL:
		if (!(time_status & STA_DEL)) {
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_OK;
		} else if (secs == ntp_next_leap_sec) {
			leap = 1;
			ntp_next_leap_sec = TIME64_MAX;
			time_state = TIME_WAIT;
			printk(KERN_NOTICE "Clock: deleting leap second 23:59:59 UTC\n");
		}
		break;
	case TIME_OOP:
		ntp_next_leap_sec = TIME64_MAX;
		time_state = TIME_WAIT;
		break;
	case TIME_WAIT:
		if (!(time_status & (STA_INS | STA_DEL)))
			time_state = TIME_OK;
		break;
	}

	// The error bound grows by the largest frequency error every second.
	time_maxerror += MAXFREQ / NSEC_PER_USEC;
	if (time_maxerror > NTP_PHASE_LIMIT) {
		time_maxerror = NTP_PHASE_LIMIT;
		time_status |= STA_UNSYNC;
	}

	// Apply a share of the remaining phase offset during this second.
	tick_length = tick_length_base;
	s64 delta = shift_right(time_offset, SHIFT_PLL + (unsigned int)time_constant);
	time_offset -= delta;
	tick_length += (u64)delta;

	if (!time_adjust)
		return leap;
	if (time_adjust > MAX_TICKADJ) {
		time_adjust -= MAX_TICKADJ;
		tick_length += (u64)MAX_TICKADJ_SCALED;
	} else if (time_adjust < -MAX_TICKADJ) {
		time_adjust += MAX_TICKADJ;
		tick_length -= (u64)MAX_TICKADJ_SCALED;
	} else {
		tick_length += (u64)((s64)(time_adjust * NSEC_PER_USEC / NTP_INTERVAL_FREQ) << NTP_SCALE_SHIFT);
		time_adjust = 0;
	}
	return leap;
}

static bool is_error_status(int status)
{
	return (status & (STA_UNSYNC | STA_CLOCKERR)) ||
	       // PPS requested without a PPS signal.
	       ((status & (STA_PPSFREQ | STA_PPSTIME)) && !(status & STA_PPSSIGNAL)) ||
	       // PPS time with a jittery signal.
	       ((status & (STA_PPSTIME | STA_PPSJITTER)) == (STA_PPSTIME | STA_PPSJITTER)) ||
	       // PPS frequency with a wandering or bad signal.
	       ((status & STA_PPSFREQ) && (status & (STA_PPSWANDER | STA_PPSERROR)));
}

// The frequency-locked share of an offset measured secs after the last one.
static s64 ntp_update_offset_fll(s64 offset64, long secs)
{
	time_status &= ~STA_MODE;
	if (secs < MINSEC)
		return 0;
	if (!(time_status & STA_FLL) && secs <= MAXSEC)
		return 0;
	time_status |= STA_MODE;
	return div64_s64(offset64 << (NTP_SCALE_SHIFT - SHIFT_FLL), secs);
}

static void ntp_update_offset(long offset, time64_t now)
{
	if (!(time_status & STA_PLL))
		return;
	if (!(time_status & STA_NANO)) {
		offset = clamp_val(offset, -USEC_PER_SEC, USEC_PER_SEC);
		offset *= NSEC_PER_USEC;
	}
	offset = clamp_val(offset, -MAXPHASE, MAXPHASE);

	long secs = (long)(now - time_reftime);
	if (time_status & STA_FREQHOLD)
		secs = 0;
	time_reftime = now;

	s64 offset64 = offset;
	s64 freq_adj = ntp_update_offset_fll(offset64, secs);
	// The loop's gain falls with the time constant; old measurements
	// count no more than the loop's time span.
	if (secs > (1L << (SHIFT_PLL + 1 + time_constant)))
		secs = 1L << (SHIFT_PLL + 1 + time_constant);
	freq_adj += (offset64 * secs) << (NTP_SCALE_SHIFT - 2 * (SHIFT_PLL + 2 + time_constant));
	freq_adj = clamp_val(freq_adj + time_freq, -MAXFREQ_SCALED, MAXFREQ_SCALED);
	time_freq = freq_adj;
	time_offset = div_s64(offset64 << NTP_SCALE_SHIFT, NTP_INTERVAL_FREQ);
}

static void process_adj_status(const timex_record *rec)
{
	if ((time_status & STA_PLL) && !(rec->status & STA_PLL)) {
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		ntp_next_leap_sec = TIME64_MAX;
	}
	// Switching the loop on starts its reference time now, so the first
	// offset does not look measured over an age.
	if (!(time_status & STA_PLL) && (rec->status & STA_PLL))
		time_reftime = __ktime_get_real_seconds();
	time_status &= STA_RONLY;
	time_status |= rec->status & ~STA_RONLY;
}

static void process_adjtimex_modes(const timex_record *rec, const timespec64 *ts, s32 *time_tai)
{
	if (rec->modes & ADJ_STATUS)
		process_adj_status(rec);
	if (rec->modes & ADJ_NANO)
		time_status |= STA_NANO;
	if (rec->modes & ADJ_MICRO)
		time_status &= ~STA_NANO;
	if (rec->modes & ADJ_FREQUENCY) {
		// Clamped before scaling, so that the product cannot overflow.
		s64 freq = clamp_val(rec->freq, -(MAXFREQ_SCALED / PPM_SCALE), MAXFREQ_SCALED / PPM_SCALE);
		time_freq = freq * PPM_SCALE;
	}
	if (rec->modes & ADJ_MAXERROR)
		time_maxerror = (long)clamp_val(rec->maxerror, (s64)0, (s64)NTP_PHASE_LIMIT);
	if (rec->modes & ADJ_ESTERROR)
		time_esterror = (long)clamp_val(rec->esterror, (s64)0, (s64)NTP_PHASE_LIMIT);
	if (rec->modes & ADJ_TIMECONST) {
		s64 c = clamp_val(rec->constant, (s64)-MAXTC, (s64)MAXTC);
		if (!(time_status & STA_NANO))
			c += 4;
		time_constant = (long)clamp_val(c, (s64)0, (s64)MAXTC);
	}
	if ((rec->modes & ADJ_TAI) && rec->constant >= 0 && rec->constant <= MAX_TAI_OFFSET)
		*time_tai = (s32)rec->constant;
	if (rec->modes & ADJ_OFFSET)
		ntp_update_offset((long)clamp_val(rec->offset, (s64)-MAXPHASE, (s64)MAXPHASE), ts->tv_sec);
	if (rec->modes & ADJ_TICK)
		tick_usec = (unsigned long)rec->tick;
	if (rec->modes & (ADJ_TICK | ADJ_FREQUENCY | ADJ_OFFSET))
		ntp_update_frequency();
}

int __do_adjtimex(timex_record *rec, const timespec64 *ts, s32 *time_tai)
{
	if (rec->modes & ADJ_ADJTIME) {
		long save_adjust = time_adjust;
		if (!(rec->modes & ADJ_OFFSET_READONLY)) {
			time_adjust = (long)rec->offset;
			ntp_update_frequency();
		}
		rec->offset = save_adjust;
	} else {
		if (rec->modes)
			process_adjtimex_modes(rec, ts, time_tai);
		rec->offset = shift_right(time_offset * NTP_INTERVAL_FREQ, NTP_SCALE_SHIFT);
		if (!(time_status & STA_NANO))
			rec->offset = div_s64(rec->offset, NSEC_PER_USEC);
	}

	int result = is_error_status(time_status) ? TIME_ERROR : time_state;

	rec->freq = shift_right((time_freq >> PPM_SCALE_INV_SHIFT) * PPM_SCALE_INV, NTP_SCALE_SHIFT);
	rec->maxerror = time_maxerror;
	rec->esterror = time_esterror;
	rec->status = time_status;
	rec->constant = time_constant;
	rec->precision = 1;
	rec->tolerance = MAXFREQ_SCALED / PPM_SCALE;
	rec->tick = (s64)tick_usec;
	rec->tai = *time_tai;
	// Pulse-per-second discipline is not built in.
	rec->ppsfreq = rec->jitter = 0;
	rec->shift = 0;
	rec->stabil = rec->jitcnt = rec->calcnt = rec->errcnt = rec->stbcnt = 0;

	rec->time.tv_sec = ts->tv_sec;
	rec->time.tv_usec = ts->tv_nsec;
	if (!(time_status & STA_NANO))
		rec->time.tv_usec = ts->tv_nsec / NSEC_PER_USEC;

	// Between the leap instant and the tick that processes it, report the
	// time as the tick will make it.
	if (unlikely(ts->tv_sec >= ntp_next_leap_sec)) {
		if (time_state == TIME_INS && (time_status & STA_INS)) {
			result = TIME_OOP;
			rec->tai++;
			rec->time.tv_sec--;
		}
		if (time_state == TIME_DEL && (time_status & STA_DEL)) {
			result = TIME_WAIT;
			rec->tai--;
			rec->time.tv_sec++;
		}
		if (time_state == TIME_OOP && ts->tv_sec == ntp_next_leap_sec)
			result = TIME_WAIT;
	}
	return result;
}

void ntp_init(void)
{
	ntp_clear();
	ntp_init_cmos_sync();
}

// "ntp_tick_adj=": a correction of the second length in ns.
static int __init ntp_tick_adj_setup(char *str)
{
	long long v;
	if (kstrtoll(str, 0, &v))
		return 0;
	ntp_tick_adj = (s64)((u64)v << NTP_SCALE_SHIFT);
	return 1;
}
__setup("ntp_tick_adj=", ntp_tick_adj_setup);

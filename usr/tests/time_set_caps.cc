// Who may move the wall clock: every setting path (stime, settimeofday,
// clock_settime in both time widths, adjtimex and clock_adjtime with each
// setting mode) needs the time capability, which uid 1000 lacks; reading
// the clock discipline stays open to it. Root passes the same calls with
// settings that leave the clock where it is.
#include "../lib/u.h"

namespace {

enum : long {
	NR_stime = 25,
	NR_adjtimex = 124,
	NR_clock_settime64 = 404,
	NR_clock_adjtime64 = 405,
};
enum : u32 {
	ADJ_OFFSET = 0x0001, ADJ_FREQUENCY = 0x0002, ADJ_MAXERROR = 0x0004, ADJ_STATUS = 0x0010,
	ADJ_TAI = 0x0080, ADJ_SETOFFSET = 0x0100, ADJ_NANO = 0x2000, ADJ_TICK = 0x4000,
	ADJ_OFFSET_SINGLESHOT = 0x8001, ADJ_OFFSET_SS_READ = 0xa001,
};

struct timex32 {
	u32 modes;
	s32 offset, freq, maxerror, esterror, status, constant, precision, tolerance;
	s32 time_sec, time_usec;
	s32 tick, ppsfreq, jitter, shift, stabil, jitcnt, calcnt, errcnt, stbcnt, tai;
	s32 reserved[11];
};
static_assert(sizeof(timex32) == 128);

struct timex64 {
	u32 modes;
	s32 pad0;
	long long offset, freq, maxerror, esterror;
	s32 status, pad1;
	long long constant, precision, tolerance, time_sec, time_usec, tick, ppsfreq, jitter;
	s32 shift, pad2;
	long long stabil, jitcnt, calcnt, errcnt, stbcnt;
	s32 tai;
	s32 reserved[11];
};
static_assert(sizeof(timex64) == 208 && __builtin_offsetof(timex64, time_sec) == 72 &&
	      __builtin_offsetof(timex64, tai) == 160);

// A setting record for mode bits m that changes nothing: the current tick,
// a zero step and zero offset.
timex32 record32(u32 m)
{
	timex32 t = {};
	t.modes = m;
	t.tick = 10000;
	return t;
}

timex64 record64(u32 m)
{
	timex64 t = {};
	t.modes = m;
	t.tick = 10000;
	return t;
}

// The calls that set the clock, each one second ahead of where it is (a
// clock that started at boot cannot be set back before it); the result of
// one call.
long set_by(int which)
{
	timespec_rec now = {};
	u_clock_gettime(CLOCK_REALTIME, &now);
	now.sec++;
	timeval_rec tv = {now.sec, now.nsec / 1000};
	timespec64_rec now64 = {now.sec, now.nsec};
	long secs = now.sec;
	switch (which) {
	case 0: return sys_int80(NR_stime, (long)&secs);
	case 1: return sys_int80(NR_settimeofday, (long)&tv, 0);
	case 2: return sys_int80(NR_settimeofday, 0, 0);
	case 3: return sys_int80(NR_clock_settime32, CLOCK_REALTIME, (long)&now);
	case 4: return sys_int80(NR_clock_settime64, CLOCK_REALTIME, (long)&now64);
	default: return 0;
	}
}
constexpr int set_calls = 5;

// The adjtimex setting modes, through each of the three entries.
constexpr u32 setting_modes[] = {ADJ_SETOFFSET, ADJ_SETOFFSET | ADJ_NANO, ADJ_OFFSET, ADJ_FREQUENCY,
				 ADJ_MAXERROR, ADJ_STATUS, ADJ_TAI, ADJ_TICK, ADJ_OFFSET_SINGLESHOT};

long adjust_by(int entry, u32 modes)
{
	timex32 t32 = record32(modes);
	timex64 t64 = record64(modes);
	if (modes & ADJ_STATUS) {
		// The status the clock has now, written back unchanged.
		timex32 cur = record32(0);
		sys_int80(NR_adjtimex, (long)&cur);
		t32.status = cur.status;
		t64.status = cur.status;
	}
	if (modes & ADJ_TAI) {
		timex32 cur = record32(0);
		sys_int80(NR_adjtimex, (long)&cur);
		t32.constant = cur.tai;
		t64.constant = cur.tai;
	}
	if (modes & ADJ_MAXERROR) {
		t32.maxerror = 16000000;
		t64.maxerror = 16000000;
	}
	switch (entry) {
	case 0: return sys_int80(NR_adjtimex, (long)&t32);
	case 1: return sys_int80(NR_clock_adjtime32, CLOCK_REALTIME, (long)&t32);
	default: return sys_int80(NR_clock_adjtime64, CLOCK_REALTIME, (long)&t64);
	}
}

// Reading the discipline: modes 0 and the read-only form of adjtime.
void reading_is_open()
{
	for (int entry = 0; entry < 3; entry++) {
		long r = adjust_by(entry, 0);
		CHECK_EQ(r >= 0 && r <= 5, 1);
		r = adjust_by(entry, ADJ_OFFSET_SS_READ);
		CHECK_EQ(r >= 0 && r <= 5, 1);
	}
}

int unprivileged(ulong)
{
	CHECK_EQ(u_become(1000), 0);
	long long before = u_clock_ns(CLOCK_REALTIME);
	for (int which = 0; which < set_calls; which++)
		CHECK_EQ(set_by(which), -EPERM);
	for (int entry = 0; entry < 3; entry++) {
		for (u32 m : setting_modes) {
			long r = adjust_by(entry, m);
			if (r != -EPERM) {
				put("time_set_caps: entry ");
				put_num(entry);
				put(" modes ");
				put_hex(m);
				put("\n");
			}
			CHECK_EQ(r, -EPERM);
		}
	}
	// A step through ADJ_SETOFFSET would have moved it by a day.
	timex32 step = record32(ADJ_SETOFFSET);
	step.time_sec = 86400;
	CHECK_EQ(sys_int80(NR_adjtimex, (long)&step), -EPERM);
	long long moved = u_clock_ns(CLOCK_REALTIME) - before;
	CHECK_EQ(moved >= 0 && moved < 10000000000ll, 1);
	reading_is_open();
	return failures;
}

} // namespace

int main(int, char **)
{
	for (int which = 0; which < set_calls; which++)
		CHECK_EQ(set_by(which), 0);
	for (int entry = 0; entry < 3; entry++)
		for (u32 m : setting_modes)
			CHECK_EQ(adjust_by(entry, m) >= 0, 1);
	reading_is_open();
	CHECK_EQ(in_child(unprivileged, 0), exited_with(0));
	return failures;
}

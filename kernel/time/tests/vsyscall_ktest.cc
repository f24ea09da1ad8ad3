// The vDSO time data: a reader that follows the user-space algorithm gets
// the kernel's clocks, the coarse and realtime entries are written even for
// a clock source user space cannot read, and the suspend histogram bins.
#include <omvek/ktest.h>
#include <omvek/clocksource.h>
#include <omvek/hrtimer.h>
#include <omvek/irqflags.h>
#include <omvek/string.h>
#include <omvek/time.h>
#include <omvek/timekeeping.h>
#include <omvek/vdso_datapage.h>
#include <asm/msr.h>

namespace {

// The user-space read of a high-resolution clock from record rec.
bool vdso_read(unsigned int rec, int clock, s64 *ns)
{
	const vdso_time_data *vd = &vvar_page.time[rec];
	// A writer holds the record odd for a moment only.
	for (unsigned int tries = 0; tries < 1000000; tries++) {
		u32 seq = READ_ONCE(vd->seq);
		if (seq & 1)
			continue;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (vd->clock_mode != VDSO_CLOCKMODE_TSC)
			return false;
		u64 cycles = rdtsc();
		u64 delta = (cycles - vd->cycle_last) & vd->mask;
		u64 n = vd->basetime[clock].nsec + delta * vd->mult;
		n >>= vd->shift;
		s64 t = (s64)vd->basetime[clock].sec * NSEC_PER_SEC + (s64)n;
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		if (READ_ONCE(vd->seq) == seq) {
			*ns = t;
			return true;
		}
	}
	return false;
}

void tc_reader_matches_the_kernel_clocks(ktest *t)
{
	KEXPECT_EQ(t, vvar_page.time[0].seq & 1, 0u);
	KEXPECT_EQ(t, vvar_page.time[0].hrtimer_res, hrtimer_resolution);
	timespec64 coarse;
	ktime_get_coarse_real_ts64(&coarse);
	u64 csec = vvar_page.time[0].basetime[CLOCK_REALTIME_COARSE].sec;
	KEXPECT_TRUE(t, csec + 1 >= (u64)coarse.tv_sec && csec <= (u64)coarse.tv_sec);
	KEXPECT_TRUE(t, vvar_page.time[0].basetime[CLOCK_REALTIME_COARSE].nsec < NSEC_PER_SEC);

	struct row {
		unsigned int rec;
		int clock;
		ktime_t (*kernel)(void);
	};
	static const row rows[] = {
		{0, CLOCK_MONOTONIC, ktime_get},
		{0, CLOCK_REALTIME, ktime_get_real},
		{0, CLOCK_BOOTTIME, ktime_get_boottime},
		{0, CLOCK_TAI, ktime_get_clocktai},
		{1, CLOCK_MONOTONIC_RAW, ktime_get_raw},
	};
	for (const row &r : rows) {
		unsigned long flags;
		local_irq_save(flags);
		ktime_t before = r.kernel();
		s64 got = 0;
		bool ok = vdso_read(r.rec, r.clock, &got);
		ktime_t after = r.kernel();
		local_irq_restore(flags);
		if (!ok && vvar_page.time[r.rec].clock_mode != VDSO_CLOCKMODE_TSC)
			KTEST_SKIP(t, "the clock source is not readable from user space");
		KEXPECT_TRUE(t, ok);
		// The two conversions may round a nanosecond apart.
		KEXPECT_TRUE(t, got >= before - 1 && got <= after + 1);
	}
}

// A clock source without a vDSO mode: the coarse and realtime entries and
// the resolution are written, the conversion parameters are left alone.
void tc_unreadable_clock_keeps_the_conversion(ktest *t)
{
	static clocksource cs;
	cs = {};
	cs.vdso_clock_mode = VDSO_CLOCKMODE_NONE;
	static timekeeper tk;
	tk = {};
	tk.tkr_mono.clock = &cs;
	tk.tkr_mono.shift = 8;
	tk.tkr_mono.mult = 12345;
	tk.tkr_mono.cycle_last = 777;
	tk.tkr_mono.xtime_nsec = 300ull << 8;
	tk.xtime_sec = 1000;
	tk.wall_to_monotonic = {-900, 999999900};

	unsigned long flags;
	local_irq_save(flags);
	static vdso_time_data saved[2];
	memcpy(saved, vvar_page.time, sizeof(saved));
	update_vsyscall(&tk);
	vdso_time_data got[2];
	memcpy(got, vvar_page.time, sizeof(got));
	memcpy(vvar_page.time, saved, sizeof(saved));
	// The next timekeeping update rewrites every field; the counters must
	// be even for it.
	vvar_page.time[0].seq &= ~1u;
	vvar_page.time[1].seq &= ~1u;
	local_irq_restore(flags);

	KEXPECT_EQ(t, got[0].seq, saved[0].seq + 2);
	KEXPECT_EQ(t, got[0].clock_mode, (s32)VDSO_CLOCKMODE_NONE);
	KEXPECT_EQ(t, got[0].basetime[CLOCK_REALTIME].sec, 1000ull);
	KEXPECT_EQ(t, got[0].basetime[CLOCK_REALTIME].nsec, 300ull << 8);
	KEXPECT_EQ(t, got[0].basetime[CLOCK_REALTIME_COARSE].nsec, 300ull);
	// 1000 s + 300 ns - 900 s + 999,999,900 ns = 101 s + 200 ns.
	KEXPECT_EQ(t, got[0].basetime[CLOCK_MONOTONIC_COARSE].sec, 101ull);
	KEXPECT_EQ(t, got[0].basetime[CLOCK_MONOTONIC_COARSE].nsec, 200ull);
	KEXPECT_EQ(t, got[0].mult, saved[0].mult);
	KEXPECT_EQ(t, got[0].cycle_last, saved[0].cycle_last);
	KEXPECT_EQ(t, got[0].basetime[CLOCK_MONOTONIC].sec, saved[0].basetime[CLOCK_MONOTONIC].sec);
	KEXPECT_EQ(t, got[1].basetime[CLOCK_MONOTONIC_RAW].nsec, saved[1].basetime[CLOCK_MONOTONIC_RAW].nsec);
}

void tc_timezone_copy(ktest *t)
{
	timezone_record saved = system_timezone;
	system_timezone = {-120, 1};
	update_vsyscall_tz();
	s32 west = vvar_page.time[0].tz_minuteswest, dst = vvar_page.time[0].tz_dsttime;
	system_timezone = saved;
	update_vsyscall_tz();
	KEXPECT_EQ(t, west, -120);
	KEXPECT_EQ(t, dst, 1);
}

void tc_sleep_histogram_bins(ktest *t)
{
	struct row {
		timespec64 slept;
		unsigned int bin;
	};
	static const row rows[] = {
		{{5, 900000000}, 3}, {{0, 500000000}, 0}, {{1, 0}, 1}, {{1ll << 40, 0}, 31},
	};
	for (const row &r : rows) {
		unsigned int before = tk_debug_sleep_time_count(r.bin);
		tk_debug_account_sleep_time(&r.slept);
		KEXPECT_EQ(t, tk_debug_sleep_time_count(r.bin), before + 1);
	}
}

} // namespace

KTEST_SUITE(vsyscall, KTEST_CASE(tc_reader_matches_the_kernel_clocks), KTEST_CASE(tc_unreadable_clock_keeps_the_conversion),
	    KTEST_CASE(tc_timezone_copy), KTEST_CASE(tc_sleep_histogram_bins));

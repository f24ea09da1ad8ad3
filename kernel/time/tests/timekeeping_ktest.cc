// Timekeeping on the running system: setting and stepping the clocks,
// adjtimex, and the readout arithmetic on a clock source whose counter the
// case moves by hand.
#include <omvek/ktest.h>
#include <omvek/clocksource.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/math64.h>
#include <omvek/timekeeping.h>
#include <omvek/timex.h>
#include <asm/msr.h>
#include <asm/vdso/processor.h>
#include "../tick-internal.h"

namespace {

constexpr ktime_t SEC = NSEC_PER_SEC;
constexpr ktime_t MSEC = NSEC_PER_MSEC;

ktime_t real_offset(void)
{
	// Both reads inside one tick: the offset, up to the few ns between.
	return ktime_get_real() - ktime_get();
}

// Puts the realtime clock (and with it the NTP state) back where it was,
// measured as its offset from monotonic time.
struct realtime_fixture {
	ktime_t saved = real_offset();
	~realtime_fixture()
	{
		timespec64 ts = ktime_to_timespec64(ktime_get() + saved);
		(void)do_settimeofday64(&ts);
		timex_record rec = {};
		rec.modes = ADJ_STATUS | ADJ_FREQUENCY | ADJ_TICK | ADJ_TAI;
		rec.status = STA_UNSYNC;
		rec.tick = 10000;
		(void)do_adjtimex(&rec);
	}
};

// Whether a is within tol of b.
bool near(ktime_t a, ktime_t b, ktime_t tol)
{
	return a - b <= tol && b - a <= tol;
}

void tc_settimeofday_limits(ktest *t)
{
	realtime_fixture f;
	timespec64 boot;
	getboottime64(&boot);
	static const struct {
		time64_t sec;
		long nsec;
		int ret;
	} cases[] = {
		{8277292035LL, 0, 0},
		{8277292036LL, 0, -EINVAL},
		{-1, 0, -EINVAL},
		{1000000, 1000000000L, -EINVAL},
		{1000000, -1, -EINVAL},
		{1700000000LL, 999999999L, 0},
	};
	for (const auto &c : cases) {
		timespec64 ts = {c.sec, c.nsec};
		ktime_t before = real_offset();
		KEXPECT_EQ(t, do_settimeofday64(&ts), c.ret);
		if (c.ret) {
			KEXPECT_TRUE(t, near(real_offset(), before, MSEC));
			continue;
		}
		timespec64 now;
		ktime_get_real_ts64(&now);
		KEXPECT_EQ(t, now.tv_sec - c.sec <= 1, true);
		KEXPECT_TRUE(t, now.tv_sec >= c.sec);
	}
	// A realtime below the time since boot would put boot before the
	// epoch (monotonic ahead of realtime).
	timespec64 before_boot = ktime_to_timespec64(ktime_get() / 2);
	ktime_t kept = real_offset();
	KEXPECT_EQ(t, do_settimeofday64(&before_boot), -EINVAL);
	KEXPECT_TRUE(t, near(real_offset(), kept, MSEC));
}

void tc_setting_the_time_keeps_monotonic_and_moves_realtime(ktest *t)
{
	realtime_fixture f;
	timespec64 ts = {1800000000LL, 250000000};
	ktime_t m0 = ktime_get();
	KASSERT_EQ(t, do_settimeofday64(&ts), 0);
	ktime_t m1 = ktime_get();
	KEXPECT_TRUE(t, m1 >= m0 && m1 - m0 < 100 * MSEC);
	KEXPECT_TRUE(t, near(ktime_get_real(), 1800000000LL * SEC + 250 * MSEC, 100 * MSEC));
	KEXPECT_TRUE(t, near(ktime_get_clocktai() - ktime_get_real(), 0, MSEC));
	timespec64 boot;
	getboottime64(&boot);
	KEXPECT_TRUE(t, near(timespec64_to_ns(&boot), 1800000000LL * SEC + 250 * MSEC - m1, 100 * MSEC));
	KEXPECT_EQ(t, ktime_get_real_seconds(), 1800000000LL);
	// An offset step moves realtime only.
	timespec64 step = {5, 500000000};
	ktime_t off = real_offset();
	KASSERT_EQ(t, timekeeping_inject_offset(&step), 0);
	KEXPECT_TRUE(t, near(real_offset() - off, 5500 * MSEC, MSEC));
	timespec64 bad = {1, 1000000000L};
	KEXPECT_EQ(t, timekeeping_inject_offset(&bad), -EINVAL);
	timespec64 too_far_back = {-1900000000LL, 0};
	KEXPECT_EQ(t, timekeeping_inject_offset(&too_far_back), -EINVAL);
}

void tc_adjtimex_checks_its_record(ktest *t)
{
	realtime_fixture f;
	static const struct {
		u32 modes;
		s64 tick, sec, usec;
		int ret;
	} cases[] = {
		{ADJ_TICK, 8999, 0, 0, -EINVAL},
		{ADJ_TICK, 11001, 0, 0, -EINVAL},
		{ADJ_TICK, 9000, 0, 0, TIME_ERROR},
		{ADJ_TICK, 11000, 0, 0, TIME_ERROR},
		{ADJ_ADJTIME, 0, 0, 0, -EINVAL},	// adjtime without the offset bit
		{ADJ_SETOFFSET, 10000, 0, 1000000, -EINVAL},
		{ADJ_SETOFFSET, 10000, 0, -1, -EINVAL},
		{ADJ_SETOFFSET | ADJ_NANO, 10000, 0, 1000000000, -EINVAL},
		{ADJ_SETOFFSET | ADJ_NANO, 10000, 0, 999999999, TIME_ERROR},
	};
	for (const auto &c : cases) {
		timex_record rec = {};
		rec.modes = c.modes;
		rec.tick = c.tick;
		rec.time.tv_sec = c.sec;
		rec.time.tv_usec = c.usec;
		KEXPECT_EQ(t, do_adjtimex(&rec), c.ret);
	}
	timex_record rec = {};
	rec.modes = 0;
	KEXPECT_EQ(t, do_adjtimex(&rec), TIME_ERROR);
	KEXPECT_EQ(t, rec.tick, 11000);
	KEXPECT_EQ(t, rec.status & STA_UNSYNC, STA_UNSYNC);
}

// Keeps the clocks accumulating even if the tick stands still.
void wait_accumulating(ktime_t ns)
{
	ktime_t end = ktime_get() + ns, last = ktime_get();
	for (ktime_t now; (now = ktime_get()) < end;) {
		if (now - last >= (ktime_t)TICK_NSEC) {
			update_wall_time();
			last = now;
		}
		cpu_relax();
	}
}

void tc_adjtimex_steps_and_slews(ktest *t)
{
	realtime_fixture f;
	unsigned long flags;
	local_irq_save(flags);
	local_irq_enable();

	// Step: 2.5 s forward in µs units, then 1.25 s back in ns units.
	ktime_t off = real_offset();
	timex_record rec = {};
	rec.modes = ADJ_SETOFFSET;
	rec.time.tv_sec = 2;
	rec.time.tv_usec = 500000;
	KEXPECT_EQ(t, do_adjtimex(&rec), TIME_ERROR);
	KEXPECT_TRUE(t, near(real_offset() - off, 2500 * MSEC, MSEC));
	rec = {};
	rec.modes = ADJ_SETOFFSET | ADJ_NANO;
	rec.time.tv_sec = -2;
	rec.time.tv_usec = 750000000;
	KEXPECT_EQ(t, do_adjtimex(&rec), TIME_ERROR);
	KEXPECT_TRUE(t, near(real_offset() - off, 1250 * MSEC, MSEC));

	// Slew: 300 µs, within one second's limit. Monotonic and realtime
	// both run at the disciplined rate: the gain shows against raw time.
	off = ktime_get() - ktime_get_raw();
	rec = {};
	rec.modes = ADJ_OFFSET_SINGLESHOT;
	rec.offset = 300;
	KEXPECT_EQ(t, do_adjtimex(&rec), TIME_ERROR);
	KEXPECT_EQ(t, rec.offset, 0);
	rec.modes = ADJ_OFFSET_SS_READ;
	(void)do_adjtimex(&rec);
	KEXPECT_EQ(t, rec.offset, 300);
	wait_accumulating(2100 * MSEC);
	rec.modes = ADJ_OFFSET_SS_READ;
	(void)do_adjtimex(&rec);
	KEXPECT_EQ(t, rec.offset, 0);
	ktime_t gained = ktime_get() - ktime_get_raw() - off;
	KEXPECT_TRUE(t, near(gained, 300 * NSEC_PER_USEC, 10 * NSEC_PER_USEC));
	local_irq_restore(flags);
}

// A clock source whose counter the case sets: 1 count = 1 ns.
u32 fake_counter;
u64 fake_read(clocksource *) { return READ_ONCE(fake_counter); }
clocksource fake_clock = {
	.read = fake_read,
	.mask = CLOCKSOURCE_MASK(32),
	.mult = 1u << 10,
	.shift = 10,
	.name = "ktest-fake",
	.rating = 1,
};

// Runs the case on fake_clock with interrupts off and puts the previous
// clock source back.
struct fake_clock_fixture {
	unsigned long flags;
	clocksource *old;
	fake_clock_fixture()
	{
		local_irq_save(flags);
		old = timekeeping_clocksource();
		fake_counter = 0x1000;
	}
	~fake_clock_fixture()
	{
		(void)timekeeping_notify(old);
		local_irq_restore(flags);
	}
	fake_clock_fixture(const fake_clock_fixture &) = delete;
	fake_clock_fixture &operator=(const fake_clock_fixture &) = delete;
};

void tc_readout_follows_the_counter(ktest *t)
{
	fake_clock_fixture f;
	ktime_t before = ktime_get();
	KASSERT_EQ(t, timekeeping_notify(&fake_clock), 0);
	KEXPECT_TRUE(t, timekeeping_clocksource() == &fake_clock);
	ktime_t m0 = ktime_get();
	KEXPECT_TRUE(t, m0 >= before && m0 - before < 100 * MSEC);
	KEXPECT_EQ(t, ktime_get_resolution_ns(), 1);

	// Two ticks' worth of counts, accumulated: the last accumulation is
	// now where the counter stands.
	fake_counter += 2 * (u32)TICK_NSEC;
	update_wall_time();
	ktime_t at_last = ktime_get();
	KEXPECT_EQ(t, at_last - m0, 2 * (ktime_t)TICK_NSEC);
	// Behind it by less than half the range: no time passes, and
	// certainly none goes back.
	fake_counter -= 5000;
	KEXPECT_EQ(t, ktime_get(), at_last);
	fake_counter += 5000;

	ktime_t r0 = ktime_get_raw();
	fake_counter += 1234567;
	KEXPECT_EQ(t, ktime_get() - at_last, 1234567);
	KEXPECT_EQ(t, ktime_get_raw() - r0, 1234567);
	KEXPECT_EQ(t, (ktime_t)ktime_get_mono_fast_ns(), ktime_get());

	// Seconds without a tick: one update accumulates them all.
	ktime_t m1 = ktime_get(), real1 = ktime_get_real();
	fake_counter += (u32)(2 * SEC + 7);
	update_wall_time();
	KEXPECT_EQ(t, ktime_get() - m1, 2 * SEC + 7);
	KEXPECT_EQ(t, ktime_get_real() - real1, 2 * SEC + 7);
	// The coarse clock is the time of that update, less than a tick back.
	KEXPECT_TRUE(t, ktime_get() - ktime_get_coarse() < (ktime_t)TICK_NSEC);
	KEXPECT_EQ(t, ktime_get_seconds(), (time64_t)div_u64((u64)ktime_get_coarse(), NSEC_PER_SEC));
	timespec64 ts;
	ktime_get_ts64(&ts);
	KEXPECT_EQ(t, timespec64_to_ns(&ts), ktime_get());

	// The counter wraps around its 32 bits without a jump.
	ktime_t m2 = ktime_get();
	for (int i = 0; i < 2; i++) {
		fake_counter += 1500000000u;
		update_wall_time();
	}
	KEXPECT_EQ(t, ktime_get() - m2, 3 * SEC);
}

void tc_offsets_for_the_timer_queues(ktest *t)
{
	unsigned int seq = ~0u;
	ktime_t real = 0, boot = 0, tai = 0;
	ktime_t now = ktime_get_update_offsets_now(&seq, &real, &boot, &tai);
	KEXPECT_TRUE(t, near(now + real, ktime_get_real(), 10 * MSEC));
	KEXPECT_TRUE(t, near(now + boot, ktime_get_boottime(), 10 * MSEC));
	KEXPECT_TRUE(t, near(now + tai, ktime_get_clocktai(), 10 * MSEC));
	KEXPECT_EQ(t, ktime_mono_to_any(1000, TK_OFFS_REAL), 1000 + real);
	// Unchanged sequence: the offsets are left alone.
	ktime_t r2 = 42;
	ktime_get_update_offsets_now(&seq, &r2, &boot, &tai);
	KEXPECT_EQ(t, r2, 42);
}

void bench_ktime_get(ktest *t)
{
	constexpr unsigned int N = 1000;
	ktime_t sink = 0;
	u64 a = rdtsc();
	for (unsigned int i = 0; i < N; i++)
		sink += ktime_get();
	u64 b = rdtsc();
	for (unsigned int i = 0; i < N; i++)
		sink += (ktime_t)ktime_get_mono_fast_ns();
	u64 c = rdtsc();
	KEXPECT_TRUE(t, sink != 0);
	ktest_bench_report(t, "clock source %s: ktime_get: %llu instructions, ktime_get_mono_fast_ns: %llu instructions",
			   timekeeping_clocksource()->name, (unsigned long long)div_u64(b - a, N),
			   (unsigned long long)div_u64(c - b, N));
}

} // namespace

KTEST_SUITE(timekeeping, KTEST_CASE(tc_settimeofday_limits),
	    KTEST_CASE(tc_setting_the_time_keeps_monotonic_and_moves_realtime), KTEST_CASE(tc_adjtimex_checks_its_record),
	    KTEST_CASE(tc_adjtimex_steps_and_slews), KTEST_CASE(tc_readout_follows_the_counter),
	    KTEST_CASE(tc_offsets_for_the_timer_queues), KTEST_BENCH(bench_ktime_get));

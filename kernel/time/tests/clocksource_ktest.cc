// Clock sources: conversion factors, rating order, selection through the
// sysfs files, unbinding, and the watchdog against clocks that run right
// and clocks that run fast.
#include <omvek/ktest.h>
#include <omvek/clocksource.h>
#include <omvek/errno.h>
#include <omvek/irqflags.h>
#include <omvek/jiffies.h>
#include <omvek/kernel.h>
#include <omvek/math64.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include "../tick-internal.h"
#include <asm/vdso/processor.h>

namespace {

struct mult_shift_case {
	u32 from, to, maxsec;
};

// The factors must convert maxsec seconds of counts without overflow and
// round the ratio to nearest.
constexpr mult_shift_case mult_shift_cases[] = {
	{1000000000u, 1000000000u, 600},	// 1 GHz counter to ns
	{3579545u, 1000000000u, 4},		// PM timer
	{14318180u, 1000000000u, 299},		// HPET
	{1193182u, 1000000000u, 3599},		// PIT
	{1000000000u, 100u, 4},			// ns to a slow device
	{100u, 1000000000u, 42949672},		// a rate of 100 Hz over a long range
};

void tc_calc_mult_shift_is_safe_and_precise(ktest *t)
{
	for (const mult_shift_case &c : mult_shift_cases) {
		u32 mult, shift;
		clocks_calc_mult_shift(&mult, &shift, c.from, c.to, c.maxsec);
		u64 cycles = (u64)c.maxsec * c.from;
		// cycles * mult fits 64 bits.
		KEXPECT_TRUE(t, mult && cycles <= div_u64(~0ull, mult));
		// mult is to << shift / from rounded to nearest.
		u64 lhs = (u64)mult * c.from;
		u64 rhs = (u64)c.to << shift;
		u64 err = lhs > rhs ? lhs - rhs : rhs - lhs;
		KEXPECT_TRUE(t, err <= c.from / 2);
		// A 32-bit multiplier with at least 2^20 of precision, unless
		// the range leaves no room for it.
		KEXPECT_TRUE(t, shift <= 32 && (mult >= (1u << 20) || c.to < c.from || shift == 0));
	}
}

// A 1 GHz counter with a 64-bit mask would ask for centuries of range; the
// factors are made for 600 s, which keeps mult a power of two.
void tc_wide_counter_range_is_limited(ktest *t)
{
	clocksource cs = {};
	cs.mask = CLOCKSOURCE_MASK(64);
	cs.name = "test-wide";
	__clocksource_update_freq_scale(&cs, 1, 1000000000u);
	KEXPECT_EQ(t, cs.mult, 1u << 23);
	KEXPECT_EQ(t, cs.shift, 23u);
	KEXPECT_EQ(t, cs.maxadj, (u32)((u64)(1u << 23) * 11 / 100));
	KEXPECT_EQ(t, cs.uncertainty_margin, WATCHDOG_MIN_MARGIN);
	u64 max_cycles = div64_u64(~0ull, (1u << 23) + cs.maxadj);
	KEXPECT_EQ(t, cs.max_cycles, max_cycles);
	KEXPECT_EQ(t, cs.max_idle_ns, ((max_cycles * ((1u << 23) - cs.maxadj)) >> 23) / 2);
}

// Margins: from the rate when there is one, never below 200 us; the
// default without a rate.
void tc_uncertainty_margin(ktest *t)
{
	struct {
		u32 scale, freq, preset, expect;
	} cases[] = {
		{1, 1000, 0, 1000000},			// 1 kHz: one period
		{1, 1000000000u, 0, WATCHDOG_MIN_MARGIN},	// raised to the floor
		{1000, 1, 0, 1000000},			// 1 kHz given in kHz
		{1, 0, 0, WATCHDOG_DEFAULT_MARGIN},	// preset factors
		{1, 1000, 5000000, 5000000},		// a preset margin stays
	};
	for (auto &c : cases) {
		clocksource cs = {};
		cs.mask = CLOCKSOURCE_MASK(32);
		cs.mult = 1u << 20;
		cs.shift = 20;
		cs.name = "test-margin";
		cs.uncertainty_margin = c.preset;
		__clocksource_update_freq_scale(&cs, c.scale, c.freq);
		KEXPECT_EQ(t, cs.uncertainty_margin, c.expect);
	}
}

// A clock with a given read function and rating, taken out of the
// registry (and any role) when the case ends.
struct fake_clock {
	clocksource cs;
	fake_clock(const char *name, int rating, unsigned long flags, u64 (*read)(clocksource *))
	{
		memset(&cs, 0, sizeof(cs));
		cs.read = read;
		cs.mask = CLOCKSOURCE_MASK(64);
		cs.name = name;
		cs.rating = rating;
		cs.flags = flags;
	}
	~fake_clock() { (void)clocksource_unregister(&cs); }
	fake_clock(const fake_clock &) = delete;
	fake_clock &operator=(const fake_clock &) = delete;
};

u64 read_ns(clocksource *) { return local_clock(); }
// The watchdog's own counter: a clock that cannot disagree with it, however
// far the early TSC calibration is off in a run on the host's real time.
u64 read_watchdog_counter(clocksource *)
{
	clocksource *wd = clocksource_watchdog_clock();
	return wd->read(wd);
}
// Half as fast again: 250 ms of skew per round, far above any margin, while
// the round still stays under the longest interval the watchdog judges.
u64 read_fast_ns(clocksource *)
{
	u64 ns = local_clock();
	return ns + ns / 2;
}

// Clears the override name when the case ends, whatever it set.
struct override_guard {
	~override_guard() { (void)current_clocksource_store("\n", 1); }
};

char page[4096];

// Position of " name " in the available list (the list starts at 0).
int position_of(const char *list, const char *name)
{
	size_t n = strlen(name);
	for (const char *p = list; *p; p++) {
		if ((p == list || p[-1] == ' ') && !strncmp(p, name, n) && p[n] == ' ')
			return (int)(p - list);
	}
	return -1;
}

void tc_rating_order_keeps_registration_order_for_ties(ktest *t)
{
	// Continuous clocks are fit for high resolution: listed in both tick modes.
	constexpr unsigned long C = CLOCK_SOURCE_IS_CONTINUOUS;
	fake_clock a("test-tie-a", 5, C, read_ns), b("test-tie-b", 5, C, read_ns), c("test-high", 6, C, read_ns);
	KASSERT_EQ(t, clocksource_register_hz(&a.cs, 1000000000u), 0);
	KASSERT_EQ(t, clocksource_register_hz(&b.cs, 1000000000u), 0);
	KASSERT_EQ(t, clocksource_register_hz(&c.cs, 1000000000u), 0);
	ssize_t n = available_clocksource_show(page);
	KASSERT_TRUE(t, n > 0 && page[n - 1] == '\n');
	int pa = position_of(page, "test-tie-a"), pb = position_of(page, "test-tie-b");
	int pc = position_of(page, "test-high"), pj = position_of(page, "jiffies");
	KEXPECT_TRUE(t, pa >= 0 && pb >= 0 && pc >= 0);
	KEXPECT_TRUE(t, pc < pa && pa < pb);
	// Once the tick is one-shot, clocks unfit for high resolution (the
	// jiffies clock) are not offered.
	if (tick_oneshot_mode_active())
		KEXPECT_EQ(t, pj, -1);
	else
		KEXPECT_TRUE(t, pj >= 0 && pb < pj);

	// A new rating moves the clock behind the ones rated equally.
	clocksource_change_rating(&a.cs, 5);
	available_clocksource_show(page);
	KEXPECT_TRUE(t, position_of(page, "test-tie-b") < position_of(page, "test-tie-a"));
	KEXPECT_TRUE(t, position_of(page, "test-high") < position_of(page, "test-tie-b"));
}

void tc_sysfs_name_writes(ktest *t)
{
	override_guard og;
	char long_name[33];
	memset(long_name, 'x', 32);
	long_name[32] = 0;
	struct {
		const char *buf;
		size_t len;
		ssize_t expect;
	} cases[] = {
		{"", 0, -EINVAL},
		{long_name, 32, -EINVAL},		// 32 bytes leave no room for the end
		{long_name, 31, 31},
		{"test-none\n", 10, 10},
	};
	for (auto &c : cases)
		KEXPECT_EQ(t, current_clocksource_store(c.buf, c.len), c.expect);
	KEXPECT_EQ(t, unbind_clocksource_store("test-none\n", 10), (ssize_t)-ENODEV);
	KEXPECT_EQ(t, unbind_clocksource_store(long_name, 32), (ssize_t)-EINVAL);
}

// Writing a name (with its newline) switches to that clock; unbinding the
// current clock moves to the next best; the override ends with the case.
void tc_override_switches_and_unbind_falls_back(ktest *t)
{
	clocksource *before = clocksource_current();
	KASSERT_TRUE(t, before != nullptr);
	{
		fake_clock f("test-override", 3, CLOCK_SOURCE_IS_CONTINUOUS, read_ns);
		override_guard og;
		KASSERT_EQ(t, clocksource_register_hz(&f.cs, 1000000000u), 0);
		KEXPECT_EQ(t, clocksource_current(), before);
		KEXPECT_EQ(t, current_clocksource_store("test-override\n", 14), (ssize_t)14);
		KEXPECT_EQ(t, clocksource_current(), &f.cs);
		ssize_t n = current_clocksource_show(page);
		KEXPECT_EQ(t, n, (ssize_t)14);
		KEXPECT_STREQ(t, page, "test-override\n");

		KEXPECT_EQ(t, unbind_clocksource_store("test-override", 13), (ssize_t)13);
		KEXPECT_FALSE(t, clocksource_is_registered(&f.cs));
		KEXPECT_EQ(t, clocksource_current(), before);
	}
	KEXPECT_EQ(t, clocksource_current(), before);
}

// The best unverified clock watches; unbinding it hands the role (and the
// current clock) back.
void tc_unbinding_the_watchdog_hands_the_role_over(ktest *t)
{
	clocksource *wd = clocksource_watchdog_clock();
	clocksource *cur = clocksource_current();
	if (!wd)
		KTEST_SKIP(t, "no watchdog clock");
	fake_clock f("test-watcher", 0, CLOCK_SOURCE_IS_CONTINUOUS, read_ns);
	KASSERT_EQ(t, clocksource_register_hz(&f.cs, 1000000000u), 0);
	KEXPECT_EQ(t, clocksource_watchdog_clock(), wd);
	clocksource_change_rating(&f.cs, 1000);
	KEXPECT_EQ(t, clocksource_watchdog_clock(), &f.cs);
	KEXPECT_EQ(t, clocksource_current(), &f.cs);
	KEXPECT_EQ(t, clocksource_unregister(&f.cs), 0);
	KEXPECT_EQ(t, clocksource_watchdog_clock(), wd);
	KEXPECT_EQ(t, clocksource_current(), cur);
	// A second unregistration does nothing.
	KEXPECT_EQ(t, clocksource_unregister(&f.cs), 0);
}

// Two watched clocks: one reads the watchdog's own counter and becomes
// valid for high resolution; one counts half as fast again and is marked
// unstable, then drops to rating 0.
void tc_watchdog_validates_good_and_rejects_fast_clocks(ktest *t)
{
	if (!clocksource_watchdog_clock())
		KTEST_SKIP(t, "no watchdog clock");
	// The watchdog is a timer: it needs the tick.
	if (irqs_disabled())
		KTEST_SKIP(t, "interrupts are off");
	constexpr unsigned long watched = CLOCK_SOURCE_IS_CONTINUOUS | CLOCK_SOURCE_MUST_VERIFY;
	clocksource *wd = clocksource_watchdog_clock();
	fake_clock good("test-wd-good", 4, watched, read_watchdog_counter);
	fake_clock fast("test-wd-fast", 4, watched, read_fast_ns);
	good.cs.mask = wd->mask;
	good.cs.mult = wd->mult;
	good.cs.shift = wd->shift;
	KASSERT_EQ(t, __clocksource_register_scale(&good.cs, 1, 0), 0);
	KASSERT_EQ(t, clocksource_register_hz(&fast.cs, 1000000000u), 0);
	KEXPECT_FALSE(t, good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	KEXPECT_TRUE(t, clocksource_watchdog_active());

	// Three rounds at most: one for the references, one to compare, one
	// to re-rate (in the "kwatchdog" thread, which gets the processor
	// here). Each pass sleeps on a timer of its own: once both clocks are
	// judged the watchdog stops, and a bare halt could wait for ever.
	unsigned long deadline = jiffies + 4 * WATCHDOG_INTERVAL;
	u64 clock_deadline = local_clock() + 4 * WATCHDOG_INTERVAL * JIFFY_NSEC;
	auto done = [&] {
		return (good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES) && (fast.cs.flags & CLOCK_SOURCE_UNSTABLE) &&
		       fast.cs.rating == 0;
	};
	while (!done() && time_before(jiffies, deadline) && local_clock() < clock_deadline) {
		schedule_timeout_uninterruptible(1);
	}
	KEXPECT_TRUE(t, good.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	KEXPECT_FALSE(t, good.cs.flags & CLOCK_SOURCE_UNSTABLE);
	KEXPECT_EQ(t, good.cs.rating, 4);
	KEXPECT_TRUE(t, fast.cs.flags & CLOCK_SOURCE_UNSTABLE);
	KEXPECT_FALSE(t, fast.cs.flags & CLOCK_SOURCE_VALID_FOR_HRES);
	KEXPECT_EQ(t, fast.cs.rating, 0);
}

// Marking a clock unstable before it registers only lowers its rating.
void tc_unstable_before_registration(ktest *t)
{
	fake_clock f("test-early-unstable", 7, CLOCK_SOURCE_IS_CONTINUOUS, read_ns);
	clocksource_mark_unstable(&f.cs);
	KEXPECT_TRUE(t, f.cs.flags & CLOCK_SOURCE_UNSTABLE);
	KEXPECT_EQ(t, f.cs.rating, 0);
	KEXPECT_FALSE(t, clocksource_is_registered(&f.cs));
}

void tc_cycles_to_nsec_safe(ktest *t)
{
	clocksource cs = {};
	cs.mask = CLOCKSOURCE_MASK(32);
	cs.mult = 1u << 24;	// 256 ns per cycle
	cs.shift = 16;
	cs.max_cycles = 1000;
	struct {
		u64 start, end, expect;
	} cases[] = {
		{0, 10, 2560},
		{0xfffffff0, 0x10, 0x20 * 256},		// wraps
		{10, 0, 0},				// backwards
		{0, 0x7fffffff, 0x7fffffffull * 256},	// beyond max_cycles
	};
	for (auto &c : cases)
		KEXPECT_EQ(t, cycles_to_nsec_safe(&cs, c.start, c.end), c.expect);
}

} // namespace

KTEST_SUITE(clocksource,
	KTEST_CASE(tc_calc_mult_shift_is_safe_and_precise),
	KTEST_CASE(tc_wide_counter_range_is_limited),
	KTEST_CASE(tc_uncertainty_margin),
	KTEST_CASE(tc_cycles_to_nsec_safe),
	KTEST_CASE(tc_rating_order_keeps_registration_order_for_ties),
	KTEST_CASE(tc_sysfs_name_writes),
	KTEST_CASE(tc_override_switches_and_unbind_falls_back),
	KTEST_CASE(tc_unbinding_the_watchdog_hands_the_role_over),
	KTEST_CASE(tc_watchdog_validates_good_and_rejects_fast_clocks),
	KTEST_CASE(tc_unstable_before_registration));

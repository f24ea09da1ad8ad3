// Timekeeping: the cycle counter of the current clock source turned into
// the system's clocks, accumulated once per tick, corrected by the NTP
// discipline, set, stepped, suspended and resumed.
//
// Writers take timekeeper_lock and open tk_core's sequence; the tick works
// on the shadow copy and copies it over the real one last, the other
// writers change the real one and mirror it into the shadow.
#include <omvek/random.h>
#include <omvek/timerfd.h>
#include <omvek/timekeeping.h>
#include <omvek/time.h>
#include <omvek/vdso_datapage.h>
#include <omvek/bitops.h>
#include <omvek/bug.h>
#include <omvek/capability.h>
#include <omvek/errno.h>
#include <omvek/clocksource.h>
#include <omvek/hrtimer.h>
#include <omvek/init.h>
#include <omvek/jiffies.h>
#include <omvek/math64.h>
#include <omvek/module.h>
#include <omvek/printk.h>
#include <omvek/sched.h>
#include <omvek/string.h>
#include <omvek/timex.h>
#include <asm/x86_init.h>
#include "tick-internal.h"

// Actions of timekeeping_update.
#define TK_CLEAR_NTP 0x1u
#define TK_MIRROR 0x2u
#define TK_CLOCK_WAS_SET 0x4u

enum timekeeping_adv_mode {
	TK_ADV_TICK,
	TK_ADV_FREQ,
};


// An NMI-safe copy of a readout: readers take copy (seq & 1).
struct tk_fast {
	unsigned int seq;
	tk_readout base[2];
};

// Until the first clock source is installed, and for the frozen fast
// readouts of a suspended system, a clock whose counter stands still.
static u64 cycles_at_suspend;

static u64 dummy_clock_read(clocksource *)
{
	return cycles_at_suspend;
}

static clocksource dummy_clock = {
	.read = dummy_clock_read,
};

// Until timekeeping_init the clocks read zero.
static struct {
	tick_seqcount seq;
	timekeeper tk;
} tk_core __aligned(64) = {
	.tk = {
		.tkr_mono = {.clock = &dummy_clock},
		.tkr_raw = {.clock = &dummy_clock},
		.next_leap_ktime = KTIME_MAX,
	},
};

static spinlock_t timekeeper_lock;
static timekeeper shadow_timekeeper;

static tk_fast tk_fast_mono = {.base = {{.clock = &dummy_clock}, {.clock = &dummy_clock}}};
static tk_fast tk_fast_raw = {.base = {{.clock = &dummy_clock}, {.clock = &dummy_clock}}};

static bool timekeeping_suspended;
static bool persistent_clock_exists;
static bool suspend_timing_needed;

static inline u64 tk_clock_read(const tk_readout *tkr)
{
	clocksource *clock = READ_ONCE(tkr->clock);
	return clock->read(clock);
}

// Cycles since cycle_last; a counter that looks as if it went backwards
// (the top bit of the masked difference set) counts as no progress.
static inline u64 clocksource_delta(u64 now, u64 last, u64 mask)
{
	u64 ret = (now - last) & mask;
	return (ret & ~(mask >> 1)) ? 0 : ret;
}

static inline u64 timekeeping_delta_to_ns(const tk_readout *tkr, u64 delta)
{
	return (delta * tkr->mult + tkr->xtime_nsec) >> tkr->shift;
}

static inline u64 timekeeping_get_ns(const tk_readout *tkr)
{
	u64 delta = clocksource_delta(tk_clock_read(tkr), tkr->cycle_last, tkr->mask);
	return timekeeping_delta_to_ns(tkr, delta);
}

// ---- readers ----

// Runs read on a consistent view of the timekeeper, again whenever an update
// overlapped it; read has no effect beyond its result.
template <typename Read>
static __always_inline auto tk_read(Read read)
{
	unsigned int seq;
	decltype(read(tk_core.tk)) v;
	do {
		seq = tick_read_seqbegin(&tk_core.seq);
		v = read(tk_core.tk);
	} while (tick_read_seqretry(&tk_core.seq, seq));
	return v;
}

// A seconds-and-nanoseconds pair read in one pass.
struct tk_sec_nsec {
	time64_t sec;
	s64 nsec;
};

static u64 coarse_nsec(const timekeeper &tk)
{
	return tk.tkr_mono.xtime_nsec >> tk.tkr_mono.shift;
}

ktime_t ktime_get(void)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return tk_read([](const timekeeper &tk) {
		return tk.tkr_mono.base + (ktime_t)timekeeping_get_ns(&tk.tkr_mono);
	});
}

static const ktime_t *offsets_of(const timekeeper *tk, tk_offsets offs)
{
	static_assert(offsetof(timekeeper, offs_boot) == offsetof(timekeeper, offs_real) + 8);
	static_assert(offsetof(timekeeper, offs_tai) == offsetof(timekeeper, offs_real) + 16);
	return &tk->offs_real + offs;
}

ktime_t ktime_get_with_offset(tk_offsets offs)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return tk_read([offs](const timekeeper &tk) {
		return tk.tkr_mono.base + *offsets_of(&tk, offs) + (ktime_t)timekeeping_get_ns(&tk.tkr_mono);
	});
}

ktime_t ktime_get_coarse_with_offset(tk_offsets offs)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return tk_read([offs](const timekeeper &tk) {
		return tk.tkr_mono.base + *offsets_of(&tk, offs) + (ktime_t)coarse_nsec(tk);
	});
}

ktime_t ktime_get_coarse(void)
{
	return tk_read([](const timekeeper &tk) { return tk.tkr_mono.base + (ktime_t)coarse_nsec(tk); });
}

ktime_t ktime_mono_to_any(ktime_t tmono, tk_offsets offs)
{
	return tmono + tk_read([offs](const timekeeper &tk) { return *offsets_of(&tk, offs); });
}

ktime_t ktime_get_raw(void)
{
	return tk_read([](const timekeeper &tk) {
		return tk.tkr_raw.base + (ktime_t)timekeeping_get_ns(&tk.tkr_raw);
	});
}

void ktime_get_ts64(timespec64 *ts)
{
	WARN_ON_ONCE(timekeeping_suspended);
	tk_sec_nsec t = tk_read([](const timekeeper &tk) {
		return tk_sec_nsec{(time64_t)tk.xtime_sec + tk.wall_to_monotonic.tv_sec,
				   (s64)timekeeping_get_ns(&tk.tkr_mono) + tk.wall_to_monotonic.tv_nsec};
	});
	set_normalized_timespec64(ts, t.sec, t.nsec);
}

void ktime_get_real_ts64(timespec64 *ts)
{
	WARN_ON_ONCE(timekeeping_suspended);
	tk_sec_nsec t = tk_read([](const timekeeper &tk) {
		return tk_sec_nsec{(time64_t)tk.xtime_sec, (s64)timekeeping_get_ns(&tk.tkr_mono)};
	});
	set_normalized_timespec64(ts, t.sec, t.nsec);
}

void ktime_get_raw_ts64(timespec64 *ts)
{
	tk_sec_nsec t = tk_read([](const timekeeper &tk) {
		return tk_sec_nsec{(time64_t)tk.raw_sec, (s64)timekeeping_get_ns(&tk.tkr_raw)};
	});
	set_normalized_timespec64(ts, t.sec, t.nsec);
}

void ktime_get_coarse_real_ts64(timespec64 *ts)
{
	*ts = tk_read([](const timekeeper &tk) {
		return timespec64{(time64_t)tk.xtime_sec, (long)coarse_nsec(tk)};
	});
}

void ktime_get_coarse_ts64(timespec64 *ts)
{
	tk_sec_nsec t = tk_read([](const timekeeper &tk) {
		return tk_sec_nsec{(time64_t)tk.xtime_sec + tk.wall_to_monotonic.tv_sec,
				   (s64)coarse_nsec(tk) + tk.wall_to_monotonic.tv_nsec};
	});
	set_normalized_timespec64(ts, t.sec, t.nsec);
}

time64_t ktime_get_seconds(void)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return READ_ONCE(tk_core.tk.ktime_sec);
}

time64_t ktime_get_real_seconds(void)
{
	// Two words on this machine: a torn read could be a second off.
	return tk_read([](const timekeeper &tk) { return (time64_t)tk.xtime_sec; });
}

time64_t __ktime_get_real_seconds(void)
{
	return (time64_t)tk_core.tk.xtime_sec;
}

u32 ktime_get_resolution_ns(void)
{
	WARN_ON_ONCE(timekeeping_suspended);
	return tk_read([](const timekeeper &tk) { return (u32)(tk.tkr_mono.mult >> tk.tkr_mono.shift); });
}

void getboottime64(timespec64 *ts)
{
	*ts = ktime_to_timespec64(tk_read([](const timekeeper &tk) { return tk.offs_real - tk.offs_boot; }));
}

ktime_t ktime_get_update_offsets_now(unsigned int *cwsseq, ktime_t *offs_real, ktime_t *offs_boot,
				     ktime_t *offs_tai)
{
	const timekeeper *tk = &tk_core.tk;
	unsigned int seq;
	ktime_t base;
	do {
		seq = tick_read_seqbegin(&tk_core.seq);
		base = tk->tkr_mono.base + (ktime_t)timekeeping_get_ns(&tk->tkr_mono);
		if (*cwsseq != tk->clock_was_set_seq) {
			*cwsseq = tk->clock_was_set_seq;
			*offs_real = tk->offs_real;
			*offs_boot = tk->offs_boot;
			*offs_tai = tk->offs_tai;
		}
		// From the leap instant on, realtime timers see the repeated
		// second before the tick has accumulated it.
		if (unlikely(base >= tk->next_leap_ktime))
			*offs_real = tk->offs_real - NSEC_PER_SEC;
	} while (tick_read_seqretry(&tk_core.seq, seq));
	return base;
}

// ---- fast (NMI-safe) readers ----

static void update_fast_timekeeper(const tk_readout *tkr, tk_fast *tkf)
{
	tk_readout *base = tkf->base;
	// Readers use the copy the sequence's low bit names: move them to
	// the second copy, update the first, move them back, update the second.
	WRITE_ONCE(tkf->seq, tkf->seq + 1);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	memcpy(base, tkr, sizeof(*base));
	WRITE_ONCE(tkf->seq, tkf->seq + 1);
	__atomic_thread_fence(__ATOMIC_RELEASE);
	memcpy(base + 1, base, sizeof(*base));
}

static u64 fast_tk_get_ns(tk_fast *tkf, ktime_t offset)
{
	unsigned int seq;
	u64 now;
	do {
		seq = READ_ONCE(tkf->seq);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		const tk_readout *tkr = tkf->base + (seq & 1);
		now = (u64)(tkr->base + offset) + timekeeping_get_ns(tkr);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (READ_ONCE(tkf->seq) != seq);
	return now;
}

u64 ktime_get_mono_fast_ns(void) { return fast_tk_get_ns(&tk_fast_mono, 0); }
u64 ktime_get_raw_fast_ns(void) { return fast_tk_get_ns(&tk_fast_raw, 0); }
u64 ktime_get_boot_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.tk.offs_boot); }
u64 ktime_get_tai_fast_ns(void) { return ktime_get_mono_fast_ns() + (u64)READ_ONCE(tk_core.tk.offs_tai); }

u64 ktime_get_real_fast_ns(void)
{
	tk_fast *tkf = &tk_fast_mono;
	unsigned int seq;
	u64 now;
	do {
		seq = READ_ONCE(tkf->seq);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
		const tk_readout *tkr = tkf->base + (seq & 1);
		now = tkr->base_real + timekeeping_get_ns(tkr);
		__atomic_thread_fence(__ATOMIC_ACQUIRE);
	} while (READ_ONCE(tkf->seq) != seq);
	return now;
}

// Freezes the fast readouts at the time of suspend.
static void halt_fast_timekeeper(const timekeeper *tk)
{
	static tk_readout tkr_dummy;
	const tk_readout *tkr = &tk->tkr_mono;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	cycles_at_suspend = tk_clock_read(tkr);
	tkr_dummy.clock = &dummy_clock;
	tkr_dummy.base_real = (u64)(tkr->base + tk->offs_real);
	update_fast_timekeeper(&tkr_dummy, &tk_fast_mono);

	tkr = &tk->tkr_raw;
	memcpy(&tkr_dummy, tkr, sizeof(tkr_dummy));
	tkr_dummy.clock = &dummy_clock;
	update_fast_timekeeper(&tkr_dummy, &tk_fast_raw);
}

unsigned long random_get_entropy_fallback(void)
{
	const tk_readout *tkr = &tk_core.tk.tkr_mono;
	clocksource *clock = READ_ONCE(tkr->clock);
	if (unlikely(timekeeping_suspended || !clock || clock == &dummy_clock))
		return 0;
	return (unsigned long)clock->read(clock);
}

bool timekeeping_valid_for_hres(void)
{
	return tk_read([](const timekeeper &tk) {
		return (bool)(tk.tkr_mono.clock->flags & CLOCK_SOURCE_VALID_FOR_HRES);
	});
}

u64 timekeeping_max_deferment(void)
{
	return tk_read([](const timekeeper &tk) { return tk.tkr_mono.clock->max_idle_ns; });
}

// ---- the timekeeper's inner workings ----

static inline timespec64 tk_xtime(const timekeeper *tk)
{
	return {(time64_t)tk->xtime_sec, (long)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift)};
}

static void tk_set_xtime(timekeeper *tk, const timespec64 *ts)
{
	tk->xtime_sec = (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec = (u64)ts->tv_nsec << tk->tkr_mono.shift;
}

static void tk_normalize_xtime(timekeeper *tk)
{
	while (tk->tkr_mono.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_mono.shift)) {
		tk->tkr_mono.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec++;
	}
	while (tk->tkr_raw.xtime_nsec >= ((u64)NSEC_PER_SEC << tk->tkr_raw.shift)) {
		tk->tkr_raw.xtime_nsec -= (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
		tk->raw_sec++;
	}
}

static void tk_xtime_add(timekeeper *tk, const timespec64 *ts)
{
	tk->xtime_sec += (u64)ts->tv_sec;
	tk->tkr_mono.xtime_nsec += (u64)ts->tv_nsec << tk->tkr_mono.shift;
	tk_normalize_xtime(tk);
}

static void tk_set_wall_to_mono(timekeeper *tk, timespec64 wtm)
{
	// The realtime offset is always the negated wall_to_monotonic.
	timespec64 tmp;
	set_normalized_timespec64(&tmp, -tk->wall_to_monotonic.tv_sec, -(s64)tk->wall_to_monotonic.tv_nsec);
	WARN_ON_ONCE(tk->offs_real != timespec64_to_ns(&tmp));
	tk->wall_to_monotonic = wtm;
	set_normalized_timespec64(&tmp, -wtm.tv_sec, -(s64)wtm.tv_nsec);
	tk->offs_real = timespec64_to_ns(&tmp);
	tk->offs_tai = tk->offs_real + (ktime_t)tk->tai_offset * NSEC_PER_SEC;
}

static void tk_update_sleep_time(timekeeper *tk, ktime_t delta)
{
	tk->offs_boot += delta;
	tk->monotonic_to_boot = ktime_to_timespec64(tk->offs_boot);
}

static void __timekeeping_set_tai_offset(timekeeper *tk, s32 tai_offset)
{
	tk->tai_offset = tai_offset;
	tk->offs_tai = tk->offs_real + (ktime_t)tai_offset * NSEC_PER_SEC;
}

// Installs clock as the timekeeper's counter.
static void tk_setup_internals(timekeeper *tk, clocksource *clock)
{
	clocksource *old_clock = tk->tkr_mono.clock;
	++tk->cs_was_changed_seq;
	tk->tkr_mono.clock = clock;
	tk->tkr_mono.mask = clock->mask;
	tk->tkr_mono.cycle_last = tk_clock_read(&tk->tkr_mono);
	tk->tkr_raw.clock = clock;
	tk->tkr_raw.mask = clock->mask;
	tk->tkr_raw.cycle_last = tk->tkr_mono.cycle_last;

	// Cycles per tick, rounded to the nearest whole cycle.
	u64 ntpinterval = (u64)NTP_INTERVAL_LENGTH << clock->shift;
	u64 tmp = ntpinterval + clock->mult / 2;
	tmp = div_u64(tmp, clock->mult);
	if (!tmp)
		tmp = 1;
	tk->cycle_interval = tmp;
	tk->xtime_interval = tmp * clock->mult;
	tk->xtime_remainder = (s64)(ntpinterval - tk->xtime_interval);
	tk->raw_interval = tmp * clock->mult;

	// The not yet accumulated ns keep their value at the new shift.
	if (old_clock) {
		int shift_change = (int)clock->shift - (int)old_clock->shift;
		if (shift_change < 0) {
			tk->tkr_mono.xtime_nsec >>= -shift_change;
			tk->tkr_raw.xtime_nsec >>= -shift_change;
		} else {
			tk->tkr_mono.xtime_nsec <<= shift_change;
			tk->tkr_raw.xtime_nsec <<= shift_change;
		}
	}
	tk->tkr_mono.shift = clock->shift;
	tk->tkr_raw.shift = clock->shift;

	tk->ntp_error = 0;
	tk->ntp_error_shift = NTP_SCALE_SHIFT - clock->shift;
	tk->ntp_tick = ntpinterval << tk->ntp_error_shift;
	tk->tkr_mono.mult = clock->mult;
	tk->tkr_raw.mult = clock->mult;
	tk->ntp_err_mult = 0;
	tk->skip_second_overflow = 0;
}

static void tk_update_leap_state(timekeeper *tk)
{
	tk->next_leap_ktime = ntp_get_next_leap();
	if (tk->next_leap_ktime != KTIME_MAX)
		tk->next_leap_ktime -= tk->offs_real;
}

static void tk_update_ktime_data(timekeeper *tk)
{
	// The monotonic seconds at the last second boundary and their ns.
	u64 seconds = tk->xtime_sec + (u64)tk->wall_to_monotonic.tv_sec;
	u32 nsec = (u32)tk->wall_to_monotonic.tv_nsec;
	tk->tkr_mono.base = (ktime_t)(seconds * NSEC_PER_SEC + nsec);
	nsec += (u32)(tk->tkr_mono.xtime_nsec >> tk->tkr_mono.shift);
	if (nsec >= NSEC_PER_SEC)
		seconds++;
	tk->ktime_sec = (u32)seconds;
	tk->tkr_raw.base = (ktime_t)(tk->raw_sec * NSEC_PER_SEC);
}

static void timekeeping_update(timekeeper *tk, unsigned int action)
{
	if (action & TK_CLEAR_NTP) {
		tk->ntp_error = 0;
		ntp_clear();
	}
	tk_update_leap_state(tk);
	tk_update_ktime_data(tk);
	update_vsyscall(tk);
	// stand-in(kernel/time): the paravirtual-clock notifier chain.
	tk->tkr_mono.base_real = (u64)(tk->tkr_mono.base + tk->offs_real);
	update_fast_timekeeper(&tk->tkr_mono, &tk_fast_mono);
	update_fast_timekeeper(&tk->tkr_raw, &tk_fast_raw);
	if (action & TK_CLOCK_WAS_SET)
		tk->clock_was_set_seq++;
	// The tick works on the shadow and copies it over afterwards: the
	// mirror is for writers that change the real timekeeper.
	if (action & TK_MIRROR)
		memcpy(&shadow_timekeeper, &tk_core.tk, sizeof(tk_core.tk));
}

// Accumulates what the counter advanced since the last accumulation, so
// that a change applies from this moment on.
static void timekeeping_forward_now(timekeeper *tk)
{
	u64 cycle_now = tk_clock_read(&tk->tkr_mono);
	u64 delta = clocksource_delta(cycle_now, tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
	tk->tkr_mono.cycle_last = cycle_now;
	tk->tkr_raw.cycle_last = cycle_now;
	tk->tkr_mono.xtime_nsec += delta * tk->tkr_mono.mult;
	tk->tkr_raw.xtime_nsec += delta * tk->tkr_raw.mult;
	tk_normalize_xtime(tk);
}

// ---- the tick ----

// Moves whole seconds out of xtime_nsec, asking the discipline about leap
// seconds at each; TK_CLOCK_WAS_SET when one happened.
static unsigned int accumulate_nsecs_to_secs(timekeeper *tk)
{
	u64 nsecps = (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
	unsigned int clock_set = 0;
	while (tk->tkr_mono.xtime_nsec >= nsecps) {
		tk->tkr_mono.xtime_nsec -= nsecps;
		tk->xtime_sec++;
		// A second moved back by the mult adjustment was counted
		// already.
		if (unlikely(tk->skip_second_overflow)) {
			tk->skip_second_overflow = 0;
			continue;
		}
		int leap = second_overflow((time64_t)tk->xtime_sec);
		if (unlikely(leap)) {
			tk->xtime_sec += (u64)(s64)leap;
			timespec64 wtm = tk->wall_to_monotonic;
			wtm.tv_sec -= leap;
			tk_set_wall_to_mono(tk, wtm);
			__timekeeping_set_tai_offset(tk, tk->tai_offset - leap);
			clock_set = TK_CLOCK_WAS_SET;
		}
	}
	return clock_set;
}

// Accumulates cycle_interval << shift cycles if offset has that many; the
// cycles left.
static u64 logarithmic_accumulation(timekeeper *tk, u64 offset, u32 shift, unsigned int *clock_set)
{
	u64 interval = tk->cycle_interval << shift;
	if (offset < interval)
		return offset;
	offset -= interval;
	tk->tkr_mono.cycle_last += interval;
	tk->tkr_raw.cycle_last += interval;
	tk->tkr_mono.xtime_nsec += tk->xtime_interval << shift;
	*clock_set |= accumulate_nsecs_to_secs(tk);

	tk->tkr_raw.xtime_nsec += tk->raw_interval << shift;
	u64 snsec_per_sec = (u64)NSEC_PER_SEC << tk->tkr_raw.shift;
	while (tk->tkr_raw.xtime_nsec >= snsec_per_sec) {
		tk->tkr_raw.xtime_nsec -= snsec_per_sec;
		tk->raw_sec++;
	}

	tk->ntp_error += (s64)(tk->ntp_tick << shift);
	tk->ntp_error -= (s64)((tk->xtime_interval + (u64)tk->xtime_remainder) << (tk->ntp_error_shift + shift));
	return offset;
}

static void timekeeping_apply_adjustment(timekeeper *tk, s64 offset, s32 mult_adj)
{
	if (!mult_adj)
		return;
	s64 interval = (s64)tk->cycle_interval * mult_adj;
	offset *= mult_adj;
	if (mult_adj > 0 && tk->tkr_mono.mult + (u32)mult_adj < (u32)mult_adj) {
		WARN_ON_ONCE(1);
		return;
	}
	// Keep the time continuous: the cycles since cycle_last are now worth
	// a different amount, and xtime_nsec absorbs the difference.
	tk->tkr_mono.mult += (u32)mult_adj;
	tk->xtime_interval += (u64)interval;
	tk->tkr_mono.xtime_nsec -= (u64)offset;
}

// Follows the NTP tick length and corrects the accumulated error by
// running one mult step fast or slow.
static void timekeeping_adjust(timekeeper *tk, s64 offset)
{
	u32 mult;
	u64 tl = ntp_tick_length();
	if (likely(tk->ntp_tick == tl)) {
		mult = tk->tkr_mono.mult - tk->ntp_err_mult;
	} else {
		tk->ntp_tick = tl;
		mult = (u32)div64_u64((tk->ntp_tick >> tk->ntp_error_shift) - (u64)tk->xtime_remainder,
				      tk->cycle_interval);
	}
	tk->ntp_err_mult = tk->ntp_error > 0 ? 1 : 0;
	mult += tk->ntp_err_mult;
	timekeeping_apply_adjustment(tk, offset, (s32)(mult - tk->tkr_mono.mult));

	const clocksource *clock = tk->tkr_mono.clock;
	u32 maxadj = (u32)div_u64((u64)clock->mult * 11, 100);
	s64 diff = (s64)tk->tkr_mono.mult - (s64)clock->mult;
	if (maxadj && (diff > maxadj || -diff > maxadj))
		printk_once(KERN_WARNING "Adjusting %s more than 11%% (%ld vs %ld)\n", clock->name,
			    (long)tk->tkr_mono.mult, (long)(clock->mult + maxadj));

	if (unlikely((s64)tk->tkr_mono.xtime_nsec < 0)) {
		tk->tkr_mono.xtime_nsec += (u64)NSEC_PER_SEC << tk->tkr_mono.shift;
		tk->xtime_sec--;
		tk->skip_second_overflow = 1;
	}
}

static bool timekeeping_advance(timekeeping_adv_mode mode)
{
	timekeeper *real_tk = &tk_core.tk;
	timekeeper *tk = &shadow_timekeeper;
	unsigned int clock_set = 0;

	spin_lock_irqsave_guard g(&timekeeper_lock);
	if (unlikely(timekeeping_suspended))
		return false;
	u64 offset = clocksource_delta(tk_clock_read(&tk->tkr_mono), tk->tkr_mono.cycle_last, tk->tkr_mono.mask);
	if (offset < real_tk->cycle_interval && mode == TK_ADV_TICK)
		return false;

	// After a long idle, accumulate in doubling chunks rather than tick
	// by tick; the chunk never overflows ntp_tick << shift.
	int shift = (int)fls64(offset) - (int)fls64(tk->cycle_interval);
	if (shift < 0)
		shift = 0;
	int maxshift = 63 - (int)fls64(ntp_tick_length());
	if (shift > maxshift)
		shift = maxshift;
	while (offset >= tk->cycle_interval) {
		offset = logarithmic_accumulation(tk, offset, (u32)shift, &clock_set);
		if (shift > 0 && offset < tk->cycle_interval << shift)
			shift--;
	}

	timekeeping_adjust(tk, (s64)offset);
	clock_set |= accumulate_nsecs_to_secs(tk);

	tick_write_seqbegin(&tk_core.seq);
	timekeeping_update(tk, clock_set);
	memcpy(real_tk, tk, sizeof(*tk));
	tick_write_seqend(&tk_core.seq);
	return clock_set;
}

void update_wall_time(void)
{
	if (timekeeping_advance(TK_ADV_TICK))
		clock_was_set_delayed();
}

void do_timer(unsigned long ticks)
{
	jiffies_64 += ticks;
	// stand-in(kernel/sched): calc_global_load, the load average.
}

// ---- setting the time ----

int do_settimeofday64(const timespec64 *ts)
{
	if (!timespec64_valid_settod(ts))
		return -EINVAL;
	timekeeper *tk = &tk_core.tk;
	int ret = 0;
	{
		spin_lock_irqsave_guard g(&timekeeper_lock);
		tick_write_seqbegin(&tk_core.seq);
		timekeeping_forward_now(tk);
		timespec64 xt = tk_xtime(tk);
		timespec64 ts_delta = timespec64_sub(*ts, xt);
		// The new time must not lie before boot.
		if (timespec64_compare(&tk->wall_to_monotonic, &ts_delta) > 0) {
			ret = -EINVAL;
		} else {
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, ts_delta));
			tk_set_xtime(tk, ts);
		}
		timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		tick_write_seqend(&tk_core.seq);
	}
	clock_was_set(CLOCK_SET_WALL);
	// Whoever set the clock knew the time; an attacker may not.
	add_device_randomness(ts, sizeof(*ts));
	return ret;
}

int timekeeping_inject_offset(const timespec64 *ts)
{
	if (ts->tv_nsec < 0 || ts->tv_nsec >= NSEC_PER_SEC)
		return -EINVAL;
	timekeeper *tk = &tk_core.tk;
	int ret = 0;
	{
		spin_lock_irqsave_guard g(&timekeeper_lock);
		tick_write_seqbegin(&tk_core.seq);
		timekeeping_forward_now(tk);
		timespec64 tmp = timespec64_add(tk_xtime(tk), *ts);
		if (timespec64_compare(&tk->wall_to_monotonic, ts) > 0 || !timespec64_valid_settod(&tmp)) {
			ret = -EINVAL;
		} else {
			tk_xtime_add(tk, ts);
			tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *ts));
		}
		timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		tick_write_seqend(&tk_core.seq);
	}
	clock_was_set(CLOCK_SET_WALL);
	return ret;
}

// Whether the hardware clock keeps local time (set once, by the first
// timezone given without a time).
static bool persistent_clock_is_local;

void timekeeping_warp_clock(void)
{
	if (!system_timezone.tz_minuteswest)
		return;
	persistent_clock_is_local = true;
	timespec64 adjust = {(time64_t)system_timezone.tz_minuteswest * 60, 0};
	(void)timekeeping_inject_offset(&adjust);
}

int do_adjtimex(timex_record *rec)
{
	// Validation first: nothing changes on a bad record.
	// Reading stays open to everyone; any change to the clock needs the
	// time capability.
	if (rec->modes & ADJ_ADJTIME) {
		if (!(rec->modes & ADJ_OFFSET))
			return -EINVAL;
		if (!(rec->modes & ADJ_OFFSET_READONLY) && !capable(CAP_SYS_TIME))
			return -EPERM;
	} else {
		if (rec->modes && !capable(CAP_SYS_TIME))
			return -EPERM;
		if (rec->modes & ADJ_TICK && (rec->tick < 9000 || rec->tick > 11000))
			return -EINVAL;
	}
	if (rec->modes & ADJ_SETOFFSET) {
		if (!capable(CAP_SYS_TIME))
			return -EPERM;
		if (rec->time.tv_usec < 0)
			return -EINVAL;
		if (rec->modes & ADJ_NANO) {
			if (rec->time.tv_usec >= NSEC_PER_SEC)
				return -EINVAL;
		} else if (rec->time.tv_usec >= USEC_PER_SEC) {
			return -EINVAL;
		}
	}
	add_device_randomness(rec, sizeof(*rec));

	if (rec->modes & ADJ_SETOFFSET) {
		timespec64 delta = {rec->time.tv_sec, (long)rec->time.tv_usec};
		if (!(rec->modes & ADJ_NANO))
			delta.tv_nsec *= NSEC_PER_USEC;
		int ret = timekeeping_inject_offset(&delta);
		if (ret)
			return ret;
	}

	timespec64 ts;
	ktime_get_real_ts64(&ts);

	timekeeper *tk = &tk_core.tk;
	bool clock_set = false;
	int ret;
	{
		spin_lock_irqsave_guard g(&timekeeper_lock);
		tick_write_seqbegin(&tk_core.seq);
		s32 orig_tai = tk->tai_offset, tai = orig_tai;
		ret = __do_adjtimex(rec, &ts, &tai);
		if (tai != orig_tai) {
			__timekeeping_set_tai_offset(tk, tai);
			timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
			clock_set = true;
		}
		tk_update_leap_state(tk);
		tick_write_seqend(&tk_core.seq);
	}
	// A new rate applies from now, not from the next tick.
	if (rec->modes & (ADJ_FREQUENCY | ADJ_TICK))
		clock_set |= timekeeping_advance(TK_ADV_FREQ);
	if (clock_set)
		clock_was_set(CLOCK_SET_WALL);
	ntp_notify_cmos_timer(rec->modes & ADJ_OFFSET);
	return ret;
}

// ---- clock-source changes ----

static void change_clocksource(clocksource *new_clock)
{
	timekeeper *tk = &tk_core.tk;
	clocksource *old_clock = nullptr;
	// The clock in use pins the module that provides it; a clock whose
	// module is going away is not taken.
	bool ok = try_module_get(new_clock->owner);
	if (ok && new_clock->enable && new_clock->enable(new_clock)) {
		module_put(new_clock->owner);
		ok = false;
	}
	{
		spin_lock_irqsave_guard g(&timekeeper_lock);
		tick_write_seqbegin(&tk_core.seq);
		timekeeping_forward_now(tk);
		if (ok) {
			old_clock = tk->tkr_mono.clock;
			tk_setup_internals(tk, new_clock);
		}
		timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		tick_write_seqend(&tk_core.seq);
	}
	// stand-in(kernel/time): the old clock's disable operation.
	if (old_clock)
		module_put(old_clock->owner);
}

clocksource *timekeeping_clocksource(void)
{
	return READ_ONCE(tk_core.tk.tkr_mono.clock);
}

int timekeeping_notify(clocksource *clock)
{
	timekeeper *tk = &tk_core.tk;
	if (tk->tkr_mono.clock == clock)
		return 0;
	// stand-in(kernel): stop_machine; with a single CPU running, the
	// switch under the timekeeper lock is as good.
	change_clocksource(clock);
	tick_clock_notify();
	return tk->tkr_mono.clock == clock ? 0 : -1;
}

// ---- suspend and resume ----

static timespec64 timekeeping_suspend_time;
static timespec64 old_delta;

// The architecture's persistent (battery-backed) clock; 0 when there is
// none.
static void read_persistent_clock64(timespec64 *ts)
{
	ts->tv_sec = 0;
	ts->tv_nsec = 0;
	if (x86_platform.get_wallclock)
		x86_platform.get_wallclock(ts);
}

static void __timekeeping_inject_sleeptime(timekeeper *tk, const timespec64 *delta)
{
	if (!timespec64_valid_strict(delta)) {
		printk_deferred(KERN_WARNING "__timekeeping_inject_sleeptime: Invalid sleep delta value!\n");
		return;
	}
	tk_xtime_add(tk, delta);
	tk_set_wall_to_mono(tk, timespec64_sub(tk->wall_to_monotonic, *delta));
	tk_update_sleep_time(tk, timespec64_to_ktime(*delta));
	tk_debug_account_sleep_time(delta);
}

void timekeeping_inject_sleeptime64(const timespec64 *delta)
{
	timekeeper *tk = &tk_core.tk;
	{
		spin_lock_irqsave_guard g(&timekeeper_lock);
		tick_write_seqbegin(&tk_core.seq);
		suspend_timing_needed = false;
		timekeeping_forward_now(tk);
		__timekeeping_inject_sleeptime(tk, delta);
		timekeeping_update(tk, TK_CLEAR_NTP | TK_MIRROR | TK_CLOCK_WAS_SET);
		tick_write_seqend(&tk_core.seq);
	}
	clock_was_set(CLOCK_SET_WALL | CLOCK_SET_BOOT);
}

bool timekeeping_rtc_skipresume(void)
{
	return !suspend_timing_needed;
}

bool timekeeping_rtc_skipsuspend(void)
{
	return persistent_clock_exists;
}

void timekeeping_resume(void)
{
	timekeeper *tk = &tk_core.tk;
	timespec64 ts_new;
	read_persistent_clock64(&ts_new);
	// stand-in(kernel/time): clockevents_resume, clocksource_resume and
	// the non-stop clock's suspend timing (clocksource_stop_suspend_timing),
	// which would be preferred to the persistent clock.
	{
		spin_lock_irqsave_guard g(&timekeeper_lock);
		tick_write_seqbegin(&tk_core.seq);
		u64 cycle_now = tk_clock_read(&tk->tkr_mono);
		if (timespec64_compare(&ts_new, &timekeeping_suspend_time) > 0) {
			timespec64 ts_delta = timespec64_sub(ts_new, timekeeping_suspend_time);
			suspend_timing_needed = false;
			__timekeeping_inject_sleeptime(tk, &ts_delta);
		}
		tk->tkr_mono.cycle_last = cycle_now;
		tk->tkr_raw.cycle_last = cycle_now;
		tk->ntp_error = 0;
		timekeeping_suspended = false;
		timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
		tick_write_seqend(&tk_core.seq);
	}
	tick_resume();
	timerfd_resume();
}

void timekeeping_suspend(void)
{
	timekeeper *tk = &tk_core.tk;
	read_persistent_clock64(&timekeeping_suspend_time);
	if (timekeeping_suspend_time.tv_sec || timekeeping_suspend_time.tv_nsec)
		persistent_clock_exists = true;
	suspend_timing_needed = true;
	{
		spin_lock_irqsave_guard g(&timekeeper_lock);
		tick_write_seqbegin(&tk_core.seq);
		timekeeping_forward_now(tk);
		timekeeping_suspended = true;
		// stand-in(kernel/time): clocksource_start_suspend_timing.
		if (persistent_clock_exists) {
			// The persistent clock drifts from the system time; only
			// changes of the drift of 2 s or more are taken as real.
			timespec64 delta = timespec64_sub(tk_xtime(tk), timekeeping_suspend_time);
			timespec64 delta_delta = timespec64_sub(delta, old_delta);
			if (delta_delta.tv_sec >= 2 || delta_delta.tv_sec < -2) {
				old_delta = delta;
			} else {
				timekeeping_suspend_time = timespec64_add(timekeeping_suspend_time, delta_delta);
			}
		}
		timekeeping_update(tk, TK_MIRROR);
		halt_fast_timekeeper(tk);
		tick_write_seqend(&tk_core.seq);
	}
	tick_suspend();
	// stand-in(kernel/time): clocksource_suspend and clockevents_suspend.
}

// ---- start-up ----

void __init timekeeping_init(void)
{
	timekeeper *tk = &tk_core.tk;
	timespec64 wall_time, boot_offset;

	read_persistent_clock64(&wall_time);
	// The time since the machine started, as the scheduler clock counted
	// it: monotonic time goes on from there.
	boot_offset = ns_to_timespec64((s64)local_clock());
	if (!timespec64_valid_settod(&wall_time)) {
		pr_warn("Persistent clock returned invalid value");
		wall_time = {0, 0};
	} else if (wall_time.tv_sec || wall_time.tv_nsec) {
		persistent_clock_exists = true;
	}
	// Realtime must not lie before boot.
	if (timespec64_compare(&wall_time, &boot_offset) < 0)
		boot_offset = {0, 0};

	spin_lock_irqsave_guard g(&timekeeper_lock);
	tick_write_seqbegin(&tk_core.seq);
	ntp_init();
	clocksource *clock = clocksource_default_clock();
	if (clock->enable)
		clock->enable(clock);
	tk_setup_internals(tk, clock);
	tk_set_xtime(tk, &wall_time);
	tk->raw_sec = 0;
	tk_set_wall_to_mono(tk, timespec64_sub(boot_offset, wall_time));
	timekeeping_update(tk, TK_MIRROR | TK_CLOCK_WAS_SET);
	tick_write_seqend(&tk_core.seq);
}



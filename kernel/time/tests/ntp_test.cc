// The clock discipline's arithmetic, driven second by second as the
// timekeeping core drives it: leap seconds, the adjtime slew, the
// phase-locked loop and the limits of adjtimex.
#include <gtest/gtest.h>

#include <cstdint>

#include "kernel/time/ntp.cc"

namespace {

time64_t fake_realtime_sec;

} // namespace

time64_t __ktime_get_real_seconds(void)
{
	return fake_realtime_sec;
}

void ntp_init_cmos_sync(void)
{
}

namespace {

constexpr u64 NOMINAL_TICK = (u64)10000000 << 32;	// 10 ms in ns << 32
constexpr time64_t MIDNIGHT = 1700006400;		// a multiple of 86,400

// Every case starts from the boot state of the discipline.
class ntp : public ::testing::Test {
protected:
	void SetUp() override
	{
		tick_usec = 10000;
		time_state = TIME_OK;
		time_status = STA_UNSYNC;
		time_constant = 2;
		time_freq = 0;
		time_reftime = 0;
		ntp_tick_adj = 0;
		tick_length = tick_length_base = 0;
		ntp_clear();
		tai = 37;
		fake_realtime_sec = MIDNIGHT - 30;
	}

	int adjtimex(u32 modes, timex_record rec = {})
	{
		rec.modes = modes;
		timespec64 ts = {fake_realtime_sec, 0};
		int r = __do_adjtimex(&rec, &ts, &tai);
		last = rec;
		return r;
	}

	// The realtime seconds as the timekeeping core keeps them: each
	// second's overflow result is added to the seconds.
	time64_t run_second(time64_t secs)
	{
		return secs + second_overflow(secs);
	}

	s32 tai;
	timex_record last;
};

TEST_F(ntp, boot_state_has_the_nominal_tick_and_is_unsynchronised)
{
	EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK);
	EXPECT_EQ(tick_nsec, 10000000u);
	EXPECT_EQ(adjtimex(0), TIME_ERROR);
	EXPECT_EQ(last.status, STA_UNSYNC);
	EXPECT_EQ(last.maxerror, 16000000);
	EXPECT_EQ(last.esterror, 16000000);
	EXPECT_EQ(last.tolerance, 32768000);
	EXPECT_EQ(last.precision, 1);
	EXPECT_EQ(last.tick, 10000);
	EXPECT_EQ(last.tai, 37);
	EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
}

TEST_F(ntp, leap_second_insertion_repeats_the_last_second_of_the_day)
{
	timex_record rec = {};
	rec.status = STA_INS | STA_PLL;
	EXPECT_EQ(adjtimex(ADJ_STATUS, rec), TIME_OK);

	// The next second arms the leap for midnight.
	time64_t secs = MIDNIGHT - 30;
	secs = run_second(secs);
	EXPECT_EQ(time_state, TIME_INS);
	EXPECT_EQ(ntp_next_leap_sec, MIDNIGHT);
	EXPECT_EQ(ntp_get_next_leap(), (ktime_t)MIDNIGHT * NSEC_PER_SEC);

	// adjtimex at the leap instant, before the tick has processed it.
	fake_realtime_sec = MIDNIGHT;
	EXPECT_EQ(adjtimex(0), TIME_OOP);
	EXPECT_EQ(last.tai, 38);
	EXPECT_EQ(last.time.tv_sec, MIDNIGHT - 1);

	while (secs < MIDNIGHT - 1)
		secs = run_second(secs + 1);
	EXPECT_EQ(secs, MIDNIGHT - 1);
	// Midnight is taken back: 23:59:59 again, as 23:59:60.
	EXPECT_EQ(second_overflow(MIDNIGHT), -1);
	EXPECT_EQ(time_state, TIME_OOP);
	EXPECT_EQ(second_overflow(MIDNIGHT), 0);
	EXPECT_EQ(time_state, TIME_WAIT);
	EXPECT_EQ(ntp_get_next_leap(), KTIME_MAX);
	// Waiting goes on until the daemon clears the insert bit.
	EXPECT_EQ(second_overflow(MIDNIGHT + 1), 0);
	EXPECT_EQ(time_state, TIME_WAIT);
	rec.status = STA_PLL;
	adjtimex(ADJ_STATUS, rec);
	EXPECT_EQ(second_overflow(MIDNIGHT + 2), 0);
	EXPECT_EQ(time_state, TIME_OK);
}

TEST_F(ntp, leap_second_deletion_skips_the_last_second_of_the_day)
{
	timex_record rec = {};
	rec.status = STA_DEL | STA_PLL;
	adjtimex(ADJ_STATUS, rec);
	EXPECT_EQ(second_overflow(MIDNIGHT - 30), 0);
	EXPECT_EQ(time_state, TIME_DEL);
	EXPECT_EQ(ntp_next_leap_sec, MIDNIGHT - 1);
	EXPECT_EQ(second_overflow(MIDNIGHT - 1), 1);
	EXPECT_EQ(time_state, TIME_WAIT);
	EXPECT_EQ(ntp_next_leap_sec, TIME64_MAX);
}

TEST_F(ntp, clearing_a_pending_leap_returns_to_ok)
{
	static const int bits[] = {STA_INS, STA_DEL};
	for (int bit : bits) {
		SetUp();
		timex_record rec = {};
		rec.status = bit | STA_PLL;
		adjtimex(ADJ_STATUS, rec);
		second_overflow(MIDNIGHT - 30);
		EXPECT_NE(time_state, TIME_OK);
		rec.status = STA_PLL;
		adjtimex(ADJ_STATUS, rec);
		EXPECT_EQ(second_overflow(MIDNIGHT - 29), 0);
		EXPECT_EQ(time_state, TIME_OK);
		EXPECT_EQ(ntp_next_leap_sec, TIME64_MAX);
	}
}

// Clearing STA_PLL resets the whole status, read-only bits included, so
// that only what the record asks for remains.
TEST_F(ntp, clearing_pll_resets_status_and_state)
{
	timex_record rec = {};
	rec.status = STA_PLL | STA_INS | STA_FREQHOLD;
	adjtimex(ADJ_STATUS | ADJ_NANO, rec);
	EXPECT_TRUE(time_status & STA_NANO);
	second_overflow(MIDNIGHT - 30);
	EXPECT_EQ(time_state, TIME_INS);
	rec.status = STA_FLL;
	adjtimex(ADJ_STATUS, rec);
	EXPECT_EQ(time_state, TIME_OK);
	EXPECT_EQ(time_status, STA_FLL);
	EXPECT_EQ(ntp_next_leap_sec, TIME64_MAX);
	// Without STA_PLL before, the read-only bits stay.
	adjtimex(ADJ_NANO);
	rec.status = STA_FLL | STA_INS;
	adjtimex(ADJ_STATUS, rec);
	EXPECT_EQ(time_status, STA_NANO | STA_FLL | STA_INS);
}

TEST_F(ntp, read_only_status_bits_stay)
{
	timex_record rec = {};
	rec.status = 0xffff;
	adjtimex(ADJ_STATUS, rec);
	EXPECT_EQ(time_status & STA_RONLY, 0);
	EXPECT_EQ(time_status, 0xff);
}

// adjtime of 1,250 µs: 500 µs in each of the next two seconds, then 250.
TEST_F(ntp, adjtime_slews_at_most_500_us_per_second)
{
	timex_record rec = {};
	rec.offset = 1250;
	EXPECT_EQ(adjtimex(ADJ_OFFSET_SINGLESHOT, rec), TIME_ERROR);
	EXPECT_EQ(last.offset, 0);
	static const struct {
		s64 extra_ns_per_tick;
		long left_us;
	} seconds[] = {{5000, 750}, {5000, 250}, {2500, 0}, {0, 0}};
	time64_t secs = MIDNIGHT;
	for (const auto &s : seconds) {
		second_overflow(secs++);
		EXPECT_EQ((s64)(ntp_tick_length() - NOMINAL_TICK), s.extra_ns_per_tick << 32);
		EXPECT_EQ(time_adjust, s.left_us);
	}
	// The read-only form reports the slew left without changing it.
	rec.offset = 9999;
	time_adjust = 321;
	EXPECT_EQ(adjtimex(ADJ_OFFSET_SS_READ, rec), TIME_ERROR);
	EXPECT_EQ(last.offset, 321);
	EXPECT_EQ(time_adjust, 321);
}

TEST_F(ntp, negative_adjtime_slows_the_clock)
{
	timex_record rec = {};
	rec.offset = -700;
	adjtimex(ADJ_OFFSET_SINGLESHOT, rec);
	second_overflow(MIDNIGHT);
	EXPECT_EQ((s64)(ntp_tick_length() - NOMINAL_TICK), -((s64)5000 << 32));
	second_overflow(MIDNIGHT + 1);
	EXPECT_EQ((s64)(ntp_tick_length() - NOMINAL_TICK), -((s64)2000 << 32));
}

TEST_F(ntp, frequency_is_clamped_to_500_ppm)
{
	static const struct {
		s64 freq_in;
		s64 freq_out;
	} cases[] = {
		{600LL << 16, 500LL << 16},
		{-(600LL << 16), -(500LL << 16)},
		{100LL << 16, 100LL << 16},
		{INT64_MAX, 500LL << 16},
		{-1, -1},
	};
	for (const auto &c : cases) {
		timex_record rec = {};
		rec.freq = c.freq_in;
		adjtimex(ADJ_FREQUENCY, rec);
		EXPECT_EQ(last.freq, c.freq_out) << c.freq_in;
	}
	// 100 ppm makes every tick 1 µs longer (10 ms * 100 ppm).
	timex_record rec = {};
	rec.freq = 100LL << 16;
	adjtimex(ADJ_FREQUENCY, rec);
	EXPECT_EQ(ntp_tick_length(), NOMINAL_TICK + ((u64)1000 << 32));
	EXPECT_EQ(tick_nsec, 10001000u);
}

TEST_F(ntp, errors_and_time_constant_are_clamped)
{
	static const struct {
		u32 modes;
		s64 value;
		long *var;
		long want;
	} cases[] = {
		{ADJ_MAXERROR, -5, &time_maxerror, 0},
		{ADJ_MAXERROR, 20000000, &time_maxerror, 16000000},
		{ADJ_ESTERROR, 1234, &time_esterror, 1234},
		{ADJ_ESTERROR, 16000001, &time_esterror, 16000000},
		{ADJ_TIMECONST, 3, &time_constant, 7},		// +4 in µs mode
		{ADJ_TIMECONST, 9, &time_constant, 10},
		{ADJ_TIMECONST, -10, &time_constant, 0},
		{ADJ_TIMECONST | ADJ_NANO, 3, &time_constant, 3},
		{ADJ_TIMECONST | ADJ_NANO, 11, &time_constant, 10},
	};
	for (const auto &c : cases) {
		SetUp();
		timex_record rec = {};
		rec.maxerror = rec.esterror = rec.constant = c.value;
		adjtimex(c.modes, rec);
		EXPECT_EQ(*c.var, c.want) << c.modes << " " << c.value;
	}
}

TEST_F(ntp, tai_offset_is_taken_only_within_range)
{
	static const struct {
		s64 constant;
		s32 tai;
	} cases[] = {{0, 0}, {100000, 100000}, {100001, 37}, {-1, 37}, {40, 40}};
	for (const auto &c : cases) {
		SetUp();
		timex_record rec = {};
		rec.constant = c.constant;
		adjtimex(ADJ_TAI, rec);
		EXPECT_EQ(tai, c.tai);
		EXPECT_EQ(last.tai, c.tai);
	}
}

TEST_F(ntp, maxerror_grows_until_the_clock_is_unsynchronised)
{
	timex_record rec = {};
	rec.status = STA_PLL;
	rec.maxerror = 16000000 - 1000;
	adjtimex(ADJ_STATUS | ADJ_MAXERROR, rec);
	EXPECT_EQ(adjtimex(0), TIME_OK);
	second_overflow(MIDNIGHT);
	EXPECT_EQ(time_maxerror, 16000000 - 500);
	second_overflow(MIDNIGHT + 1);
	EXPECT_EQ(adjtimex(0), TIME_OK);
	second_overflow(MIDNIGHT + 2);
	EXPECT_EQ(time_maxerror, 16000000);
	EXPECT_EQ(adjtimex(0), TIME_ERROR);
}

// An offset of 2 s in µs mode is clamped to 1 s, then to 0.5 s.
TEST_F(ntp, pll_offset_is_clamped_and_applied_over_seconds)
{
	timex_record rec = {};
	rec.status = STA_PLL;
	adjtimex(ADJ_STATUS, rec);
	rec.offset = 2000000;
	adjtimex(ADJ_OFFSET, rec);
	EXPECT_EQ(time_offset, ((s64)500000000 << 32) / 100);
	EXPECT_EQ(last.offset, 500000);	// reported in µs
	EXPECT_EQ(time_freq, 0);	// no time passed since the loop started

	// Each second applies offset >> (2 + time constant) of what is left.
	s64 left = time_offset;
	second_overflow(MIDNIGHT);
	s64 applied = left >> (SHIFT_PLL + time_constant);
	EXPECT_EQ(time_offset, left - applied);
	EXPECT_EQ((s64)(ntp_tick_length() - NOMINAL_TICK), applied);

	// A negative offset in ns mode, rounded towards zero when shifted.
	rec.offset = -300000001;
	adjtimex(ADJ_OFFSET | ADJ_NANO, rec);
	EXPECT_EQ(last.offset, -300000001 + 1);
	left = time_offset;
	second_overflow(MIDNIGHT + 1);
	EXPECT_EQ(time_offset, left + (s64)((u64)-left >> (SHIFT_PLL + time_constant)));
}

TEST_F(ntp, pll_and_fll_frequency_steps)
{
	timex_record rec = {};
	rec.status = STA_PLL;
	adjtimex(ADJ_STATUS, rec);		// reference time: MIDNIGHT - 30

	// 16 s later, 1 ms offset, time constant 2: PLL only, secs below
	// the 2^(3 + 2) limit.
	fake_realtime_sec += 16;
	rec.offset = 1000;
	adjtimex(ADJ_OFFSET, rec);
	s64 want = ((s64)1000000 * 16) << (32 - 2 * (SHIFT_PLL + 2 + 2));
	EXPECT_EQ(time_freq, want);
	EXPECT_FALSE(time_status & STA_MODE);

	// With STA_FLL and 300 s between offsets the FLL share comes in; the
	// PLL share counts 32 s at most.
	rec.status = STA_PLL | STA_FLL;
	adjtimex(ADJ_STATUS, rec);
	fake_realtime_sec += 300;
	rec.offset = -1000;
	s64 before = time_freq;
	adjtimex(ADJ_OFFSET, rec);
	s64 fll = ((s64)-1000000 * (1LL << 30)) / 300;
	s64 pll = ((s64)-1000000 * 32) * (1LL << (32 - 2 * (SHIFT_PLL + 2 + 2)));
	EXPECT_TRUE(time_status & STA_MODE);
	EXPECT_EQ(time_freq, before + fll + pll);
}

TEST_F(ntp, offset_ignored_without_pll)
{
	timex_record rec = {};
	rec.offset = 1000;
	adjtimex(ADJ_OFFSET, rec);
	EXPECT_EQ(time_offset, 0);
}

TEST_F(ntp, tick_changes_the_second_length_at_once)
{
	timex_record rec = {};
	rec.tick = 10010;
	adjtimex(ADJ_TICK, rec);
	EXPECT_EQ(ntp_tick_length(), (u64)10010000 << 32);
	EXPECT_EQ(last.tick, 10010);
}

TEST_F(ntp, nanosecond_mode_reports_time_in_ns)
{
	fake_realtime_sec = 12345;
	timespec64 ts = {12345, 678901234};
	timex_record rec = {};
	__do_adjtimex(&rec, &ts, &tai);
	EXPECT_EQ(rec.time.tv_usec, 678901);
	rec.modes = ADJ_NANO;
	__do_adjtimex(&rec, &ts, &tai);
	EXPECT_EQ(rec.time.tv_usec, 678901234);
	EXPECT_TRUE(rec.status & STA_NANO);
}

TEST_F(ntp, boot_option_corrects_the_second_length)
{
	char arg[] = "-100";
	ASSERT_EQ(ntp_tick_adj_setup(arg), 1);
	ntp_clear();
	EXPECT_EQ((s64)(ntp_tick_length() - NOMINAL_TICK), -((s64)1 << 32));
	ntp_tick_adj = 0;
}

} // namespace

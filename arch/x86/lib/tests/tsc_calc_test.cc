// The TSC calibration's arithmetic, fed with fabricated reference readings.
#include <gtest/gtest.h>

#include <random>

#include <asm/tsc.h>

namespace {

// A 128-bit reference built by shifts and adds only, unlike the code under
// test.
struct wide {
	u64 hi, lo;
};

wide wide_mul(u64 a, u32 b)
{
	wide r = {0, 0};
	for (int j = 0; j < 32; j++) {
		if (!((b >> j) & 1))
			continue;
		u64 lo = j ? a << j : a;
		u64 hi = j ? a >> (64 - j) : 0;
		u64 sum = r.lo + lo;
		r.hi += hi + (sum < r.lo);
		r.lo = sum;
	}
	return r;
}

u64 wide_shr(wide v, u32 s)
{
	return s ? (v.lo >> s) | (v.hi << (64 - s)) : v.lo;
}

// Restoring long division, one bit at a time; the quotient must fit in 64
// bits.
u64 wide_div(wide v, u32 d)
{
	u64 rem = 0, q = 0;
	for (int i = 127; i >= 0; i--) {
		u64 bit = i >= 64 ? (v.hi >> (i - 64)) & 1 : (v.lo >> i) & 1;
		rem = rem << 1 | bit;
		if (i < 64)
			q <<= 1;
		if (rem >= d) {
			rem -= d;
			if (i < 64)
				q |= 1;
		}
	}
	return q;
}

TEST(tsc_cpuid, crystal_and_ratio)
{
	static const struct {
		u32 denom, numer, crystal_hz;
		u8 model;
		int level;
		u32 base_mhz;
		u32 tsc_khz, crystal_khz;
		bool known, reliable;
	} cases[] = {
		// A 24 MHz crystal with ratio 166/2.
		{2, 166, 24000000, 0x8e, 0x16, 0, 1992000, 24000, true, false},
		// Either ratio term 0: nothing.
		{0, 166, 24000000, 0x8e, 0x16, 0, 0, 0, false, false},
		{2, 0, 24000000, 0x8e, 0x16, 0, 0, 0, false, false},
		// Denverton names no crystal but runs on 25 MHz.
		{2, 176, 0, 0x5f, 0x15, 0, 2200000, 25000, true, false},
		// No crystal: derived from the base frequency of leaf 0x16,
		// which does not make the rate "known".
		{2, 166, 0, 0x8e, 0x16, 2000, 1999968, 24096, false, false},
		// ... and without leaf 0x16 there is nothing.
		{2, 166, 0, 0x8e, 0x15, 2000, 0, 0, false, false},
		// Goldmont's TSC counts as reliable.
		{1, 100, 19200000, 0x5c, 0x15, 0, 1920000, 19200, true, true},
	};
	for (const auto &c : cases) {
		tsc_cpuid_freq f = tsc_freq_from_cpuid(c.denom, c.numer, c.crystal_hz, c.model, c.level, c.base_mhz);
		EXPECT_EQ(f.tsc_khz, c.tsc_khz) << c.denom << "/" << c.numer << " model " << int(c.model);
		if (c.tsc_khz) {
			EXPECT_EQ(f.crystal_khz, c.crystal_khz);
		}
		EXPECT_EQ(f.known_freq, c.known);
		EXPECT_EQ(f.reliable, c.reliable);
	}
	// The local APIC's period from a 24 MHz crystal at 100 ticks a second.
	tsc_cpuid_freq f = tsc_freq_from_cpuid(2, 166, 24000000, 0x8e, 0x16, 0);
	EXPECT_EQ(f.crystal_khz * 1000 / TSC_CALIBRATE_HZ, 240000u);
}

TEST(tsc_msr, atom_table)
{
	static const struct {
		u8 model;
		u32 ratio, index;
		u32 khz, freq;
	} cases[] = {
		// Fixed bus frequencies.
		{0x27, 16, 5, 1597440, 99840},
		{0x35, 10, 1, 1332000, 133200},
		{0x75, 20, 9, 1560000, 78000},
		// (multiplier, divider) pairs on a 100 MHz reference, rounded to
		// nearest: 500000 / 6 = 83333.3, 500000 * 16 / 6 = 1333333.3.
		{0x4c, 16, 0, 1333333, 83333},
		{0x37, 20, 1, 2000000, 100000},
		{0x37, 12, 2, 1600000, 133333},
		// The index is masked: 0x37 uses three bits.
		{0x37, 20, 9, 2000000, 100000},
		// Unlisted indices have no frequency.
		{0x27, 16, 0, 0, 0},
		{0x4a, 16, 0, 0, 0},
	};
	for (const auto &c : cases) {
		u32 freq = 12345;
		EXPECT_EQ(tsc_msr_khz(c.model, c.ratio, c.index, &freq), c.khz)
			<< "model " << int(c.model) << " index " << c.index;
		EXPECT_EQ(freq, c.freq);
	}
	bool plat;
	u32 mask;
	ASSERT_TRUE(tsc_msr_model_known(0x4c, &plat, &mask));
	EXPECT_TRUE(plat);
	EXPECT_EQ(mask, 15u);
	ASSERT_TRUE(tsc_msr_model_known(0x27, &plat, &mask));
	EXPECT_FALSE(plat);
	EXPECT_FALSE(tsc_msr_model_known(0x3c, &plat, &mask));
	u32 freq;
	EXPECT_EQ(tsc_msr_khz(0x3c, 16, 1, &freq), 0u);
}

TEST(tsc_reference, hpet)
{
	// A 10 MHz HPET (period 100 ns = 10^8 fs): 10 ms are 100000 counts;
	// 24 million cycles in that window are 2.4 GHz.
	constexpr u32 period = 100000000;
	EXPECT_EQ(calc_hpet_ref(24000000, 1000, 101000, period), 2400000ul);
	// The 32-bit counter wraps inside the window.
	EXPECT_EQ(calc_hpet_ref(24000000, 0xffffff00ull, (0xffffff00ull + 100000) & 0xffffffff, period),
		  2400000ul);
	// QEMU's HPET: 100 MHz (10^7 fs).
	EXPECT_EQ(calc_hpet_ref(20000000, 0, 1000000, 10000000), 2000000ul);
	// A counter that did not move gives no result, not a division by zero.
	EXPECT_EQ(calc_hpet_ref(24000000, 5, 5, period), TSC_REF_NONE);
}

TEST(tsc_reference, pm_timer)
{
	// 35795 PM ticks are 9999874 ns; 20 million cycles in them.
	EXPECT_EQ(calc_pmtimer_ref(20000000, 100, 100 + 35795), 2000025ul);
	// The 24-bit counter wraps.
	EXPECT_EQ(calc_pmtimer_ref(20000000, 0xffff00, (0xffff00 + 35795) & 0xffffff), 2000025ul);
	// Both readings 0: there is no PM timer.
	EXPECT_EQ(calc_pmtimer_ref(20000000, 0, 0), TSC_REF_NONE);
}

TEST(tsc_reference, pit_window)
{
	// 12000 reads of a 10 ms window with steps between 100 and 900
	// cycles are accepted; one step of 1001 with a smallest of 100 is an
	// SMI and rejects the round, and so do too few reads.
	EXPECT_EQ(pit_window_khz(12000, 1000, 100, 900, 5000, 5000 + 24000000, 10), 2400000ul);
	EXPECT_EQ(pit_window_khz(12000, 1000, 100, 1000, 0, 24000000, 10), 2400000ul);
	EXPECT_EQ(pit_window_khz(12000, 1000, 100, 1001, 0, 24000000, 10), TSC_REF_NONE);
	EXPECT_EQ(pit_window_khz(999, 1000, 100, 900, 0, 24000000, 10), TSC_REF_NONE);
	EXPECT_EQ(pit_window_khz(5000, 5000, 100, 900, 0, 100000000, 50), 2000000ul);
}

TEST(tsc_reference, pit_against_reference)
{
	static const struct {
		unsigned long pit, ref;
		bool match;
	} cases[] = {
		{2610000, 2400000, true}, // 108
		{2640000, 2400000, true}, // 110
		{2664000, 2400000, false}, // 111
		{2160000, 2400000, true}, // 90
		{2150000, 2400000, false}, // 89
		{TSC_REF_NONE, 2400000, false},
		{2400000, TSC_REF_NONE, false},
	};
	for (const auto &c : cases)
		EXPECT_EQ(pit_matches_ref(c.pit, c.ref), c.match) << c.pit << " " << c.ref;
}

TEST(tsc_quick_pit, verdicts)
{
	// 256 PIT counts are about 214.5 us: 429000 cycles at 2 GHz.
	constexpr u64 step = 429000;
	// Read times of 100 cycles at both ends: 200 < 429000 >> 11 = 209,
	// done after one step.
	EXPECT_EQ(quick_pit_verdict(100, 100, step, 1), quick_pit_step::done);
	// 300 cycles of uncertainty: needs more steps, then succeeds.
	EXPECT_EQ(quick_pit_verdict(150, 150, step, 1), quick_pit_step::more);
	EXPECT_EQ(quick_pit_verdict(150, 150, 2 * step, 2), quick_pit_step::done);
	// So slow to read that 233 steps could never get under 500 ppm.
	EXPECT_EQ(quick_pit_verdict(30000, 30000, step, 1), quick_pit_step::give_up);
	// The give-up test is made after the first step only.
	EXPECT_EQ(quick_pit_verdict(30000, 30000, step, 2), quick_pit_step::more);

	// kHz = delta * 1193182 / (i * 256 * 1000).
	EXPECT_EQ(quick_pit_khz(429000, 1), 1999512ul);
	EXPECT_EQ(quick_pit_khz(2 * 429000, 2), 1999512ul);
	EXPECT_EQ(quick_pit_khz(100000000, 233), 2000372ul);
}

TEST(tsc_frequencies, reconcile_and_refine)
{
	static const struct {
		unsigned int cpu_in, tsc_in, cpu_out, tsc_out;
	} cases[] = {
		{2000000, 0, 2000000, 2000000},	      // no TSC rate: the processor's
		{2000000, 2100000, 2000000, 2100000}, // within 10%: both kept
		{1000000, 2100000, 2100000, 2100000}, // too far: the TSC's wins
		{0, 2100000, 2100000, 2100000},
		{0, 0, 0, 0},
	};
	for (const auto &c : cases) {
		unsigned int cpu = c.cpu_in, tsc = c.tsc_in;
		tsc_reconcile_khz(&cpu, &tsc);
		EXPECT_EQ(cpu, c.cpu_out);
		EXPECT_EQ(tsc, c.tsc_out);
	}
	// Refinement: up to 1% away is accepted.
	EXPECT_TRUE(tsc_refine_acceptable(2000000, 2020000));
	EXPECT_TRUE(tsc_refine_acceptable(2000000, 1980000));
	EXPECT_FALSE(tsc_refine_acceptable(2000000, 2020001));
	// A known rate warns beyond 500 ppm (tsc_khz / 2048).
	EXPECT_FALSE(tsc_known_freq_deviates(2048000, 2049000));
	EXPECT_TRUE(tsc_known_freq_deviates(2048000, 2049001));
}

TEST(tsc_scale, cyc2ns_against_wide_product)
{
	std::mt19937_64 rng(1);
	for (int i = 0; i < 20000; i++) {
		u32 shift = rng() % 32;
		u32 mult = (u32)rng();
		// Keep the true result below 2^64.
		u64 cycles = rng() >> (rng() % 64);
		wide prod = wide_mul(cycles, mult);
		if (shift < 63 && (prod.hi >> shift))
			continue;
		u64 want = wide_shr(prod, shift);
		if (want >> 63)
			continue;
		u64 offset = rng() >> 2;
		ASSERT_EQ(cyc2ns_scale(cycles, mult, shift, offset), want + offset)
			<< cycles << " * " << mult << " >> " << shift;
	}
}

TEST(tsc_scale, art)
{
	std::mt19937_64 rng(2);
	for (int i = 0; i < 5000; i++) {
		u32 den = (u32)(rng() % 1000) + 1, num = (u32)(rng() % 100000) + 1;
		u64 art = rng() >> 20;
		u64 off = rng() >> 8;
		u64 want = wide_div(wide_mul(art, num), den);
		// The split form rounds down each part; it differs from the
		// exact quotient by less than one.
		u64 got = art_to_tsc(art, den, num, off) - off;
		ASSERT_TRUE(got == want || got + 1 == want) << art << " " << num << "/" << den;
	}
	EXPECT_EQ(art_ns_to_tsc(1500000, 2000000), 3000000ull);
	EXPECT_EQ(art_ns_to_tsc(1, 2000000), 2ull);
}

} // namespace

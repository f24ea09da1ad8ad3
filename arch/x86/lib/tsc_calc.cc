// The arithmetic of the TSC calibration: reference windows of the PIT, HPET
// and ACPI PM timer, CPUID and MSR rates, and the scale that turns cycles
// into nanoseconds. No hardware access: the readings come from the caller.
#include <asm/tsc.h>
#include <omvek/math64.h>
#include <omvek/kernel.h>

tsc_cpuid_freq tsc_freq_from_cpuid(u32 denominator, u32 numerator, u32 crystal_hz, u8 model,
				   int cpuid_level, u32 base_mhz)
{
	tsc_cpuid_freq r = {};
	if (!denominator || !numerator)
		return r;
	r.crystal_khz = crystal_hz / 1000;
	// Denverton reports no crystal: it runs on 25 MHz.
	if (!r.crystal_khz && model == 0x5f)
		r.crystal_khz = 25000;
	if (r.crystal_khz)
		r.known_freq = true;
	if (!r.crystal_khz && cpuid_level >= 0x16)
		r.crystal_khz = (u32)div_u64((u64)base_mhz * 1000 * denominator, numerator);
	if (!r.crystal_khz)
		return r;
	// Goldmont's TSC is known to keep running everywhere.
	if (model == 0x5c)
		r.reliable = true;
	r.tsc_khz = (u32)div_u64((u64)r.crystal_khz * numerator, denominator);
	return r;
}

namespace {

struct freq_desc {
	u8 model;
	bool use_msr_plat;
	u8 mask;
	struct {
		u8 multiplier;
		u8 divider;
	} muldiv[16];
	u32 freqs[16];
};

constexpr freq_desc freq_descs[] = {
	{0x27, false, 7, {}, {0, 0, 0, 0, 0, 99840, 0, 83200}},
	{0x35, false, 7, {}, {0, 133200, 0, 0, 0, 99840, 0, 83200}},
	{0x37, true, 7, {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}}, {}},
	{0x4a, true, 7, {{0, 0}, {1, 1}, {4, 3}}, {}},
	{0x4c, true, 15, {{5, 6}, {1, 1}, {4, 3}, {7, 6}, {4, 5}, {14, 15}, {9, 10}, {8, 9}, {7, 8}}, {}},
	{0x5a, true, 15, {{5, 6}, {1, 1}, {4, 3}, {1, 1}}, {}},
	{0x75, true, 15, {},
	 {78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000, 78000,
	  78000, 78000, 78000}},
};

const freq_desc *find_freq_desc(u8 model)
{
	for (const freq_desc &d : freq_descs)
		if (d.model == model)
			return &d;
	return nullptr;
}

} // namespace

bool tsc_msr_model_known(u8 model, bool *uses_platform_info, u32 *index_mask)
{
	const freq_desc *d = find_freq_desc(model);
	if (!d)
		return false;
	*uses_platform_info = d->use_msr_plat;
	*index_mask = d->mask;
	return true;
}

u32 tsc_msr_khz(u8 model, u32 ratio, u32 index, u32 *freq_khz)
{
	const freq_desc *d = find_freq_desc(model);
	*freq_khz = 0;
	if (!d)
		return 0;
	index &= d->mask;
	if (index >= 16)
		return 0;
	u32 md_div = d->muldiv[index].divider;
	if (md_div) {
		u64 ref = 100000ull * d->muldiv[index].multiplier;
		*freq_khz = (u32)div_u64(ref + md_div / 2, md_div);
		return (u32)div_u64(ref * ratio + md_div / 2, md_div);
	}
	*freq_khz = d->freqs[index];
	return *freq_khz * ratio;
}

unsigned long calc_hpet_ref(u64 deltatsc, u64 hpet1, u64 hpet2, u32 hpet_period_fs)
{
	if (hpet2 < hpet1)
		hpet2 += 0x100000000ull;
	hpet2 -= hpet1;
	u64 ns = div_u64(hpet2 * hpet_period_fs, 1000000);
	if (!ns)
		return TSC_REF_NONE;
	return (unsigned long)div64_u64(deltatsc * 1000000, ns);
}

unsigned long calc_pmtimer_ref(u64 deltatsc, u64 pm1, u64 pm2)
{
	if (!pm1 && !pm2)
		return TSC_REF_NONE;
	if (pm2 < pm1)
		pm2 += 1ull << 24;
	pm2 -= pm1;
	u64 ns = div_u64(pm2 * 1000000000ull, PMTMR_TICKS_PER_SEC);
	if (!ns)
		return TSC_REF_NONE;
	return (unsigned long)div64_u64(deltatsc * 1000000, ns);
}

unsigned long pit_window_khz(unsigned long loops, unsigned long min_loops, u64 delmin, u64 delmax,
			     u64 t1, u64 t2, unsigned long ms)
{
	if (loops < min_loops || delmax > 10 * delmin)
		return TSC_REF_NONE;
	return (unsigned long)div_u64(t2 - t1, ms);
}

bool pit_matches_ref(unsigned long pit_khz, unsigned long ref_khz)
{
	if (!ref_khz || ref_khz == TSC_REF_NONE || pit_khz == TSC_REF_NONE)
		return false;
	u64 ratio = div64_u64(100ull * pit_khz, ref_khz);
	return ratio >= 90 && ratio <= 110;
}

quick_pit_step quick_pit_verdict(u64 d1, u64 d2, u64 delta, unsigned int i)
{
	// After the first step the error bound can only shrink as delta
	// grows; if even 233 steps could not bring it under 500 ppm, stop.
	if (i == 1 && d1 + d2 >= (delta * 233) >> 11)
		return quick_pit_step::give_up;
	if (d1 + d2 >= delta >> 11)
		return quick_pit_step::more;
	return quick_pit_step::done;
}

unsigned long quick_pit_khz(u64 delta, unsigned int i)
{
	return (unsigned long)div_u64(delta * PIT_TICK_RATE, i * 256 * 1000);
}

void tsc_reconcile_khz(unsigned int *cpu_khz_p, unsigned int *tsc_khz_p)
{
	if (!*tsc_khz_p) {
		*tsc_khz_p = *cpu_khz_p;
		return;
	}
	u64 diff = *cpu_khz_p > *tsc_khz_p ? *cpu_khz_p - *tsc_khz_p : *tsc_khz_p - *cpu_khz_p;
	if (diff * 10 > *tsc_khz_p)
		*cpu_khz_p = *tsc_khz_p;
}

static unsigned long abs_diff_ul(unsigned long a, unsigned long b)
{
	return a > b ? a - b : b - a;
}

bool tsc_refine_acceptable(unsigned long tsc_khz_now, unsigned long freq)
{
	return abs_diff_ul(tsc_khz_now, freq) <= tsc_khz_now / 100;
}

bool tsc_known_freq_deviates(unsigned long tsc_khz_now, unsigned long freq)
{
	return abs_diff_ul(tsc_khz_now, freq) > tsc_khz_now >> 11;
}

u64 cyc2ns_scale(u64 cycles, u32 mult, u32 shift, u64 offset)
{
	// (cycles * mult) >> shift as two 32x32 products: the 96-bit value
	// never has to exist in one piece.
	u64 lo = (u64)(u32)cycles * mult;
	u64 hi = (cycles >> 32) * mult;
	u64 ns;
	if (shift == 0)
		ns = lo + (hi << 32);
	else
		ns = (lo >> shift) + (shift <= 32 ? hi << (32 - shift) : hi >> (shift - 32));
	return offset + ns;
}

u64 art_to_tsc(u64 art, u32 denominator, u32 numerator, u64 offset)
{
	u32 rem;
	u64 q = div_u64_rem(art, denominator, &rem);
	return q * numerator + div_u64((u64)rem * numerator, denominator) + offset;
}

u64 art_ns_to_tsc(u64 art_ns, u32 tsc_khz_now)
{
	u32 rem;
	u64 q = div_u64_rem(art_ns, 1000000, &rem);
	return q * tsc_khz_now + div_u64((u64)rem * tsc_khz_now, 1000000);
}

// Clearing a capability together with every capability that needs it.
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <asm/cpufeature.h>

namespace {

struct cpuid_dep {
	u16 feature;
	u16 depends;
};

constexpr u16 cap_bit(unsigned int word, unsigned int bit) { return word * 32 + bit; }

// feature <- the capability it cannot work without.
constexpr cpuid_dep cpuid_deps[] = {
	{cap_fxsr, cap_fpu},
	{cap_xsaveopt, cap_xsave},
	{cap_xsavec, cap_xsave},
	{cap_xsaves, cap_xsave},
	{cap_avx, cap_xsave},
	{cap_pku, cap_xsave},
	{cap_mpx, cap_xsave},
	{cap_xgetbv1, cap_xsave},
	{cap_cmov, cap_fxsr},
	{cap_mmx, cap_fxsr},
	{cap_fxsr_opt, cap_fxsr},
	{cap_xsave, cap_fxsr},
	{cap_sse, cap_fxsr},
	{cap_mmxext, cap_mmx},
	{cap_sse2, cap_sse},
	{cap_pni, cap_sse2},
	{cap_pni, cap_sse2},
	{cap_sse4_1, cap_sse2},
	{cap_sse4_2, cap_sse2},
	{cap_pclmulqdq, cap_sse2},
	{cap_ssse3, cap_sse2},
	{cap_f16c, cap_sse2},
	{cap_aes, cap_sse2},
	{cap_sha_ni, cap_sse2},
	{cap_gfni, cap_sse2},
	{cap_fma, cap_avx},
	{cap_vaes, cap_avx},
	{cap_vpclmulqdq, cap_avx},
	{cap_avx2, cap_avx},
	{cap_avx512f, cap_avx},
	{cap_avx512ifma, cap_avx512f},
	{cap_avx512pf, cap_avx512f},
	{cap_avx512er, cap_avx512f},
	{cap_avx512cd, cap_avx512f},
	{cap_avx512dq, cap_avx512f},
	{cap_avx512bw, cap_avx512f},
	{cap_avx512vl, cap_avx512f},
	{cap_avx512vbmi, cap_avx512f},
	{cap_avx512_4vnniw, cap_avx512f},
	{cap_avx512_4fmaps, cap_avx512f},
	{cap_avx512_vpopcntdq, cap_avx512f},
	{cap_avx512_vbmi2, cap_avx512vl},
	{cap_avx512_vnni, cap_avx512vl},
	{cap_avx512_bitalg, cap_avx512vl},
	{cap_avx512_vp2intersect, cap_avx512vl},
	{cap_avx512_bf16, cap_avx512vl},
	{cap_avx512_fp16, cap_avx512bw},
	{cap_cqm_occup_llc, cap_cqm_llc},
	{cap_cqm_mbm_total, cap_cqm_llc},
	{cap_cqm_mbm_local, cap_cqm_llc},
	{cap_bit(11, 22), cap_cqm_mbm_total},
	{cap_bit(11, 22), cap_cqm_mbm_local},
	{cap_enqcmd, cap_xsaves},
	{cap_bit(11, 7), cap_mba},
	{cap_sgx_lc, cap_sgx},
	{cap_bit(11, 8), cap_sgx},
	{cap_bit(11, 9), cap_bit(11, 8)},
	{cap_bit(11, 18), cap_bit(11, 8)},
	{cap_bit(10, 4), cap_xsaves},
	{cap_bit(10, 4), cap_xgetbv1},
	{cap_amx_tile, cap_bit(10, 4)},
	{cap_bit(16, 7), cap_xsaves},
};
static_assert(ARRAY_SIZE(cpuid_deps) == 62);

constexpr unsigned int all_bits = (NCAPINTS + NBUGINTS) * 32;

void clear_feature(x86_cpu_record *c, unsigned int feature)
{
	if (c) {
		clear_cap_bit(c->caps, feature);
	} else {
		clear_cap_bit(boot_cpu_data.caps, feature);
		set_cap_bit(forced_cleared_caps, feature);
	}
}

} // namespace

// Clears a capability and, transitively, every capability that depends on
// it: on one record, or (c null) on the boot record and for every processor
// identified later. A bit beyond the bug words is refused with a warning.
void do_clear_cpu_cap(x86_cpu_record *c, unsigned int feature)
{
	if (WARN_ON(feature >= all_bits))
		return;

	u32 disabled[all_bits / 32] = {};
	clear_feature(c, feature);
	set_cap_bit(disabled, feature);

	bool changed;
	do {
		changed = false;
		for (const cpuid_dep &d : cpuid_deps) {
			if (!test_cap_bit(disabled, d.depends) || test_cap_bit(disabled, d.feature))
				continue;
			changed = true;
			set_cap_bit(disabled, d.feature);
			clear_feature(c, d.feature);
		}
	} while (changed);
}

void clear_cpu_cap(x86_cpu_record *c, unsigned int feature) { do_clear_cpu_cap(c, feature); }

void setup_clear_cpu_cap(unsigned int feature) { do_clear_cpu_cap(nullptr, feature); }

// A processor (or an emulator's model of one) may report a capability
// without the one it is built on, as "-fxsr" leaves XSAVE and SSE: the
// dependants are cleared as if the base had been cleared, so that nothing
// saves state with XSAVE where FXSAVE would fault.
void clear_unmet_cpu_deps(x86_cpu_record *c, bool warn)
{
	for (const cpuid_dep &d : cpuid_deps) {
		if (cpu_has(c, d.depends) || !cpu_has(c, d.feature))
			continue;
		if (warn) {
			const char *feature = x86_cap_name(d.feature), *depends = x86_cap_name(d.depends);
			pr_warn("CPU: CPU feature %s disabled, no %s\n", feature && *feature ? feature : "?",
				depends && *depends ? depends : "?");
		}
		do_clear_cpu_cap(c, d.feature);
	}
}

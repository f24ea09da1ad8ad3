// Capabilities that CPUID reports outside the leaves copied whole into the
// capability words, gathered into the kernel-defined words.
#include <asm/cpufeature.h>
#include <asm/cpuid.h>

namespace {

struct cpuid_bit {
	u16 feature;
	u8 reg;
	u8 bit;
	u32 level;
	u32 sub_leaf;
};

constexpr u16 cap_bit(unsigned int word, unsigned int bit) { return word * 32 + bit; }

constexpr cpuid_bit cpuid_bits[] = {
	{cap_aperfmperf, CPUID_ECX, 0, 0x00000006, 0},
	{cap_epb, CPUID_ECX, 3, 0x00000006, 0},
	{cap_intel_ppin, CPUID_EBX, 0, 0x00000007, 1},
	{cap_rrsba_ctrl, CPUID_EDX, 2, 0x00000007, 2},
	{cap_bhi_ctrl, CPUID_EDX, 4, 0x00000007, 2},
	{cap_cqm_llc, CPUID_EDX, 1, 0x0000000f, 0},
	{cap_cqm_occup_llc, CPUID_EDX, 0, 0x0000000f, 1},
	{cap_cqm_mbm_total, CPUID_EDX, 1, 0x0000000f, 1},
	{cap_cqm_mbm_local, CPUID_EDX, 2, 0x0000000f, 1},
	{cap_cat_l3, CPUID_EBX, 1, 0x00000010, 0},
	{cap_cat_l2, CPUID_EBX, 2, 0x00000010, 0},
	{cap_cdp_l3, CPUID_ECX, 2, 0x00000010, 1},
	{cap_cdp_l2, CPUID_ECX, 2, 0x00000010, 2},
	{cap_mba, CPUID_EBX, 3, 0x00000010, 0},
	{cap_bit(11, 7), CPUID_EAX, 0, 0x00000010, 3},
	{cap_bit(11, 8), CPUID_EAX, 0, 0x00000012, 0},
	{cap_bit(11, 9), CPUID_EAX, 1, 0x00000012, 0},
	{cap_bit(11, 18), CPUID_EAX, 11, 0x00000012, 0},
	{cap_hw_pstate, CPUID_EDX, 7, 0x80000007, 0},
	{cap_cpb, CPUID_EDX, 9, 0x80000007, 0},
	{cap_proc_feedback, CPUID_EDX, 11, 0x80000007, 0},
	{cap_mba, CPUID_EBX, 6, 0x80000008, 0},
	{cap_bit(8, 4), CPUID_EBX, 31, 0x8000001f, 0},
	{cap_bit(11, 21), CPUID_EBX, 2, 0x80000020, 0},
	{cap_bit(11, 22), CPUID_EBX, 3, 0x80000020, 0},
	{cap_tsa_sq_no, CPUID_ECX, 1, 0x80000021, 0},
	{cap_tsa_l1_no, CPUID_ECX, 2, 0x80000021, 0},
	{cap_perfmon_v2, CPUID_EAX, 0, 0x80000022, 0},
	{cap_amd_lbr_v2, CPUID_EAX, 1, 0x80000022, 0},
	{cap_amd_lbr_pmc_freeze, CPUID_EAX, 2, 0x80000022, 0},
	{0, 0, 0, 0, 0},
};

} // namespace

// Each row counts only when its leaf exists: the highest leaf of the row's
// range (its base leaf with the low 16 bits cleared) must reach it without
// leaving the range.
void init_scattered_cpuid_features(x86_cpu_record *c)
{
	for (const cpuid_bit *cb = cpuid_bits; cb->feature; cb++) {
		u32 max_level = cpuid_eax(cb->level & 0xffff0000);
		if (max_level < cb->level || max_level > (cb->level | 0xffff))
			continue;
		u32 regs[4];
		cpuid_count(cb->level, cb->sub_leaf, &regs[CPUID_EAX], &regs[CPUID_EBX], &regs[CPUID_ECX],
			    &regs[CPUID_EDX]);
		if (regs[cb->reg] & (1u << cb->bit))
			set_cpu_cap(c, cb->feature);
	}
}

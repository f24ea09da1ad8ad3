// Processor identification, checked against raw CPUID on the processor the
// tests run on, plus the capability and model-table helpers on scratch
// records.
#include <omvek/ktest.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <omvek/ctype.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/panic.h>
#include <asm/cmdline.h>
#include <asm/atomic64_32.h>
#include <asm/cpufeature.h>
#include <asm/cpuid.h>
#include <asm/msr.h>
#include <asm/processor-flags.h>
#include <asm/setup.h>

namespace {

// The capability words that hold one CPUID register each, with the leaf
// that must exist for the word to be filled.
struct cpuid_word {
	unsigned int word;
	u32 leaf, sub_leaf;
	u8 reg;
};

constexpr cpuid_word cpuid_words[] = {
	{0, 0x00000001, 0, CPUID_EDX}, {4, 0x00000001, 0, CPUID_ECX},
	{14, 0x00000006, 0, CPUID_EAX}, {9, 0x00000007, 0, CPUID_EBX},
	{16, 0x00000007, 0, CPUID_ECX}, {18, 0x00000007, 0, CPUID_EDX},
	{10, 0x0000000d, 1, CPUID_EAX}, {12, 0x00000007, 1, CPUID_EAX},
	{6, 0x80000001, 0, CPUID_ECX},
	{1, 0x80000001, 0, CPUID_EDX}, {17, 0x80000007, 0, CPUID_EBX},
	{13, 0x80000008, 0, CPUID_EBX}, {15, 0x8000000a, 0, CPUID_EDX},
	{19, 0x8000001f, 0, CPUID_EAX}, {20, 0x80000021, 0, CPUID_EAX},
};

u32 raw_cpuid(u32 leaf, u32 sub_leaf, u8 reg)
{
	u32 r[4];
	cpuid_count(leaf, sub_leaf, &r[0], &r[1], &r[2], &r[3]);
	return r[reg];
}

bool leaf_exists(u32 leaf)
{
	u32 max = cpuid_eax(leaf & 0x80000000);
	if (leaf & 0x80000000)
		return (max & 0xffff0000) == 0x80000000 && max >= leaf;
	return max >= leaf;
}

u32 bit_of(unsigned int cap) { return 1u << (cap % 32); }

} // namespace

// Every CPUID-sourced word equals the register, except for bits the kernel
// changes on purpose: the forced ones (options, PCID), the filtered ones and
// the few that identification itself clears.
static void caps_match_cpuid(ktest *t)
{
	const x86_cpu_record *c = &boot_cpu_data;
	for (const cpuid_word &w : cpuid_words) {
		u32 expect = 0;
		if (leaf_exists(w.leaf))
			expect = raw_cpuid(w.leaf, w.sub_leaf, w.reg);
		// Sub-leaf 7.1 is read only when 7.0 reports it.
		if (w.word == 12 && cpuid_eax(0) >= 7 && raw_cpuid(7, 0, CPUID_EAX) < 1)
			expect = 0;
		expect |= forced_set_caps[w.word];
		u32 changed_on_purpose = 0;
		if (w.word == cap_monitor / 32 && c->cpuid_level < 5)
			changed_on_purpose |= bit_of(cap_monitor);
		if (w.word == cap_xsave / 32 && c->cpuid_level < 0xd)
			changed_on_purpose |= bit_of(cap_xsave);
		if (w.word == cap_dca / 32 && c->cpuid_level < 9)
			changed_on_purpose |= bit_of(cap_dca);
		if (w.word == cap_pn / 32)
			changed_on_purpose |= bit_of(cap_pn);
		if (w.word == cap_virt_ssbd / 32 && cpu_has(c, cap_amd_ssbd))
			changed_on_purpose |= bit_of(cap_virt_ssbd);
		// An unreliable RDRAND loses RDSEED with it.
		if (!cpu_has(c, cap_rdrand)) {
			if (w.word == cap_rdrand / 32)
				changed_on_purpose |= bit_of(cap_rdrand);
			if (w.word == cap_rdseed / 32)
				changed_on_purpose |= bit_of(cap_rdseed);
		}
		// Forced off by options or by start-up (PCID), dependents included.
		changed_on_purpose |= forced_cleared_caps[w.word];
		KEXPECT_EQ(t, c->caps[w.word] & ~changed_on_purpose, expect & ~changed_on_purpose);
		KEXPECT_EQ(t, c->caps[w.word] & changed_on_purpose & ~forced_set_caps[w.word], 0);
	}
	// Kernel-defined bits every processor with CPUID gets.
	KEXPECT_TRUE(t, boot_cpu_has(cap_always));
	KEXPECT_TRUE(t, boot_cpu_has(cap_cpuid));
	KEXPECT_FALSE(t, boot_cpu_has(cap_pcid));
	KEXPECT_TRUE(t, test_cap_bit(forced_cleared_caps, cap_pcid));
	KEXPECT_TRUE(t, boot_cpu_has_bug(bug_espfix));
}

static void identity_matches_cpuid(ktest *t)
{
	const x86_cpu_record *c = &boot_cpu_data;
	u32 a, b, cx, d;
	cpuid(0, &a, &b, &cx, &d);
	KEXPECT_EQ(t, c->cpuid_level, (int)a);
	KEXPECT_EQ(t, 0, memcmp(c->vendor_id, &b, 4));
	KEXPECT_EQ(t, 0, memcmp(c->vendor_id + 4, &d, 4));
	KEXPECT_EQ(t, 0, memcmp(c->vendor_id + 8, &cx, 4));
	KEXPECT_EQ(t, c->vendor_id[12], 0);

	u32 sig = cpuid_eax(1);
	KEXPECT_EQ(t, c->family, x86_family(sig));
	KEXPECT_EQ(t, c->model, x86_model(sig));
	KEXPECT_EQ(t, c->stepping, x86_stepping(sig));
	KEXPECT_EQ(t, c->initial_apic_id, cpuid_ebx(1) >> 24);
	KEXPECT_EQ(t, x86_vfm_key(c), *(const u32 *)c & 0xffffff);

	static const struct {
		const char *id;
		int vendor;
	} vendors[] = {
		{"GenuineIntel", X86_VENDOR_INTEL}, {"AuthenticAMD", X86_VENDOR_AMD},
		{"HygonGenuine", X86_VENDOR_HYGON},
	};
	int want = X86_VENDOR_UNKNOWN;
	for (const auto &v : vendors)
		if (!strcmp(c->vendor_id, v.id))
			want = v.vendor;
	KEXPECT_EQ(t, c->vendor, want);

	u32 ext = cpuid_eax(0x80000000);
	KEXPECT_EQ(t, c->ext_cpuid_level, (ext & 0xffff0000) == 0x80000000 ? ext : 0);
	if (c->ext_cpuid_level >= 0x80000008) {
		u32 sizes = cpuid_eax(0x80000008);
		KEXPECT_EQ(t, c->phys_bits, sizes & 0xff);
		KEXPECT_EQ(t, c->virt_bits, (sizes >> 8) & 0xff);
	} else {
		KEXPECT_EQ(t, c->phys_bits, 36);
		KEXPECT_EQ(t, c->virt_bits, 32);
	}
	KEXPECT_EQ(t, c->cache_bits, c->phys_bits);

	// The brand string without leading blanks or trailing white space.
	if (c->ext_cpuid_level >= 0x80000004) {
		char brand[49];
		u32 *v = (u32 *)brand;
		for (u32 i = 0; i < 3; i++)
			cpuid(0x80000002 + i, &v[4 * i], &v[4 * i + 1], &v[4 * i + 2], &v[4 * i + 3]);
		brand[48] = 0;
		const char *p = brand;
		while (*p == ' ')
			p++;
		size_t len = strlen(c->model_name);
		KEXPECT_TRUE(t, len > 0);
		KEXPECT_EQ(t, 0, strncmp(c->model_name, p, len));
		KEXPECT_FALSE(t, len && isspace(c->model_name[len - 1]));
		for (const char *q = p + len; *q; q++)
			KEXPECT_TRUE(t, isspace(*q));
	}
}

// The entry head's start-up variables and the boot record agree.
static void head_variables_taken_over(ktest *t)
{
	KEXPECT_EQ(t, head_cpuid_level, boot_cpu_data.cpuid_level);
	KEXPECT_EQ(t, 0, strcmp(head_x86_vendor_id, boot_cpu_data.vendor_id));
	KEXPECT_EQ(t, head_x86_family, boot_cpu_data.family < 0xf ? boot_cpu_data.family : 0xf);
	KEXPECT_EQ(t, head_x86_stepping, boot_cpu_data.stepping);
	KEXPECT_EQ(t, head_x86_model, boot_cpu_data.model & 0xf);
}

// Clearing a capability takes everything that depends on it, transitively,
// and nothing else.
static void clearing_follows_dependencies(ktest *t)
{
	static x86_cpu_record rec;
	static const struct {
		u16 cleared;
		u16 gone[8];
		u16 kept[4];
	} cases[] = {
		{cap_sse, {cap_sse2, cap_pni, cap_sse4_1, cap_sse4_2, cap_ssse3, cap_aes, cap_gfni, cap_sha_ni},
		 {cap_fxsr, cap_mmx, cap_avx, cap_xsave}},
		// fpu -> fxsr -> xsave -> avx -> avx512f -> avx512vl -> avx512_bf16
		{cap_fpu, {cap_fxsr, cap_cmov, cap_xsave, cap_avx, cap_avx512f, cap_avx512_bf16, cap_mmxext,
			   cap_amx_tile},
		 {cap_vme, cap_tsc, cap_lm, cap_smep}},
		{cap_avx512bw, {cap_avx512_fp16}, {cap_avx512f, cap_avx512vl, cap_avx}},
		// 11:22 depends on either of two capabilities.
		{cap_cqm_mbm_local, {11 * 32 + 22}, {cap_cqm_llc, cap_cqm_mbm_total}},
		{cap_sgx, {cap_sgx_lc, 11 * 32 + 8, 11 * 32 + 9, 11 * 32 + 18}, {cap_smep}},
	};
	for (const auto &c : cases) {
		memset(rec.caps, 0xff, sizeof(rec.caps));
		clear_cpu_cap(&rec, c.cleared);
		KEXPECT_FALSE(t, cpu_has(&rec, c.cleared));
		for (u16 g : c.gone)
			if (g)
				KEXPECT_FALSE(t, cpu_has(&rec, g));
		for (u16 k : c.kept)
			if (k)
				KEXPECT_TRUE(t, cpu_has(&rec, k));
	}

	// A bit beyond the bug words is refused: nothing changes.
	memset(rec.caps, 0xff, sizeof(rec.caps));
	do_clear_cpu_cap(&rec, (NCAPINTS + NBUGINTS) * 32);
	for (u32 w : rec.caps)
		KEXPECT_EQ(t, w, 0xffffffffu);
}

// A capability reported without the one it builds on goes, with its own
// dependants; what does not depend on the missing one stays.
static void unmet_dependencies_are_cleared(ktest *t)
{
	static x86_cpu_record rec;
	static const struct {
		u16 missing;
		u16 gone[8];
		u16 kept[4];
	} cases[] = {
		{cap_fxsr, {cap_xsave, cap_xsaves, cap_avx, cap_sse, cap_sse2, cap_cmov, cap_mmx, cap_mmxext},
		 {cap_fpu, cap_tsc, cap_pae, cap_smep}},
		{cap_xsave, {cap_xsaveopt, cap_avx, cap_avx2, cap_avx512f, cap_pku, cap_amx_tile},
		 {cap_fxsr, cap_sse, cap_sse2, cap_mmx}},
		{cap_sse2, {cap_pni, cap_ssse3, cap_aes, cap_gfni}, {cap_sse, cap_fxsr, cap_avx, cap_xsave}},
	};
	for (const auto &c : cases) {
		memset(rec.caps, 0xff, sizeof(rec.caps));
		clear_cap_bit(rec.caps, c.missing);
		clear_unmet_cpu_deps(&rec, false);
		for (u16 g : c.gone)
			if (g)
				KEXPECT_FALSE(t, cpu_has(&rec, g));
		for (u16 k : c.kept)
			if (k)
				KEXPECT_TRUE(t, cpu_has(&rec, k));
	}
}

// Capabilities whose CPUID leaf is missing are dropped.
static void filter_drops_capabilities_without_leaf(ktest *t)
{
	static x86_cpu_record rec;
	static const struct {
		int level;
		u32 ext_level;
		bool monitor, dca, xsave;
	} cases[] = {
		{4, 0, false, false, false},
		{5, 0, true, false, false},
		{9, 0, true, true, false},
		{0xd, 0x80000008, true, true, true},
		{-1, 0, false, false, false},
	};
	for (const auto &c : cases) {
		memset(&rec, 0, sizeof(rec));
		set_cpu_cap(&rec, cap_monitor);
		set_cpu_cap(&rec, cap_dca);
		set_cpu_cap(&rec, cap_xsave);
		set_cpu_cap(&rec, cap_fpu);
		rec.cpuid_level = c.level;
		rec.ext_cpuid_level = c.ext_level;
		filter_cpuid_features(&rec, false);
		KEXPECT_EQ(t, cpu_has(&rec, cap_monitor), c.monitor);
		KEXPECT_EQ(t, cpu_has(&rec, cap_dca), c.dca);
		KEXPECT_EQ(t, cpu_has(&rec, cap_xsave), c.xsave);
		// Capabilities without a leaf of their own stay.
		KEXPECT_TRUE(t, cpu_has(&rec, cap_fpu));
	}
}

static void vendor_strings_choose_descriptor(ktest *t)
{
	static x86_cpu_record rec;
	static const struct {
		const char *id;
		int vendor;
		const char *name;
	} cases[] = {
		{"GenuineIntel", X86_VENDOR_INTEL, "Intel"},
		{"AuthenticAMD", X86_VENDOR_AMD, "AMD"},
		{"CyrixInstead", X86_VENDOR_CYRIX, "Cyrix"},
		{"GenuineTMx86", X86_VENDOR_TRANSMETA, "Transmeta"},
		{"TransmetaCPU", X86_VENDOR_TRANSMETA, "Transmeta"},
		{"  Shanghai  ", X86_VENDOR_ZHAOXIN, "zhaoxin"},
		{"Geode by NSC", X86_VENDOR_NSC, "NSC"},
		{"UMC UMC UMC", X86_VENDOR_UMC, "UMC"},
		{"Vortex86 SoC", X86_VENDOR_VORTEX, "Vortex"},
		{"GenuineIntex", X86_VENDOR_UNKNOWN, "Unknown"},
		{"", X86_VENDOR_UNKNOWN, "Unknown"},
	};
	const cpu_vendor_ops *saved = current_vendor_ops;
	for (const auto &c : cases) {
		memset(&rec, 0, sizeof(rec));
		strscpy(rec.vendor_id, c.id, sizeof(rec.vendor_id));
		get_cpu_vendor(&rec);
		KEXPECT_EQ(t, rec.vendor, c.vendor);
		KEXPECT_STREQ(t, current_vendor_ops->vendor_name, c.name);
	}
	current_vendor_ops = saved;
}

static void model_tables_match_boot_processor(ktest *t)
{
	const x86_cpu_record *c = &boot_cpu_data;
	u16 other_family = c->family == 5 ? 6 : 5;
	u16 this_stepping = 1u << c->stepping, other_steppings = (u16)~this_stepping;
	const x86_cpu_match table[] = {
		{X86_VENDOR_ANY, other_family, 0, 0, 0, X86_MATCH_VALID, 1},
		{c->vendor, c->family, c->model, other_steppings, 0, X86_MATCH_VALID, 2},
		{X86_VENDOR_ANY, 0, 0, 0, cap_always, 0, 3},
	};
	// The row without the valid flag ends the table.
	KEXPECT_TRUE(t, x86_match_cpu(table) == nullptr);

	const x86_cpu_match table2[] = {
		{(u16)(c->vendor + 1), 0, 0, 0, 0, X86_MATCH_VALID, 1},
		{X86_VENDOR_ANY, 0, 0, 0, cap_la57, X86_MATCH_VALID, 2},
		{c->vendor, c->family, c->model, this_stepping, 0, X86_MATCH_VALID, 3},
		{X86_VENDOR_ANY, 0, 0, 0, 0, X86_MATCH_VALID, 4},
		{},
	};
	const x86_cpu_match *m = x86_match_cpu(table2);
	KASSERT_TRUE(t, m != nullptr);
	KEXPECT_EQ(t, m->driver_data, 3);

	const x86_cpu_match table3[] = {
		{X86_VENDOR_ANY, 0, 0, 0, cap_always, X86_MATCH_VALID, 5},
		{},
	};
	m = x86_match_cpu(table3);
	KEXPECT_TRUE(t, m && m->driver_data == 5);

	// Microcode minimums: the boot processor's row decides.
	u32 rev = c->microcode_rev;
	const x86_min_ucode_desc at_rev[] = {
		{(u8)other_family, c->vendor, c->model, c->stepping, 0},
		{c->family, c->vendor, c->model, c->stepping, rev},
		{},
	};
	KEXPECT_TRUE(t, x86_cpu_has_min_microcode_rev(at_rev));
	const x86_min_ucode_desc above[] = {
		{c->family, c->vendor, c->model, c->stepping, rev + 1},
		{},
	};
	KEXPECT_EQ(t, x86_cpu_has_min_microcode_rev(above), rev == 0xffffffff);
	const x86_min_ucode_desc none[] = {
		{c->family, c->vendor, c->model, (u8)(c->stepping + 1), 0},
		{},
	};
	KEXPECT_FALSE(t, x86_cpu_has_min_microcode_rev(none));
}

// Once pinning is on, CR4 keeps the pinned bits and CR0 keeps WP whatever a
// writer asks for.
static void control_registers_keep_pinned_bits(ktest *t)
{
	unsigned long cr4 = native_read_cr4();
	KEXPECT_EQ(t, cr4_read_shadow(), cr4);
	if (boot_cpu_has(cap_smep))
		KEXPECT_TRUE(t, cr4 & X86_CR4_SMEP);
	if (boot_cpu_has(cap_smap))
		KEXPECT_TRUE(t, cr4 & X86_CR4_SMAP);
	KEXPECT_EQ(t, !!(cr4 & X86_CR4_UMIP), boot_cpu_has(cap_umip));

	unsigned long pinned = cr4 & X86_CR4_PINNED;
	native_write_cr4(cr4 & ~(unsigned long)X86_CR4_PINNED);
	KEXPECT_EQ(t, native_read_cr4(), cr4);
	native_write_cr4(cr4);
	KEXPECT_EQ(t, native_read_cr4() & X86_CR4_PINNED, pinned);

	// Bits outside the pin mask go through the shadow as asked.
	cr4_set_bits(X86_CR4_TSD);
	KEXPECT_TRUE(t, native_read_cr4() & X86_CR4_TSD);
	KEXPECT_TRUE(t, cr4_read_shadow() & X86_CR4_TSD);
	cr4_clear_bits(X86_CR4_TSD);
	KEXPECT_FALSE(t, native_read_cr4() & X86_CR4_TSD);
	KEXPECT_EQ(t, native_read_cr4(), cr4);

	unsigned long cr0 = native_read_cr0();
	KEXPECT_TRUE(t, cr0 & X86_CR0_WP);
	native_write_cr0(cr0 & ~(unsigned long)X86_CR0_WP);
	KEXPECT_TRUE(t, native_read_cr0() & X86_CR0_WP);
	native_write_cr0(cr0);
}

// The 64-bit atomics on the running processor, and the compare-exchange
// stand-in that runs with interrupts off.
static void atomics_on_one_processor(ktest *t)
{
	static atomic64_t v = ATOMIC64_INIT(0xffffffffll);
	KEXPECT_EQ(t, atomic64_inc_return(&v), 0x100000000ll);
	KEXPECT_EQ(t, atomic64_dec_return(&v), 0xffffffffll);
	KEXPECT_EQ(t, atomic64_add_return(0x100000001ll, &v), 0x200000000ll);
	KEXPECT_EQ(t, atomic64_cmpxchg(&v, 0x200000000ll, -1), 0x200000000ll);
	KEXPECT_EQ(t, atomic64_read(&v), -1);
	KEXPECT_EQ(t, atomic64_dec_if_positive(&v), -2);
	KEXPECT_EQ(t, atomic64_read(&v), -1);

	alignas(8) static u32 word[2] = {1, 2};
	static const struct {
		u32 expect_lo, expect_hi, new_lo, new_hi;
		bool swapped;
		u32 after_lo, after_hi;
	} cases[] = {
		{1, 2, 5, 6, true, 5, 6},
		{5, 7, 9, 9, false, 5, 6},
		{4, 6, 9, 9, false, 5, 6},
		{5, 6, 0, 0, true, 0, 0},
	};
	unsigned long if_before = native_save_fl() & X86_EFLAGS_IF;
	for (const auto &c : cases) {
		u32 lo = c.expect_lo, hi = c.expect_hi;
		bool zf;
		__asm__ __volatile__("call this_cpu_cmpxchg8b_emu"
				     : "=@ccz"(zf), "+a"(lo), "+d"(hi)
				     : "S"(word), "b"(c.new_lo), "c"(c.new_hi)
				     : "memory");
		KEXPECT_EQ(t, zf, c.swapped);
		KEXPECT_EQ(t, word[0], c.after_lo);
		KEXPECT_EQ(t, word[1], c.after_hi);
		if (!c.swapped) {
			// A failed exchange reports what it found.
			KEXPECT_EQ(t, lo, c.after_lo);
			KEXPECT_EQ(t, hi, c.after_hi);
		}
	}
	// The interrupt flag is as it was.
	KEXPECT_EQ(t, native_save_fl() & X86_EFLAGS_IF, if_before);
}

static void delays_wait(ktest *t)
{
	KEXPECT_EQ(t, boot_cpu_data.lpj, loops_per_jiffy);
	// SMP preparation made processor 0's record a copy of the boot one.
	KEXPECT_EQ(t, cpu_data(0).lpj, boot_cpu_data.lpj);
	u64 t0 = rdtsc();
	delay_tsc(200000);
	KEXPECT_TRUE(t, rdtsc() - t0 >= 200000);
	udelay(10);
	ndelay(100);
	mdelay(1);
	// The halting back end with no cycles returns at once.
	delay_halt(0);
}

// Whether the comma-separated list holds the item.
static bool list_has(const char *list, const char *item)
{
	size_t n = strlen(item);
	for (const char *p = list; p; p = strchr(p, ',')) {
		if (*p == ',')
			p++;
		if (!strncmp(p, item, n) && (p[n] == ',' || !p[n]))
			return true;
	}
	return false;
}

// The capability options on this boot's command line took effect, with
// their dependencies (the boot tests run this build with options).
static void command_line_options_took_effect(ktest *t)
{
	static const struct {
		const char *option;
		const char *item; // one "clearcpuid=" item, or null for a flag
		u16 gone[4];
	} rows[] = {
		{"noxsave", nullptr, {cap_xsave, cap_avx, cap_xsaveopt, cap_avx2}},
		{"nofxsr", nullptr, {cap_fxsr, cap_sse, cap_mmx, cap_cmov}},
		{"noxsaves", nullptr, {cap_xsaves}},
		{"nofsgsbase", nullptr, {cap_fsgsbase}},
		{"noinvpcid", nullptr, {cap_invpcid}},
		{"clearcpuid", "sse", {cap_sse, cap_sse2, cap_ssse3, cap_sse4_2}},
		{"clearcpuid", "avx2", {cap_avx2}},
		{"clearcpuid", "100", {100}},
	};
	char value[128];
	bool cleared_some = false;
	for (const auto &r : rows) {
		bool on;
		if (r.item) {
			on = cmdline_find_option(boot_command_line, r.option, value, sizeof(value)) > 0 &&
			     list_has(value, r.item);
			cleared_some |= on;
		} else {
			on = cmdline_find_option_bool(boot_command_line, r.option) > 0;
		}
		if (!on)
			continue;
		for (u16 bit : r.gone) {
			if (!bit)
				continue;
			KEXPECT_FALSE(t, boot_cpu_has(bit));
			KEXPECT_TRUE(t, test_cap_bit(forced_cleared_caps, bit));
		}
	}
	if (cleared_some)
		KEXPECT_TRUE(t, test_taint(TAINT_CPU_OUT_OF_SPEC));
	if (!t->checks)
		ktest_skip(t, "no capability option on the command line");
}

KTEST_SUITE(x86_cpu,
	    KTEST_CASE(caps_match_cpuid),
	    KTEST_CASE(identity_matches_cpuid),
	    KTEST_CASE(head_variables_taken_over),
	    KTEST_CASE(clearing_follows_dependencies),
	    KTEST_CASE(unmet_dependencies_are_cleared),
	    KTEST_CASE(filter_drops_capabilities_without_leaf),
	    KTEST_CASE(vendor_strings_choose_descriptor),
	    KTEST_CASE(model_tables_match_boot_processor),
	    KTEST_CASE(control_registers_keep_pinned_bits),
	    KTEST_CASE(atomics_on_one_processor),
	    KTEST_CASE(delays_wait),
	    KTEST_CASE(command_line_options_took_effect));

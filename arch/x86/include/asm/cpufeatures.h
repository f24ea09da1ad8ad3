// The processor capability words: every capability bit the kernel knows,
// written word:bit (bit number word * 32 + bit), with its printable name or,
// for bits /proc/cpuinfo does not show, its role name only.
#pragma once

#define NCAPINTS 22
#define NBUGINTS 2
#define NCAPBITS (NCAPINTS * 32)

// C(word, bit, identifier, printable name or nullptr).
#define X86_CAP_LIST(C) \
	C( 0,  0, fpu, "fpu") \
	C( 0,  1, vme, "vme") \
	C( 0,  2, de, "de") \
	C( 0,  3, pse, "pse") \
	C( 0,  4, tsc, "tsc") \
	C( 0,  5, msr, "msr") \
	C( 0,  6, pae, "pae") \
	C( 0,  7, mce, "mce") \
	C( 0,  8, cx8, "cx8") \
	C( 0,  9, apic, "apic") \
	C( 0, 11, sep, "sep") \
	C( 0, 12, mtrr, "mtrr") \
	C( 0, 13, pge, "pge") \
	C( 0, 14, mca, "mca") \
	C( 0, 15, cmov, "cmov") \
	C( 0, 16, pat, "pat") \
	C( 0, 17, pse36, "pse36") \
	C( 0, 18, pn, "pn") \
	C( 0, 19, clflush, "clflush") \
	C( 0, 21, dts, "dts") \
	C( 0, 22, acpi, "acpi") \
	C( 0, 23, mmx, "mmx") \
	C( 0, 24, fxsr, "fxsr") \
	C( 0, 25, sse, "sse") \
	C( 0, 26, sse2, "sse2") \
	C( 0, 27, ss, "ss") \
	C( 0, 28, ht, "ht") \
	C( 0, 29, tm, "tm") \
	C( 0, 30, ia64, "ia64") \
	C( 0, 31, pbe, "pbe") \
	C( 1, 11, syscall, "syscall") \
	C( 1, 19, mp, "mp") \
	C( 1, 20, nx, "nx") \
	C( 1, 22, mmxext, "mmxext") \
	C( 1, 25, fxsr_opt, "fxsr_opt") \
	C( 1, 26, pdpe1gb, "pdpe1gb") \
	C( 1, 27, rdtscp, "rdtscp") \
	C( 1, 29, lm, "lm") \
	C( 1, 30, 3dnowext, "3dnowext") \
	C( 1, 31, 3dnow, "3dnow") \
	C( 2,  0, recovery, "recovery") \
	C( 2,  1, longrun, "longrun") \
	C( 2,  3, lrti, "lrti") \
	C( 3,  0, cxmmx, "cxmmx") \
	C( 3,  1, k6_mtrr, "k6_mtrr") \
	C( 3,  2, cyrix_arr, "cyrix_arr") \
	C( 3,  3, centaur_mcr, "centaur_mcr") \
	C( 3,  4, k8, nullptr) \
	C( 3,  5, zen5, nullptr) \
	C( 3,  6, p3, nullptr) \
	C( 3,  7, p4, nullptr) \
	C( 3,  8, constant_tsc, "constant_tsc") \
	C( 3,  9, up, "up") \
	C( 3, 10, art, "art") \
	C( 3, 11, arch_perfmon, "arch_perfmon") \
	C( 3, 12, pebs, "pebs") \
	C( 3, 13, bts, "bts") \
	C( 3, 16, rep_good, "rep_good") \
	C( 3, 17, amd_lbr_v2, "amd_lbr_v2") \
	C( 3, 19, acc_power, "acc_power") \
	C( 3, 20, nopl, "nopl") \
	C( 3, 21, always, nullptr) \
	C( 3, 22, xtopology, "xtopology") \
	C( 3, 23, tsc_reliable, "tsc_reliable") \
	C( 3, 24, nonstop_tsc, "nonstop_tsc") \
	C( 3, 25, cpuid, "cpuid") \
	C( 3, 26, extd_apicid, "extd_apicid") \
	C( 3, 27, amd_dcm, "amd_dcm") \
	C( 3, 28, aperfmperf, "aperfmperf") \
	C( 3, 29, rapl, "rapl") \
	C( 3, 30, nonstop_tsc_s3, "nonstop_tsc_s3") \
	C( 3, 31, tsc_known_freq, "tsc_known_freq") \
	C( 4,  0, pni, "pni") \
	C( 4,  1, pclmulqdq, "pclmulqdq") \
	C( 4,  2, dtes64, "dtes64") \
	C( 4,  3, monitor, "monitor") \
	C( 4,  4, ds_cpl, "ds_cpl") \
	C( 4,  5, vmx, "vmx") \
	C( 4,  6, smx, "smx") \
	C( 4,  7, est, "est") \
	C( 4,  8, tm2, "tm2") \
	C( 4,  9, ssse3, "ssse3") \
	C( 4, 10, cid, "cid") \
	C( 4, 11, sdbg, "sdbg") \
	C( 4, 12, fma, "fma") \
	C( 4, 13, cx16, "cx16") \
	C( 4, 14, xtpr, "xtpr") \
	C( 4, 15, pdcm, "pdcm") \
	C( 4, 17, pcid, "pcid") \
	C( 4, 18, dca, "dca") \
	C( 4, 19, sse4_1, "sse4_1") \
	C( 4, 20, sse4_2, "sse4_2") \
	C( 4, 21, x2apic, "x2apic") \
	C( 4, 22, movbe, "movbe") \
	C( 4, 23, popcnt, "popcnt") \
	C( 4, 24, tsc_deadline_timer, "tsc_deadline_timer") \
	C( 4, 25, aes, "aes") \
	C( 4, 26, xsave, "xsave") \
	C( 4, 27, osxsave, nullptr) \
	C( 4, 28, avx, "avx") \
	C( 4, 29, f16c, "f16c") \
	C( 4, 30, rdrand, "rdrand") \
	C( 4, 31, hypervisor, "hypervisor") \
	C( 5,  2, rng, "rng") \
	C( 5,  3, rng_en, "rng_en") \
	C( 5,  6, ace, "ace") \
	C( 5,  7, ace_en, "ace_en") \
	C( 5,  8, ace2, "ace2") \
	C( 5,  9, ace2_en, "ace2_en") \
	C( 5, 10, phe, "phe") \
	C( 5, 11, phe_en, "phe_en") \
	C( 5, 12, pmm, "pmm") \
	C( 5, 13, pmm_en, "pmm_en") \
	C( 6,  0, lahf_lm, "lahf_lm") \
	C( 6,  1, cmp_legacy, "cmp_legacy") \
	C( 6,  2, svm, "svm") \
	C( 6,  3, extapic, "extapic") \
	C( 6,  4, cr8_legacy, "cr8_legacy") \
	C( 6,  5, abm, "abm") \
	C( 6,  6, sse4a, "sse4a") \
	C( 6,  7, misalignsse, "misalignsse") \
	C( 6,  8, 3dnowprefetch, "3dnowprefetch") \
	C( 6,  9, osvw, "osvw") \
	C( 6, 10, ibs, "ibs") \
	C( 6, 11, xop, "xop") \
	C( 6, 12, skinit, "skinit") \
	C( 6, 13, wdt, "wdt") \
	C( 6, 15, lwp, "lwp") \
	C( 6, 16, fma4, "fma4") \
	C( 6, 17, tce, "tce") \
	C( 6, 19, nodeid_msr, "nodeid_msr") \
	C( 6, 21, tbm, "tbm") \
	C( 6, 22, topoext, "topoext") \
	C( 6, 23, perfctr_core, "perfctr_core") \
	C( 6, 24, perfctr_nb, "perfctr_nb") \
	C( 6, 26, bpext, "bpext") \
	C( 6, 27, ptsc, "ptsc") \
	C( 6, 28, perfctr_llc, "perfctr_llc") \
	C( 6, 29, mwaitx, "mwaitx") \
	C( 7,  0, ring3mwait, "ring3mwait") \
	C( 7,  1, cpuid_fault, "cpuid_fault") \
	C( 7,  2, cpb, "cpb") \
	C( 7,  3, epb, "epb") \
	C( 7,  4, cat_l3, "cat_l3") \
	C( 7,  5, cat_l2, "cat_l2") \
	C( 7,  6, cdp_l3, "cdp_l3") \
	C( 7,  8, hw_pstate, "hw_pstate") \
	C( 7,  9, proc_feedback, "proc_feedback") \
	C( 7, 10, xcompacted, nullptr) \
	C( 7, 11, pti, "pti") \
	C( 7, 13, rsb_vmexit, nullptr) \
	C( 7, 14, intel_ppin, "intel_ppin") \
	C( 7, 15, cdp_l2, "cdp_l2") \
	C( 7, 16, msr_spec_ctrl, nullptr) \
	C( 7, 17, ssbd, "ssbd") \
	C( 7, 18, mba, "mba") \
	C( 7, 19, rsb_ctxsw, nullptr) \
	C( 7, 20, perfmon_v2, "perfmon_v2") \
	C( 7, 21, use_ibpb, nullptr) \
	C( 7, 22, use_ibrs_fw, nullptr) \
	C( 7, 24, ls_cfg_ssbd, nullptr) \
	C( 7, 25, ibrs, "ibrs") \
	C( 7, 26, ibpb, "ibpb") \
	C( 7, 27, stibp, "stibp") \
	C( 7, 28, zen, nullptr) \
	C( 7, 30, ibrs_enhanced, "ibrs_enhanced") \
	C( 7, 31, feat_ctl, nullptr) \
	C( 8,  0, tpr_shadow, "tpr_shadow") \
	C( 8,  1, flexpriority, "flexpriority") \
	C( 8,  2, ept, "ept") \
	C( 8,  3, vpid, "vpid") \
	C( 8, 15, vmmcall, "vmmcall") \
	C( 8, 17, ept_ad, "ept_ad") \
	C( 8, 22, tdx_guest, "tdx_guest") \
	C( 9,  0, fsgsbase, "fsgsbase") \
	C( 9,  1, tsc_adjust, "tsc_adjust") \
	C( 9,  2, sgx, "sgx") \
	C( 9,  3, bmi1, "bmi1") \
	C( 9,  4, hle, "hle") \
	C( 9,  5, avx2, "avx2") \
	C( 9,  7, smep, "smep") \
	C( 9,  8, bmi2, "bmi2") \
	C( 9,  9, erms, "erms") \
	C( 9, 10, invpcid, "invpcid") \
	C( 9, 11, rtm, "rtm") \
	C( 9, 12, cqm, "cqm") \
	C( 9, 14, mpx, "mpx") \
	C( 9, 15, rdt_a, "rdt_a") \
	C( 9, 16, avx512f, "avx512f") \
	C( 9, 17, avx512dq, "avx512dq") \
	C( 9, 18, rdseed, "rdseed") \
	C( 9, 19, adx, "adx") \
	C( 9, 20, smap, "smap") \
	C( 9, 21, avx512ifma, "avx512ifma") \
	C( 9, 23, clflushopt, "clflushopt") \
	C( 9, 24, clwb, "clwb") \
	C( 9, 25, intel_pt, "intel_pt") \
	C( 9, 26, avx512pf, "avx512pf") \
	C( 9, 27, avx512er, "avx512er") \
	C( 9, 28, avx512cd, "avx512cd") \
	C( 9, 29, sha_ni, "sha_ni") \
	C( 9, 30, avx512bw, "avx512bw") \
	C( 9, 31, avx512vl, "avx512vl") \
	C(10,  0, xsaveopt, "xsaveopt") \
	C(10,  1, xsavec, "xsavec") \
	C(10,  2, xgetbv1, "xgetbv1") \
	C(10,  3, xsaves, "xsaves") \
	C(11,  0, cqm_llc, "cqm_llc") \
	C(11,  1, cqm_occup_llc, "cqm_occup_llc") \
	C(11,  2, cqm_mbm_total, "cqm_mbm_total") \
	C(11,  3, cqm_mbm_local, "cqm_mbm_local") \
	C(11,  4, fence_swapgs_user, nullptr) \
	C(11,  5, fence_swapgs_kernel, nullptr) \
	C(11,  6, split_lock_detect, "split_lock_detect") \
	C(11, 11, rrsba_ctrl, nullptr) \
	C(11, 12, retpoline, nullptr) \
	C(11, 13, retpoline_lfence, nullptr) \
	C(11, 14, rethunk, nullptr) \
	C(11, 16, use_ibpb_fw, nullptr) \
	C(11, 17, rsb_vmexit_lite, nullptr) \
	C(11, 19, call_depth, nullptr) \
	C(11, 20, msr_tsx_ctrl, nullptr) \
	C(11, 23, user_shstk, "user_shstk") \
	C(11, 27, apic_msrs_fence, nullptr) \
	C(11, 28, zen2, nullptr) \
	C(11, 29, zen3, nullptr) \
	C(11, 30, zen4, nullptr) \
	C(11, 31, zen1, nullptr) \
	C(12,  4, avx_vnni, "avx_vnni") \
	C(12,  5, avx512_bf16, "avx512_bf16") \
	C(12, 11, fsrs, nullptr) \
	C(12, 26, lam, "lam") \
	C(13,  0, clzero, "clzero") \
	C(13,  1, irperf, "irperf") \
	C(13,  2, xsaveerptr, "xsaveerptr") \
	C(13,  4, rdpru, "rdpru") \
	C(13,  9, wbnoinvd, "wbnoinvd") \
	C(13, 12, amd_ibpb, nullptr) \
	C(13, 14, amd_ibrs, nullptr) \
	C(13, 15, amd_stibp, nullptr) \
	C(13, 17, amd_stibp_always_on, nullptr) \
	C(13, 23, amd_ppin, "amd_ppin") \
	C(13, 24, amd_ssbd, nullptr) \
	C(13, 25, virt_ssbd, "virt_ssbd") \
	C(13, 26, amd_ssb_no, nullptr) \
	C(13, 27, cppc, "cppc") \
	C(13, 29, btc_no, nullptr) \
	C(13, 30, amd_ibpb_ret, nullptr) \
	C(13, 31, brs, "brs") \
	C(14,  0, dtherm, "dtherm") \
	C(14,  1, ida, "ida") \
	C(14,  2, arat, "arat") \
	C(14,  4, pln, "pln") \
	C(14,  6, pts, "pts") \
	C(14,  7, hwp, "hwp") \
	C(14,  8, hwp_notify, "hwp_notify") \
	C(14,  9, hwp_act_window, "hwp_act_window") \
	C(14, 10, hwp_epp, "hwp_epp") \
	C(14, 11, hwp_pkg_req, "hwp_pkg_req") \
	C(14, 19, hfi, "hfi") \
	C(15,  0, npt, "npt") \
	C(15,  1, lbrv, "lbrv") \
	C(15,  2, svm_lock, "svm_lock") \
	C(15,  3, nrip_save, "nrip_save") \
	C(15,  4, tsc_scale, "tsc_scale") \
	C(15,  5, vmcb_clean, "vmcb_clean") \
	C(15,  6, flushbyasid, "flushbyasid") \
	C(15,  7, decodeassists, "decodeassists") \
	C(15, 10, pausefilter, "pausefilter") \
	C(15, 12, pfthreshold, "pfthreshold") \
	C(15, 13, avic, "avic") \
	C(15, 15, v_vmsave_vmload, "v_vmsave_vmload") \
	C(15, 16, vgif, "vgif") \
	C(15, 18, x2avic, "x2avic") \
	C(15, 20, v_spec_ctrl, "v_spec_ctrl") \
	C(15, 25, vnmi, "vnmi") \
	C(16,  1, avx512vbmi, "avx512vbmi") \
	C(16,  2, umip, "umip") \
	C(16,  3, pku, "pku") \
	C(16,  4, ospke, "ospke") \
	C(16,  5, waitpkg, "waitpkg") \
	C(16,  6, avx512_vbmi2, "avx512_vbmi2") \
	C(16,  8, gfni, "gfni") \
	C(16,  9, vaes, "vaes") \
	C(16, 10, vpclmulqdq, "vpclmulqdq") \
	C(16, 11, avx512_vnni, "avx512_vnni") \
	C(16, 12, avx512_bitalg, "avx512_bitalg") \
	C(16, 13, tme, "tme") \
	C(16, 14, avx512_vpopcntdq, "avx512_vpopcntdq") \
	C(16, 16, la57, "la57") \
	C(16, 22, rdpid, "rdpid") \
	C(16, 24, bus_lock_detect, "bus_lock_detect") \
	C(16, 25, cldemote, "cldemote") \
	C(16, 27, movdiri, "movdiri") \
	C(16, 28, movdir64b, "movdir64b") \
	C(16, 29, enqcmd, "enqcmd") \
	C(16, 30, sgx_lc, "sgx_lc") \
	C(17,  0, overflow_recov, "overflow_recov") \
	C(17,  1, succor, "succor") \
	C(17,  3, smca, "smca") \
	C(18,  2, avx512_4vnniw, "avx512_4vnniw") \
	C(18,  3, avx512_4fmaps, "avx512_4fmaps") \
	C(18,  4, fsrm, "fsrm") \
	C(18,  8, avx512_vp2intersect, "avx512_vp2intersect") \
	C(18,  9, srbds_ctrl, nullptr) \
	C(18, 10, md_clear, "md_clear") \
	C(18, 11, rtm_always_abort, nullptr) \
	C(18, 13, tsx_force_abort, nullptr) \
	C(18, 14, serialize, "serialize") \
	C(18, 15, hybrid_cpu, nullptr) \
	C(18, 16, tsxldtrk, "tsxldtrk") \
	C(18, 18, pconfig, "pconfig") \
	C(18, 19, arch_lbr, "arch_lbr") \
	C(18, 20, ibt, "ibt") \
	C(18, 22, amx_bf16, "amx_bf16") \
	C(18, 23, avx512_fp16, "avx512_fp16") \
	C(18, 24, amx_tile, "amx_tile") \
	C(18, 25, amx_int8, "amx_int8") \
	C(18, 26, spec_ctrl, nullptr) \
	C(18, 27, intel_stibp, nullptr) \
	C(18, 28, flush_l1d, "flush_l1d") \
	C(18, 29, arch_capabilities, "arch_capabilities") \
	C(18, 30, core_capabilities, nullptr) \
	C(18, 31, spec_ctrl_ssbd, nullptr) \
	C(19,  0, sme, "sme") \
	C(19,  1, sev, "sev") \
	C(19,  3, sev_es, "sev_es") \
	C(19, 14, debug_swap, "debug_swap") \
	C(20,  2, lfence_rdtsc, nullptr) \
	C(20,  5, verw_clear, nullptr) \
	C(20,  8, autoibrs, nullptr) \
	C(20, 27, sbpb, nullptr) \
	C(20, 28, ibpb_brtype, nullptr) \
	C(20, 29, srso_no, nullptr) \
	C(21,  0, amd_lbr_pmc_freeze, "amd_lbr_pmc_freeze") \
	C(21,  2, bhi_ctrl, nullptr) \
	C(21, 11, tsa_sq_no, nullptr) \
	C(21, 12, tsa_l1_no, nullptr) \
	C(21, 14, ibpb_exit_to_user, "ibpb_exit_to_user") \

// B(bug number, identifier); every listed bug has its identifier as its name.
#define X86_BUG_LIST(B) \
	B( 0, f00f) \
	B( 1, fdiv) \
	B( 2, coma) \
	B( 3, tlb_mmatch) \
	B( 4, apic_c1e) \
	B( 5, 11ap) \
	B( 6, fxsave_leak) \
	B( 7, clflush_monitor) \
	B( 8, sysret_ss_attrs) \
	B(10, null_seg) \
	B(11, swapgs_fence) \
	B(12, monitor) \
	B(13, amd_e400) \
	B(14, cpu_meltdown) \
	B(15, spectre_v1) \
	B(16, spectre_v2) \
	B(17, spec_store_bypass) \
	B(18, l1tf) \
	B(19, mds) \
	B(20, msbds_only) \
	B(21, swapgs) \
	B(22, taa) \
	B(23, itlb_multihit) \
	B(24, srbds) \
	B(25, mmio_stale_data) \
	B(26, mmio_unknown) \
	B(27, retbleed) \
	B(28, eibrs_pbrsb) \
	B(29, smt_rsb) \
	B(30, gds) \
	B(32, srso) \
	B(33, div0) \
	B(34, rfds) \
	B(35, bhi) \
	B(36, ibpb_no_ret) \
	B(37, its) \
	B(38, its_native_only) \
	B(41, tsa) \
	B(42, vmscape) \

#ifndef __ASSEMBLY__
#include <omvek/types.h>

// Capability bit numbers: cap_<name> = word * 32 + bit.
enum : u16 {
#define X86_CAP_ENUM(w, b, id, name) cap_##id = (w) * 32 + (b),
	X86_CAP_LIST(X86_CAP_ENUM)
#undef X86_CAP_ENUM
};

// Bugs live in the two words after the capability words: bug n is bit
// NCAPBITS + n of the record's words.
#define X86_BUG(n) (NCAPBITS + (n))
enum : u16 {
#define X86_BUG_ENUM(n, id) bug_##id = X86_BUG(n),
	X86_BUG_LIST(X86_BUG_ENUM)
#undef X86_BUG_ENUM
	// The 16-bit-stack espfix bug has no printable name.
	bug_espfix = X86_BUG(9),
};

// The printable names of capability bits (0-703) and bugs (0-63); null
// where a bit has none or lies outside its table.
const char *x86_cap_name(unsigned int bit);
const char *x86_bug_name(unsigned int bug);
#endif

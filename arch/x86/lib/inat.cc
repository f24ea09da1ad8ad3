// Opcode attribute tables of the instruction decoder, built at compile time
// from the processor's opcode maps: the one-byte map, the three escape maps
// (0F, 0F 38, 0F 3A) with their variants for the last 66/F3/F2 prefix, the
// ModRM.reg groups, and the VEX/EVEX maps by their pp field.
//
// The escape maps list each opcode once per mandatory prefix together with
// the encodings it exists in (legacy, VEX, EVEX); the legacy and VEX/EVEX
// tables are both derived from that one list, so that an instruction that
// exists only with a VEX or EVEX prefix is refused without one.
#include <omvek/compiler.h>
#include <asm/inat.h>

namespace {

// Shorthands for the attribute bits.
constexpr insn_attr_t M = inat_modrm;
constexpr insn_attr_t Ib = inat_make_imm(inat_imm_byte);
constexpr insn_attr_t Iw = inat_make_imm(inat_imm_word);
constexpr insn_attr_t Ap = inat_make_imm(inat_imm_ptr);
constexpr insn_attr_t Iz = inat_make_imm(inat_imm_vword32);
constexpr insn_attr_t Iv = inat_make_imm(inat_imm_vword);
constexpr insn_attr_t F64 = inat_force64;
constexpr insn_attr_t SCND = inat_scndimm;
constexpr insn_attr_t MOFF = inat_moffset;
constexpr insn_attr_t VAR = inat_variant;
constexpr insn_attr_t VX = inat_vexok;
constexpr insn_attr_t VONLY = inat_vexonly;
constexpr insn_attr_t EONLY = inat_evexonly;

constexpr insn_attr_t pfx(insn_attr_t id) { return inat_make_prefix(id); }
constexpr insn_attr_t esc(int id) { return inat_make_escape(id); }

// Group ids. Groups whose members all share one attribute have no table.
enum group_id : int {
	grp1 = 1,  // 80-83: arithmetic with an immediate
	grp1a,     // 8F: pop
	grp2,      // C0, C1, D0-D3: shifts and rotates
	grp3_1,    // F6: test/not/neg/mul/div, byte
	grp3_2,    // F7: the same, operand size
	grp4,      // FE: inc/dec byte
	grp5,      // FF: inc/dec/call/jmp/push
	grp6,      // 0F 00: LDT and task register, verr/verw
	grp7,      // 0F 01: descriptor tables and system instructions
	grp8,      // 0F BA: bit test with an immediate
	grp9,      // 0F C7: cmpxchg8b, rdrand, rdseed, VMX
	grp10,     // 0F B9: ud1
	grp11a,    // C6: mov/xabort
	grp11b,    // C7: mov/xbegin
	grp12,     // 0F 71: word shifts by an immediate
	grp13,     // 0F 72: dword shifts and rotates by an immediate
	grp14,     // 0F 73: qword and double-quadword shifts
	grp15,     // 0F AE: state save, fences, MXCSR
	grp16,     // 0F 18: prefetch hints
	grp17,     // VEX 0F 38 F3: BMI1 bit extraction
	grp18,     // EVEX 0F 38 C6: gather/scatter prefetch, dword index
	grp19,     // EVEX 0F 38 C7: gather/scatter prefetch, qword index
	grpp,      // 0F 0D: prefetch and prefetchw
	grp_count
};
static_assert(grp_count - 1 <= inat_grp_max);

constexpr insn_attr_t G(group_id g) { return inat_make_group(g); }

struct attr_table {
	insn_attr_t a[256];
};

struct op_range {
	u8 first, last;
	insn_attr_t attr;
};

template <size_t N>
constexpr attr_table make_one_byte_table(const op_range (&ranges)[N])
{
	attr_table t = {};
	for (const op_range &r : ranges)
		for (int op = r.first; op <= r.last; op++)
			t.a[op] = r.attr;
	return t;
}

// The one-byte opcode map.
constexpr op_range one_byte_ranges[] = {
	{0x00, 0x03, M}, {0x04, 0x04, Ib}, {0x05, 0x05, Iz},             // add
	{0x08, 0x0b, M}, {0x0c, 0x0c, Ib}, {0x0d, 0x0d, Iz},             // or
	{0x0f, 0x0f, esc(inat_esc_0f)},
	{0x10, 0x13, M}, {0x14, 0x14, Ib}, {0x15, 0x15, Iz},             // adc
	{0x18, 0x1b, M}, {0x1c, 0x1c, Ib}, {0x1d, 0x1d, Iz},             // sbb
	{0x20, 0x23, M}, {0x24, 0x24, Ib}, {0x25, 0x25, Iz},             // and
	{0x26, 0x26, pfx(inat_pfx_es)},
	{0x28, 0x2b, M}, {0x2c, 0x2c, Ib}, {0x2d, 0x2d, Iz},             // sub
	{0x2e, 0x2e, pfx(inat_pfx_cs)},
	{0x30, 0x33, M}, {0x34, 0x34, Ib}, {0x35, 0x35, Iz},             // xor
	{0x36, 0x36, pfx(inat_pfx_ss)},
	{0x38, 0x3b, M}, {0x3c, 0x3c, Ib}, {0x3d, 0x3d, Iz},             // cmp
	{0x3e, 0x3e, pfx(inat_pfx_ds)},
	{0x40, 0x4f, pfx(inat_pfx_rex)},                                 // inc/dec outside 64-bit mode
	{0x62, 0x62, pfx(inat_pfx_evex) | M},                            // bound outside 64-bit mode
	{0x63, 0x63, M},                                                 // arpl / movsxd
	{0x64, 0x64, pfx(inat_pfx_fs)},
	{0x65, 0x65, pfx(inat_pfx_gs)},
	{0x66, 0x66, pfx(inat_pfx_opndsz)},
	{0x67, 0x67, pfx(inat_pfx_addrsz)},
	{0x68, 0x68, Iz}, {0x69, 0x69, M | Iz}, {0x6a, 0x6a, Ib}, {0x6b, 0x6b, M | Ib},
	{0x70, 0x7f, Ib | F64},                                          // jcc rel8
	{0x80, 0x80, M | Ib | G(grp1)}, {0x81, 0x81, M | Iz | G(grp1)},
	{0x82, 0x82, M | Ib | G(grp1)}, {0x83, 0x83, M | Ib | G(grp1)},
	{0x84, 0x8e, M},                                                 // test, xchg, mov, lea
	{0x8f, 0x8f, M | G(grp1a)},
	{0x9a, 0x9a, Ap},                                                // call far
	{0xa0, 0xa3, MOFF},                                              // mov with a memory offset
	{0xa8, 0xa8, Ib}, {0xa9, 0xa9, Iz},                              // test
	{0xb0, 0xb7, Ib}, {0xb8, 0xbf, Iv},                              // mov immediate
	{0xc0, 0xc1, M | Ib | G(grp2)},
	{0xc2, 0xc2, Iw | F64}, {0xc3, 0xc3, F64},                       // ret
	{0xc4, 0xc4, pfx(inat_pfx_vex3) | M},                            // les outside 64-bit mode
	{0xc5, 0xc5, pfx(inat_pfx_vex2) | M},                            // lds outside 64-bit mode
	{0xc6, 0xc6, M | Ib | G(grp11a)}, {0xc7, 0xc7, M | Iz | G(grp11b)},
	{0xc8, 0xc8, Iw | SCND},                                         // enter
	{0xca, 0xca, Iw},                                                // ret far
	{0xcd, 0xcd, Ib},                                                // int
	{0xd0, 0xd3, M | G(grp2)},
	{0xd4, 0xd5, Ib},                                                // aam, aad
	{0xd8, 0xdf, M},                                                 // x87
	{0xe0, 0xe3, Ib | F64},                                          // loop, jcxz
	{0xe4, 0xe7, Ib},                                                // in, out
	{0xe8, 0xe9, Iz | F64},                                          // call, jmp rel
	{0xea, 0xea, Ap},                                                // jmp far
	{0xeb, 0xeb, Ib | F64},
	{0xf0, 0xf0, pfx(inat_pfx_lock)},
	{0xf2, 0xf2, pfx(inat_pfx_repne)},
	{0xf3, 0xf3, pfx(inat_pfx_repe)},
	{0xf6, 0xf6, M | G(grp3_1)}, {0xf7, 0xf7, M | G(grp3_2)},
	{0xfe, 0xfe, M | G(grp4)}, {0xff, 0xff, M | G(grp5)},
};

constexpr attr_table one_byte_table = make_one_byte_table(one_byte_ranges);

// Mandatory-prefix sets of an escape-map entry, by last-prefix id.
constexpr u8 P_ = 1 << 0;   // no prefix
constexpr u8 P66 = 1 << 1;
constexpr u8 PF3 = 1 << 2;
constexpr u8 PF2 = 1 << 3;
constexpr u8 PALL = P_ | P66 | PF3 | PF2;

// Encodings an escape-map entry exists in.
enum class enc : u8 {
	leg,  // legacy only
	lv,   // legacy, VEX and EVEX
	vx,   // VEX and EVEX only
	ev,   // EVEX only
	grp,  // group opcode; its members say which encodings are valid
	vgrp, // group opcode that exists only with VEX
	egrp, // group opcode that exists only with EVEX
};

struct map_entry {
	u8 map; // 1 = 0F, 2 = 0F 38, 3 = 0F 3A, 5 and 6: EVEX only
	u8 first, last;
	u8 pfx;
	enc e;
	insn_attr_t attr;
};

constexpr map_entry map_entries[] = {
	// ---- 0F ----
	{1, 0x00, 0x00, P_, enc::leg, M | G(grp6)},
	{1, 0x01, 0x01, P_, enc::leg, M | G(grp7)},
	{1, 0x02, 0x03, P_, enc::leg, M},                       // lar, lsl
	{1, 0x0d, 0x0d, P_, enc::leg, M | G(grpp)},
	{1, 0x0f, 0x0f, P_, enc::leg, M | Ib},                  // 3DNow!: the byte after the operand names the operation
	{1, 0x10, 0x11, PALL, enc::lv, M},                      // movups/pd/ss/sd
	{1, 0x12, 0x12, PALL, enc::lv, M},                      // movlps, movlpd, movsldup, movddup
	{1, 0x13, 0x15, P_ | P66, enc::lv, M},
	{1, 0x16, 0x16, P_ | P66 | PF3, enc::lv, M},            // movhps, movhpd, movshdup
	{1, 0x17, 0x17, P_ | P66, enc::lv, M},
	{1, 0x18, 0x18, P_, enc::leg, M | G(grp16)},
	{1, 0x19, 0x1f, P_, enc::leg, M},                       // hint nops, endbr, bound registers
	{1, 0x20, 0x23, P_, enc::leg, M},                       // mov to/from CR, DR
	{1, 0x28, 0x29, P_ | P66, enc::lv, M},                  // movaps/pd
	{1, 0x2a, 0x2a, P_ | P66, enc::leg, M},                 // cvtpi2ps/pd
	{1, 0x2a, 0x2a, PF3 | PF2, enc::lv, M},                 // cvtsi2ss/sd
	{1, 0x2b, 0x2b, P_ | P66, enc::lv, M},                  // movntps/pd
	{1, 0x2b, 0x2b, PF3 | PF2, enc::leg, M},                // movntss/sd
	{1, 0x2c, 0x2d, P_ | P66, enc::leg, M},                 // cvt(t)ps2pi, cvt(t)pd2pi
	{1, 0x2c, 0x2d, PF3 | PF2, enc::lv, M},                 // cvt(t)ss2si, cvt(t)sd2si
	{1, 0x2e, 0x2f, P_ | P66, enc::lv, M},                  // (u)comiss/sd
	{1, 0x38, 0x38, P_, enc::leg, esc(inat_esc_0f38)},
	{1, 0x3a, 0x3a, P_, enc::leg, esc(inat_esc_0f3a)},
	{1, 0x40, 0x4f, P_, enc::leg, M},                       // cmovcc
	{1, 0x41, 0x42, P_ | P66, enc::vx, M},                  // kand, kandn
	{1, 0x44, 0x47, P_ | P66, enc::vx, M},                  // knot, kor, kxnor, kxor
	{1, 0x4a, 0x4b, P_ | P66, enc::vx, M},                  // kadd, kunpck
	{1, 0x50, 0x50, P_ | P66, enc::lv, M},                  // movmskps/pd
	{1, 0x51, 0x51, PALL, enc::lv, M},                      // sqrt
	{1, 0x52, 0x53, P_ | PF3, enc::lv, M},                  // rsqrt, rcp
	{1, 0x54, 0x57, P_ | P66, enc::lv, M},                  // and, andn, or, xor
	{1, 0x58, 0x5a, PALL, enc::lv, M},                      // add, mul, cvt
	{1, 0x5b, 0x5b, P_ | P66 | PF3, enc::lv, M},
	{1, 0x5c, 0x5f, PALL, enc::lv, M},                      // sub, min, div, max
	{1, 0x60, 0x6b, P_, enc::leg, M},                       // MMX unpack, pack, compare
	{1, 0x60, 0x6d, P66, enc::lv, M},
	{1, 0x6e, 0x6f, P_, enc::leg, M},                       // movd, movq
	{1, 0x6e, 0x6f, P66, enc::lv, M},
	{1, 0x6f, 0x6f, PF3, enc::lv, M},                       // movdqu
	{1, 0x6f, 0x6f, PF2, enc::ev, M},                       // vmovdqu8/16
	{1, 0x70, 0x70, P_, enc::leg, M | Ib},                  // pshufw
	{1, 0x70, 0x70, P66 | PF3 | PF2, enc::lv, M | Ib},      // pshufd, pshufhw, pshuflw
	{1, 0x71, 0x71, P_, enc::grp, M | Ib | G(grp12)},
	{1, 0x72, 0x72, P_, enc::grp, M | Ib | G(grp13)},
	{1, 0x73, 0x73, P_, enc::grp, M | Ib | G(grp14)},
	{1, 0x74, 0x76, P_, enc::leg, M},                       // pcmpeq
	{1, 0x74, 0x76, P66, enc::lv, M},
	{1, 0x77, 0x77, P_, enc::lv, 0},                        // emms, vzeroupper/vzeroall
	{1, 0x78, 0x78, P_, enc::leg, M},                       // vmread
	{1, 0x78, 0x78, P66 | PF2, enc::leg, M | Ib | SCND},    // extrq, insertq with two immediates
	{1, 0x79, 0x79, P_ | P66 | PF2, enc::leg, M},           // vmwrite, extrq, insertq
	{1, 0x78, 0x79, PALL, enc::ev, M},                      // conversions to unsigned
	{1, 0x7a, 0x7b, P66 | PF3 | PF2, enc::ev, M},
	{1, 0x7c, 0x7d, P66 | PF2, enc::lv, M},                 // hadd, hsub
	{1, 0x7e, 0x7f, P_, enc::leg, M},                       // movd, movq
	{1, 0x7e, 0x7f, P66 | PF3, enc::lv, M},
	{1, 0x7f, 0x7f, PF2, enc::ev, M},
	{1, 0x80, 0x8f, P_, enc::leg, Iz | F64},                // jcc rel
	{1, 0x90, 0x9f, P_, enc::leg, M},                       // setcc
	{1, 0x90, 0x91, P_ | P66, enc::vx, M},                  // kmov
	{1, 0x92, 0x93, P_ | P66 | PF2, enc::vx, M},
	{1, 0x98, 0x99, P_ | P66, enc::vx, M},                  // kortest, ktest
	{1, 0xa3, 0xa3, P_, enc::leg, M},                       // bt
	{1, 0xa4, 0xa4, P_, enc::leg, M | Ib},                  // shld
	{1, 0xa5, 0xa5, P_, enc::leg, M},
	{1, 0xab, 0xab, P_, enc::leg, M},                       // bts
	{1, 0xac, 0xac, P_, enc::leg, M | Ib},                  // shrd
	{1, 0xad, 0xad, P_, enc::leg, M},
	{1, 0xae, 0xae, P_, enc::grp, M | G(grp15)},
	{1, 0xaf, 0xb7, P_, enc::leg, M},                       // imul, cmpxchg, lss, btr, lfs, lgs, movzx
	{1, 0xb8, 0xb8, PF3, enc::leg, M},                      // popcnt
	{1, 0xb9, 0xb9, P_, enc::leg, M | G(grp10)},
	{1, 0xba, 0xba, P_, enc::leg, M | Ib | G(grp8)},
	{1, 0xbb, 0xc1, P_, enc::leg, M},                       // btc, bsf/tzcnt, bsr/lzcnt, movsx, xadd
	{1, 0xc2, 0xc2, PALL, enc::lv, M | Ib},                 // cmpps/pd/ss/sd
	{1, 0xc3, 0xc3, P_, enc::leg, M},                       // movnti
	{1, 0xc4, 0xc5, P_, enc::leg, M | Ib},                  // pinsrw, pextrw
	{1, 0xc4, 0xc5, P66, enc::lv, M | Ib},
	{1, 0xc6, 0xc6, P_ | P66, enc::lv, M | Ib},             // shufps/pd
	{1, 0xc7, 0xc7, P_, enc::leg, M | G(grp9)},
	{1, 0xd0, 0xd0, P66 | PF2, enc::lv, M},                 // addsubpd/ps
	{1, 0xd1, 0xd5, P_, enc::leg, M},
	{1, 0xd1, 0xd6, P66, enc::lv, M},                       // ..., movq
	{1, 0xd6, 0xd6, PF3 | PF2, enc::leg, M},                // movq2dq, movdq2q
	{1, 0xd7, 0xdf, P_, enc::leg, M},
	{1, 0xd7, 0xdf, P66, enc::lv, M},
	{1, 0xe0, 0xe5, P_, enc::leg, M},
	{1, 0xe0, 0xe5, P66, enc::lv, M},
	{1, 0xe6, 0xe6, P66 | PF3 | PF2, enc::lv, M},           // cvttpd2dq, cvtdq2pd, cvtpd2dq
	{1, 0xe7, 0xef, P_, enc::leg, M},
	{1, 0xe7, 0xef, P66, enc::lv, M},
	{1, 0xf0, 0xf0, PF2, enc::lv, M},                       // lddqu
	{1, 0xf1, 0xfe, P_, enc::leg, M},
	{1, 0xf1, 0xfe, P66, enc::lv, M},
	{1, 0xff, 0xff, P_, enc::leg, M},                       // ud0

	// ---- 0F 38 ----
	{2, 0x00, 0x0b, P_, enc::leg, M},                       // SSSE3 on MMX registers
	{2, 0x00, 0x0b, P66, enc::lv, M},
	{2, 0x0c, 0x0f, P66, enc::vx, M},                       // vpermilps/pd, vtestps/pd
	{2, 0x10, 0x10, P66, enc::leg, M},                      // pblendvb
	{2, 0x14, 0x15, P66, enc::leg, M},                      // blendvps/pd
	{2, 0x10, 0x12, P66 | PF3, enc::ev, M},                 // vpsrlvw, vpsravw, vpsllvw, vpmovus*
	{2, 0x13, 0x13, P66, enc::vx, M},                       // vcvtph2ps
	{2, 0x13, 0x15, PF3, enc::ev, M},
	{2, 0x14, 0x15, P66, enc::ev, M},                       // vprorv, vprolv
	{2, 0x16, 0x16, P66, enc::vx, M},                       // vpermps
	{2, 0x17, 0x17, P66, enc::lv, M},                       // ptest
	{2, 0x18, 0x1a, P66, enc::vx, M},                       // broadcasts
	{2, 0x1b, 0x1b, P66, enc::ev, M},
	{2, 0x1c, 0x1e, P_, enc::leg, M},                       // pabs on MMX registers
	{2, 0x1c, 0x1e, P66, enc::lv, M},
	{2, 0x1f, 0x1f, P66, enc::ev, M},                       // vpabsq
	{2, 0x20, 0x25, P66, enc::lv, M},                       // pmovsx
	{2, 0x20, 0x2a, PF3, enc::ev, M},                       // vpmovs*, vptestnm, vpmovm2*, ...
	{2, 0x26, 0x27, P66, enc::ev, M},                       // vptestm
	{2, 0x28, 0x2b, P66, enc::lv, M},                       // pmuldq, pcmpeqq, movntdqa, packusdw
	{2, 0x2c, 0x2f, P66, enc::vx, M},                       // vmaskmov, vscalef
	{2, 0x30, 0x35, P66, enc::lv, M},                       // pmovzx
	{2, 0x30, 0x35, PF3, enc::ev, M},                       // vpmov*
	{2, 0x36, 0x36, P66, enc::vx, M},                       // vpermd
	{2, 0x37, 0x41, P66, enc::lv, M},                       // pcmpgtq, pmin/pmax, pmulld, phminposuw
	{2, 0x38, 0x3a, PF3, enc::ev, M},                       // vpmovm2d/q, vpmov*2m, vpbroadcastmw2d
	{2, 0x42, 0x44, P66, enc::ev, M},                       // vgetexp, vplzcnt
	{2, 0x45, 0x47, P66, enc::vx, M},                       // variable shifts
	{2, 0x49, 0x49, P_ | P66 | PF2, enc::vx, M},            // tile configuration, tilezero
	{2, 0x4b, 0x4b, P66 | PF3 | PF2, enc::vx, M},           // tile load/store
	{2, 0x4c, 0x4f, P66, enc::ev, M},                       // vrcp14, vrsqrt14
	{2, 0x50, 0x53, P66, enc::vx, M},                       // vpdpbusd, vpdpwssd
	{2, 0x50, 0x51, P_ | PF3 | PF2, enc::vx, M},            // vpdpb[su][su]d
	{2, 0x52, 0x53, PF2, enc::ev, M},                       // vp4dpwssd
	{2, 0x52, 0x52, PF3, enc::ev, M},                       // vdpbf16ps
	{2, 0x54, 0x55, P66, enc::ev, M},                       // vpopcnt
	{2, 0x58, 0x5a, P66, enc::vx, M},                       // vpbroadcastd/q, vbroadcasti128
	{2, 0x5b, 0x5b, P66, enc::ev, M},
	{2, 0x5c, 0x5c, PF3, enc::vx, M},                       // tdpbf16ps
	{2, 0x5e, 0x5e, PALL, enc::vx, M},                      // tdpb[su][su]d
	{2, 0x62, 0x66, P66, enc::ev, M},                       // vpexpand, vpcompress, vpblendm
	{2, 0x68, 0x68, PF2, enc::ev, M},                       // vp2intersect
	{2, 0x70, 0x73, P66, enc::ev, M},                       // vpshldv, vpshrdv
	{2, 0x72, 0x72, PF3, enc::vx, M},                       // vcvtneps2bf16
	{2, 0x72, 0x72, PF2, enc::ev, M},                       // vcvtne2ps2bf16
	{2, 0x75, 0x77, P66, enc::ev, M},                       // vpermi2
	{2, 0x78, 0x79, P66, enc::vx, M},                       // vpbroadcastb/w
	{2, 0x7a, 0x7f, P66, enc::ev, M},                       // vpbroadcast from registers, vpermt2
	{2, 0x80, 0x82, P66, enc::leg, M},                      // invept, invvpid, invpcid
	{2, 0x83, 0x83, P66, enc::ev, M},                       // vpmultishiftqb
	{2, 0x88, 0x8b, P66, enc::ev, M},                       // vexpand, vcompress
	{2, 0x8c, 0x8c, P66, enc::vx, M},                       // vpmaskmov
	{2, 0x8d, 0x8d, P66, enc::ev, M},                       // vpermb/w
	{2, 0x8e, 0x8e, P66, enc::vx, M},
	{2, 0x8f, 0x8f, P66, enc::ev, M},                       // vpshufbitqmb
	{2, 0x90, 0x93, P66, enc::vx, M},                       // gathers
	{2, 0x96, 0x9f, P66, enc::vx, M},                       // FMA 132
	{2, 0x9a, 0x9b, PF2, enc::ev, M},                       // v4fmadd
	{2, 0xa0, 0xa3, P66, enc::ev, M},                       // scatters
	{2, 0xa6, 0xaf, P66, enc::vx, M},                       // FMA 213
	{2, 0xaa, 0xab, PF2, enc::ev, M},                       // v4fnmadd
	{2, 0xb0, 0xb0, PALL, enc::vx, M},                      // vcvtne*2ps
	{2, 0xb1, 0xb1, P66 | PF3, enc::vx, M},                 // vbcstne*2ps
	{2, 0xb4, 0xb5, P66, enc::vx, M},                       // vpmadd52
	{2, 0xb6, 0xbf, P66, enc::vx, M},                       // FMA 231
	{2, 0xc4, 0xc4, P66, enc::ev, M},                       // vpconflict
	{2, 0xc6, 0xc6, P_, enc::egrp, M | G(grp18)},
	{2, 0xc7, 0xc7, P_, enc::egrp, M | G(grp19)},
	{2, 0xc8, 0xcd, P_, enc::leg, M},                       // SHA
	{2, 0xc8, 0xc8, P66, enc::ev, M},                       // vexp2
	{2, 0xca, 0xcd, P66, enc::ev, M},                       // vrcp28, vrsqrt28
	{2, 0xcb, 0xcd, PF2, enc::vx, M},                       // vsha512*
	{2, 0xcf, 0xcf, P66, enc::lv, M},                       // gf2p8mulb
	{2, 0xd8, 0xd8, PF3, enc::leg, M},                      // aes*wide*kl
	{2, 0xda, 0xda, PALL, enc::vx, M},                      // vsm3msg1/2, vsm4key4, vsm4rnds4
	{2, 0xdb, 0xdf, P66, enc::lv, M},                       // aesimc, aesenc/dec
	{2, 0xdc, 0xdf, PF3, enc::leg, M},                      // aes*kl
	{2, 0xe0, 0xef, P66, enc::vx, M},                       // cmpccxadd
	{2, 0xf0, 0xf1, P_ | P66 | PF2, enc::leg, M},           // movbe, crc32
	{2, 0xf2, 0xf2, P_, enc::vx, M},                        // andn
	{2, 0xf3, 0xf3, P_, enc::vgrp, M | G(grp17)},
	{2, 0xf5, 0xf5, P_ | PF3 | PF2, enc::vx, M},            // bzhi, pext, pdep
	{2, 0xf5, 0xf5, P66, enc::leg, M},                      // wruss
	{2, 0xf6, 0xf6, P_ | P66 | PF3, enc::leg, M},           // wrss, adcx, adox
	{2, 0xf6, 0xf6, PF2, enc::vx, M},                       // mulx
	{2, 0xf7, 0xf7, PALL, enc::vx, M},                      // bextr, shlx, sarx, shrx
	{2, 0xf8, 0xf8, P66 | PF3 | PF2, enc::leg, M},          // movdir64b, enqcmds, enqcmd
	{2, 0xf9, 0xf9, P_, enc::leg, M},                       // movdiri
	{2, 0xfa, 0xfb, PF3, enc::leg, M},                      // encodekey128/256
	{2, 0xfc, 0xfc, PALL, enc::leg, M},                     // aadd, aand, axor, aor

	// ---- 0F 3A: every instruction takes an immediate byte ----
	{3, 0x00, 0x02, P66, enc::vx, M | Ib},                  // vpermq, vpermpd, vpblendd
	{3, 0x03, 0x03, P66, enc::ev, M | Ib},                  // valign
	{3, 0x04, 0x06, P66, enc::vx, M | Ib},                  // vpermilps/pd, vperm2f128
	{3, 0x08, 0x08, P_, enc::ev, M | Ib},                   // vrndscaleph
	{3, 0x0a, 0x0a, P_, enc::ev, M | Ib},                   // vrndscalesh
	{3, 0x08, 0x0f, P66, enc::lv, M | Ib},                  // round, blend, palignr
	{3, 0x0f, 0x0f, P_, enc::leg, M | Ib},                  // palignr on MMX registers
	{3, 0x14, 0x17, P66, enc::lv, M | Ib},                  // pextr, extractps
	{3, 0x18, 0x19, P66, enc::vx, M | Ib},                  // vinsertf128, vextractf128
	{3, 0x1a, 0x1b, P66, enc::ev, M | Ib},
	{3, 0x1d, 0x1d, P66, enc::vx, M | Ib},                  // vcvtps2ph
	{3, 0x1e, 0x1f, P66, enc::ev, M | Ib},                  // vpcmp(u)d/q
	{3, 0x20, 0x22, P66, enc::lv, M | Ib},                  // pinsrb, insertps, pinsrd
	{3, 0x23, 0x23, P66, enc::ev, M | Ib},
	{3, 0x25, 0x27, P66, enc::ev, M | Ib},                  // vpternlog, vgetmant
	{3, 0x26, 0x27, P_, enc::ev, M | Ib},                   // vgetmantph/sh
	{3, 0x30, 0x33, P66, enc::vx, M | Ib},                  // kshift
	{3, 0x38, 0x39, P66, enc::vx, M | Ib},                  // vinserti128, vextracti128
	{3, 0x3a, 0x3b, P66, enc::ev, M | Ib},
	{3, 0x3e, 0x3f, P66, enc::ev, M | Ib},                  // vpcmp(u)b/w
	{3, 0x40, 0x42, P66, enc::lv, M | Ib},                  // dpps, dppd, mpsadbw
	{3, 0x43, 0x43, P66, enc::ev, M | Ib},
	{3, 0x44, 0x44, P66, enc::lv, M | Ib},                  // pclmulqdq
	{3, 0x46, 0x46, P66, enc::vx, M | Ib},                  // vperm2i128
	{3, 0x4a, 0x4c, P66, enc::vx, M | Ib},                  // vblendv with a register in the immediate
	{3, 0x50, 0x51, P66, enc::ev, M | Ib},                  // vrange
	{3, 0x54, 0x57, P66, enc::ev, M | Ib},                  // vfixupimm, vreduce
	{3, 0x56, 0x57, P_, enc::ev, M | Ib},                   // vreduceph/sh
	{3, 0x60, 0x63, P66, enc::lv, M | Ib},                  // pcmpestr, pcmpistr
	{3, 0x66, 0x67, P66 | P_, enc::ev, M | Ib},             // vfpclass
	{3, 0x70, 0x73, P66, enc::ev, M | Ib},                  // vpshld, vpshrd
	{3, 0xc2, 0xc2, P_ | PF3, enc::ev, M | Ib},             // vcmpph/sh
	{3, 0xcc, 0xcc, P_, enc::leg, M | Ib},                  // sha1rnds4
	{3, 0xce, 0xcf, P66, enc::lv, M | Ib},                  // gf2p8affine
	{3, 0xde, 0xde, P66, enc::vx, M | Ib},                  // vsm3rnds2
	{3, 0xdf, 0xdf, P66, enc::lv, M | Ib},                  // aeskeygenassist
	{3, 0xf0, 0xf0, PF3, enc::leg, M | Ib},                 // hreset
	{3, 0xf0, 0xf0, PF2, enc::vx, M | Ib},                  // rorx

	// ---- EVEX map 5: half-precision arithmetic and conversions ----
	{5, 0x10, 0x11, PF3, enc::ev, M},                       // vmovsh
	{5, 0x1d, 0x1d, P_ | P66, enc::ev, M},                  // vcvtss2sh, vcvtps2phx
	{5, 0x2a, 0x2a, PF3, enc::ev, M},
	{5, 0x2c, 0x2d, PF3, enc::ev, M},
	{5, 0x2e, 0x2f, P_, enc::ev, M},                        // vucomish, vcomish
	{5, 0x51, 0x51, P_ | PF3, enc::ev, M},
	{5, 0x58, 0x59, P_ | PF3, enc::ev, M},
	{5, 0x5a, 0x5a, PALL, enc::ev, M},
	{5, 0x5b, 0x5b, P_ | P66 | PF3, enc::ev, M},
	{5, 0x5c, 0x5f, P_ | PF3, enc::ev, M},
	{5, 0x6e, 0x6e, P66, enc::ev, M},                       // vmovw
	{5, 0x78, 0x79, P_ | P66 | PF3, enc::ev, M},
	{5, 0x7a, 0x7a, P66 | PF2, enc::ev, M},
	{5, 0x7b, 0x7b, P66 | PF3, enc::ev, M},
	{5, 0x7c, 0x7c, P_ | P66, enc::ev, M},
	{5, 0x7d, 0x7d, PALL, enc::ev, M},
	{5, 0x7e, 0x7e, P66, enc::ev, M},                       // vmovw

	// ---- EVEX map 6: half-precision scaling, complex and fused operations ----
	{6, 0x13, 0x13, P_ | P66, enc::ev, M},                  // vcvtsh2ss, vcvtph2psx
	{6, 0x2c, 0x2d, P66, enc::ev, M},                       // vscalefph/sh
	{6, 0x42, 0x43, P66, enc::ev, M},                       // vgetexpph/sh
	{6, 0x4c, 0x4f, P66, enc::ev, M},                       // vrcpph/sh, vrsqrtph/sh
	{6, 0x56, 0x57, PF3 | PF2, enc::ev, M},                 // vf(c)maddcph/sh
	{6, 0x96, 0x9f, P66, enc::ev, M},                       // FMA 132
	{6, 0xa6, 0xaf, P66, enc::ev, M},                       // FMA 213
	{6, 0xb6, 0xbf, P66, enc::ev, M},                       // FMA 231
	{6, 0xd6, 0xd7, PF3 | PF2, enc::ev, M},                 // vf(c)mulcph/sh
};

// Two entries may share a slot only when they agree on everything but the
// encodings they are valid in: a call to this (not constexpr) function
// stops the compilation of a table that breaks the rule.
__maybe_unused void conflicting_map_entries() {}

struct map_tables {
	attr_table legacy[4]; // by last-prefix id
	attr_table avx[4];    // by VEX pp
};

constexpr map_tables make_map_tables(int map)
{
	map_tables t = {};
	bool legacy_set[4][256] = {};
	bool avx_set[4][256] = {};

	// An opcode whose legacy form ignores the 66/F3/F2 prefixes (cmov,
	// setcc, ...) keeps that meaning under every prefix.
	bool prefix_blind[256] = {};
	for (int op = 0; op < 256; op++) {
		bool plain = false, variants = false;
		for (const map_entry &m : map_entries) {
			if (m.map != map || op < m.first || op > m.last)
				continue;
			if (m.e != enc::leg && m.e != enc::lv && m.e != enc::grp)
				continue;
			if (m.pfx & P_)
				plain = true;
			if (m.pfx & (P66 | PF3 | PF2))
				variants = true;
		}
		prefix_blind[op] = plain && !variants;
	}

	// Legacy forms first: a VEX- or EVEX-only entry only fills a legacy
	// slot no legacy instruction occupies, marked so that it is refused.
	for (int pass = 0; pass < 2; pass++) {
		for (const map_entry &m : map_entries) {
			if (m.map != map)
				continue;
			bool legacy_form = m.e == enc::leg || m.e == enc::lv || m.e == enc::grp;
			if ((pass == 0) != legacy_form)
				continue;
			for (int p = 0; p < 4; p++) {
				if (!(m.pfx & (1 << p)))
					continue;
				for (int op = m.first; op <= m.last; op++) {
					if (pass == 1 && prefix_blind[op])
						continue;
					insn_attr_t a = m.attr;
					switch (m.e) {
					case enc::leg:
					case enc::grp:
						break;
					case enc::lv:
						a |= VX;
						break;
					case enc::vx:
						a |= VX | VONLY;
						break;
					case enc::ev:
						a |= VX | EONLY;
						break;
					case enc::vgrp:
						a |= VONLY;
						break;
					case enc::egrp:
						a |= EONLY;
						break;
					}
					if (legacy_set[p][op]) {
						if (pass == 0)
							conflicting_map_entries();
						continue;
					}
					legacy_set[p][op] = true;
					t.legacy[p].a[op] = a;
				}
			}
		}
	}

	// The VEX/EVEX tables take every form that has such a prefix. A slot
	// with both a VEX-valid and an EVEX-only instruction is valid with
	// either prefix.
	for (const map_entry &m : map_entries) {
		if (m.map != map || m.e == enc::leg)
			continue;
		for (int p = 0; p < 4; p++) {
			if (!(m.pfx & (1 << p)))
				continue;
			for (int op = m.first; op <= m.last; op++) {
				insn_attr_t a = m.attr;
				switch (m.e) {
				case enc::lv:
				case enc::vx:
					a |= VX;
					break;
				case enc::ev:
				case enc::egrp:
					a |= (m.e == enc::ev ? VX : 0) | EONLY;
					break;
				default:
					break;
				}
				if (avx_set[p][op]) {
					insn_attr_t old = t.avx[p].a[op];
					if ((old & ~(VX | EONLY)) != (a & ~(VX | EONLY)))
						conflicting_map_entries();
					if (!(old & EONLY) || !(a & EONLY))
						a &= ~EONLY;
				}
				avx_set[p][op] = true;
				t.avx[p].a[op] = a;
			}
		}
	}

	// An opcode whose meaning changes with a 66, F3 or F2 prefix sends the
	// lookup on to the variant table of the last such prefix.
	for (int op = 0; op < 256; op++) {
		for (int p = 1; p < 4; p++) {
			if (legacy_set[p][op] && t.legacy[p].a[op] != t.legacy[0].a[op]) {
				t.legacy[0].a[op] |= VAR;
				break;
			}
		}
	}
	return t;
}

// One table of one map; only the tables something points at are kept.
template <int map, bool avx, int p>
constexpr attr_table map_table = avx ? make_map_tables(map).avx[p] : make_map_tables(map).legacy[p];

template <int map, bool avx, int p>
constexpr const insn_attr_t *table_or_null()
{
	for (insn_attr_t a : map_table<map, avx, p>.a)
		if (a)
			return map_table<map, avx, p>.a;
	return nullptr;
}

// Absent tables read as attribute 0.
template <int map, bool avx>
constexpr const insn_attr_t *const map_variants[inat_lstpfx_max + 1] = {
	table_or_null<map, avx, 0>(), table_or_null<map, avx, 1>(), table_or_null<map, avx, 2>(),
	table_or_null<map, avx, 3>()};

constexpr const insn_attr_t *const *escape_tables[inat_esc_max + 1] = {
	nullptr, map_variants<1, false>, map_variants<2, false>, map_variants<3, false>,
};

constexpr int vex_map_count = 32;

constexpr const insn_attr_t *const *avx_tables[vex_map_count] = {
	nullptr, map_variants<1, true>, map_variants<2, true>, map_variants<3, true>,
	nullptr, map_variants<5, true>, map_variants<6, true>,
};

// Group members by ModRM.reg. A member flagged VAR has forms that depend on
// the last prefix (or VEX pp) and is looked up again in that variant.
struct group_table {
	insn_attr_t a[8];
};

constexpr group_table grp3_1_table = {{Ib, Ib, 0, 0, 0, 0, 0, 0}};          // test Eb,Ib
constexpr group_table grp3_2_table = {{Iz, Iz, 0, 0, 0, 0, 0, 0}};          // test Ev,Iz
constexpr group_table grp5_table = {{0, 0, F64, 0, F64, 0, 0, 0}};          // near call, jmp
constexpr group_table grp12_table = {{0, 0, VAR, 0, VAR, 0, VAR, 0}};
constexpr group_table grp12_66_table = {{0, 0, VX, 0, VX, 0, VX, 0}};       // psrlw, psraw, psllw
constexpr group_table grp13_table = {{VAR, VAR, VAR, 0, VAR, 0, VAR, 0}};
constexpr group_table grp13_66_table = {{VX | EONLY, VX | EONLY, VX, 0, VX, 0, VX, 0}};
constexpr group_table grp14_table = {{0, 0, VAR, VAR, 0, 0, VAR, VAR}};
constexpr group_table grp14_66_table = {{0, 0, VX, VX, 0, 0, VX, VX}};     // psrlq, psrldq, psllq, pslldq
constexpr group_table grp15_table = {{0, 0, VX | VAR, VX | VAR, 0, 0, 0, 0}}; // ldmxcsr, stmxcsr
constexpr group_table grp17_table = {{0, VX | VAR, VX | VAR, VX | VAR, 0, 0, 0, 0}}; // blsr, blsmsk, blsi
constexpr group_table grp18_table = {{0, VAR, VAR, 0, 0, VAR, VAR, 0}};
constexpr group_table grp18_66_table = {{0, VX, VX, 0, 0, VX, VX, 0}};     // gather/scatter prefetch

struct group_tables_t {
	const insn_attr_t *t[inat_grp_max + 1][inat_lstpfx_max + 1];
};

constexpr group_tables_t make_group_tables()
{
	group_tables_t g = {};
	g.t[grp3_1][0] = grp3_1_table.a;
	g.t[grp3_2][0] = grp3_2_table.a;
	g.t[grp5][0] = grp5_table.a;
	g.t[grp12][0] = grp12_table.a;
	g.t[grp12][1] = grp12_66_table.a;
	g.t[grp13][0] = grp13_table.a;
	g.t[grp13][1] = grp13_66_table.a;
	g.t[grp14][0] = grp14_table.a;
	g.t[grp14][1] = grp14_66_table.a;
	g.t[grp15][0] = grp15_table.a;
	g.t[grp17][0] = grp17_table.a;
	g.t[grp18][0] = grp18_table.a;
	g.t[grp18][1] = grp18_66_table.a;
	g.t[grp19][0] = grp18_table.a;
	g.t[grp19][1] = grp18_66_table.a;
	return g;
}

constexpr group_tables_t group_tables = make_group_tables();

} // namespace

// One-byte map lookup.
insn_attr_t inat_get_opcode_attribute(u8 opcode)
{
	return one_byte_table.a[opcode];
}

// Variant id (1-3) of a 66, F3 or F2 byte; 0 for anything else.
int inat_get_last_prefix_id(u8 last_pfx)
{
	return inat_last_prefix_id(inat_get_opcode_attribute(last_pfx));
}

// Escape-map lookup, in the last prefix's variant when the opcode has one.
insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr)
{
	int n = inat_escape_id(esc_attr);
	if (n < 1 || n > inat_esc_max || lpfx_id < 0 || lpfx_id > inat_lstpfx_max)
		return 0;
	const insn_attr_t *table = escape_tables[n][0];
	if (!table)
		return 0;
	if (inat_has_variant(table[opcode]) && lpfx_id) {
		table = escape_tables[n][lpfx_id];
		if (!table)
			return 0;
	}
	return table[opcode];
}

// Group member by ModRM.reg (and variant), merged with the group opcode's
// own attribute.
insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr)
{
	int n = inat_group_id(grp_attr);
	int reg = (modrm >> 3) & 7;
	if (lpfx_id < 0 || lpfx_id > inat_lstpfx_max)
		return inat_group_common_attribute(grp_attr);
	const insn_attr_t *table = group_tables.t[n][0];
	if (!table)
		return inat_group_common_attribute(grp_attr);
	if (inat_has_variant(table[reg]) && lpfx_id) {
		table = group_tables.t[n][lpfx_id];
		if (!table)
			return inat_group_common_attribute(grp_attr);
	}
	return table[reg] | inat_group_common_attribute(grp_attr);
}

// VEX/EVEX map lookup by map number and pp.
insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_p)
{
	if (vex_m >= vex_map_count || vex_p > inat_lstpfx_max)
		return 0;
	if (!avx_tables[vex_m])
		return 0;
	const insn_attr_t *table = avx_tables[vex_m][0];
	// A group's members are told apart later, by ModRM.reg and pp.
	if (table && inat_is_group(table[opcode]))
		return table[opcode];
	table = avx_tables[vex_m][vex_p];
	if (!table)
		return 0;
	return table[opcode];
}

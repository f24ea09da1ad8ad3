// Instruction attributes: one 32-bit word per opcode byte, read from the
// opcode attribute tables by the instruction decoder (asm/insn.h).
//
//  bits  0-3   prefix id (1-3 also select the variant tables)
//  bits  4-5   escape id: 1 = 0F, 2 = 0F 38, 3 = 0F 3A
//  bits  6-10  group id: the meaning depends on ModRM.reg
//  bits 11-13  immediate class
//  bits 14-21  flags (ModRM, forced 64-bit operand, second immediate,
//              memory offset, prefix variants, VEX/EVEX validity)
#pragma once

#include <omvek/types.h>

typedef u32 insn_attr_t;

// Prefix ids.
constexpr insn_attr_t inat_pfx_opndsz = 1; // 0x66
constexpr insn_attr_t inat_pfx_repe = 2;   // 0xF3
constexpr insn_attr_t inat_pfx_repne = 3;  // 0xF2
constexpr insn_attr_t inat_pfx_lock = 4;   // 0xF0
constexpr insn_attr_t inat_pfx_cs = 5;     // 0x2E
constexpr insn_attr_t inat_pfx_ds = 6;     // 0x3E
constexpr insn_attr_t inat_pfx_es = 7;     // 0x26
constexpr insn_attr_t inat_pfx_fs = 8;     // 0x64
constexpr insn_attr_t inat_pfx_gs = 9;     // 0x65
constexpr insn_attr_t inat_pfx_ss = 10;    // 0x36
constexpr insn_attr_t inat_pfx_addrsz = 11; // 0x67
constexpr insn_attr_t inat_pfx_rex = 12;   // 0x40-0x4F
constexpr insn_attr_t inat_pfx_vex2 = 13;  // 0xC5
constexpr insn_attr_t inat_pfx_vex3 = 14;  // 0xC4
constexpr insn_attr_t inat_pfx_evex = 15;  // 0x62

// The prefixes that select table variants (none, 66, F3, F2), which are
// also the values of the VEX pp field.
constexpr int inat_lstpfx_max = 3;

constexpr insn_attr_t inat_pfx_mask = 0xf;
constexpr int inat_esc_offs = 4;
constexpr insn_attr_t inat_esc_mask = 0x3u << inat_esc_offs;
constexpr int inat_esc_max = 3;
constexpr int inat_grp_offs = 6;
constexpr insn_attr_t inat_grp_mask = 0x1fu << inat_grp_offs;
constexpr int inat_grp_max = 31;
constexpr int inat_imm_offs = 11;
constexpr insn_attr_t inat_imm_mask = 0x7u << inat_imm_offs;

// Escape ids.
constexpr int inat_esc_0f = 1;
constexpr int inat_esc_0f38 = 2;
constexpr int inat_esc_0f3a = 3;

// Immediate classes.
constexpr int inat_imm_byte = 1;
constexpr int inat_imm_word = 2;
constexpr int inat_imm_dword = 3;
constexpr int inat_imm_qword = 4;
constexpr int inat_imm_ptr = 5;     // offset of operand size, then a 16-bit selector
constexpr int inat_imm_vword32 = 6; // operand size, at most 4 bytes
constexpr int inat_imm_vword = 7;   // operand size

// Flags.
constexpr insn_attr_t inat_modrm = 1u << 14;
constexpr insn_attr_t inat_force64 = 1u << 15;
constexpr insn_attr_t inat_scndimm = 1u << 16;
constexpr insn_attr_t inat_moffset = 1u << 17;
constexpr insn_attr_t inat_variant = 1u << 18;
constexpr insn_attr_t inat_vexok = 1u << 19;
constexpr insn_attr_t inat_vexonly = 1u << 20;
constexpr insn_attr_t inat_evexonly = 1u << 21;

constexpr insn_attr_t inat_make_prefix(int id) { return (insn_attr_t)id; }
constexpr insn_attr_t inat_make_escape(int id) { return (insn_attr_t)id << inat_esc_offs; }
constexpr insn_attr_t inat_make_group(int id) { return (insn_attr_t)id << inat_grp_offs; }
constexpr insn_attr_t inat_make_imm(int cls) { return (insn_attr_t)cls << inat_imm_offs; }

// Segment registers named by an override prefix or chosen by default
// (operand evaluation, asm/insn-eval.h).
constexpr int inat_seg_reg_ignore = 0;
constexpr int inat_seg_reg_default = 1;
constexpr int inat_seg_reg_cs = 2;
constexpr int inat_seg_reg_ss = 3;
constexpr int inat_seg_reg_ds = 4;
constexpr int inat_seg_reg_es = 5;
constexpr int inat_seg_reg_fs = 6;
constexpr int inat_seg_reg_gs = 7;

// Attribute of a byte in the one-byte opcode map.
insn_attr_t inat_get_opcode_attribute(u8 opcode);
// 1-3 for the table-selecting prefixes 66, F3 and F2; 0 for any other byte.
int inat_get_last_prefix_id(u8 last_pfx);
// Attribute of the byte after an escape whose attribute is esc_attr, in the
// variant of the last prefix when the entry has variants.
insn_attr_t inat_get_escape_attribute(u8 opcode, int lpfx_id, insn_attr_t esc_attr);
// Attribute of a group member (chosen by ModRM.reg) merged with the
// group's own attribute less its group id.
insn_attr_t inat_get_group_attribute(u8 modrm, int lpfx_id, insn_attr_t grp_attr);
// Attribute of an opcode after a VEX or EVEX prefix with map vex_m and
// prefix field vex_p; 0 for maps that do not exist.
insn_attr_t inat_get_avx_attribute(u8 opcode, u8 vex_m, u8 vex_p);

static inline bool inat_is_legacy_prefix(insn_attr_t attr)
{
	insn_attr_t id = attr & inat_pfx_mask;
	return id && id <= inat_pfx_addrsz;
}

static inline bool inat_is_address_size_prefix(insn_attr_t attr)
{
	return (attr & inat_pfx_mask) == inat_pfx_addrsz;
}

static inline bool inat_is_operand_size_prefix(insn_attr_t attr)
{
	return (attr & inat_pfx_mask) == inat_pfx_opndsz;
}

static inline bool inat_is_rex_prefix(insn_attr_t attr)
{
	return (attr & inat_pfx_mask) == inat_pfx_rex;
}

static inline int inat_last_prefix_id(insn_attr_t attr)
{
	int id = attr & inat_pfx_mask;
	return id > inat_lstpfx_max ? 0 : id;
}

static inline bool inat_is_vex_prefix(insn_attr_t attr)
{
	insn_attr_t id = attr & inat_pfx_mask;
	return id == inat_pfx_vex2 || id == inat_pfx_vex3 || id == inat_pfx_evex;
}

static inline bool inat_is_evex_prefix(insn_attr_t attr)
{
	return (attr & inat_pfx_mask) == inat_pfx_evex;
}

static inline bool inat_is_vex3_prefix(insn_attr_t attr)
{
	return (attr & inat_pfx_mask) == inat_pfx_vex3;
}

static inline bool inat_is_escape(insn_attr_t attr) { return attr & inat_esc_mask; }

static inline int inat_escape_id(insn_attr_t attr)
{
	return (attr & inat_esc_mask) >> inat_esc_offs;
}

static inline bool inat_is_group(insn_attr_t attr) { return attr & inat_grp_mask; }

static inline int inat_group_id(insn_attr_t attr)
{
	return (attr & inat_grp_mask) >> inat_grp_offs;
}

static inline insn_attr_t inat_group_common_attribute(insn_attr_t attr)
{
	return attr & ~inat_grp_mask;
}

static inline bool inat_has_immediate(insn_attr_t attr) { return attr & inat_imm_mask; }

static inline int inat_immediate_size(insn_attr_t attr)
{
	return (attr & inat_imm_mask) >> inat_imm_offs;
}

static inline bool inat_has_modrm(insn_attr_t attr) { return attr & inat_modrm; }
static inline bool inat_is_force64(insn_attr_t attr) { return attr & inat_force64; }
static inline bool inat_has_second_immediate(insn_attr_t attr) { return attr & inat_scndimm; }
static inline bool inat_has_moffset(insn_attr_t attr) { return attr & inat_moffset; }
static inline bool inat_has_variant(insn_attr_t attr) { return attr & inat_variant; }
static inline bool inat_accept_vex(insn_attr_t attr) { return attr & inat_vexok; }

static inline bool inat_must_vex(insn_attr_t attr)
{
	return attr & (inat_vexonly | inat_evexonly);
}

static inline bool inat_must_evex(insn_attr_t attr) { return attr & inat_evexonly; }

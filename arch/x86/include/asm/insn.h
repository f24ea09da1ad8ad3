// The x86 instruction decoder: splits one machine instruction into its
// prefixes, opcode, ModRM, SIB, displacement and immediates, driven by the
// opcode attribute tables of asm/inat.h. It never allocates and never reads
// more than 15 bytes, nor beyond the buffer it is given.
#pragma once

#include <omvek/types.h>
#include <asm/inat.h>

// Longest instruction the processor accepts.
constexpr int MAX_INSN_SIZE = 15;

// One part of an instruction: its value (or its bytes), whether the decoder
// has looked for it yet, and how many bytes it took.
struct insn_field {
	union {
		s32 value;
		u8 bytes[4];
	};
	u8 got;
	u8 nbytes;
};

struct insn {
	insn_field prefixes; // up to four distinct legacy prefixes; bytes[3] is the last seen
	insn_field rex_prefix;
	insn_field vex_prefix; // VEX (2 or 3 bytes, a 2-byte one widened to 3) or EVEX (4)
	insn_field opcode;     // up to 3 bytes
	insn_field modrm;
	insn_field sib;
	insn_field displacement;
	union {
		insn_field immediate;
		insn_field moffset1;   // low half of a 64-bit memory offset
		insn_field immediate1; // low half of a 64-bit immediate, offset of a far pointer
	};
	union {
		insn_field moffset2;   // high half of a 64-bit memory offset
		insn_field immediate2; // high half, selector of a far pointer, or ENTER's byte
	};

	int emulate_prefix_size;
	insn_attr_t attr;
	u8 opnd_bytes;
	u8 addr_bytes;
	u8 length;
	u8 x86_64;

	const u8 *kaddr;     // first byte of the instruction buffer
	const u8 *end_kaddr; // first byte past what may be read
	const u8 *next_byte;
};

// Decoding modes of insn_decode. The kernel's own code is 32-bit.
enum insn_mode : int {
	INSN_MODE_32 = 0,
	INSN_MODE_64 = 1,
	INSN_MODE_KERN = 2,
};

// Operand and address size of a code segment, packed as
// insn_get_code_seg_params returns them.
constexpr int insn_code_seg_params(int opnd_bytes, int addr_bytes)
{
	return opnd_bytes | (addr_bytes << 4);
}
constexpr int insn_code_seg_opnd_sz(int params) { return params & 0xf; }
constexpr int insn_code_seg_addr_sz(int params) { return (params >> 4) & 0xf; }

// Fields of ModRM, SIB, REX and the VEX/EVEX payload.
constexpr int x86_modrm_mod(u32 modrm) { return (modrm & 0xc0) >> 6; }
constexpr int x86_modrm_reg(u32 modrm) { return (modrm & 0x38) >> 3; }
constexpr int x86_modrm_rm(u32 modrm) { return modrm & 0x07; }
constexpr int x86_sib_scale(u32 sib) { return (sib & 0xc0) >> 6; }
constexpr int x86_sib_index(u32 sib) { return (sib & 0x38) >> 3; }
constexpr int x86_sib_base(u32 sib) { return sib & 0x07; }
constexpr bool x86_rex_w(u32 rex) { return rex & 8; }
constexpr bool x86_rex_r(u32 rex) { return rex & 4; }
constexpr bool x86_rex_x(u32 rex) { return rex & 2; }
constexpr bool x86_rex_b(u32 rex) { return rex & 1; }
constexpr bool x86_vex_w(u32 vex) { return vex & 0x80; }
constexpr int x86_vex_p(u32 vex) { return vex & 0x03; }
constexpr int x86_vex3_m(u32 vex) { return vex & 0x1f; }
constexpr int x86_evex_m(u32 vex) { return vex & 0x07; }

// Prepare insn to decode the instruction at kaddr: at most min(buf_len, 15)
// bytes will be read; x86_64 selects 64-bit mode.
void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64);

// Each step decodes its part once, running the steps before it first.
// They return 0, -ENODATA when a byte they need lies beyond the buffer, or
// -EINVAL when the opcode is invalid in the encoding found.
[[nodiscard]] int insn_get_prefixes(struct insn *insn);
[[nodiscard]] int insn_get_opcode(struct insn *insn);
[[nodiscard]] int insn_get_modrm(struct insn *insn);
[[nodiscard]] int insn_get_sib(struct insn *insn);
[[nodiscard]] int insn_get_displacement(struct insn *insn);
[[nodiscard]] int insn_get_immediate(struct insn *insn);
[[nodiscard]] int insn_get_length(struct insn *insn);

// Decode one whole instruction in the given mode (64-bit only for
// INSN_MODE_64); 0, or -EINVAL unless every part could be decoded.
[[nodiscard]] int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m);

// True for a 64-bit mode instruction whose memory operand is relative to
// the next instruction's address.
bool insn_rip_relative(struct insn *insn);
// True when one of the stored legacy prefixes is REP/REPE (F3) or REPNE (F2).
bool insn_has_rep_prefix(struct insn *insn);

[[nodiscard]] static inline int insn_decode_kernel(struct insn *insn, const void *kaddr)
{
	return insn_decode(insn, kaddr, MAX_INSN_SIZE, INSN_MODE_KERN);
}

// True once every part of the instruction has been looked for.
static inline bool insn_complete(const struct insn *insn)
{
	return insn->opcode.got && insn->modrm.got && insn->sib.got && insn->displacement.got &&
	       insn->immediate.got;
}

static inline bool insn_is_avx(const struct insn *insn) { return insn->vex_prefix.nbytes != 0; }
static inline bool insn_is_evex(const struct insn *insn) { return insn->vex_prefix.nbytes == 4; }
static inline bool insn_has_emulate_prefix(const struct insn *insn)
{
	return insn->emulate_prefix_size != 0;
}

// Opcode map of a VEX/EVEX instruction (1 = 0F, 2 = 0F 38, 3 = 0F 3A, ...).
static inline int insn_vex_m_bits(const struct insn *insn)
{
	if (insn->vex_prefix.nbytes == 2)
		return 1;
	if (insn->vex_prefix.nbytes == 4)
		return x86_evex_m(insn->vex_prefix.bytes[1]);
	return x86_vex3_m(insn->vex_prefix.bytes[1]);
}

// The pp field (implied 66, F3 or F2) and the W bit. Both live in byte 2 of
// every form: the 2-byte form's payload is widened into bytes[2] with W
// clear, and EVEX keeps them in its second payload byte.
static inline int insn_vex_p_bits(const struct insn *insn)
{
	return x86_vex_p(insn->vex_prefix.bytes[2]);
}

static inline bool insn_vex_w_bit(const struct insn *insn)
{
	return insn->vex_prefix.nbytes >= 3 && x86_vex_w(insn->vex_prefix.bytes[2]);
}

// Prefix id (0-3) that selects table variants: VEX.pp for VEX/EVEX
// instructions, else the last legacy prefix.
static inline int insn_last_prefix_id(const struct insn *insn)
{
	if (insn_is_avx(insn))
		return insn_vex_p_bits(insn);
	if (insn->prefixes.bytes[3])
		return inat_get_last_prefix_id(insn->prefixes.bytes[3]);
	return 0;
}

// Offsets of the parts from the start of the instruction.
static inline int insn_offset_rex_prefix(const struct insn *insn)
{
	return insn->emulate_prefix_size + insn->prefixes.nbytes;
}
static inline int insn_offset_vex_prefix(const struct insn *insn)
{
	return insn_offset_rex_prefix(insn) + insn->rex_prefix.nbytes;
}
static inline int insn_offset_opcode(const struct insn *insn)
{
	return insn_offset_vex_prefix(insn) + insn->vex_prefix.nbytes;
}
static inline int insn_offset_modrm(const struct insn *insn)
{
	return insn_offset_opcode(insn) + insn->opcode.nbytes;
}
static inline int insn_offset_sib(const struct insn *insn)
{
	return insn_offset_modrm(insn) + insn->modrm.nbytes;
}
static inline int insn_offset_displacement(const struct insn *insn)
{
	return insn_offset_sib(insn) + insn->sib.nbytes;
}
static inline int insn_offset_immediate(const struct insn *insn)
{
	return insn_offset_displacement(insn) + insn->displacement.nbytes;
}

// The stored legacy prefixes, in slot order, stopping at the first empty slot.
#define for_each_insn_prefix(insn, idx, prefix) \
	for (idx = 0; idx < 4 && (prefix = (insn)->prefixes.bytes[idx]) != 0; idx++)

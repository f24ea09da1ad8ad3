// The x86 instruction decoder. Each step decodes one part of the
// instruction, runs the steps before it when they have not run yet, and
// marks its part as got so that asking again costs nothing.
#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <omvek/string.h>
#include <asm/insn.h>

namespace {

// Bytes left between the cursor and the end of the readable buffer.
inline long insn_bytes_left(const struct insn *insn)
{
	return insn->end_kaddr - insn->next_byte;
}

// Read n bytes at offset off from the cursor without moving it.
template <typename T>
[[nodiscard]] inline bool peek(const struct insn *insn, long off, T *out)
{
	if (off < 0 || insn_bytes_left(insn) < off + (long)sizeof(T))
		return false;
	__builtin_memcpy(out, insn->next_byte + off, sizeof(T));
	return true;
}

// Read the next value and move the cursor past it.
template <typename T>
[[nodiscard]] inline bool take(struct insn *insn, T *out)
{
	if (!peek(insn, 0, out))
		return false;
	insn->next_byte += sizeof(T);
	return true;
}

// Hypervisor-aware code marks instructions it wants emulated with an
// undefined-opcode trap followed by three letters.
constexpr u8 xen_emulate_prefix[5] = {0x0f, 0x0b, 0x78, 0x65, 0x6e};   // ud2; 'xen'
constexpr u8 kvm_emulate_prefix[5] = {0x0f, 0x0b, 0x6b, 0x76, 0x6d};   // ud2; 'kvm'

void insn_get_emulate_prefix(struct insn *insn)
{
	if (insn_bytes_left(insn) < 5)
		return;
	if (!memcmp(insn->next_byte, xen_emulate_prefix, 5) ||
	    !memcmp(insn->next_byte, kvm_emulate_prefix, 5)) {
		insn->emulate_prefix_size = 5;
		insn->next_byte += 5;
	}
}

// Opcodes that move to or from control and debug registers: the processor
// reads their ModRM as a register whatever its mod field says, so no SIB
// or displacement follows.
inline bool insn_modrm_is_register_only(const struct insn *insn)
{
	return !insn_is_avx(insn) && insn->opcode.nbytes == 2 && insn->opcode.bytes[0] == 0x0f &&
	       insn->opcode.bytes[1] >= 0x20 && insn->opcode.bytes[1] <= 0x23;
}

inline bool insn_modrm_addresses_memory(const struct insn *insn)
{
	return insn->modrm.nbytes && x86_modrm_mod(insn->modrm.value) != 3 &&
	       !insn_modrm_is_register_only(insn);
}

} // namespace

// Clear the record and point it at the instruction; sizes start at 32-bit
// operands and the mode's address size.
void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	// A caller that asks for more than one instruction can hold gets the
	// longest instruction; a negative length reads nothing.
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	if (buf_len < 0)
		buf_len = 0;

	memset(insn, 0, sizeof(*insn));
	insn->kaddr = (const u8 *)kaddr;
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

// Legacy prefixes, then REX (64-bit mode) and a VEX/EVEX prefix.
int insn_get_prefixes(struct insn *insn)
{
	insn_field *prefixes = &insn->prefixes;
	insn_attr_t attr;
	u8 b, lb = 0;
	int i, nb = 0;

	if (prefixes->got)
		return 0;

	insn_get_emulate_prefix(insn);

	if (!peek(insn, 0, &b))
		return -ENODATA;
	attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		// A repeated prefix is consumed but changes nothing.
		bool seen = false;
		for (i = 0; i < nb; i++) {
			if (prefixes->bytes[i] == b) {
				seen = true;
				break;
			}
		}
		if (!seen) {
			// A fifth distinct prefix is not an instruction the
			// processor accepts; leave it for the opcode step.
			if (nb == 4)
				break;
			prefixes->bytes[nb++] = b;
			if (inat_is_address_size_prefix(attr)) {
				if (insn->x86_64)
					insn->addr_bytes ^= 12; // 8 <-> 4
				else
					insn->addr_bytes ^= 6;  // 4 <-> 2
			} else if (inat_is_operand_size_prefix(attr)) {
				insn->opnd_bytes ^= 6;          // 4 <-> 2
			}
		}
		prefixes->nbytes++;
		insn->next_byte++;
		lb = b;
		if (!peek(insn, 0, &b))
			return -ENODATA;
		attr = inat_get_opcode_attribute(b);
	}

	// The last prefix read selects the table variants: keep it in slot 3,
	// moving whatever slot 3 held into the slot the last prefix came from.
	if (lb && lb != prefixes->bytes[3]) {
		if (unlikely(prefixes->bytes[3])) {
			u8 displaced = prefixes->bytes[3];
			for (i = 0; i < nb; i++)
				if (prefixes->bytes[i] == lb)
					prefixes->bytes[i] = displaced;
		}
		prefixes->bytes[3] = lb;
	}

	if (insn->x86_64) {
		if (inat_is_rex_prefix(attr)) {
			insn->rex_prefix.value = b;
			insn->rex_prefix.nbytes = 1;
			insn->next_byte++;
			if (x86_rex_w(b))
				insn->opnd_bytes = 8;
			if (!peek(insn, 0, &b))
				return -ENODATA;
			attr = inat_get_opcode_attribute(b);
		}
	}
	insn->rex_prefix.got = 1;

	if (inat_is_vex_prefix(attr)) {
		u8 b1;
		// Outside 64-bit mode C4, C5 and 62 are also LES, LDS and BOUND,
		// whose memory operand can never have the top two ModRM bits set.
		if (peek(insn, 1, &b1) && (insn->x86_64 || x86_modrm_mod(b1) == 3)) {
			insn_field *vex = &insn->vex_prefix;
			vex->bytes[0] = b;
			vex->bytes[1] = b1;
			if (inat_is_evex_prefix(attr)) {
				if (!peek(insn, 2, &vex->bytes[2]) || !peek(insn, 3, &vex->bytes[3]))
					return -ENODATA;
				vex->nbytes = 4;
			} else if (inat_is_vex3_prefix(attr)) {
				if (!peek(insn, 2, &vex->bytes[2]))
					return -ENODATA;
				vex->nbytes = 3;
			} else {
				// The 2-byte form keeps R, vvvv, L and pp where the
				// 3-byte form has W, vvvv, L and pp; W reads as 0.
				vex->bytes[2] = b1 & 0x7f;
				vex->nbytes = 2;
			}
			insn->next_byte += vex->nbytes;
			if (insn->x86_64 && insn_vex_w_bit(insn))
				insn->opnd_bytes = 8;
		}
	}
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
	return 0;
}

// The opcode bytes and their attribute; -EINVAL for an opcode the tables
// refuse in the encoding found.
int insn_get_opcode(struct insn *insn)
{
	insn_field *opcode = &insn->opcode;
	int ret;
	u8 op;

	if (opcode->got)
		return 0;
	if (!insn->prefixes.got) {
		ret = insn_get_prefixes(insn);
		if (ret)
			return ret;
	}

	if (!take(insn, &op))
		return -ENODATA;
	opcode->bytes[0] = op;
	opcode->nbytes = 1;

	if (insn_is_avx(insn)) {
		// The map comes from the prefix; the opcode is one byte.
		insn->attr = inat_get_avx_attribute(op, insn_vex_m_bits(insn), insn_vex_p_bits(insn));
		if ((inat_must_evex(insn->attr) && !insn_is_evex(insn)) ||
		    (!inat_accept_vex(insn->attr) && !inat_is_group(insn->attr))) {
			insn->attr = 0;
			return -EINVAL;
		}
		opcode->got = 1;
		return 0;
	}

	insn->attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(insn->attr)) {
		if (!take(insn, &op))
			return -ENODATA;
		opcode->bytes[opcode->nbytes++] = op;
		insn->attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn), insn->attr);
	}
	if (inat_must_vex(insn->attr)) {
		insn->attr = 0;
		return -EINVAL;
	}
	opcode->got = 1;
	return 0;
}

// The ModRM byte when the opcode has one; a group opcode takes the
// attribute of the member ModRM.reg names.
int insn_get_modrm(struct insn *insn)
{
	insn_field *modrm = &insn->modrm;
	int ret;
	u8 mod;

	if (modrm->got)
		return 0;
	if (!insn->opcode.got) {
		ret = insn_get_opcode(insn);
		if (ret)
			return ret;
	}

	if (inat_has_modrm(insn->attr)) {
		if (!take(insn, &mod))
			return -ENODATA;
		modrm->value = mod;
		modrm->nbytes = 1;
		if (inat_is_group(insn->attr)) {
			insn->attr = inat_get_group_attribute(mod, insn_last_prefix_id(insn), insn->attr);
			if (insn_is_avx(insn) &&
			    (!inat_accept_vex(insn->attr) ||
			     (inat_must_evex(insn->attr) && !insn_is_evex(insn)))) {
				insn->attr = 0;
				return -EINVAL;
			}
		}
	}
	if (insn->x86_64 && inat_is_force64(insn->attr))
		insn->opnd_bytes = 8;
	modrm->got = 1;
	return 0;
}

// The SIB byte of a 32/64-bit memory operand with rm 4.
int insn_get_sib(struct insn *insn)
{
	int ret;
	u8 sib;

	if (insn->sib.got)
		return 0;
	if (!insn->modrm.got) {
		ret = insn_get_modrm(insn);
		if (ret)
			return ret;
	}

	// 16-bit addressing has no SIB byte.
	if (insn_modrm_addresses_memory(insn) && insn->addr_bytes != 2 &&
	    x86_modrm_rm(insn->modrm.value) == 4) {
		if (!take(insn, &sib))
			return -ENODATA;
		insn->sib.value = sib;
		insn->sib.nbytes = 1;
	}
	insn->sib.got = 1;
	return 0;
}

// The displacement of a memory operand: 1, 2 or 4 bytes by mod, rm and
// address size.
int insn_get_displacement(struct insn *insn)
{
	insn_field *disp = &insn->displacement;
	int ret;

	if (disp->got)
		return 0;
	if (!insn->sib.got) {
		ret = insn_get_sib(insn);
		if (ret)
			return ret;
	}

	if (insn_modrm_addresses_memory(insn)) {
		int mod = x86_modrm_mod(insn->modrm.value);
		int rm = x86_modrm_rm(insn->modrm.value);

		if (mod == 1) {
			s8 d;
			if (!take(insn, &d))
				return -ENODATA;
			disp->value = d;
			disp->nbytes = 1;
		} else if (insn->addr_bytes == 2) {
			if (mod == 2 || rm == 6) {
				s16 d;
				if (!take(insn, &d))
					return -ENODATA;
				disp->value = d;
				disp->nbytes = 2;
			}
		} else if (mod == 2 || rm == 5 ||
			   (insn->sib.nbytes && x86_sib_base(insn->sib.value) == 5)) {
			// With mod 0, rm 5 and a SIB base of 5 mean "no
			// register, 32-bit displacement".
			s32 d;
			if (!take(insn, &d))
				return -ENODATA;
			disp->value = d;
			disp->nbytes = 4;
		}
	}
	disp->got = 1;
	return 0;
}

namespace {

// Reads a value of 2, 4 or 8 bytes into one field, or two 4-byte halves
// when it is 8 bytes wide (memory offsets and full-size immediates).
int take_wide(struct insn *insn, unsigned int size, insn_field *first, insn_field *second)
{
	switch (size) {
	case 2: {
		s16 v;
		if (!take(insn, &v))
			return -ENODATA;
		first->value = v;
		first->nbytes = 2;
		break;
	}
	case 4: {
		s32 v;
		if (!take(insn, &v))
			return -ENODATA;
		first->value = v;
		first->nbytes = 4;
		break;
	}
	case 8: {
		s32 lo, hi;
		if (!take(insn, &lo) || !take(insn, &hi))
			return -ENODATA;
		first->value = lo;
		first->nbytes = 4;
		second->value = hi;
		second->nbytes = 4;
		break;
	}
	default:
		return -ENODATA;
	}
	first->got = second->got = 1;
	return 0;
}

// A memory offset operand: as wide as the address.
int insn_get_moffset(struct insn *insn)
{
	return take_wide(insn, insn->addr_bytes, &insn->moffset1, &insn->moffset2);
}

// Immediate of operand size, but never wider than 4 bytes.
int insn_get_immv32(struct insn *insn)
{
	switch (insn->opnd_bytes) {
	case 2: {
		s16 v;
		if (!take(insn, &v))
			return -ENODATA;
		insn->immediate.value = v;
		insn->immediate.nbytes = 2;
		return 0;
	}
	case 4:
	case 8: {
		s32 v;
		if (!take(insn, &v))
			return -ENODATA;
		insn->immediate.value = v;
		insn->immediate.nbytes = 4;
		return 0;
	}
	default:
		return -ENODATA;
	}
}

// Immediate of full operand size.
int insn_get_immv(struct insn *insn)
{
	return take_wide(insn, insn->opnd_bytes, &insn->immediate1, &insn->immediate2);
}

// Far pointer: an offset of operand size and a 16-bit selector. There is
// no far pointer with a 64-bit offset.
int insn_get_immptr(struct insn *insn)
{
	switch (insn->opnd_bytes) {
	case 2: {
		s16 v;
		if (!take(insn, &v))
			return -ENODATA;
		insn->immediate1.value = v;
		insn->immediate1.nbytes = 2;
		break;
	}
	case 4: {
		s32 v;
		if (!take(insn, &v))
			return -ENODATA;
		insn->immediate1.value = v;
		insn->immediate1.nbytes = 4;
		break;
	}
	default:
		return -ENODATA;
	}
	u16 sel;
	if (!take(insn, &sel))
		return -ENODATA;
	insn->immediate2.value = sel;
	insn->immediate2.nbytes = 2;
	insn->immediate1.got = insn->immediate2.got = 1;
	return 0;
}

} // namespace

// Memory offset or immediates by the attribute's immediate class.
int insn_get_immediate(struct insn *insn)
{
	int ret;

	if (insn->immediate.got)
		return 0;
	if (!insn->displacement.got) {
		ret = insn_get_displacement(insn);
		if (ret)
			return ret;
	}

	if (inat_has_moffset(insn->attr)) {
		ret = insn_get_moffset(insn);
		if (ret)
			return ret;
		insn->immediate.got = 1;
		return 0;
	}

	if (inat_has_immediate(insn->attr)) {
		switch (inat_immediate_size(insn->attr)) {
		case inat_imm_byte: {
			s8 v;
			if (!take(insn, &v))
				return -ENODATA;
			insn->immediate.value = v;
			insn->immediate.nbytes = 1;
			break;
		}
		case inat_imm_word: {
			s16 v;
			if (!take(insn, &v))
				return -ENODATA;
			insn->immediate.value = v;
			insn->immediate.nbytes = 2;
			break;
		}
		case inat_imm_dword: {
			s32 v;
			if (!take(insn, &v))
				return -ENODATA;
			insn->immediate.value = v;
			insn->immediate.nbytes = 4;
			break;
		}
		case inat_imm_qword: {
			s32 lo, hi;
			if (!take(insn, &lo) || !take(insn, &hi))
				return -ENODATA;
			insn->immediate1.value = lo;
			insn->immediate1.nbytes = 4;
			insn->immediate2.value = hi;
			insn->immediate2.nbytes = 4;
			break;
		}
		case inat_imm_ptr:
			ret = insn_get_immptr(insn);
			if (ret)
				return ret;
			break;
		case inat_imm_vword32:
			ret = insn_get_immv32(insn);
			if (ret)
				return ret;
			break;
		case inat_imm_vword:
			ret = insn_get_immv(insn);
			if (ret)
				return ret;
			break;
		default:
			return -ENODATA;
		}
		if (inat_has_second_immediate(insn->attr)) {
			s8 v;
			if (!take(insn, &v))
				return -ENODATA;
			insn->immediate2.value = v;
			insn->immediate2.nbytes = 1;
		}
	}
	insn->immediate.got = 1;
	insn->immediate2.got = 1;
	return 0;
}

// Decode everything and record the instruction's length.
int insn_get_length(struct insn *insn)
{
	int ret;

	if (insn->length)
		return 0;
	if (!insn->immediate.got) {
		ret = insn_get_immediate(insn);
		if (ret)
			return ret;
	}
	insn->length = (u8)(insn->next_byte - insn->kaddr);
	return 0;
}

// Init and decode one whole instruction; -EINVAL unless every part was
// decoded.
int insn_decode(struct insn *insn, const void *kaddr, int buf_len, enum insn_mode m)
{
	// The kernel itself runs 32-bit code.
	insn_init(insn, kaddr, buf_len, m == INSN_MODE_64);
	// A part that could not be decoded leaves the instruction incomplete,
	// whichever step failed.
	if (insn_get_length(insn) || !insn_complete(insn))
		return -EINVAL;
	return 0;
}

// In 64-bit mode, mod 0 with rm 5 addresses relative to the next instruction.
bool insn_rip_relative(struct insn *insn)
{
	if (!insn->x86_64)
		return false;
	if (insn_get_modrm(insn))
		return false;
	return insn->modrm.nbytes && (insn->modrm.bytes[0] & 0xc7) == 0x05;
}

// True when F2 or F3 is among the stored legacy prefixes.
bool insn_has_rep_prefix(struct insn *insn)
{
	if (insn_get_prefixes(insn))
		return false;
	for (int i = 0; i < 4; i++) {
		u8 p = insn->prefixes.bytes[i];
		if (p == 0xf2 || p == 0xf3)
			return true;
	}
	return false;
}

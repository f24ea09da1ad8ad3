// Operand evaluation for decoded instructions: register offsets in the
// saved register record, segment selection, segment bases and limits from
// the descriptor table, and the linear address of a memory operand, for
// 32-bit and 16-bit code.
#include <omvek/bug.h>
#include <omvek/compiler.h>
#include <omvek/errno.h>
#include <omvek/uaccess.h>
#include <asm/insn-eval.h>

namespace {

enum reg_type { reg_type_rm, reg_type_reg, reg_type_index, reg_type_base };

constexpr int frame_off_ax = offsetof(entry_register_frame, ax);
constexpr int frame_off_cx = offsetof(entry_register_frame, cx);
constexpr int frame_off_dx = offsetof(entry_register_frame, dx);
constexpr int frame_off_bx = offsetof(entry_register_frame, bx);
constexpr int frame_off_sp = offsetof(entry_register_frame, sp);
constexpr int frame_off_bp = offsetof(entry_register_frame, bp);
constexpr int frame_off_si = offsetof(entry_register_frame, si);
constexpr int frame_off_di = offsetof(entry_register_frame, di);
constexpr int frame_off_ip = offsetof(entry_register_frame, ip);

// Frame offsets in the processor's register numbering.
constexpr int regoff[] = {
	frame_off_ax, frame_off_cx, frame_off_dx, frame_off_bx,
	frame_off_sp, frame_off_bp, frame_off_si, frame_off_di,
	offsetof(entry_register_frame, ds), offsetof(entry_register_frame, es),
	offsetof(entry_register_frame, fs), offsetof(entry_register_frame, gs),
};
static_assert(regoff[0] == 24 && regoff[4] == 60 && regoff[11] == 40);

// The general registers a ModRM or SIB field can name in 32-bit code.
constexpr int nr_gp_registers = 8;

// A descriptor of the global descriptor table, in the processor's layout.
struct seg_desc {
	u32 lo, hi;

	unsigned long base() const { return (lo >> 16) | ((hi & 0xff) << 16) | (hi & 0xff000000); }
	unsigned long raw_limit() const { return (lo & 0xffff) | (hi & 0x000f0000); }
	unsigned type() const { return (hi >> 8) & 0xf; }
	bool s() const { return hi & (1u << 12); }   // code or data, not system
	bool l() const { return hi & (1u << 21); }   // 64-bit code
	bool d() const { return hi & (1u << 22); }   // 32-bit default size
	bool g() const { return hi & (1u << 23); }   // limit in 4 KiB units
};

inline bool is_string_insn(const struct insn *insn)
{
	if (insn->opcode.nbytes != 1 || insn_is_avx(insn))
		return false;
	u8 op = insn->opcode.bytes[0];
	return (op >= 0x6c && op <= 0x6f) || (op >= 0xa4 && op <= 0xa7) || (op >= 0xaa && op <= 0xaf);
}

// Offset in the frame of the register a ModRM or SIB field names; -EDOM
// where the encoding means "no register".
int get_reg_offset(struct insn *insn, struct entry_register_frame *regs, reg_type type)
{
	int regno = 0;

	if (!insn->modrm.nbytes)
		return -EINVAL;
	int mod = x86_modrm_mod(insn->modrm.value);
	u32 rex = insn->rex_prefix.value;

	switch (type) {
	case reg_type_rm:
		regno = x86_modrm_rm(insn->modrm.value);
		// mod 0, rm 5: a bare 32-bit displacement.
		if (mod == 0 && regno == 5)
			return -EDOM;
		if (x86_rex_b(rex))
			regno += 8;
		break;
	case reg_type_reg:
		regno = x86_modrm_reg(insn->modrm.value);
		if (x86_rex_r(rex))
			regno += 8;
		break;
	case reg_type_index:
		regno = x86_sib_index(insn->sib.value);
		if (x86_rex_x(rex))
			regno += 8;
		// Index 4 (without REX.X) means no index register.
		if (mod != 3 && regno == 4)
			return -EDOM;
		break;
	case reg_type_base:
		regno = x86_sib_base(insn->sib.value);
		// mod 0, base 5: no base, a 32-bit displacement instead.
		if (mod == 0 && regno == 5)
			return -EDOM;
		if (x86_rex_b(rex))
			regno += 8;
		break;
	}

	if (regno >= nr_gp_registers) {
		WARN_ONCE(1, "decoded an instruction with an invalid register");
		return -EINVAL;
	}
	return regoff[regno];
}

// The one or two registers of a 16-bit memory operand.
int get_reg_offset_16(struct insn *insn, struct entry_register_frame *regs, int *offs1, int *offs2)
{
	static constexpr int regoff1[] = {frame_off_bx, frame_off_bx, frame_off_bp, frame_off_bp,
					  frame_off_si, frame_off_di, frame_off_bp, frame_off_bx};
	static constexpr int regoff2[] = {frame_off_si, frame_off_di, frame_off_si, frame_off_di,
					  -EDOM, -EDOM, -EDOM, -EDOM};

	if (!insn->modrm.nbytes)
		return -EINVAL;
	int mod = x86_modrm_mod(insn->modrm.value);
	int rm = x86_modrm_rm(insn->modrm.value);

	if (mod == 3) {
		*offs1 = get_reg_offset(insn, regs, reg_type_rm);
		*offs2 = -EDOM;
		return *offs1 < 0 ? -EINVAL : 0;
	}
	*offs1 = regoff1[rm];
	*offs2 = regoff2[rm];
	// mod 0, rm 6: a bare 16-bit displacement.
	if (mod == 0 && rm == 6)
		*offs1 = -EDOM;
	return 0;
}

// The segment register of the single segment-override prefix, the default
// when there is none, -EINVAL when there are several.
int get_seg_reg_override_idx(struct insn *insn)
{
	int idx = inat_seg_reg_default;
	int num_overrides = 0;

	for (int i = 0; i < 4; i++) {
		u8 p = insn->prefixes.bytes[i];
		if (!p)
			continue;
		// Slot 3 repeats the last prefix, which is also in a lower slot.
		if (i == 3) {
			bool repeated = false;
			for (int j = 0; j < 3; j++)
				if (insn->prefixes.bytes[j] == p)
					repeated = true;
			if (repeated)
				continue;
		}
		switch (inat_get_opcode_attribute(p) & inat_pfx_mask) {
		case inat_pfx_cs:
			idx = inat_seg_reg_cs;
			break;
		case inat_pfx_ss:
			idx = inat_seg_reg_ss;
			break;
		case inat_pfx_ds:
			idx = inat_seg_reg_ds;
			break;
		case inat_pfx_es:
			idx = inat_seg_reg_es;
			break;
		case inat_pfx_fs:
			idx = inat_seg_reg_fs;
			break;
		case inat_pfx_gs:
			idx = inat_seg_reg_gs;
			break;
		default:
			continue;
		}
		num_overrides++;
	}
	if (num_overrides > 1)
		return -EINVAL;
	return idx;
}

// The segment a memory reference through the register at frame offset off
// uses when no override applies; -EDOM stands for "no register".
int resolve_default_seg(struct insn *insn, int off)
{
	switch (off) {
	case frame_off_ax:
	case frame_off_cx:
	case frame_off_dx:
		// 16-bit addressing cannot name these registers.
		if (insn->addr_bytes == 2)
			return -EINVAL;
		return inat_seg_reg_ds;
	case -EDOM:
	case frame_off_bx:
	case frame_off_si:
		return inat_seg_reg_ds;
	case frame_off_di:
		return is_string_insn(insn) ? inat_seg_reg_es : inat_seg_reg_ds;
	case frame_off_bp:
	case frame_off_sp:
		return inat_seg_reg_ss;
	case frame_off_ip:
		return inat_seg_reg_cs;
	default:
		return -EINVAL;
	}
}

// The segment register of a memory reference through the register at
// frame offset regoff: CS for the instruction pointer, ES for EDI in a
// string instruction, else the override prefix or the default.
int resolve_seg_reg(struct insn *insn, int regoff)
{
	if (regoff == frame_off_ip)
		return inat_seg_reg_cs;
	if (!insn)
		return -EINVAL;
	if (regoff == frame_off_di && is_string_insn(insn))
		return inat_seg_reg_es;
	int idx = get_seg_reg_override_idx(insn);
	if (idx < 0)
		return idx;
	if (idx == inat_seg_reg_default)
		return resolve_default_seg(insn, regoff);
	return idx;
}

// This kernel never touches GS, so the user's selector is still loaded;
// the frame's gs slot holds something else.
inline u16 read_user_gs()
{
	u16 sel;
	__asm__ __volatile__("mov %%gs, %0" : "=r"(sel));
	return sel;
}

int get_segment_selector(struct entry_register_frame *regs, int seg_reg_idx)
{
	switch (seg_reg_idx) {
	case inat_seg_reg_cs:
		return (u16)regs->cs;
	case inat_seg_reg_ss:
		return (u16)regs->ss;
	case inat_seg_reg_ds:
		return (u16)regs->ds;
	case inat_seg_reg_es:
		return (u16)regs->es;
	case inat_seg_reg_fs:
		return (u16)regs->fs;
	case inat_seg_reg_gs:
		return read_user_gs();
	default:
		return -EINVAL;
	}
}

constexpr u16 selector_ti = 0x4;

// The descriptor a non-null selector names. A selector with the table
// indicator set names the local descriptor table, which no task has on
// this kernel (modify_ldt is not built).
bool get_desc(seg_desc *desc, u16 sel)
{
	u64 raw;
	if (!(sel & ~3u) || (sel & selector_ti))
		return false;
	if (!insn_get_gdt_descriptor(sel, &raw))
		return false;
	desc->lo = (u32)raw;
	desc->hi = (u32)(raw >> 32);
	return true;
}

// Limit of a segment in bytes minus one; 0 when it cannot be read.
unsigned long get_seg_limit(struct entry_register_frame *regs, int seg_reg_idx)
{
	seg_desc desc;
	int sel = get_segment_selector(regs, seg_reg_idx);
	if (sel < 0 || !get_desc(&desc, (u16)sel))
		return 0;
	unsigned long limit = desc.raw_limit();
	if (desc.g())
		limit = (limit << 12) + 0xfff;
	return limit;
}

int get_seg_base_limit(struct insn *insn, struct entry_register_frame *regs, int regoff,
		       unsigned long *base, unsigned long *limit)
{
	int seg_reg_idx = resolve_seg_reg(insn, regoff);
	if (seg_reg_idx < 0)
		return seg_reg_idx;
	*base = insn_get_seg_base(regs, seg_reg_idx);
	if (*base == (unsigned long)-1)
		return -EINVAL;
	*limit = get_seg_limit(regs, seg_reg_idx);
	if (!*limit)
		return -EINVAL;
	return 0;
}

// Register operand (mod 3): its value stands in for the address.
int get_eff_addr_reg(struct insn *insn, struct entry_register_frame *regs, int *regoff, long *eff_addr)
{
	if (x86_modrm_mod(insn->modrm.value) != 3)
		return -EINVAL;
	*regoff = get_reg_offset(insn, regs, reg_type_rm);
	if (*regoff < 0)
		return -EINVAL;
	unsigned long v = regs_get_register(regs, *regoff);
	*eff_addr = insn->addr_bytes == 2 ? (long)(v & 0xffff) : (long)v;
	return 0;
}

// 32-bit memory operand without SIB: rm register (none for mod 0, rm 5)
// plus displacement.
int get_eff_addr_modrm(struct insn *insn, struct entry_register_frame *regs, int *regoff, long *eff_addr)
{
	*regoff = get_reg_offset(insn, regs, reg_type_rm);
	unsigned long base;
	if (*regoff == -EDOM)
		base = 0;
	else if (*regoff < 0)
		return -EINVAL;
	else
		base = regs_get_register(regs, *regoff);
	*eff_addr = (long)(u32)(base + (u32)insn->displacement.value);
	return 0;
}

// 32-bit memory operand with SIB: base + index * scale + displacement. The
// base register decides the default segment.
int get_eff_addr_sib(struct insn *insn, struct entry_register_frame *regs, int *base_offset, long *eff_addr)
{
	unsigned long base, index;

	*base_offset = get_reg_offset(insn, regs, reg_type_base);
	if (*base_offset == -EDOM)
		base = 0;
	else if (*base_offset < 0)
		return -EINVAL;
	else
		base = regs_get_register(regs, *base_offset);

	int index_offset = get_reg_offset(insn, regs, reg_type_index);
	if (index_offset == -EDOM)
		index = 0;
	else if (index_offset < 0)
		return -EINVAL;
	else
		index = regs_get_register(regs, index_offset);

	u32 addr = (u32)base + ((u32)index << x86_sib_scale(insn->sib.value)) + (u32)insn->displacement.value;
	*eff_addr = (long)addr;
	return 0;
}

// 16-bit memory operand: up to two registers plus displacement, modulo
// 64 KiB. The first register decides the default segment.
int get_eff_addr_modrm_16(struct insn *insn, struct entry_register_frame *regs, int *regoff,
			  long *eff_addr)
{
	int off1, off2;
	if (get_reg_offset_16(insn, regs, &off1, &off2) < 0)
		return -EINVAL;
	u32 a1 = off1 == -EDOM ? 0 : regs_get_register(regs, off1) & 0xffff;
	u32 a2 = off2 == -EDOM ? 0 : regs_get_register(regs, off2) & 0xffff;
	*eff_addr = (long)((a1 + a2 + (u32)insn->displacement.value) & 0xffff);
	*regoff = off1;
	return 0;
}

void __user *get_addr_ref_16(struct insn *insn, struct entry_register_frame *regs)
{
	unsigned long seg_base, seg_limit;
	int regoff, ret;
	long eff_addr;

	if (x86_modrm_mod(insn->modrm.value) == 3)
		ret = get_eff_addr_reg(insn, regs, &regoff, &eff_addr);
	else
		ret = get_eff_addr_modrm_16(insn, regs, &regoff, &eff_addr);
	if (ret)
		return (void __user *)-1L;

	if (get_seg_base_limit(insn, regs, regoff, &seg_base, &seg_limit))
		return (void __user *)-1L;
	unsigned long ea = (unsigned long)eff_addr & 0xffff;
	if (ea > seg_limit)
		return (void __user *)-1L;
	return (void __user *)(seg_base + ea);
}

void __user *get_addr_ref_32(struct insn *insn, struct entry_register_frame *regs)
{
	unsigned long seg_base, seg_limit;
	int regoff, ret;
	long eff_addr;

	if (x86_modrm_mod(insn->modrm.value) == 3)
		ret = get_eff_addr_reg(insn, regs, &regoff, &eff_addr);
	else if (insn->sib.nbytes)
		ret = get_eff_addr_sib(insn, regs, &regoff, &eff_addr);
	else
		ret = get_eff_addr_modrm(insn, regs, &regoff, &eff_addr);
	if (ret)
		return (void __user *)-1L;

	if (get_seg_base_limit(insn, regs, regoff, &seg_base, &seg_limit))
		return (void __user *)-1L;
	// The effective address is unsigned and must lie within the segment.
	unsigned long ea = (u32)eff_addr;
	if (ea > seg_limit)
		return (void __user *)-1L;
	return (void __user *)(u32)(seg_base + ea);
}

} // namespace

// Reads the descriptor-table register, so every processor sees its own
// table. Weak so that host tests can stand in a table of their own.
__weak bool insn_get_gdt_descriptor(u16 sel, u64 *desc)
{
	struct __packed {
		u16 limit;
		u32 base;
	} gdtr;
	__asm__ __volatile__("sgdt %0" : "=m"(gdtr));
	u32 off = sel & ~7u;
	if (off + 7 > gdtr.limit)
		return false;
	__builtin_memcpy(desc, (const void *)(unsigned long)(gdtr.base + off), sizeof(*desc));
	return true;
}

// Frame offset of a register number, as the exception-table entries and
// the decoder name registers.
int pt_regs_offset(int regno)
{
	if (regno < 0 || regno >= (int)ARRAY_SIZE(regoff))
		return -EDOM;
	return regoff[regno];
}

// Frame offset of the ModRM.rm register (-EDOM: bare displacement).
int insn_get_modrm_rm_off(struct insn *insn, struct entry_register_frame *regs)
{
	return get_reg_offset(insn, regs, reg_type_rm);
}

// Frame offset of the ModRM.reg register.
int insn_get_modrm_reg_off(struct insn *insn, struct entry_register_frame *regs)
{
	return get_reg_offset(insn, regs, reg_type_reg);
}

// The frame slot of the ModRM.reg register, or null.
unsigned long *insn_get_modrm_reg_ptr(struct insn *insn, struct entry_register_frame *regs)
{
	int offset = insn_get_modrm_reg_off(insn, regs);
	if (offset < 0)
		return nullptr;
	return (unsigned long *)((char *)regs + offset);
}

// Base of a segment register's descriptor, or -1.
unsigned long insn_get_seg_base(struct entry_register_frame *regs, int seg_reg_idx)
{
	seg_desc desc;
	int sel = get_segment_selector(regs, seg_reg_idx);
	if (sel < 0)
		return (unsigned long)-1;
	// In protected mode a null selector cannot be used to address memory.
	if (!get_desc(&desc, (u16)sel))
		return (unsigned long)-1;
	return desc.base();
}

// Default operand and address size of the interrupted code segment.
int insn_get_code_seg_params(struct entry_register_frame *regs)
{
	seg_desc desc;
	int sel = get_segment_selector(regs, inat_seg_reg_cs);
	if (sel < 0)
		return sel;
	if (!get_desc(&desc, (u16)sel))
		return -EINVAL;
	// Type bit 3 tells code from data.
	if (!desc.s() || !(desc.type() & 0x8))
		return -EINVAL;
	switch ((desc.l() << 1) | desc.d()) {
	case 0:
		return insn_code_seg_params(2, 2);
	case 1:
		return insn_code_seg_params(4, 4);
	case 2:
		return insn_code_seg_params(4, 8);
	default:
		return -EINVAL;
	}
}

// CS base plus the saved instruction pointer.
int insn_get_effective_ip(struct entry_register_frame *regs, unsigned long *ip)
{
	unsigned long seg_base = insn_get_seg_base(regs, inat_seg_reg_cs);
	if (seg_base == (unsigned long)-1)
		return -EINVAL;
	*ip = (u32)(seg_base + regs->ip);
	return 0;
}

// Copy the interrupted user instruction; the copy may sleep on a fault.
int insn_fetch_from_user(struct entry_register_frame *regs, unsigned char buf[MAX_INSN_SIZE])
{
	unsigned long ip;
	if (insn_get_effective_ip(regs, &ip))
		return -EINVAL;
	unsigned long not_copied = copy_from_user(buf, (const void __user *)ip, MAX_INSN_SIZE);
	return MAX_INSN_SIZE - (int)not_copied;
}

// The same without sleeping, for callers that cannot take a page fault.
int insn_fetch_from_user_inatomic(struct entry_register_frame *regs, unsigned char buf[MAX_INSN_SIZE])
{
	unsigned long ip;
	if (insn_get_effective_ip(regs, &ip))
		return -EINVAL;
	// Checks the user range itself: a segment base can carry the address
	// anywhere.
	unsigned long not_copied = copy_from_user_nmi(buf, (const void __user *)ip, MAX_INSN_SIZE);
	return MAX_INSN_SIZE - (int)not_copied;
}

// Decode with the interrupted code segment's default sizes.
bool insn_decode_from_regs(struct insn *insn, struct entry_register_frame *regs,
			   unsigned char buf[MAX_INSN_SIZE], int buf_size)
{
	// 64-bit code segments do not run on this kernel.
	insn_init(insn, buf, buf_size, 0);
	int seg_defs = insn_get_code_seg_params(regs);
	if (seg_defs < 0 || insn_code_seg_addr_sz(seg_defs) == 8)
		return false;
	insn->addr_bytes = insn_code_seg_addr_sz(seg_defs);
	insn->opnd_bytes = insn_code_seg_opnd_sz(seg_defs);
	if (insn_get_length(insn))
		return false;
	return buf_size >= insn->length;
}

// Linear address of the ModRM operand in 16- or 32-bit code, or -1.
void __user *insn_get_addr_ref(struct insn *insn, struct entry_register_frame *regs)
{
	if (!insn || !regs)
		return (void __user *)-1L;
	// Only a ModRM operand has an address to compute.
	if (insn_get_displacement(insn) || !insn->modrm.nbytes)
		return (void __user *)-1L;
	switch (insn->addr_bytes) {
	case 2:
		return get_addr_ref_16(insn, regs);
	case 4:
		return get_addr_ref_32(insn, regs);
	default:
		// No 64-bit code runs on this kernel.
		return (void __user *)-1L;
	}
}

// Which kind of memory-mapped I/O move the instruction is, and its width.
enum insn_mmio_type insn_decode_mmio(struct insn *insn, int *bytes)
{
	*bytes = 0;
	if (insn_get_length(insn) || insn_is_avx(insn))
		return INSN_MMIO_DECODE_FAILED;

	switch (insn->opcode.bytes[0]) {
	case 0x88: // mov m8, r8
		*bytes = 1;
		return INSN_MMIO_WRITE;
	case 0x89: // mov m, r
		*bytes = insn->opnd_bytes;
		return INSN_MMIO_WRITE;
	case 0xc6: // mov m8, imm8
		*bytes = 1;
		return INSN_MMIO_WRITE_IMM;
	case 0xc7: // mov m, imm
		*bytes = insn->opnd_bytes;
		return INSN_MMIO_WRITE_IMM;
	case 0x8a: // mov r8, m8
		*bytes = 1;
		return INSN_MMIO_READ;
	case 0x8b: // mov r, m
		*bytes = insn->opnd_bytes;
		return INSN_MMIO_READ;
	case 0xa4: // movs m8, m8
		*bytes = 1;
		return INSN_MMIO_MOVS;
	case 0xa5: // movs m, m
		*bytes = insn->opnd_bytes;
		return INSN_MMIO_MOVS;
	case 0x0f:
		switch (insn->opcode.bytes[1]) {
		case 0xb6: // movzx r, m8
			*bytes = 1;
			return INSN_MMIO_READ_ZERO_EXTEND;
		case 0xb7: // movzx r, m16
			*bytes = 2;
			return INSN_MMIO_READ_ZERO_EXTEND;
		case 0xbe: // movsx r, m8
			*bytes = 1;
			return INSN_MMIO_READ_SIGN_EXTEND;
		case 0xbf: // movsx r, m16
			*bytes = 2;
			return INSN_MMIO_READ_SIGN_EXTEND;
		}
		break;
	}
	return INSN_MMIO_DECODE_FAILED;
}

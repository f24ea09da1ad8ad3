#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "host_support.h"

#include <omvek/errno.h>
#include <asm/insn-eval.h>

// ---- Stand-ins for the kernel state operand evaluation reads -----------------

namespace {

uint64_t test_gdt[32];

// A window of "user memory" at a fixed address; copies stop at its end.
constexpr unsigned long user_base = 0x08048000;
uint8_t user_mem[64];
int nmi_copies;

unsigned long copy_from_window(void *to, unsigned long from, unsigned long n)
{
	unsigned long done = 0;
	while (done < n && from + done >= user_base && from + done < user_base + sizeof(user_mem)) {
		((uint8_t *)to)[done] = user_mem[from + done - user_base];
		done++;
	}
	memset((uint8_t *)to + done, 0, n - done);
	return n - done;
}

} // namespace

bool insn_get_gdt_descriptor(u16 sel, u64 *desc)
{
	if ((sel >> 3) >= 32)
		return false;
	*desc = test_gdt[sel >> 3];
	return true;
}

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	return copy_from_window(to, (unsigned long)from, n);
}

unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n)
{
	nmi_copies++;
	return copy_from_window(to, (unsigned long)from, n);
}

namespace {

// A segment descriptor: base, 20-bit limit, access byte, and the G, D and L
// flags.
constexpr uint64_t desc(uint32_t base, uint32_t limit, uint8_t access, bool g, bool d, bool l = false)
{
	uint32_t lo = (limit & 0xffff) | (base & 0xffff) << 16;
	uint32_t hi = ((base >> 16) & 0xff) | (uint32_t)access << 8 | (limit & 0xf0000) | (uint32_t)l << 21 |
		      (uint32_t)d << 22 | (uint32_t)g << 23 | (base & 0xff000000);
	return (uint64_t)hi << 32 | lo;
}

constexpr uint8_t user_code = 0xfa, user_data = 0xf2;

// Every segment register gets its own selector and base, so that a wrong
// choice of segment shows in the address.
constexpr u16 sel_cs = 0x73, sel_ds = 0x83, sel_es = 0x8b, sel_fs = 0x93, sel_ss = 0x9b;
constexpr uint32_t base_cs = 0x00100000, base_ds = 0x00200000, base_es = 0x00300000,
		   base_fs = 0x00400000, base_ss = 0x00500000, base_gs = 0x00600000;

u16 live_gs()
{
	u16 sel;
	__asm__ __volatile__("mov %%gs, %0" : "=r"(sel));
	return sel;
}

// GS is read from the register, not the frame: its descriptor goes where
// the test program's own GS selector points (when that is a table slot).
bool gs_usable()
{
	u16 gs = live_gs();
	return (gs >> 3) && (gs >> 3) < 32 && !(gs & 4) && (gs >> 3) != (sel_cs >> 3) &&
	       (gs >> 3) != (sel_ds >> 3) && (gs >> 3) != (sel_es >> 3) && (gs >> 3) != (sel_fs >> 3) &&
	       (gs >> 3) != (sel_ss >> 3);
}

void flat_segments(entry_register_frame *regs)
{
	memset(test_gdt, 0, sizeof(test_gdt));
	test_gdt[sel_cs >> 3] = desc(base_cs, 0xfffff, user_code, true, true);
	test_gdt[sel_ds >> 3] = desc(base_ds, 0xfffff, user_data, true, true);
	test_gdt[sel_es >> 3] = desc(base_es, 0xfffff, user_data, true, true);
	test_gdt[sel_fs >> 3] = desc(base_fs, 0xfffff, user_data, true, true);
	test_gdt[sel_ss >> 3] = desc(base_ss, 0xfffff, user_data, true, true);
	if (gs_usable())
		test_gdt[live_gs() >> 3] = desc(base_gs, 0xfffff, user_data, true, true);
	memset(regs, 0, sizeof(*regs));
	regs->cs = sel_cs;
	regs->ds = sel_ds;
	regs->es = sel_es;
	regs->fs = sel_fs;
	regs->ss = sel_ss;
	regs->gs = 0; // what the entry code leaves in the slot
}

int decode32(struct insn *insn, const std::vector<uint8_t> &b)
{
	return insn_decode(insn, b.data(), (int)b.size(), INSN_MODE_32);
}

unsigned long addr_of(struct insn *insn, entry_register_frame *regs)
{
	return (unsigned long)insn_get_addr_ref(insn, regs);
}

constexpr unsigned long no_addr = (unsigned long)-1;

} // namespace

TEST(insn_eval, register_offsets)
{
	const int want[] = {24, 4, 8, 0, 60, 20, 12, 16, 28, 32, 36, 40};
	for (int r = 0; r < 12; r++)
		EXPECT_EQ(want[r], pt_regs_offset(r)) << r;
	EXPECT_EQ(-EDOM, pt_regs_offset(12));
	EXPECT_EQ(-EDOM, pt_regs_offset(-1));
}

TEST(insn_eval, modrm_register_offsets)
{
	static const struct {
		std::vector<uint8_t> bytes;
		int rm, reg;
	} cases[] = {
		{{0x8b, 0x45, 0x08}, 20, 24},            // mov eax, [ebp+8]
		{{0x89, 0xd8}, 24, 0},                   // mov eax, ebx
		{{0x8b, 0x0d, 1, 2, 3, 4}, -EDOM, 4},    // mov ecx, [disp32]
		{{0x8b, 0x34, 0x24}, 60, 12},            // mov esi, [esp]
		{{0x0f, 0x01, 0xcf}, 16, 4},             // rm 7, reg 1
		{{0x90}, -EINVAL, -EINVAL},              // no ModRM at all
	};
	entry_register_frame regs = {};
	for (const auto &c : cases) {
		struct insn insn;
		ASSERT_EQ(0, decode32(&insn, c.bytes));
		EXPECT_EQ(c.rm, insn_get_modrm_rm_off(&insn, &regs));
		EXPECT_EQ(c.reg, insn_get_modrm_reg_off(&insn, &regs));
		unsigned long *p = insn_get_modrm_reg_ptr(&insn, &regs);
		if (c.reg < 0)
			EXPECT_EQ(nullptr, p);
		else
			EXPECT_EQ((char *)&regs + c.reg, (char *)p);
	}
}

TEST(insn_eval, extended_registers_are_refused_with_one_warning)
{
	// 64-bit decodes can name r8-r15, which this kernel never saves.
	const uint8_t b[] = {0x45, 0x8b, 0x00};
	struct insn insn;
	ASSERT_EQ(0, insn_decode(&insn, b, sizeof(b), INSN_MODE_64));
	entry_register_frame regs = {};
	host::clear_warnings();
	host::clear_log();
	EXPECT_EQ(-EINVAL, insn_get_modrm_rm_off(&insn, &regs));
	EXPECT_EQ(-EINVAL, insn_get_modrm_reg_off(&insn, &regs));
	EXPECT_EQ(nullptr, insn_get_modrm_reg_ptr(&insn, &regs));
	EXPECT_EQ(1u, host::warnings());
	EXPECT_NE(std::string::npos, host::log().find("decoded an instruction with an invalid register"));
}

TEST(insn_eval, addresses_match_a_model_of_32bit_addressing)
{
	entry_register_frame regs;
	flat_segments(&regs);
	std::mt19937 rng(181);
	const uint8_t overrides[] = {0, 0x26, 0x2e, 0x36, 0x3e, 0x64, 0x65};
	const uint32_t override_base[] = {0, base_es, base_cs, base_ss, base_ds, base_fs, base_gs};
	unsigned long *gpr[8] = {&regs.ax, &regs.cx, &regs.dx, &regs.bx, &regs.sp, &regs.bp, &regs.si, &regs.di};

	for (int iter = 0; iter < 20000; iter++) {
		for (unsigned long *r : gpr)
			*r = rng();
		int ov = rng() % std::size(overrides);
		if (ov == 6 && !gs_usable())
			ov = 0;
		uint8_t modrm = rng() & 0xbf; // mod 0-2
		if ((modrm >> 6) == 3)
			modrm &= 0x7f;
		int mod = modrm >> 6, rm = modrm & 7;
		std::vector<uint8_t> b;
		if (overrides[ov])
			b.push_back(overrides[ov]);
		b.insert(b.end(), {0x8b, modrm});

		// The addressing rules, written out the way the manuals give them.
		uint32_t ea;
		bool stack = false;
		int32_t disp = 0;
		if (rm == 4) {
			uint8_t sib = rng();
			b.push_back(sib);
			int scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
			bool no_base = mod == 0 && base == 5;
			ea = (no_base ? 0 : *gpr[base]) + (index == 4 ? 0 : *gpr[index] << scale);
			stack = !no_base && (base == 4 || base == 5);
			if (no_base)
				disp = (int32_t)rng();
		} else if (mod == 0 && rm == 5) {
			ea = 0;
			disp = (int32_t)rng();
		} else {
			ea = *gpr[rm];
			stack = rm == 5;
		}
		if (mod == 1)
			disp = (int8_t)rng();
		if (mod == 2)
			disp = (int32_t)rng();
		int dbytes = mod == 1 ? 1 : (mod == 2 || disp) ? 4 : 0;
		if (mod == 0 && disp == 0 && ((rm == 5) || (rm == 4 && (b.back() & 7) == 5)))
			dbytes = 4;
		for (int i = 0; i < dbytes; i++)
			b.push_back((uint32_t)disp >> (8 * i));
		ea += disp;
		uint32_t seg = overrides[ov] ? override_base[ov] : stack ? base_ss : base_ds;

		struct insn insn;
		ASSERT_EQ(0, decode32(&insn, b));
		ASSERT_EQ(b.size(), insn.length);
		ASSERT_EQ((unsigned long)(uint32_t)(seg + ea), addr_of(&insn, &regs))
			<< "modrm " << std::hex << (int)modrm << " override " << (int)overrides[ov];
	}
}

TEST(insn_eval, addresses_match_a_model_of_16bit_addressing)
{
	entry_register_frame regs;
	flat_segments(&regs);
	std::mt19937 rng(1816);
	for (int iter = 0; iter < 5000; iter++) {
		regs.bx = rng(), regs.bp = rng(), regs.si = rng(), regs.di = rng();
		uint8_t modrm = rng() % 0xc0;
		int mod = modrm >> 6, rm = modrm & 7;
		std::vector<uint8_t> b = {0x67, 0x8b, modrm};
		const unsigned long *first[] = {&regs.bx, &regs.bx, &regs.bp, &regs.bp, &regs.si, &regs.di, &regs.bp, &regs.bx};
		const unsigned long *second[] = {&regs.si, &regs.di, &regs.si, &regs.di, nullptr, nullptr, nullptr, nullptr};
		uint32_t ea;
		bool stack;
		uint16_t disp = rng();
		if (mod == 0 && rm == 6) {
			ea = disp;
			stack = false;
		} else {
			ea = (*first[rm] & 0xffff) + (second[rm] ? *second[rm] & 0xffff : 0);
			stack = rm == 2 || rm == 3 || rm == 6;
			if (mod == 0)
				disp = 0;
			if (mod == 1)
				disp = (uint16_t)(int8_t)disp;
		}
		if (mod == 1)
			b.push_back(disp);
		if (mod == 2 || (mod == 0 && rm == 6))
			b.insert(b.end(), {(uint8_t)disp, (uint8_t)(disp >> 8)});
		if (!(mod == 0 && rm == 6))
			ea += disp;
		ea &= 0xffff;

		struct insn insn;
		ASSERT_EQ(0, decode32(&insn, b));
		ASSERT_EQ((unsigned long)((stack ? base_ss : base_ds) + ea), addr_of(&insn, &regs))
			<< "modrm " << std::hex << (int)modrm;
	}
}

TEST(insn_eval, segment_selection)
{
	entry_register_frame regs;
	flat_segments(&regs);
	regs.bp = 0x1000;
	regs.ax = 0x2000;
	regs.bx = 0x3000;
	static const struct {
		const char *what;
		std::vector<uint8_t> bytes;
		unsigned long want;
	} cases[] = {
		{"EBP base without override uses SS", {0x8b, 0x45, 0x10}, base_ss + 0x1010},
		{"EBP base with a DS override uses DS", {0x3e, 0x8b, 0x45, 0x10}, base_ds + 0x1010},
		{"EAX base uses DS", {0x8b, 0x00}, base_ds + 0x2000},
		{"an ES override", {0x26, 0x8b, 0x00}, base_es + 0x2000},
		{"a repeated override counts once", {0x26, 0x26, 0x8b, 0x00}, base_es + 0x2000},
		{"an override among other prefixes", {0xf0, 0xf3, 0x64, 0x8b, 0x00}, base_fs + 0x2000},
		{"two different overrides", {0x26, 0x64, 0x8b, 0x00}, no_addr},
		{"a register operand is its value", {0x8b, 0xc3}, base_ds + 0x3000},
		{"16-bit addressing cannot name AX", {0x67, 0x8b, 0xc0}, no_addr},
		{"16-bit register operand BP", {0x67, 0x8b, 0xc5}, base_ss + 0x1000},
		{"no ModRM, no address", {0xa4}, no_addr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		struct insn insn;
		ASSERT_EQ(0, decode32(&insn, c.bytes));
		EXPECT_EQ(c.want, addr_of(&insn, &regs));
	}
}

TEST(insn_eval, segment_limits_and_bad_selectors)
{
	entry_register_frame regs;
	flat_segments(&regs);
	struct insn insn;
	const std::vector<uint8_t> mov = {0x8b, 0x00}; // mov eax, [eax]
	ASSERT_EQ(0, decode32(&insn, mov));

	// Byte granularity: the limit is the last valid offset.
	test_gdt[sel_ds >> 3] = desc(base_ds, 0x1000, user_data, false, true);
	regs.ax = 0x1000;
	EXPECT_EQ(base_ds + 0x1000, addr_of(&insn, &regs));
	regs.ax = 0x1001;
	EXPECT_EQ(no_addr, addr_of(&insn, &regs));
	// Page granularity: limit * 4096 + 0xfff.
	test_gdt[sel_ds >> 3] = desc(base_ds, 0x1, user_data, true, true);
	regs.ax = 0x1fff;
	EXPECT_EQ(base_ds + 0x1fff, addr_of(&insn, &regs));
	regs.ax = 0x2000;
	EXPECT_EQ(no_addr, addr_of(&insn, &regs));
	// A limit of 0 is refused.
	test_gdt[sel_ds >> 3] = desc(base_ds, 0, user_data, false, true);
	regs.ax = 0;
	EXPECT_EQ(no_addr, addr_of(&insn, &regs));

	flat_segments(&regs);
	for (unsigned long bad : {0ul, 3ul, 32ul * 8 + 3, 0x87ul /* LDT */}) {
		regs.ds = bad;
		EXPECT_EQ(no_addr, addr_of(&insn, &regs)) << bad;
		EXPECT_EQ((unsigned long)-1, insn_get_seg_base(&regs, inat_seg_reg_ds)) << bad;
	}
}

TEST(insn_eval, segment_bases)
{
	entry_register_frame regs;
	flat_segments(&regs);
	// The high half of the saved CS carries entry markers.
	regs.cs |= 0x20000000;
	EXPECT_EQ(base_cs, insn_get_seg_base(&regs, inat_seg_reg_cs));
	EXPECT_EQ(base_ss, insn_get_seg_base(&regs, inat_seg_reg_ss));
	EXPECT_EQ(base_ds, insn_get_seg_base(&regs, inat_seg_reg_ds));
	EXPECT_EQ(base_es, insn_get_seg_base(&regs, inat_seg_reg_es));
	EXPECT_EQ(base_fs, insn_get_seg_base(&regs, inat_seg_reg_fs));
	if (gs_usable()) {
		EXPECT_EQ(base_gs, insn_get_seg_base(&regs, inat_seg_reg_gs));
	}
	EXPECT_EQ((unsigned long)-1, insn_get_seg_base(&regs, inat_seg_reg_default));
	EXPECT_EQ((unsigned long)-1, insn_get_seg_base(&regs, 42));
	// Every byte of the base is put together in the right place.
	test_gdt[sel_fs >> 3] = desc(0xa1b2c3d4, 0xfffff, user_data, true, true);
	EXPECT_EQ(0xa1b2c3d4ul, insn_get_seg_base(&regs, inat_seg_reg_fs));
}

TEST(insn_eval, code_segment_parameters)
{
	static const struct {
		const char *what;
		uint64_t d;
		int want;
	} cases[] = {
		{"16-bit code", desc(0, 0xffff, user_code, false, false), 0x22},
		{"32-bit code", desc(0, 0xfffff, user_code, true, true), 0x44},
		{"64-bit code", desc(0, 0xfffff, user_code, true, false, true), 0x84},
		{"L and D together", desc(0, 0xfffff, user_code, true, true, true), -EINVAL},
		{"a data segment", desc(0, 0xfffff, user_data, true, true), -EINVAL},
		{"a system descriptor", desc(0, 0x67, 0x89, false, false), -EINVAL},
	};
	entry_register_frame regs;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		flat_segments(&regs);
		test_gdt[sel_cs >> 3] = c.d;
		EXPECT_EQ(c.want, insn_get_code_seg_params(&regs));
	}
	flat_segments(&regs);
	regs.cs = 0;
	EXPECT_EQ(-EINVAL, insn_get_code_seg_params(&regs));
	regs.cs = 40 * 8 + 3;
	EXPECT_EQ(-EINVAL, insn_get_code_seg_params(&regs));
}

TEST(insn_eval, effective_ip_and_fetch)
{
	entry_register_frame regs;
	flat_segments(&regs);
	test_gdt[sel_cs >> 3] = desc(0x1000, 0xfffff, user_code, true, true);
	regs.ip = user_base - 0x1000 + 8;
	unsigned long ip;
	ASSERT_EQ(0, insn_get_effective_ip(&regs, &ip));
	EXPECT_EQ(user_base + 8, ip);

	for (size_t i = 0; i < sizeof(user_mem); i++)
		user_mem[i] = i;
	unsigned char buf[MAX_INSN_SIZE];
	EXPECT_EQ(MAX_INSN_SIZE, insn_fetch_from_user(&regs, buf));
	EXPECT_EQ(8, buf[0]);
	EXPECT_EQ(22, buf[14]);
	// Near the end of the mapped window only what is there is copied.
	regs.ip = user_base - 0x1000 + sizeof(user_mem) - 4;
	EXPECT_EQ(4, insn_fetch_from_user(&regs, buf));
	nmi_copies = 0;
	EXPECT_EQ(4, insn_fetch_from_user_inatomic(&regs, buf));
	EXPECT_EQ(1, nmi_copies);

	regs.cs = 0;
	EXPECT_EQ(-EINVAL, insn_get_effective_ip(&regs, &ip));
	EXPECT_EQ(-EINVAL, insn_fetch_from_user(&regs, buf));
	EXPECT_EQ(-EINVAL, insn_fetch_from_user_inatomic(&regs, buf));
}

TEST(insn_eval, decode_with_the_code_segment_sizes)
{
	entry_register_frame regs;
	flat_segments(&regs);
	unsigned char buf[MAX_INSN_SIZE] = {0xb8, 0x34, 0x12, 0x00, 0x00};
	struct insn insn;

	test_gdt[sel_cs >> 3] = desc(0, 0xffff, user_code, false, false);
	ASSERT_TRUE(insn_decode_from_regs(&insn, &regs, buf, 3));
	EXPECT_EQ(3, insn.length);
	EXPECT_EQ(2, insn.opnd_bytes);
	EXPECT_EQ(2, insn.addr_bytes);

	test_gdt[sel_cs >> 3] = desc(0, 0xfffff, user_code, true, true);
	EXPECT_FALSE(insn_decode_from_regs(&insn, &regs, buf, 3));
	ASSERT_TRUE(insn_decode_from_regs(&insn, &regs, buf, 5));
	EXPECT_EQ(5, insn.length);

	// No 64-bit code runs on this kernel; a data segment is no code at all.
	test_gdt[sel_cs >> 3] = desc(0, 0xfffff, user_code, true, false, true);
	EXPECT_FALSE(insn_decode_from_regs(&insn, &regs, buf, 5));
	test_gdt[sel_cs >> 3] = desc(0, 0xfffff, user_data, true, true);
	EXPECT_FALSE(insn_decode_from_regs(&insn, &regs, buf, 5));
}

TEST(insn_eval, user_instruction_from_fetch_to_address)
{
	// The path of the emulation of refused user instructions: fetch, decode
	// with the segment's sizes, find the memory operand.
	entry_register_frame regs;
	flat_segments(&regs);
	test_gdt[sel_cs >> 3] = desc(0, 0xfffff, user_code, true, true);
	const uint8_t smsw[] = {0x0f, 0x01, 0x64, 0x24, 0x10}; // smsw [esp+0x10]
	memcpy(user_mem, smsw, sizeof(smsw));
	regs.ip = user_base;
	regs.sp = 0xbfff0000;
	unsigned char buf[MAX_INSN_SIZE];
	int n = insn_fetch_from_user(&regs, buf);
	ASSERT_GT(n, 0);
	struct insn insn;
	ASSERT_TRUE(insn_decode_from_regs(&insn, &regs, buf, n));
	EXPECT_EQ(5, insn.length);
	EXPECT_EQ(60, insn_get_modrm_rm_off(&insn, &regs));
	EXPECT_EQ(base_ss + 0xbfff0010ul, addr_of(&insn, &regs));
}

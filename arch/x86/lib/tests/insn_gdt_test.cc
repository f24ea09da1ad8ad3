// Operand evaluation against the processor's own descriptor table: this
// program supplies no stand-in, so segment bases come through the
// descriptor-table register and the live GS selector, as in the kernel.
#include <gtest/gtest.h>

#include <cstring>

#include <omvek/errno.h>
#include <asm/insn-eval.h>

unsigned long _copy_from_user(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

unsigned long copy_from_user_nmi(void *to, const void *from, unsigned long n)
{
	memcpy(to, from, n);
	return 0;
}

namespace {

u16 read_selector_cs()
{
	u16 s;
	__asm__ __volatile__("mov %%cs, %0" : "=r"(s));
	return s;
}

u16 read_selector_ds()
{
	u16 s;
	__asm__ __volatile__("mov %%ds, %0" : "=r"(s));
	return s;
}

// The thread pointer the C library keeps at %gs:0 is the base of GS.
unsigned long gs_self_pointer()
{
	unsigned long p;
	__asm__ __volatile__("mov %%gs:0, %0" : "=r"(p));
	return p;
}

entry_register_frame this_programs_frame()
{
	entry_register_frame regs = {};
	regs.cs = read_selector_cs();
	regs.ds = regs.es = regs.ss = read_selector_ds();
	return regs;
}

} // namespace

TEST(insn_gdt, this_programs_segments)
{
	entry_register_frame regs = this_programs_frame();
	EXPECT_EQ(0x44, insn_get_code_seg_params(&regs));
	EXPECT_EQ(0ul, insn_get_seg_base(&regs, inat_seg_reg_cs));
	EXPECT_EQ(0ul, insn_get_seg_base(&regs, inat_seg_reg_ds));
	EXPECT_EQ(gs_self_pointer(), insn_get_seg_base(&regs, inat_seg_reg_gs));
}

TEST(insn_gdt, a_gs_operand_resolves_to_the_thread_pointer)
{
	entry_register_frame regs = this_programs_frame();
	regs.ax = 0x10;
	const uint8_t mov_gs[] = {0x65, 0x8b, 0x40, 0x04}; // mov eax, gs:[eax+4]
	struct insn insn;
	ASSERT_EQ(0, insn_decode(&insn, mov_gs, sizeof(mov_gs), INSN_MODE_32));
	EXPECT_EQ(gs_self_pointer() + 0x14, (unsigned long)insn_get_addr_ref(&insn, &regs));
}

TEST(insn_gdt, selectors_beyond_the_table)
{
	entry_register_frame regs = this_programs_frame();
	regs.ds = 0xfff3;
	EXPECT_EQ((unsigned long)-1, insn_get_seg_base(&regs, inat_seg_reg_ds));
	regs.cs = 0xfff3;
	EXPECT_EQ(-EINVAL, insn_get_code_seg_params(&regs));
}

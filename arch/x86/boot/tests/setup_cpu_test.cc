// The processor check against simulated processors: levels, missing
// features with their messages, and the vendor workarounds.
#include <gtest/gtest.h>
#include <string>

#include "arch/x86/boot/tests/setup_fake.h"

#include "arch/x86/boot/cmdline.cc"
#include "arch/x86/boot/cpucheck.cc"
#include "arch/x86/boot/cpuflags.cc"
#include "arch/x86/boot/printf.cc"
#include "arch/x86/boot/regs.cc"
#include "arch/x86/boot/strtox.cc"
#include "arch/x86/boot/tty.cc"

namespace {

constexpr u32 FPU = 1u << 0, PAE = 1u << 6, CX8 = 1u << 8, CMOV = 1u << 15;
constexpr u32 ALL_REQUIRED = FPU | PAE | CX8 | CMOV;

void vendor_regs(const char *v, fake::cpuid_regs &r)
{
	memcpy(&r.b, v, 4);
	memcpy(&r.d, v + 4, 4);
	memcpy(&r.c, v + 8, 4);
}

// A CPUID-capable processor of the given vendor, family, model and
// CPUID 1 EDX.
void make_cpu(const char *vendor, u32 family, u32 model, u32 edx, u32 max_ext = 0x80000008,
	      u32 ext_edx = 0)
{
	reset_setup_state();
	fake::toggleable_eflags = X86_EFLAGS_AC | X86_EFLAGS_ID;
	fake::cpuid_regs r0 = { 1, 0, 0, 0 };
	vendor_regs(vendor, r0);
	fake::cpuid_leaves[0] = r0;
	u32 ext_family = family > 15 ? family - 15 : 0;
	fake::cpuid_leaves[1] = { (ext_family << 20) | ((model >> 4) << 16) |
					  ((family > 15 ? 15 : family) << 8) | ((model & 15) << 4),
				  0, 0, edx };
	fake::cpuid_leaves[0x80000000] = { max_ext, 0, 0, 0 };
	fake::cpuid_leaves[0x80000001] = { 0, 0, 0, ext_edx };
}

// Runs the check as the main sequence does; returns whether it passed.
bool run_check()
{
	fake::screen.clear();
	return validate_cpu() == 0;
}

TEST(SetupCpu, GoodProcessorPasses)
{
	make_cpu("GenuineIntel", 6, 0x3a, ALL_REQUIRED | (1u << 25));
	EXPECT_TRUE(run_check());
	EXPECT_EQ(fake::screen, "");
	EXPECT_EQ(cpu.level, 6);
	EXPECT_EQ(cpu.family, 6);
	EXPECT_EQ(cpu.model, 0x3a); // extended model added from family 6 on
}

struct failing_cpu {
	const char *name;
	u32 toggleable;  // EFLAGS bits: AC 486+, ID with CPUID
	u32 family;
	u32 edx;
	const char *message;
};

TEST(SetupCpu, FailuresAndMessages)
{
	const failing_cpu cases[] = {
		{ "386 without coprocessor", 0, 0, 0,
		  "This kernel requires an i686 CPU, but only detected an i386 CPU.\r\n"
		  "This kernel requires the following features not present on the CPU:\r\n"
		  "fpu pae cx8 cmov \r\n" },
		{ "486 without CPUID", X86_EFLAGS_AC, 0, 0,
		  "This kernel requires an i686 CPU, but only detected an i486 CPU.\r\n"
		  "This kernel requires the following features not present on the CPU:\r\n"
		  "fpu pae cx8 cmov \r\n" },
		{ "Pentium", X86_EFLAGS_AC | X86_EFLAGS_ID, 5, FPU | CX8,
		  "This kernel requires an i686 CPU, but only detected an i586 CPU.\r\n"
		  "This kernel requires the following features not present on the CPU:\r\n"
		  "pae cmov \r\n" },
		{ "family 6 without CMOV", X86_EFLAGS_AC | X86_EFLAGS_ID, 6, FPU | PAE | CX8,
		  "This kernel requires the following features not present on the CPU:\r\n"
		  "cmov \r\n" },
		{ "family 5 with every feature", X86_EFLAGS_AC | X86_EFLAGS_ID, 5, ALL_REQUIRED,
		  "This kernel requires an i686 CPU, but only detected an i586 CPU.\r\n" },
	};
	for (const auto &c : cases) {
		if (c.toggleable & X86_EFLAGS_ID)
			make_cpu("CyrixInstead", c.family, 2, c.edx);
		else
			reset_setup_state();
		fake::toggleable_eflags = c.toggleable;
		fake::fpu_present = c.edx & FPU;
		EXPECT_FALSE(run_check()) << c.name;
		EXPECT_EQ(fake::screen, c.message) << c.name;
	}
}

// With CPUID, its leaf 1 is what counts for the coprocessor too.
TEST(SetupCpu, FpuProbeWithoutCpuid)
{
	reset_setup_state();
	fake::toggleable_eflags = X86_EFLAGS_AC;
	fake::fpu_present = true;
	EXPECT_FALSE(run_check());
	EXPECT_EQ(fake::screen,
		  "This kernel requires an i686 CPU, but only detected an i486 CPU.\r\n"
		  "This kernel requires the following features not present on the CPU:\r\n"
		  "pae cx8 cmov \r\n");
}

TEST(SetupCpu, LongModeIsLevel64)
{
	make_cpu("AuthenticAMD", 15, 0x2f, ALL_REQUIRED, 0x80000008, 1u << 29);
	EXPECT_TRUE(run_check());
	EXPECT_EQ(cpu.level, 64);
}

TEST(SetupCpu, PentiumMNeedsForcepae)
{
	for (const char *cmdline : { "quiet", "quiet forcepae" }) {
		bool force = strstr(cmdline, "forcepae");
		for (u32 model : { 9u, 13u }) {
			make_cpu("GenuineIntel", 6, model, ALL_REQUIRED & ~PAE);
			fake::put_string(0x20000, cmdline);
			boot_params.hdr.cmd_line_ptr = 0x20000;
			EXPECT_EQ(run_check(), force) << cmdline;
			if (force)
				EXPECT_EQ(fake::screen, "WARNING: Forcing PAE in CPU flags\r\n");
			else
				EXPECT_EQ(fake::screen,
					  "WARNING: PAE disabled. Use parameter 'forcepae' to enable at "
					  "your own risk!\r\n"
					  "This kernel requires the following features not present on the "
					  "CPU:\r\npae \r\n");
		}
	}
	// Another model is not a Pentium M: no forcing.
	make_cpu("GenuineIntel", 6, 8, ALL_REQUIRED & ~PAE);
	fake::put_string(0x20000, "forcepae");
	boot_params.hdr.cmd_line_ptr = 0x20000;
	EXPECT_FALSE(run_check());
	EXPECT_EQ(fake::screen.find("WARNING"), std::string::npos);
}

TEST(SetupCpu, CentaurCx8Switch)
{
	// The switch makes the processor report CMPXCHG8B.
	make_cpu("CentaurHauls", 6, 7, ALL_REQUIRED & ~CX8);
	fake::msrs[0x1107] = 0x100000000ull;
	fake::on_wrmsr = [](u32 msr, u64 v) {
		if (msr == 0x1107 && (v & 0x82) == 0x82)
			fake::cpuid_leaves[1].d |= CX8;
	};
	EXPECT_TRUE(run_check());
	ASSERT_EQ(fake::msr_writes.size(), 1u);
	EXPECT_EQ(fake::msr_writes[0].first, 0x1107u);
	EXPECT_EQ(fake::msr_writes[0].second, 0x100000082ull);

	// A model that takes the switch and still lacks CMPXCHG8B (QEMU's
	// "vendor=CentaurHauls,-cx8") is refused with the reason, not handed
	// to a kernel that would stop silently.
	make_cpu("CentaurHauls", 6, 7, ALL_REQUIRED & ~CX8);
	EXPECT_FALSE(run_check());
	EXPECT_EQ(fake::msr_writes.size(), 1u);
	const size_t head = fake::screen.find("This kernel requires the following features not present on the CPU:");
	ASSERT_NE(head, std::string::npos) << fake::screen;
	EXPECT_NE(fake::screen.find("cx8 ", head), std::string::npos) << fake::screen;

	// Too old a model: the switch is left alone.
	make_cpu("CentaurHauls", 6, 5, ALL_REQUIRED & ~CX8);
	EXPECT_FALSE(run_check());
	EXPECT_TRUE(fake::msr_writes.empty());
}

TEST(SetupCpu, TransmetaFeatureMask)
{
	make_cpu("GenuineTMx86", 6, 4, FPU | CX8);
	fake::msrs[0x80860004] = 0x1234000000ffull;
	// Opening the mask shows the real features in CPUID 1.
	fake::on_wrmsr = [](u32 msr, u64 v) {
		if (msr == 0x80860004)
			fake::cpuid_leaves[1].d = (u32)v == ~0u ? ALL_REQUIRED : (FPU | CX8);
	};
	EXPECT_TRUE(run_check());
	ASSERT_EQ(fake::msr_writes.size(), 2u);
	EXPECT_EQ(fake::msr_writes[0].second, 0x1234ffffffffull);
	EXPECT_EQ(fake::msr_writes[1].second, 0x1234000000ffull) << "mask not restored";
}

// The AMD switch only ever hides SSE: with a required feature missing it
// is left alone.
TEST(SetupCpu, AmdSwitchOnlyForSse)
{
	make_cpu("AuthenticAMD", 6, 8, FPU | CX8 | CMOV);
	fake::msrs[0xc0010015] = 0x8000;
	EXPECT_FALSE(run_check());
	EXPECT_TRUE(fake::msr_writes.empty());
}

} // namespace

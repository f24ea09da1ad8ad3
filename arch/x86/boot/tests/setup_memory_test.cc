// Memory detection through a scripted BIOS: the e820 walk and the two
// fallback size queries.
#include <gtest/gtest.h>
#include <vector>

#include "arch/x86/boot/tests/setup_fake.h"

#include "arch/x86/boot/memory.cc"
#include "arch/x86/boot/printf.cc"
#include "arch/x86/boot/regs.cc"
#include "arch/x86/boot/tty.cc"

// The 32-bit part of the image under test: 1 MiB + 0x10c000 bytes from its
// load address.
extern "C" const u32 code32_run_size = 0x10c000;

namespace {

constexpr u32 SMAP_SIG = 0x534d4150;

struct e820_script {
	std::vector<e820_entry> entries;
	int lose_signature_at = -1; // answer without "SMAP" from this call on
	int carry_at = -1;          // set the carry flag on this call
	bool last_ebx_zero = true;  // the final entry says "no more"
	int calls = 0;
};

// Installs an int 15h that answers e820 from the script, e801 and 88 as given.
void install_bios(e820_script &s, bool e801_carry, u16 ax, u16 bx, u16 cx, u16 dx, u16 ext_k)
{
	fake::bios = [&s, e801_carry, ax, bx, cx, dx, ext_k](u8 int_no, const biosregs &in,
							     biosregs &out) {
		out = in;
		ASSERT_EQ(int_no, 0x15);
		out.eflags &= ~X86_EFLAGS_CF;
		if (in.ax == 0xe820) {
			EXPECT_EQ(in.edx, SMAP_SIG);
			EXPECT_EQ(in.ecx, 20u);
			EXPECT_EQ(in.es, fake::ds_seg);
			int i = s.calls++;
			if (i == s.carry_at || i >= (int)s.entries.size()) {
				out.eflags |= X86_EFLAGS_CF;
				return;
			}
			// The buffer is at ES:DI (EDI: the host's pointer).
			memcpy((void *)(uintptr_t)in.edi, &s.entries[i], sizeof(e820_entry));
			out.eax = (s.lose_signature_at >= 0 && i >= s.lose_signature_at) ? 0 : SMAP_SIG;
			out.ebx = i + 1;
			if (i + 1 == (int)s.entries.size() && s.last_ebx_zero)
				out.ebx = 0;
		} else if (in.ax == 0xe801) {
			if (e801_carry)
				out.eflags |= X86_EFLAGS_CF;
			out.ax = ax;
			out.bx = bx;
			out.cx = cx;
			out.dx = dx;
		} else if (in.ah == 0x88) {
			out.ax = ext_k;
		} else {
			out.eflags |= X86_EFLAGS_CF;
		}
	};
}

std::vector<e820_entry> make_map(int n)
{
	std::vector<e820_entry> v;
	for (int i = 0; i < n; i++)
		v.push_back({ (u64)i << 20, 1u << 20, (u32)(i % 2 ? E820_TYPE_RESERVED : E820_TYPE_RAM) });
	return v;
}

} // namespace

TEST(SetupMemoryTable, Cases)
{
	struct {
		const char *name;
		int n;
		int lose_signature_at;
		int carry_at;
		bool last_ebx_zero;
		int expect_count;
	} cases[] = {
		{ "plain map", 6, -1, -1, true, 6 },
		{ "signature lost half-way", 6, 3, -1, true, 0 },
		{ "signature missing at once", 6, 0, -1, true, 0 },
		{ "carry ends the walk", 6, -1, 4, true, 4 },
		{ "no e820 at all", 0, -1, -1, true, 0 },
		{ "ebx never 0: stops at carry", 5, -1, -1, false, 5 },
		{ "more than 128 regions", 200, -1, -1, true, 128 },
	};
	for (const auto &c : cases) {
		reset_setup_state();
		e820_script s;
		s.entries = make_map(c.n);
		s.lose_signature_at = c.lose_signature_at;
		s.carry_at = c.carry_at;
		s.last_ebx_zero = c.last_ebx_zero;
		install_bios(s, true, 0, 0, 0, 0, 0);
		detect_memory_e820();
		EXPECT_EQ(boot_params.e820_entries, c.expect_count) << c.name;
		for (int i = 0; i < c.expect_count; i++) {
			EXPECT_EQ(boot_params.e820_table[i].addr, s.entries[i].addr) << c.name;
			EXPECT_EQ(boot_params.e820_table[i].size, s.entries[i].size) << c.name;
			EXPECT_EQ(boot_params.e820_table[i].type, s.entries[i].type) << c.name;
		}
		if (c.n == 200) {
			EXPECT_EQ(s.calls, 128) << "asked the BIOS past the table's end";
		}
	}
}

TEST(SetupMemoryTable, FallbackSizes)
{
	struct {
		const char *name;
		bool carry;
		u16 ax, bx, cx, dx;
		u32 alt_mem_k;
	} cases[] = {
		{ "answer in AX/BX, full 15 MiB", false, 15360, 0x1000, 0, 0, 0x1000 * 64 + 15360 },
		{ "answer in CX/DX wins", false, 1, 2, 15360, 100, 100 * 64 + 15360 },
		{ "less than 15 MiB", false, 4096, 0x1000, 0, 0, 4096 },
		{ "implausible AX", false, 15361, 0x1000, 0, 0, 0 },
		{ "carry: no answer", true, 15360, 0x1000, 0, 0, 0 },
	};
	for (const auto &c : cases) {
		reset_setup_state();
		e820_script s;
		install_bios(s, c.carry, c.ax, c.bx, c.cx, c.dx, 0xfc00);
		detect_memory();
		EXPECT_EQ(boot_params.alt_mem_k, c.alt_mem_k) << c.name;
		EXPECT_EQ(boot_params.screen_info.ext_mem_k, 0xfc00) << c.name;
		EXPECT_EQ(boot_params.e820_entries, 0) << c.name;
	}
}

// Too little RAM for the 32-bit part to run stops the setup program with
// the RAM that decompressing needs; enough for it leaves the rest to the
// decompressor, and so does a map the firmware did not give.
TEST(SetupMemoryTable, TooLittleForTheDecompressor)
{
	struct {
		u64 ram_end;		// RAM from 1 MiB up to here
		int e820_entries;
		bool stops;
	} cases[] = {
		{0x1e0000, 2, true},		// QEMU -m 2
		{0x20c000, 2, false},		// exactly the run size
		{0x2e0000, 2, false},		// -m 3: the decompressor judges
		{0x1e0000, 0, false},		// no map
	};
	for (const auto &c : cases) {
		reset_setup_state();
		boot_params.hdr.code32_start = 0x100000;
		boot_params.hdr.pref_address = 0x1000000;
		boot_params.hdr.init_size = 0x7c1000;
		boot_params.e820_entries = (u8)c.e820_entries;
		boot_params.e820_table[0] = {0, 0x9fc00, E820_TYPE_RAM};
		boot_params.e820_table[1] = {0x100000, c.ram_end - 0x100000, E820_TYPE_RAM};
		bool stopped = false;
		try {
			check_memory_for_decompressor();
		} catch (const fake::died &) {
			stopped = true;
		}
		EXPECT_EQ(stopped, c.stops) << std::hex << c.ram_end;
		if (c.stops)
			EXPECT_NE(fake::screen.find("Not enough memory to decompress the kernel: RAM up to 24 MiB needed"),
				  std::string::npos) << fake::screen;
		else
			EXPECT_EQ(fake::screen, "");
	}
}

// The boot-parameter record's cleaning, the RSDP scan and the message
// formatter.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "boot_test_support.h"

#include "arch/x86/boot/compressed/sanitize.cc"
#include "arch/x86/boot/compressed/printf.cc"

// The RSDP scan is pure; the rest of acpi.cc reads physical memory.
namespace boot {
void putstr(const char *s) {}
}
#include "arch/x86/boot/compressed/acpi.cc"

TEST(boot32_params, dirty_record_keeps_only_known_ranges)
{
	// The ranges a loader may fill, as (offset, length).
	static const struct {
		u32 off, len;
	} keep[] = {
		{ 0x000, 64 }, { 0x040, 20 }, { 0x058, 8 }, { 0x060, 16 }, { 0x080, 16 },
		{ 0x090, 16 }, { 0x0a0, 16 }, { 0x0b0, 16 }, { 0x1c0, 32 }, { 0x1e0, 4 },
		{ 0x1e4, 4 }, { 0x1e8, 1 }, { 0x1e9, 1 }, { 0x1ea, 1 }, { 0x290, 64 },
		{ 0x1ec, 1 }, { 0x1f1, 123 }, { 0x2d0, 2560 }, { 0xd00, 492 }, { 0x13c, 4 },
	};
	std::vector<bool> kept(4096, false);
	for (const auto &r : keep)
		for (u32 i = 0; i < r.len; i++)
			kept[r.off + i] = true;

	struct boot_params bp;
	u8 *raw = (u8 *)&bp;
	for (u32 i = 0; i < 4096; i++)
		raw[i] = (u8)(i * 13 + 1) | 1; // never 0
	bp.sentinel = 0xff;

	boot::sanitize_boot_params(&bp);
	for (u32 i = 0; i < 4096; i++) {
		u8 expect = kept[i] ? ((u8)(i * 13 + 1) | 1) : 0;
		ASSERT_EQ(expect, raw[i]) << "record offset 0x" << std::hex << i;
	}
	EXPECT_EQ(0, bp.sentinel);
	EXPECT_EQ(0u, bp.acpi_rsdp_addr);

	// A clean record (sentinel 0) is left alone, garbage and all.
	memset(raw, 0x5a, 4096);
	bp.sentinel = 0;
	boot::sanitize_boot_params(&bp);
	for (u32 i = 0; i < 4096; i++)
		ASSERT_EQ(i == 0x1ef ? 0 : 0x5a, raw[i]) << "record offset 0x" << std::hex << i;
}

namespace {

// An RSDP of the given revision at `off`, with valid checksums unless told
// otherwise.
void put_rsdp(std::vector<u8> &mem, u32 off, u8 revision, bool good20 = true, bool good36 = true)
{
	u8 *p = &mem[off];
	memset(p, 0, 36);
	memcpy(p, "RSD PTR ", 8);
	p[15] = revision;
	p[16] = 0x12;
	p[20] = 36;
	p[30] = 0x77;
	u8 sum = 0;
	for (int i = 0; i < 20; i++)
		sum += p[i];
	p[8] = (u8)(0 - sum) + (good20 ? 0 : 1);
	sum = 0;
	for (int i = 0; i < 36; i++)
		sum += p[i];
	p[32] = (u8)(0 - sum) + (good36 ? 0 : 1);
}

} // namespace

TEST(boot32_acpi, rsdp_scan_checks_signature_alignment_and_checksums)
{
	std::vector<u8> mem(0x400, 0);
	memcpy(&mem[0x08], "RSD PTR ", 8);         // not on a 16-byte boundary
	put_rsdp(mem, 0x40, 0, false);             // bad 20-byte checksum
	put_rsdp(mem, 0x80, 2, true, false);       // revision 2, bad extended checksum
	EXPECT_EQ(0u, boot::scan_mem_for_rsdp(mem.data(), mem.size()));

	put_rsdp(mem, 0x100, 0);
	EXPECT_EQ(0x101u, boot::scan_mem_for_rsdp(mem.data(), mem.size()));
	put_rsdp(mem, 0xc0, 2);
	EXPECT_EQ(0xc1u, boot::scan_mem_for_rsdp(mem.data(), mem.size()));

	// A revision-2 pointer whose 36 bytes do not fit in the area is not taken.
	std::vector<u8> edge(0x40, 0);
	put_rsdp(edge, 0x10, 2);
	EXPECT_EQ(0u, boot::scan_mem_for_rsdp(edge.data(), 0x30));
	EXPECT_EQ(0x11u, boot::scan_mem_for_rsdp(edge.data(), 0x40));
}

static const char *volatile no_string = nullptr;

TEST(boot32_printf, conversions_used_by_boot_messages)
{
	struct {
		std::string got;
		const char *expect;
	} cases[] = {
		{ [] { char b[64]; boot::snprintf(b, sizeof(b), "[%08lx,%08lx]: %lx", 0xabcdUL, 0x12345678UL, 0x80000001UL); return std::string(b); }(),
		  "[0000abcd,12345678]: 80000001" },
		{ [] { char b[64]; boot::snprintf(b, sizeof(b), "Mode %3u %c%c: Resolution %ux%u-%s%.0hhu", 7u, '*', ' ', 1024u, 768u, "rgb", 0); return std::string(b); }(),
		  "Mode   7 * : Resolution 1024x768-rgb" },
		{ [] { char b[64]; boot::snprintf(b, sizeof(b), "%s%.0hhu", "", 32); return std::string(b); }(),
		  "32" },
		{ [] { char b[64]; boot::snprintf(b, sizeof(b), "%d %i %d", INT_MIN, -5, 0); return std::string(b); }(),
		  "-2147483648 -5 0" },
		{ [] { char b[64]; boot::snprintf(b, sizeof(b), "%-4s|%4s|%.2s|%s", "ab", "cd", "efgh", no_string); return std::string(b); }(),
		  "ab  |  cd|ef|(null)" },
		{ [] { char b[64]; boot::snprintf(b, sizeof(b), "%#x %#o %X %llu %5.3d %%", 255u, 8u, 0xbeefu, 1ULL << 40, 7); return std::string(b); }(),
		  "0xff 010 BEEF 1099511627776   007 %" },
		{ [] { char b[64]; boot::snprintf(b, sizeof(b), "%*d|%-*d|%hd|%hhx", 4, 1, 3, 2, 70000, 0x1ff); return std::string(b); }(),
		  "   1|2  |4464|ff" },
	};
	for (const auto &c : cases)
		EXPECT_EQ(c.expect, c.got);

	char small[6];
	EXPECT_EQ(11, boot::snprintf(small, sizeof(small), "hello %s", "world"));
	EXPECT_STREQ("hello", small);
	EXPECT_EQ(3, boot::snprintf(nullptr, 0, "abc"));
}

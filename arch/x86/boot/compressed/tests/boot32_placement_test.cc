// Where the decompressor puts its work area and moved copy: inside RAM,
// never over the initrd, and a clear verdict when nothing fits.
#include <gtest/gtest.h>

#include <cstring>

#include "boot_test_support.h"

#include "arch/x86/boot/compressed/place.cc"

extern "C" const u32 z_needed_size = 0;
extern "C" const u32 z_work_size = 0;

namespace {

constexpr u32 MiB = 1u << 20;
constexpr u32 output = 16 * MiB;
constexpr u32 kernel = 18 * MiB;                 // the kernel's memory from output
constexpr u32 work = 16 * MiB + 0x40000;         // dictionary and slack
constexpr u32 image = 0x580000;                  // the decompressor with its zeroed area
constexpr u32 block = work + image;
constexpr u32 init_size = kernel + block;

// A record with QEMU's map for `mem` MiB (RAM below 640 KiB and from 1 MiB
// to 128 KiB below the top) and an initrd of rd_size bytes at rd_start.
boot_params record(u32 mem, u32 rd_start = 0, u32 rd_size = 0)
{
	boot_params bp;
	memset(&bp, 0, sizeof(bp));
	bp.e820_table[0] = { 0, 0x9fc00, E820_TYPE_RAM };
	bp.e820_table[1] = { 0x9fc00, 0x400, 2 };
	bp.e820_table[2] = { 0x100000, mem * MiB - 0x20000 - 0x100000, E820_TYPE_RAM };
	bp.e820_entries = 3;
	bp.hdr.ramdisk_image = rd_start;
	bp.hdr.ramdisk_size = rd_size;
	bp.hdr.init_size = init_size;
	return bp;
}

struct outcome {
	u32 status;
	u32 copy;
	u32 need_end;
};

outcome place(const boot_params &bp)
{
	boot::work_placement p = {};
	boot::place_work_area(&bp, output, kernel, work, image, bp.hdr.init_size, &p);
	return { p.status, p.copy, p.need_end };
}

// The work area and the copy, [copy - work, copy + image), stay clear of
// the initrd and inside RAM.
void expect_clear(const boot_params &bp, const outcome &o, const char *what)
{
	ASSERT_EQ(o.status, boot::PLACE_OK) << what;
	u64 start = o.copy - work, end = (u64)o.copy + image;
	u64 rd = bp.hdr.ramdisk_image, rd_end = rd + bp.hdr.ramdisk_size;
	EXPECT_GE(start, (u64)output + kernel) << what;
	EXPECT_TRUE(end <= rd || start >= rd_end) << what;
	EXPECT_LE(end, (u64)bp.e820_table[2].addr + bp.e820_table[2].size) << what;
	EXPECT_EQ(o.copy & 0xfff, 0u) << what;
}

} // namespace

TEST(boot32_placement, follows_the_kernel_when_memory_allows)
{
	boot_params bp = record(256);
	outcome o = place(bp);
	ASSERT_EQ(o.status, boot::PLACE_OK);
	EXPECT_EQ(o.copy, output + init_size - image) << "the copy ends where the init size ends";
}

TEST(boot32_placement, too_little_memory_names_what_is_needed)
{
	const u32 end = output + init_size;
	for (u32 mem : { 8u, 32u, end / MiB }) {
		outcome o = place(record(mem));
		EXPECT_EQ(o.status, boot::PLACE_NO_MEMORY) << mem;
		EXPECT_EQ(o.need_end, end) << mem;
	}
	// Just enough: the map reaches the end of the copy.
	boot_params bp = record(end / MiB + 1);
	EXPECT_EQ(place(bp).status, boot::PLACE_OK);
}

TEST(boot32_placement, a_map_entry_that_is_not_ram_is_not_used)
{
	boot_params bp = record(256);
	// A reserved hole in the middle of the work area's usual place.
	bp.e820_table[2].size = 40 * MiB - 0x100000;
	bp.e820_table[3] = { 40 * MiB, MiB, 2 };
	bp.e820_table[4] = { 41 * MiB, 215 * MiB, E820_TYPE_RAM };
	bp.e820_entries = 5;
	EXPECT_EQ(place(bp).status, boot::PLACE_NO_MEMORY);

	// RAM entries that meet end to end count as one range.
	bp.e820_table[3].type = E820_TYPE_RAM;
	EXPECT_EQ(place(bp).status, boot::PLACE_OK);
}

TEST(boot32_placement, the_initrd_is_never_covered)
{
	// QEMU puts the initrd at the top of RAM: the cases of the fault
	// reports, and initrds of every size around the block.
	struct {
		u32 mem, rd_size;
	} cases[] = {
		{ 60, 8 * MiB }, { 96, 64 * MiB }, { 128, 8 * MiB }, { 256, 200 * MiB }, { 80, 4 * MiB },
		{ 100, 30 * MiB },
	};
	for (auto c : cases) {
		u32 top = c.mem * MiB - 0x20000;
		boot_params bp = record(c.mem, (top - c.rd_size) & ~0xfffu, c.rd_size);
		outcome o = place(bp);
		std::string what = std::to_string(c.mem) + " MiB, initrd " + std::to_string(c.rd_size);
		if (o.status == boot::PLACE_OK)
			expect_clear(bp, o, what.c_str());
		else
			EXPECT_TRUE(o.status == boot::PLACE_NO_ROOM_BESIDE_INITRD ||
				    o.status == boot::PLACE_INITRD_OVER_KERNEL)
				<< what << ": status " << o.status;
	}

	// An initrd low in memory, right behind the kernel: the block goes
	// above it.
	boot_params bp = record(128, output + kernel, 4 * MiB);
	outcome o = place(bp);
	expect_clear(bp, o, "initrd behind the kernel");
	EXPECT_EQ(o.copy - work, output + kernel + 4 * MiB);
}

TEST(boot32_placement, a_low_initrd_never_puts_the_block_in_the_kernel)
{
	// An initrd at 4-8 MiB: the block above it would start at 8 MiB and
	// run into the kernel unpacked at 16 MiB. With room behind the kernel
	// the block goes there; without, the memory is missing.
	boot_params roomy = record(60, 4 * MiB, 4 * MiB);
	expect_clear(roomy, place(roomy), "60 MiB, initrd below the kernel");
	boot_params tight = record(50, 4 * MiB, 4 * MiB);
	EXPECT_EQ(place(tight).status, boot::PLACE_NO_MEMORY);
}

TEST(boot32_placement, no_room_beside_the_initrd_is_reported)
{
	// 60 MiB with a 20 MiB initrd at the top: neither below nor above it.
	u32 top = 60 * MiB - 0x20000;
	boot_params bp = record(60, (top - 20 * MiB) & ~0xfffu, 20 * MiB);
	outcome o = place(bp);
	EXPECT_EQ(o.status, boot::PLACE_NO_ROOM_BESIDE_INITRD);
	EXPECT_GT(o.need_end, bp.hdr.ramdisk_image + bp.hdr.ramdisk_size);
}

TEST(boot32_placement, an_initrd_inside_the_kernel_memory_is_refused)
{
	boot_params bp = record(256, output + MiB, MiB);
	EXPECT_EQ(place(bp).status, boot::PLACE_INITRD_OVER_KERNEL);

	// With too little RAM the loader puts the initrd at its top, inside
	// the kernel: the memory, not the initrd, is what to report.
	u32 mem = (output >> 20) + 3;
	boot_params small = record(mem, mem * MiB - 0x20000 - 0x1000, 0x59);
	EXPECT_EQ(place(small).status, boot::PLACE_NO_MEMORY);
}

TEST(boot32_placement, without_a_map_only_the_initrd_counts)
{
	boot_params bp = record(60, 50 * MiB, 8 * MiB);
	bp.e820_entries = 0;
	outcome o = place(bp);
	ASSERT_EQ(o.status, boot::PLACE_OK);
	EXPECT_TRUE((u64)o.copy + image <= 50 * MiB || o.copy - work >= 58 * MiB);
}

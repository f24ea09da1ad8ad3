// Where the decompressor's work area (the XZ dictionary and the decoder's
// other large blocks) and its moved copy go. The kernel is unpacked at the
// output address; the work area and the copy form one block above it, which
// must lie in memory the boot record's e820 map calls RAM and must never
// cover the initrd the record names.
//
// choose_work_area runs from the assembly head before the image has moved
// or applied its own fix-ups: nothing here may use a pointer stored in the
// image's data, and what it decides is kept in initialised data, which the
// move carries along.
#include "misc.h"

namespace boot {

// Initialised (not zero) data: the move copies it, the zero-initialised area
// is cleared afterwards.
work_placement work_place __attribute__((section(".data"))) = { PLACE_UNSET, 0, 0 };

static constexpr u64 page_mask = 0xfff;

// Whether [start, end) is covered by RAM entries of the map; entries may
// meet end to end. Without a map nothing is known and everything passes.
static bool range_is_ram(const struct boot_params *bp, u64 start, u64 end)
{
	u32 n = bp->e820_entries;

	if (!n)
		return true;
	if (n > E820_MAX_ENTRIES_ZEROPAGE)
		n = E820_MAX_ENTRIES_ZEROPAGE;
	while (start < end) {
		bool advanced = false;
		for (u32 i = 0; i < n; i++) {
			const struct e820_entry &e = bp->e820_table[i];
			if (e.type != E820_TYPE_RAM || start < e.addr || start >= e.addr + e.size)
				continue;
			start = e.addr + e.size;
			advanced = true;
			break;
		}
		if (!advanced)
			return false;
	}
	return true;
}

static bool overlaps(u64 a_start, u64 a_end, u64 b_start, u64 b_end)
{
	return a_start < b_end && b_start < a_end;
}

// Chooses the block for the work area and the copy. kernel_size is what the
// kernel needs from output, work_size the work area, image_size the whole
// image with its zero-initialised area, init_size the record's (the block
// reaches at least up to output + init_size when it follows the kernel).
// Fills *p and returns its status.
u32 place_work_area(const struct boot_params *bp, u32 output, u32 kernel_size, u32 work_size,
		    u32 image_size, u32 init_size, work_placement *p)
{
	const u64 kernel_end = (u64)output + kernel_size;
	const u64 block_size = ((u64)work_size + image_size + page_mask) & ~page_mask;
	u64 rd_start = bp->hdr.ramdisk_image, rd_end = rd_start + bp->hdr.ramdisk_size;

	if (!bp->hdr.ramdisk_image || !bp->hdr.ramdisk_size)
		rd_start = rd_end = 0;

	// Right behind the kernel, where a loader that reserved init_size
	// expects it; else just below the initrd, else just above it.
	u64 first = (kernel_end + page_mask) & ~page_mask;
	if ((u64)output + init_size > first + block_size)
		first = ((u64)output + init_size - block_size) & ~page_mask;
	u64 candidates[3] = { first, 0, 0 };
	u32 count = 1;
	if (rd_end) {
		if (rd_start >= block_size && ((rd_start - block_size) & ~page_mask) >= first)
			candidates[count++] = (rd_start - block_size) & ~page_mask;
		candidates[count++] = (rd_end + page_mask) & ~page_mask;
	}

	p->need_end = first + block_size > 0xffffffffULL ? 0xffffffffU : (u32)(first + block_size);
	p->copy = 0;
	if (rd_end && overlaps(output, kernel_end, rd_start, rd_end)) {
		// A loader fitting the initrd into too little RAM puts it in the
		// kernel's way; the missing memory is then the real reason.
		p->status = range_is_ram(bp, output, first + block_size) ? PLACE_INITRD_OVER_KERNEL
									: PLACE_NO_MEMORY;
		return p->status;
	}
	const bool kernel_in_ram = range_is_ram(bp, output, kernel_end);
	for (u32 i = 0; kernel_in_ram && i < count; i++) {
		u64 start = candidates[i], end = start + block_size;
		// The block above a low initrd may reach into the kernel's own
		// range, which the unpacking overwrites.
		if (end > 0x100000000ULL || overlaps(start, end, rd_start, rd_end) ||
		    overlaps(start, end, output, kernel_end) || !range_is_ram(bp, start, end))
			continue;
		p->copy = (u32)(start + block_size - (((u64)image_size + page_mask) & ~page_mask));
		p->status = PLACE_OK;
		return p->status;
	}
	if (!range_is_ram(bp, output, first + block_size)) {
		p->status = PLACE_NO_MEMORY;
	} else {
		// The memory is there, but the initrd sits in the way of every
		// placement: name the end a placement above it needs.
		u64 above = candidates[count - 1] + block_size;
		p->need_end = above > 0xffffffffULL ? 0xffffffffU : (u32)above;
		p->status = PLACE_NO_ROOM_BESIDE_INITRD;
	}
	return p->status;
}

} // namespace boot

// Called by the assembly head before it moves the image (on a small stack in
// the image's initialised data). Returns the address the copy starts at, or
// 0 when no placement fits: the image then runs where it is and
// extract_kernel reports why.
extern "C" u32 choose_work_area(const struct boot_params *bp, u32 output, u32 image_size)
{
	u32 kernel_size = z_needed_size;
	return boot::place_work_area(bp, output, kernel_size, z_work_size, image_size, bp->hdr.init_size,
				     &boot::work_place) == boot::PLACE_OK
		       ? boot::work_place.copy
		       : 0;
}

// The decompressor's main line: prepare the record and the console, unpack
// kernbody into place and hand back its entry address to the assembly head.
#include "misc.h"

namespace boot {

struct boot_params *boot_params_ptr;

// Prints the message, then " -- System halted", and stops for good.
void error(const char *msg)
{
	warn(msg);
	putstr(" -- System halted");
	for (;;)
		asm volatile("cli; hlt");
}

static void print_value(const char *name, u32 value)
{
	putstr(name);
	putstr(": 0x");
	puthex(value);
	putstr("\n");
}

static u32 mib_up(u32 addr)
{
	return (u32)(((u64)addr + (1u << 20) - 1) >> 20);
}

// Stops with the reason when the head found no place for the work area and
// the moved image.
static void report_placement(const work_placement *p, const struct boot_params *bp, const u8 *output)
{
	u32 rd = bp->hdr.ramdisk_image, out = (u32)(uintptr_t)output;

	switch (p->status) {
	case PLACE_OK:
		return;
	case PLACE_NO_MEMORY:
		panic("Not enough memory to decompress the kernel: RAM up to %u MiB needed", mib_up(p->need_end));
	case PLACE_INITRD_OVER_KERNEL:
		panic("The initrd at 0x%x-0x%x lies where the kernel is unpacked (0x%x-0x%x)", rd,
		      rd + bp->hdr.ramdisk_size, out, out + z_needed_size);
	case PLACE_NO_ROOM_BESIDE_INITRD:
		panic("No room for the decompressor beside the initrd: RAM up to %u MiB needed",
		      mib_up(p->need_end));
	default:
		error("Decompressor placement was not chosen");
	}
}

} // namespace boot

using namespace boot;

// Unpacks kernbody at output: the XZ stream is decoded into the output
// buffer, its ELF segments are moved to their places and its relocations
// are applied for the output address. virt_addr is the address kernbody's
// relocations are computed against; on this 32-bit system it is always the
// link-time load address, so only the physical output address matters.
// The XZ dictionary comes from big_heap, which the caller points at free
// memory beforehand. Returns the entry offset from output, or 0xFFFFFFFF
// after a decoding, loading or relocation failure has been reported through
// error.
u32 decompress_payload(u8 *output, u32 virt_addr, boot_error_fn error)
{
	u32 out_len;

	(void)virt_addr;
	if (!boot_heap.end)
		heap_init(&boot_heap, (uintptr_t)boot_heap_area, BOOT_HEAP_SIZE);

	int ret = xz_decode(input_data, input_len, output, z_needed_size, &out_len);
	if (ret) {
		error(xz_result_message(ret));
		return 0xFFFFFFFF;
	}
	if (out_len != output_len) {
		error("XZ-compressed data is corrupt");
		return 0xFFFFFFFF;
	}

	u32 entry_offset = parse_elf(output, output_len, z_needed_size, error);
	if (entry_offset == 0xFFFFFFFF)
		return 0xFFFFFFFF;
	if (!handle_relocations(output, (u32)(uintptr_t)output, output_len, kernel_reloc_span, error))
		return 0xFFFFFFFF;
	return entry_offset;
}

// Called by the assembly head from the relocated copy of this image, with
// the record the loader passed and the address kernbody is unpacked at.
// Returns kernbody's entry address.
u8 *extract_kernel(struct boot_params *bp, u8 *output)
{
	boot_params_ptr = bp;

	// This decompressor never randomises kernbody's placement.
	bp->hdr.loadflags &= ~KASLR_FLAG;

	if (mem_encrypt_requested())
		bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

	sanitize_boot_params(bp);

	console_reset();
	console_screen_init(bp);
	init_default_io_ops();
	console_init();

	bp->acpi_rsdp_addr = get_rsdp_addr();

	putstr("early console in extract_kernel\n");

	report_placement(&work_place, bp, output);

	heap_init(&boot_heap, (uintptr_t)boot_heap_area, BOOT_HEAP_SIZE);

	// Big allocations (the XZ dictionary) go into the work area the head
	// chose right below this image.
	heap_init(&big_heap, (uintptr_t)startup_32 - z_work_size, z_work_size);

	u32 needed_size = output_len > kernel_total_size ? output_len : kernel_total_size;
	print_value("input_data", (u32)(uintptr_t)input_data);
	print_value("input_len", input_len);
	print_value("output", (u32)(uintptr_t)output);
	print_value("output_len", output_len);
	print_value("kernel_total_size", kernel_total_size);
	print_value("needed_size", needed_size);

	if ((uintptr_t)output & 0x1fff)
		boot::error("Destination physical address inappropriately aligned");
	// Everything must stay reachable through kernbody's 1 GiB window less
	// the 128 MiB it keeps for other mappings.
	if (boot_heap.end > ((0U - __PAGE_OFFSET - (128U << 20) - 1) & 0x7fffffff))
		boot::error("Destination address too large");

	putstr("\nDecompressing Omvek... ");
	u32 entry_offset = decompress_payload(output, LOAD_PHYSICAL_ADDR, boot::error);
	putstr("done.\nBooting the kernel (entry_offset: 0x");
	puthex(entry_offset);
	putstr(").\n");

	return output + entry_offset;
}

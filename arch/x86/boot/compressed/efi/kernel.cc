// kernbody in firmware memory: its placement, the decompression with the
// decompressor the BIOS path uses, and making its text executable where the
// firmware protects loader memory.
#include "../misc.h"
#include "efistub.h"

static constexpr u32 KERNEL_ALLOC_ALIGN = 0x100000;
static constexpr u32 KERNEL_ALLOC_MIN = LOAD_PHYSICAL_ADDR;
static constexpr u32 KERNEL_ALLOC_MAX = 0x1fffffff;

static void decompress_error(const char *msg)
{
	stub_warn("Decompression failed: %s\n", msg);
}

// Lets the code in [start, start + size) run where firmware keeps loader
// memory read-only or non-executable: through the memory-attribute
// protocol when there is one (its failures fail), else by resetting
// protected system memory of the GCD map to plain write-back (failures
// there only warn and end the walk).
efi_status stub_unprotect_kernel_text(u32 start, u32 size)
{
	u64 rounded_start = start & ~(u64)(EFI_PAGE_SIZE - 1);
	u64 rounded_end = ((u64)start + size + EFI_PAGE_SIZE - 1) & ~(u64)(EFI_PAGE_SIZE - 1);
	u64 len = rounded_end - rounded_start;

	if (stub_memattr) {
		efi_status status = stub_memattr->set_memory_attributes(stub_memattr, rounded_start,
									len, EFI_MEMORY_RO);
		if (status != EFI_SUCCESS) {
			stub_warn("Failed to set EFI_MEMORY_RO attribute\n");
			return status;
		}
		status = stub_memattr->clear_memory_attributes(stub_memattr, rounded_start, len,
							       EFI_MEMORY_XP);
		if (status != EFI_SUCCESS)
			stub_warn("Failed to clear EFI_MEMORY_XP attribute\n");
		return status;
	}
	if (!stub_dxe)
		return EFI_SUCCESS;

	for (u64 addr = rounded_start; addr < rounded_end;) {
		efi_gcd_memory_space_desc desc;
		efi_status status = stub_dxe->get_memory_space_descriptor(addr, &desc);
		if (status != EFI_SUCCESS) {
			stub_warn("Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
				  (unsigned long)rounded_start, (unsigned long)rounded_end,
				  (unsigned long)status);
			break;
		}
		u64 next = desc.base_address + desc.length;
		// A descriptor that does not cover addr would make no progress.
		if (desc.base_address > addr || next <= addr)
			break;
		if (desc.gcd_memory_type == EFI_GCD_MEMORY_TYPE_SYSTEM_MEMORY &&
		    (desc.attributes & (EFI_MEMORY_RO | EFI_MEMORY_XP))) {
			u64 uend = next < rounded_end ? next : rounded_end;
			status = stub_dxe->set_memory_space_attributes(addr, uend - addr,
								       EFI_MEMORY_WB);
			if (status != EFI_SUCCESS) {
				stub_warn("Unable to unprotect memory range [%08lx,%08lx]: %lx\n",
					  (unsigned long)addr, (unsigned long)uend,
					  (unsigned long)status);
				break;
			}
		}
		addr = next;
	}
	return EFI_SUCCESS;
}

// Unpacks, loads and relocates kernbody into pages of loader code between
// 16 MiB and 512 MiB (the first suitable 1 MiB-aligned slot: placement is
// never randomised) and makes its text executable. *entry is kernbody's
// entry address. On failure nothing stays allocated.
efi_status stub_decompress_kernel(u32 *entry)
{
	u32 needed = output_len > kernel_total_size ? output_len : kernel_total_size;
	if (needed < z_needed_size)
		needed = z_needed_size;
	u32 alloc_size = (needed + 0x1fff) & ~0x1fffU;
	u32 addr, scratch;

	efi_status status = stub_random_alloc(alloc_size, KERNEL_ALLOC_ALIGN, &addr, 0,
					      EFI_LOADER_CODE, KERNEL_ALLOC_MIN, KERNEL_ALLOC_MAX);
	if (status != EFI_SUCCESS)
		return status;

	// The decoder's dictionary and work areas.
	status = stub_allocate_pages(z_work_size, &scratch, 0xffffffff);
	if (status != EFI_SUCCESS)
		goto free_kernel;
	boot::heap_init(&boot::big_heap, scratch, z_work_size);

	status = stub_load_canary_gdt();
	if (status == EFI_SUCCESS) {
		u32 offset = decompress_payload((u8 *)(uintptr_t)addr, LOAD_PHYSICAL_ADDR,
						decompress_error);
		stub_restore_gdt();
		status = offset == 0xFFFFFFFF ? EFI_LOAD_ERROR : EFI_SUCCESS;
		*entry = addr + offset;
	}
	boot::heap_init(&boot::big_heap, 0, 0);
	stub_free_pages(z_work_size, scratch);
	if (status != EFI_SUCCESS)
		goto free_kernel;

	status = stub_unprotect_kernel_text(addr, kernel_text_size);
	if (status != EFI_SUCCESS)
		goto free_kernel;
	return EFI_SUCCESS;

free_kernel:
	stub_free_pages(alloc_size, addr);
	return status;
}

// The XZ decoder reads its stack-protector canary through %gs:0x14, so it
// needs a segment of its own. While the firmware runs, its GDT is in use:
// the stub loads a copy of it with one more slot for that segment (every
// firmware selector stays valid) and goes back to the original afterwards.
#include "../misc.h"
#include "efistub.h"

struct __attribute__((packed)) desc_ptr {
	u16 limit;
	u32 base;
};

static desc_ptr saved_gdt;
static u8 *gdt_copy;

// Loads the extended copy and points the decoder glue at its new slot.
efi_status stub_load_canary_gdt()
{
	asm volatile("sgdt %0" : "=m"(saved_gdt));
	u32 size = ((u32)saved_gdt.limit + 1 + 7) & ~7U;
	if (size + 8 > 0x10000)
		return EFI_UNSUPPORTED;
	efi_status status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size + 8, (void **)&gdt_copy);
	if (status != EFI_SUCCESS)
		return status;
	memset(gdt_copy, 0, size + 8);
	memcpy(gdt_copy, (const void *)(uintptr_t)saved_gdt.base, (u32)saved_gdt.limit + 1);
	// 256 bytes of writable data, present; the decoder glue sets the base.
	static const u8 canary_desc[8] = { 0xff, 0, 0, 0, 0, 0x92, 0x40, 0 };
	memcpy(gdt_copy + size, canary_desc, sizeof(canary_desc));
	boot::xz_canary.desc = gdt_copy + size;
	boot::xz_canary.selector = (u16)size;

	desc_ptr p = { (u16)(size + 8 - 1), (u32)(uintptr_t)gdt_copy };
	asm volatile("lgdt %0" : : "m"(p) : "memory");
	return EFI_SUCCESS;
}

// Back to the firmware's own GDT.
void stub_restore_gdt()
{
	asm volatile("lgdt %0" : : "m"(saved_gdt) : "memory");
	boot::xz_canary.desc = nullptr;
	stub_bs()->free_pool(gdt_copy);
	gdt_copy = nullptr;
}

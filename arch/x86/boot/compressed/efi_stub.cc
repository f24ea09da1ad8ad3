// bootcrate as a UEFI application: the PE entry and the 32-bit hand-over
// entry lead to efi_stub_entry, which gathers what kernbody needs into the
// boot-parameter record, unpacks kernbody into firmware memory with the
// same decompressor the BIOS path uses, leaves boot services and jumps to
// kernbody. The assembly halves of the entries (efi_entry.S) apply this
// image's own fix-ups first, so everything here may use pointers freely;
// the final jump is assembly too.
#include "misc.h"
#include "efi/efistub.h"

namespace {

constexpr u32 ANY_ADDRESS = 0xffffffff;
constexpr u32 ALT_MEM_K = 32768;

struct exit_boot_struct {
	struct boot_params *bp;
	const stub_memory_map *map;
};

efi_status exit_boot_func(stub_memory_map *map, void *priv)
{
	exit_boot_struct *p = (exit_boot_struct *)priv;
	struct efi_info *ei = &p->bp->efi_info;

	ei->efi_loader_signature = EFI32_LOADER_SIGNATURE;
	ei->efi_systab = (u32)(uintptr_t)stub_systab;
	ei->efi_systab_hi = 0;
	ei->efi_memdesc_size = map->desc_size;
	ei->efi_memdesc_version = map->desc_ver;
	ei->efi_memmap = (u32)(uintptr_t)map->map;
	ei->efi_memmap_hi = 0;
	ei->efi_memmap_size = map->map_size;
	p->map = map;
	return EFI_SUCCESS;
}

// Leaves boot services with the memory map recorded in the record's EFI
// information and converted into its e820 table. The extended-e820 node is
// allocated beforehand when the map has more descriptors than the record
// can take with room to spare.
efi_status exit_boot(struct boot_params *bp, efi_handle handle)
{
	struct setup_data *e820ext = nullptr;
	u32 e820ext_size = 0;
	stub_memory_map *map;

	efi_status status = stub_get_memory_map(&map, false);
	if (status != EFI_SUCCESS)
		return status;
	u32 nr_desc = map->map_size / map->desc_size;
	stub_bs()->free_pool(map);
	if (nr_desc > STUB_E820_SLOTS_IN_RECORD) {
		u32 nr_ext = nr_desc - STUB_E820_SLOTS_IN_RECORD;
		e820ext_size = sizeof(struct setup_data) + nr_ext * sizeof(struct e820_entry);
		status = stub_bs()->allocate_pool(EFI_LOADER_DATA, e820ext_size, (void **)&e820ext);
		if (status != EFI_SUCCESS)
			return status;
	}

	exit_boot_struct priv = { bp, nullptr };
	status = stub_exit_boot_services(handle, &priv, exit_boot_func);
	if (status != EFI_SUCCESS)
		return status;

	// Boot services are gone: no firmware calls from here on.
	bp->alt_mem_k = ALT_MEM_K;
	return stub_setup_e820(bp, priv.map, e820ext, e820ext_size);
}

bool systab_valid(const efi_system_table *systab)
{
	return systab && systab->hdr.signature == EFI_SYSTEM_TABLE_SIGNATURE;
}

void start_console(efi_system_table *systab)
{
	boot::console_reset();
	stub_systab = systab;
	boot::console_hook = stub_puts;
}

efi_status exit_image(efi_handle handle, efi_status status)
{
	stub_bs()->exit(handle, status, 0, nullptr);
	// Only a handle that is no started image comes back here.
	return status;
}

} // namespace

// The common path of both entries with a record the caller filled. Does
// not return on success; on failure it reports and exits the image with the
// status, and returns that status only when the firmware refuses the exit
// (the hand-over caller's handle need not be an image).
extern "C" efi_status efi_stub_entry(efi_handle handle, efi_system_table *systab,
				     struct boot_params *bp)
{
	u32 kernel_entry = 0;
	stub_initrd *initrd = nullptr;
	efi_status status;

	if (!systab_valid(systab))
		return EFI_INVALID_PARAMETER;
	stub_systab = systab;
	stub_image_handle = handle;

	stub_dxe = (efi_dxe_services_table *)stub_config_table(DXE_SERVICES_TABLE_GUID);
	if (stub_dxe && stub_dxe->hdr.signature != EFI_DXE_SERVICES_TABLE_SIGNATURE) {
		stub_warn("Ignoring DXE services table: invalid signature\n");
		stub_dxe = nullptr;
	}
	if (stub_bs()->locate_protocol(&MEMORY_ATTRIBUTE_PROTOCOL_GUID, nullptr,
				       (void **)&stub_memattr) != EFI_SUCCESS)
		stub_memattr = nullptr;

	// A command line above 4 GiB (a loader's) cannot be read here.
	status = stub_parse_options(bp->ext_cmd_line_ptr
					    ? nullptr
					    : (const char *)(uintptr_t)bp->hdr.cmd_line_ptr);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to parse options\n");
		goto fail;
	}
	if (stub_opts.mem_encrypt > 0)
		bp->hdr.xloadflags |= XLF_MEM_ENCRYPTION;

	status = stub_decompress_kernel(&kernel_entry);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to decompress kernel\n");
		goto fail;
	}

	status = stub_load_initrd(stub_image, bp->hdr.initrd_addr_max, ANY_ADDRESS, &initrd);
	if (status != EFI_SUCCESS)
		goto fail;
	if (initrd && initrd->size) {
		bp->hdr.ramdisk_image = initrd->base;
		bp->hdr.ramdisk_size = initrd->size;
		bp->ext_ramdisk_image = 0;
		bp->ext_ramdisk_size = 0;
	}

	if (!bp->secure_boot)
		bp->secure_boot = stub_get_secureboot();
	stub_enable_reset_attack_mitigation();
	stub_random_seed();
	stub_tpm_event_log();
	stub_setup_graphics(bp);
	stub_setup_pci_roms(bp);

	status = exit_boot(bp, handle);
	if (status != EFI_SUCCESS) {
		stub_err("exit_boot() failed!\n");
		goto fail;
	}
	efi_enter_kernel(kernel_entry, bp);

fail:
	stub_err("efi_stub_entry() failed!\n");
	return exit_image(handle, status);
}

// Called by efi_pe_entry (efi_entry.S) when the firmware starts this image:
// a fresh record with the command line from the load options. Returns only
// on failure, with the status the image exits with.
extern "C" efi_status efi_pe_entry_c(efi_handle handle, efi_system_table *systab)
{
	efi_loaded_image *image;
	u32 bp_addr;
	int cmdline_len;

	stub_reset_state();
	if (!systab_valid(systab))
		return EFI_INVALID_PARAMETER;
	start_console(systab);
	stub_image_handle = handle;

	efi_status status = stub_bs()->handle_protocol(handle, &LOADED_IMAGE_PROTOCOL_GUID,
						       (void **)&image);
	if (status != EFI_SUCCESS || !image) {
		stub_err("Failed to get handle for LOADED_IMAGE_PROTOCOL\n");
		return exit_image(handle, status != EFI_SUCCESS ? status : EFI_LOAD_ERROR);
	}
	stub_image = image;

	status = stub_allocate_pages(sizeof(struct boot_params), &bp_addr, ANY_ADDRESS);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to allocate memory for the boot parameters\n");
		return exit_image(handle, status);
	}
	struct boot_params *bp = (struct boot_params *)(uintptr_t)bp_addr;
	memset(bp, 0, sizeof(*bp));
	bp->hdr.root_flags = 1;
	bp->hdr.vid_mode = 0xffff;
	bp->hdr.type_of_loader = LOADER_TYPE_EFI_STUB;
	bp->hdr.initrd_addr_max = 0x7fffffff;

	char *cmdline = stub_convert_cmdline(image, &cmdline_len);
	if (!cmdline) {
		stub_free_pages(sizeof(struct boot_params), bp_addr);
		return exit_image(handle, EFI_OUT_OF_RESOURCES);
	}
	bp->hdr.cmd_line_ptr = (u32)(uintptr_t)cmdline;
	bp->ext_cmd_line_ptr = 0;

	return efi_stub_entry(handle, systab, bp);
}

// Called by efi32_stub_entry (efi_entry.S) for a loader that filled the
// record itself and calls the hand-over entry.
extern "C" efi_status efi_handover_entry_c(efi_handle handle, efi_system_table *systab,
					   struct boot_params *bp)
{
	stub_reset_state();
	if (!systab_valid(systab) || !bp)
		return EFI_INVALID_PARAMETER;
	start_console(systab);
	return efi_stub_entry(handle, systab, bp);
}

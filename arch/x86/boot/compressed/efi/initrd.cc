// The initial RAM disk: from a boot loader's load-file-2 protocol on the
// initrd media device path, or from the files named by "initrd=" options.
// Either way it is published as a configuration table for the kernel.
#include "../misc.h"
#include "efistub.h"

// The vendor media path the loader installs its protocol on, with its end node.
static const struct {
	efi_vendor_dev_path vendor;
	efi_device_path end;
} __attribute__((packed)) initrd_dev_path = {
	{ { EFI_DEV_MEDIA, EFI_DEV_MEDIA_VENDOR, sizeof(efi_vendor_dev_path) },
	  OMVEK_EFI_INITRD_MEDIA_GUID },
	{ EFI_DEV_END_PATH, EFI_DEV_END_ENTIRE, sizeof(efi_device_path) },
};

// EFI_NOT_FOUND when no loader offers the initrd that way.
static efi_status load_initrd_dev_path(stub_initrd *initrd, u32 max)
{
	efi_device_path *dp = (efi_device_path *)&initrd_dev_path;
	efi_load_file2_protocol *lf2;
	efi_handle handle;
	efi_uintn size = 0;
	u32 base;

	efi_status status = stub_bs()->locate_device_path(&LOAD_FILE2_PROTOCOL_GUID, &dp, &handle);
	if (status != EFI_SUCCESS)
		return status;
	status = stub_bs()->handle_protocol(handle, &LOAD_FILE2_PROTOCOL_GUID, (void **)&lf2);
	if (status != EFI_SUCCESS)
		return status;

	status = lf2->load_file(lf2, dp, false, &size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return EFI_LOAD_ERROR;
	if (!size) {
		initrd->base = initrd->size = 0;
		return EFI_SUCCESS;
	}
	status = stub_allocate_pages(size, &base, max);
	if (status != EFI_SUCCESS)
		return status;

	efi_uintn room = size;
	status = lf2->load_file(lf2, dp, false, &size, (void *)(uintptr_t)base);
	if (status == EFI_SUCCESS && size > room)
		status = EFI_BAD_BUFFER_SIZE;
	if (status != EFI_SUCCESS) {
		stub_free_pages(room, base);
		return status;
	}
	initrd->base = base;
	initrd->size = size;
	return EFI_SUCCESS;
}

// Loads the initrd (unless "noinitrd" was given) below soft_limit where the
// files allow, never above hard_limit, and installs its record as a
// configuration table; *out is that record, or stays null when there is no
// initrd. The "initrd=" files are only read for an image started by the
// firmware (image non-null). A failure is reported and nothing of it stays
// allocated.
efi_status stub_load_initrd(efi_loaded_image *image, u32 soft_limit, u32 hard_limit,
			    stub_initrd **out)
{
	stub_initrd initrd = {}, *tbl;

	if (stub_opts.noinitrd)
		return EFI_SUCCESS;

	efi_status status = load_initrd_dev_path(&initrd, hard_limit);
	if (status == EFI_SUCCESS) {
		stub_info("Loaded initrd from OMVEK_EFI_INITRD_MEDIA_GUID device path\n");
		if (initrd.size &&
		    stub_measure_tagged_event(initrd.base, initrd.size, STUB_EVENT_INITRD) ==
			    EFI_SUCCESS)
			stub_info("Measured initrd data into PCR 9\n");
	} else if (status == EFI_NOT_FOUND) {
		if (!image)
			return EFI_SUCCESS;
		status = stub_load_cmdline_files(image, u"initrd=", sizeof(u"initrd=") - 2,
						 soft_limit, hard_limit, &initrd.base, &initrd.size);
		if (status == EFI_NOT_READY)
			return EFI_SUCCESS;
		if (status == EFI_SUCCESS)
			stub_info("Loaded initrd from command line option\n");
	}
	if (status != EFI_SUCCESS)
		goto failed;

	status = stub_bs()->allocate_pool(EFI_LOADER_DATA, sizeof(initrd), (void **)&tbl);
	if (status != EFI_SUCCESS)
		goto free_initrd;
	*tbl = initrd;
	status = stub_bs()->install_configuration_table(&OMVEK_EFI_INITRD_MEDIA_GUID, tbl);
	if (status != EFI_SUCCESS)
		goto free_tbl;
	if (out)
		*out = tbl;
	return EFI_SUCCESS;

free_tbl:
	stub_bs()->free_pool(tbl);
free_initrd:
	stub_free_pages(initrd.size, initrd.base);
failed:
	stub_err("Failed to load initrd: 0x%lx\n", (unsigned long)status);
	return status;
}

// PCI work of the EFI stub: handing the devices' option ROMs to the kernel
// as setup-data nodes, and stopping DMA of bridges before the kernel runs.
#include "../misc.h"
#include "efistub.h"

#define PCI_VENDOR_ID 0x00
#define PCI_DEVICE_ID 0x02
#define PCI_COMMAND 0x04
#define PCI_COMMAND_MASTER 0x4
#define PCI_CLASS_DEVICE 0x0a
#define PCI_CLASS_DISPLAY_VGA 0x0300
#define PCI_CLASS_BRIDGE_PCI 0x0604

#define PCI_ROM_MAX (16U << 20)

// A setup-data node of type 3: the ROM of one device with its identity.
struct pci_setup_rom {
	u64 next; // the setup-data node header
	u32 type;
	u32 len;
	u16 vendor;
	u16 devid;
	u64 pcilen;
	u32 segment;
	u32 bus;
	u32 device;
	u32 function;
	u8 romdata[];
} __attribute__((packed));
static_assert(sizeof(pci_setup_rom) == 16 + 28);

// Appends node (its next already 0) to the record's setup-data list. A list
// a loader built with a node beyond 4 GiB or with a cycle (more nodes than
// memory could hold) cannot be walked to its end: false, nothing appended.
bool stub_append_setup_data(struct boot_params *bp, struct setup_data *node)
{
	u64 next = bp->hdr.setup_data;
	struct setup_data *last = nullptr;

	for (u32 n = 0; next; n++) {
		if (next > 0xffffffffULL || n >= 0x10000)
			return false;
		last = (struct setup_data *)(uintptr_t)next;
		next = last->next;
	}
	if (last)
		last->next = (u32)(uintptr_t)node;
	else
		bp->hdr.setup_data = (u32)(uintptr_t)node;
	return true;
}

static efi_status preserve_pci_rom_image(efi_pci_io_protocol *pci, pci_setup_rom **out)
{
	u64 romsize = pci->romsize;
	pci_setup_rom *rom;

	if (!pci->romimage || !romsize || romsize > PCI_ROM_MAX)
		return EFI_INVALID_PARAMETER;
	u32 size = (u32)romsize + sizeof(*rom);
	efi_status status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&rom);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to allocate memory for 'rom'\n");
		return status;
	}
	memset(rom, 0, sizeof(*rom));
	rom->type = SETUP_PCI;
	rom->len = size - sizeof(struct setup_data);
	rom->pcilen = romsize;

	u16 id;
	status = pci->pci_read(pci, EFI_PCI_IO_WIDTH_U16, PCI_VENDOR_ID, 1, &id);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to read rom->vendor\n");
		goto free_struct;
	}
	rom->vendor = id;
	status = pci->pci_read(pci, EFI_PCI_IO_WIDTH_U16, PCI_DEVICE_ID, 1, &id);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to read rom->devid\n");
		goto free_struct;
	}
	rom->devid = id;

	efi_uintn seg, bus, dev, func;
	status = pci->get_location(pci, &seg, &bus, &dev, &func);
	if (status != EFI_SUCCESS)
		goto free_struct;
	rom->segment = seg;
	rom->bus = bus;
	rom->device = dev;
	rom->function = func;
	memcpy(rom->romdata, pci->romimage, (u32)romsize);
	*out = rom;
	return EFI_SUCCESS;

free_struct:
	stub_bs()->free_pool(rom);
	return status;
}

// Copies the option ROM of every PCI device that has one (at most 16 MiB)
// into a type-3 setup-data node at the end of the record's list. Devices
// whose identity cannot be read are skipped.
void stub_setup_pci_roms(struct boot_params *bp)
{
	efi_handle *handles = nullptr;
	efi_uintn size = 0;

	efi_status status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &PCI_IO_PROTOCOL_GUID,
						     nullptr, &size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL)
		return;
	status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&handles);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to allocate memory for 'pci_handle'\n");
		return;
	}
	status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &PCI_IO_PROTOCOL_GUID, nullptr,
					  &size, handles);
	if (status == EFI_SUCCESS) {
		for (u32 i = 0; i < size / sizeof(efi_handle); i++) {
			efi_pci_io_protocol *pci;
			pci_setup_rom *rom;

			if (stub_bs()->handle_protocol(handles[i], &PCI_IO_PROTOCOL_GUID,
						       (void **)&pci) != EFI_SUCCESS ||
			    !pci)
				continue;
			if (preserve_pci_rom_image(pci, &rom) != EFI_SUCCESS)
				continue;
			if (!stub_append_setup_data(bp, (struct setup_data *)rom))
				stub_bs()->free_pool(rom);
		}
	}
	stub_bs()->free_pool(handles);
}

// Disconnects the drivers of every device behind a bridge (bus number not
// 0) except display controllers, then clears bus mastering on every
// PCI-to-PCI bridge, so that no device writes into memory the kernel is
// about to own.
void stub_disable_bridge_busmaster()
{
	efi_handle *handles = nullptr;
	efi_uintn size = 0;
	u16 class_code, command;

	efi_status status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &PCI_IO_PROTOCOL_GUID,
						     nullptr, &size, nullptr);
	if (status != EFI_BUFFER_TOO_SMALL) {
		if (status != EFI_SUCCESS && status != EFI_NOT_FOUND)
			stub_err("Failed to locate PCI I/O handles'\n");
		return;
	}
	status = stub_bs()->allocate_pool(EFI_LOADER_DATA, size, (void **)&handles);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to allocate memory for 'pci_handle'\n");
		return;
	}
	status = stub_bs()->locate_handle(EFI_LOCATE_BY_PROTOCOL, &PCI_IO_PROTOCOL_GUID, nullptr,
					  &size, handles);
	if (status != EFI_SUCCESS) {
		stub_err("Failed to locate PCI I/O handles'\n");
		goto free_handle;
	}

	for (u32 i = 0; i < size / sizeof(efi_handle); i++) {
		efi_pci_io_protocol *pci;
		efi_uintn segment, bus, device, func;

		if (stub_bs()->handle_protocol(handles[i], &PCI_IO_PROTOCOL_GUID, (void **)&pci) !=
			    EFI_SUCCESS ||
		    !pci)
			continue;
		if (pci->get_location(pci, &segment, &bus, &device, &func) != EFI_SUCCESS || !bus)
			continue;
		if (pci->pci_read(pci, EFI_PCI_IO_WIDTH_U16, PCI_CLASS_DEVICE, 1, &class_code) !=
			    EFI_SUCCESS ||
		    class_code == PCI_CLASS_DISPLAY_VGA)
			continue;
		stub_bs()->disconnect_controller(handles[i], nullptr, nullptr);
	}

	for (u32 i = 0; i < size / sizeof(efi_handle); i++) {
		efi_pci_io_protocol *pci;

		if (stub_bs()->handle_protocol(handles[i], &PCI_IO_PROTOCOL_GUID, (void **)&pci) !=
			    EFI_SUCCESS ||
		    !pci)
			continue;
		if (pci->pci_read(pci, EFI_PCI_IO_WIDTH_U16, PCI_CLASS_DEVICE, 1, &class_code) !=
			    EFI_SUCCESS ||
		    class_code != PCI_CLASS_BRIDGE_PCI)
			continue;
		if (pci->pci_read(pci, EFI_PCI_IO_WIDTH_U16, PCI_COMMAND, 1, &command) !=
			    EFI_SUCCESS ||
		    !(command & PCI_COMMAND_MASTER))
			continue;
		command &= ~PCI_COMMAND_MASTER;
		if (pci->pci_write(pci, EFI_PCI_IO_WIDTH_U16, PCI_COMMAND, 1, &command) !=
		    EFI_SUCCESS)
			stub_err("Failed to disable PCI busmastering\n");
	}

free_handle:
	stub_bs()->free_pool(handles);
}

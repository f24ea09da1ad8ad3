// The kernel's e820 table from the firmware's memory map, made after the
// exit from boot services.
#include "../misc.h"
#include "efistub.h"

// The e820 type of an EFI memory type; 0 for types the kernel does not see.
static u32 e820_type_of(u32 efi_type)
{
	switch (efi_type) {
	case EFI_RESERVED_TYPE:
	case EFI_RUNTIME_SERVICES_CODE:
	case EFI_RUNTIME_SERVICES_DATA:
	case EFI_MEMORY_MAPPED_IO:
	case EFI_MEMORY_MAPPED_IO_PORT_SPACE:
	case EFI_PAL_CODE:
		return E820_TYPE_RESERVED;
	case EFI_UNUSABLE_MEMORY:
		return E820_TYPE_UNUSABLE;
	case EFI_ACPI_RECLAIM_MEMORY:
		return E820_TYPE_ACPI;
	case EFI_LOADER_CODE:
	case EFI_LOADER_DATA:
	case EFI_BOOT_SERVICES_CODE:
	case EFI_BOOT_SERVICES_DATA:
	case EFI_CONVENTIONAL_MEMORY:
		return E820_TYPE_RAM;
	case EFI_ACPI_MEMORY_NVS:
		return E820_TYPE_NVS;
	case EFI_PERSISTENT_MEMORY:
		return E820_TYPE_PMEM;
	default:
		return 0;
	}
}

// Walks the map in order; a descriptor that continues the previous entry
// (same type, starting where it ends) extends it. The first 128 entries
// fill the record; the rest go into e820ext (e820ext_size bytes with its
// header), which then becomes a type-1 node at the end of the record's
// setup-data list. Descriptors whose range wraps past 2^64 are dropped.
efi_status stub_setup_e820(struct boot_params *bp, const stub_memory_map *map,
			   struct setup_data *e820ext, u32 e820ext_size)
{
	struct e820_entry *entry = bp->e820_table, *prev = nullptr;
	u32 nr_entries = 0;
	u32 nr_desc = map->map_size / map->desc_size;
	u32 ext_room = e820ext && e820ext_size > sizeof(*e820ext)
			       ? (e820ext_size - sizeof(*e820ext)) / sizeof(struct e820_entry)
			       : 0;

	for (u32 i = 0; i < nr_desc; i++) {
		efi_memory_desc d;
		memcpy(&d, map->map + i * map->desc_size, sizeof(d));

		u32 type = e820_type_of(d.type);
		if (!type || d.num_pages > (~0ULL >> EFI_PAGE_SHIFT))
			continue;
		u64 size = d.num_pages << EFI_PAGE_SHIFT;
		if (size && d.phys_addr + size - 1 < d.phys_addr)
			continue;

		if (prev && prev->type == type && prev->addr + prev->size == d.phys_addr) {
			prev->size += size;
			continue;
		}
		if (nr_entries >= E820_MAX_ENTRIES_ZEROPAGE &&
		    nr_entries - E820_MAX_ENTRIES_ZEROPAGE >= ext_room)
			return EFI_BUFFER_TOO_SMALL;
		if (nr_entries == E820_MAX_ENTRIES_ZEROPAGE)
			entry = (struct e820_entry *)e820ext->data;
		entry->addr = d.phys_addr;
		entry->size = size;
		entry->type = type;
		prev = entry++;
		nr_entries++;
	}

	if (nr_entries > E820_MAX_ENTRIES_ZEROPAGE) {
		u32 nr_ext = nr_entries - E820_MAX_ENTRIES_ZEROPAGE;
		e820ext->next = 0;
		e820ext->type = SETUP_E820_EXT;
		e820ext->len = nr_ext * sizeof(struct e820_entry);
		if (!stub_append_setup_data(bp, e820ext))
			return EFI_INVALID_PARAMETER;
		nr_entries = E820_MAX_ENTRIES_ZEROPAGE;
	}
	bp->e820_entries = (u8)nr_entries;
	return EFI_SUCCESS;
}

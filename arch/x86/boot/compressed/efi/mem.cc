// Memory for the EFI stub: the firmware's memory map, page allocations
// below a limit, the slot-based placement allocator and the exit from boot
// services with its one retry.
#include "../misc.h"
#include "efistub.h"

static efi_memory_desc *map_desc(const stub_memory_map *m, u32 i)
{
	return (efi_memory_desc *)(m->map + i * m->desc_size);
}

// Reads the memory map into a new pool buffer with room for 32 descriptors
// more than the map has now. With install_cfg_tbl the buffer is ACPI
// reclaimable memory and is installed as the boot-memory-map table before
// the map is read, so that the map already shows the table. A firmware that
// answers the size query wrongly or with a descriptor size too small to
// hold a descriptor gives EFI_LOAD_ERROR.
efi_status stub_get_memory_map(stub_memory_map **map, bool install_cfg_tbl)
{
	efi_uintn size = 0, key, desc_size = 0;
	u32 desc_ver;
	stub_memory_map *m;

	efi_status status = stub_bs()->get_memory_map(&size, nullptr, &key, &desc_size, &desc_ver);
	if (status != EFI_BUFFER_TOO_SMALL || desc_size < sizeof(efi_memory_desc))
		return EFI_LOAD_ERROR;

	u32 slack = STUB_MMAP_NR_SLACK * desc_size;
	if (size > 0x7fffffffU - slack - sizeof(*m))
		return EFI_LOAD_ERROR;
	size += slack;
	u32 type = install_cfg_tbl ? EFI_ACPI_RECLAIM_MEMORY : EFI_LOADER_DATA;
	status = stub_bs()->allocate_pool(type, sizeof(*m) + size, (void **)&m);
	if (status != EFI_SUCCESS)
		return status;

	if (install_cfg_tbl) {
		status = stub_bs()->install_configuration_table(&OMVEK_EFI_BOOT_MEMMAP_GUID, m);
		if (status != EFI_SUCCESS)
			goto free_map;
	}

	m->buff_size = m->map_size = size;
	status = stub_bs()->get_memory_map(&m->map_size, m->map, &m->map_key, &m->desc_size,
					   &m->desc_ver);
	if (status == EFI_SUCCESS &&
	    (m->desc_size < sizeof(efi_memory_desc) || m->map_size > m->buff_size))
		status = EFI_LOAD_ERROR;
	if (status != EFI_SUCCESS)
		goto uninstall;

	*map = m;
	return EFI_SUCCESS;

uninstall:
	if (install_cfg_tbl)
		stub_bs()->install_configuration_table(&OMVEK_EFI_BOOT_MEMMAP_GUID, nullptr);
free_map:
	stub_bs()->free_pool(m);
	return status;
}

static u32 size_to_pages(u32 size)
{
	return (u32)(((u64)size + EFI_PAGE_SIZE - 1) >> EFI_PAGE_SHIFT);
}

// Allocates whole pages of loader data for size bytes, ending at or below
// max; *addr is the start.
efi_status stub_allocate_pages(u32 size, u32 *addr, u32 max)
{
	if ((u64)max + 1 < EFI_PAGE_SIZE)
		return EFI_OUT_OF_RESOURCES;
	efi_physical_addr_t alloc_addr = (((u64)max + 1) & ~(u64)(EFI_PAGE_SIZE - 1)) - 1;

	efi_status status = stub_bs()->allocate_pages(EFI_ALLOCATE_MAX_ADDRESS, EFI_LOADER_DATA,
						      size_to_pages(size), &alloc_addr);
	if (status != EFI_SUCCESS)
		return status;
	*addr = (u32)alloc_addr;
	return EFI_SUCCESS;
}

// Frees what stub_allocate_pages took for size bytes; size 0 is nothing.
void stub_free_pages(u32 size, u32 addr)
{
	if (!size)
		return;
	stub_bs()->free_pages(addr, size_to_pages(size));
}

static u64 round_up64(u64 v, u64 align)
{
	return (v + align - 1) & ~(align - 1);
}

// Number of align-sized positions for size bytes inside the descriptor's
// free memory between alloc_min and alloc_max.
static u64 entry_num_slots(const efi_memory_desc *md, u64 size, u64 align, u64 alloc_min,
			   u64 alloc_max)
{
	if (md->type != EFI_CONVENTIONAL_MEMORY || (md->attribute & EFI_MEMORY_HOT_PLUGGABLE))
		return 0;
	if (!md->num_pages || md->num_pages > (~0ULL - md->phys_addr) >> EFI_PAGE_SHIFT)
		return 0;

	u64 region_end = md->phys_addr + (md->num_pages << EFI_PAGE_SHIFT) - 1;
	if (region_end > alloc_max)
		region_end = alloc_max;
	if (region_end < size)
		return 0;

	u64 start = md->phys_addr > alloc_min ? md->phys_addr : alloc_min;
	u64 first_slot = round_up64(start, align);
	u64 last_slot = (region_end - size + 1) & ~(align - 1);
	if (first_slot > last_slot)
		return 0;
	return (last_slot - first_slot) / align + 1;
}

// Places size bytes at an align-aligned address in [alloc_min, alloc_max]:
// all free slots of conventional memory (only mirrored memory when there is
// any) are counted and the low 32 bits of random_seed pick one, as a
// fraction of the count. align must be a power of two; it is at least a
// page. EFI_OUT_OF_RESOURCES when no slot exists.
efi_status stub_random_alloc(u32 size, u32 align, u32 *addr, u32 random_seed, u32 memory_type,
			     u32 alloc_min, u32 alloc_max)
{
	stub_memory_map *map;
	u64 total_slots = 0, total_mirrored_slots = 0;

	if (align < EFI_PAGE_SIZE)
		align = EFI_PAGE_SIZE;
	if (align & (align - 1))
		return EFI_INVALID_PARAMETER;
	if (!alloc_min)
		alloc_min = align;
	u64 size64 = round_up64(size, EFI_PAGE_SIZE);

	efi_status status = stub_get_memory_map(&map, false);
	if (status != EFI_SUCCESS)
		return status;

	u32 nr = map->map_size / map->desc_size;
	for (u32 i = 0; i < nr; i++) {
		efi_memory_desc *md = map_desc(map, i);
		u64 slots = entry_num_slots(md, size64, align, alloc_min, alloc_max);
		md->virt_addr = slots;
		total_slots += slots;
		if (md->attribute & EFI_MEMORY_MORE_RELIABLE)
			total_mirrored_slots += slots;
	}
	if (total_mirrored_slots)
		total_slots = total_mirrored_slots;

	u64 target_slot = (total_slots * random_seed) >> 32;
	status = EFI_OUT_OF_RESOURCES;
	for (u32 i = 0; total_slots && i < nr; i++) {
		efi_memory_desc *md = map_desc(map, i);
		if (total_mirrored_slots && !(md->attribute & EFI_MEMORY_MORE_RELIABLE))
			continue;
		if (target_slot >= md->virt_addr) {
			target_slot -= md->virt_addr;
			continue;
		}
		u64 start = md->phys_addr > alloc_min ? md->phys_addr : alloc_min;
		efi_physical_addr_t target = round_up64(start, align) + target_slot * align;
		status = stub_bs()->allocate_pages(EFI_ALLOCATE_ADDRESS, memory_type,
						   (u32)(size64 >> EFI_PAGE_SHIFT), &target);
		if (status == EFI_SUCCESS)
			*addr = (u32)target;
		break;
	}

	stub_bs()->free_pool(map);
	return status;
}

// Leaves boot services: reads the map (installed as the boot-memory-map
// table), lets priv_func record it, and calls the firmware. A map that
// changed in between (invalid-parameter) is read again into the same buffer
// and recorded again for one more attempt. No firmware memory is
// allocated or freed once the first attempt was made.
efi_status stub_exit_boot_services(efi_handle handle, void *priv, stub_exit_boot_map_fn priv_func)
{
	stub_memory_map *map;

	if (stub_opts.disable_pci_dma)
		stub_disable_bridge_busmaster();

	efi_status status = stub_get_memory_map(&map, true);
	if (status != EFI_SUCCESS)
		return status;

	status = priv_func(map, priv);
	if (status != EFI_SUCCESS) {
		stub_bs()->install_configuration_table(&OMVEK_EFI_BOOT_MEMMAP_GUID, nullptr);
		stub_bs()->free_pool(map);
		return status;
	}

	status = stub_bs()->exit_boot_services(handle, map->map_key);
	if (status == EFI_INVALID_PARAMETER) {
		map->map_size = map->buff_size;
		status = stub_bs()->get_memory_map(&map->map_size, map->map, &map->map_key,
						   &map->desc_size, &map->desc_ver);
		if (status == EFI_SUCCESS &&
		    (map->desc_size < sizeof(efi_memory_desc) || map->map_size > map->buff_size))
			status = EFI_LOAD_ERROR;
		if (status != EFI_SUCCESS)
			return status;
		status = priv_func(map, priv);
		if (status != EFI_SUCCESS)
			return status;
		status = stub_bs()->exit_boot_services(handle, map->map_key);
	}
	return status;
}

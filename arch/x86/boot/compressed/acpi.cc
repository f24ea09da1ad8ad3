// Finding the ACPI root pointer (RSDP) for kernbody: from the record, from
// the EFI configuration table, or by scanning the BIOS areas.
#include "misc.h"

namespace boot {

struct efi_guid {
	u32 a;
	u16 b, c;
	u8 d[8];
};
static_assert(sizeof(efi_guid) == 16);

static constexpr efi_guid acpi_20_table_guid = {
	0x8868e871, 0xe4f1, 0x11d3, { 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 } };
static constexpr efi_guid acpi_table_guid = {
	0xeb9d2d30, 0x2d88, 0x11d3, { 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };

// Offsets in the EFI system table of the configuration-table count and
// array, for 32-bit and 64-bit firmware.
static constexpr u32 systab32_nr_tables = 64, systab32_tables = 68;
static constexpr u32 systab64_nr_tables = 104, systab64_tables = 112;

static u32 read_u32(uintptr_t addr)
{
	u32 v;
	memcpy(&v, (const void *)addr, sizeof(v));
	return v;
}

static u8 checksum(const u8 *p, u32 len)
{
	u8 sum = 0;

	while (len--)
		sum += *p++;
	return sum;
}

// Scans length bytes from start in 16-byte steps for an "RSD PTR " whose
// first 20 bytes sum to 0 and, for revision 2 and later, whose first 36
// bytes do too. Returns the offset of the hit plus one, 0 for none.
u32 scan_mem_for_rsdp(const u8 *start, u32 length)
{
	for (u32 off = 0; off + 20 <= length; off += 16) {
		const u8 *p = start + off;
		if (memcmp(p, "RSD PTR ", 8))
			continue;
		if (checksum(p, 20))
			continue;
		if (p[15] > 1 && (off + 36 > length || checksum(p, 36)))
			continue;
		return off + 1;
	}
	return 0;
}

static u64 bios_get_rsdp_addr()
{
	u32 ebda = (u32)(*(const volatile u16 *)0x40e) << 4;
	u32 hit;

	if (ebda > 0x400) {
		hit = scan_mem_for_rsdp((const u8 *)(uintptr_t)ebda, 1024);
		if (hit)
			return ebda + hit - 1;
	}
	hit = scan_mem_for_rsdp((const u8 *)0xe0000, 0x20000);
	if (hit)
		return 0xe0000 + hit - 1;
	return 0;
}

static u64 efi_find_vendor_table(u32 tables, u32 nr, bool efi_64, const efi_guid &guid)
{
	u32 entry_size = efi_64 ? 24 : 20;

	// A count that would run the walk past the end of the address space is
	// cut to what fits.
	if (nr > (0xffffffffU - tables) / entry_size)
		nr = (0xffffffffU - tables) / entry_size;
	for (u32 i = 0; i < nr; i++) {
		uintptr_t entry = tables + i * entry_size;
		if (memcmp((const void *)entry, &guid, sizeof(guid)))
			continue;
		if (!efi_64)
			return read_u32(entry + 16);
		if (read_u32(entry + 20)) {
			putstr("Error: EFI config table entry located above 4GB.\n");
			continue;
		}
		return read_u32(entry + 16);
	}
	return 0;
}

static u64 efi_get_rsdp_addr()
{
	struct efi_info *ei = &boot_params_ptr->efi_info;
	bool efi_64;

	if (ei->efi_loader_signature == EFI64_LOADER_SIGNATURE) {
		efi_64 = true;
	} else if (ei->efi_loader_signature == EFI32_LOADER_SIGNATURE) {
		efi_64 = false;
	} else {
		putstr("No EFI environment detected.\n");
		return 0;
	}
	if (ei->efi_systab_hi || ei->efi_memmap_hi) {
		putstr("EFI system table is located above 4GB and cannot be accessed.\n");
		return 0;
	}

	u32 systab = ei->efi_systab;
	if (!systab) {
		putstr("EFI system table not found.");
		error("EFI support advertised, but unable to locate system table.");
	}

	u32 nr, tables;
	if (efi_64) {
		nr = read_u32(systab + systab64_nr_tables);
		tables = read_u32(systab + systab64_tables);
		// A table array or count beyond 32 bits cannot be reached from here.
		if (read_u32(systab + systab64_nr_tables + 4) || read_u32(systab + systab64_tables + 4))
			tables = 0;
	} else {
		nr = read_u32(systab + systab32_nr_tables);
		tables = read_u32(systab + systab32_tables);
	}
	if (!tables)
		error("EFI config table not found.");

	u64 rsdp = efi_find_vendor_table(tables, nr, efi_64, acpi_20_table_guid);
	if (!rsdp)
		rsdp = efi_find_vendor_table(tables, nr, efi_64, acpi_table_guid);
	if (!rsdp)
		putstr("Error getting RSDP address.\n");
	return rsdp;
}

// The first source that knows the RSDP wins; 0 when none does.
u64 get_rsdp_addr()
{
	u64 pa = boot_params_ptr->acpi_rsdp_addr;

	if (!pa)
		pa = efi_get_rsdp_addr();
	if (!pa)
		pa = bios_get_rsdp_addr();
	return pa;
}

} // namespace boot

// The architecture's ACPI glue, as far as interrupt routing needs it: the
// root pointer, the MADT's IO-APICs and interrupt-source overrides.
//
// stand-in(drivers/acpi): the table manager and the rest of the glue
// (processors, NMI sources, the SCI, HPET and FADT flags, "acpi=" options);
// until they exist the MADT is read straight from firmware memory here.
#define pr_fmt(fmt) "ACPI: " fmt
#include <asm/smp.h>
#include <asm/acpi.h>
#include <asm/e820.h>
#include <asm/fixmap.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>
#include <asm/page_32.h>
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <omvek/bitops.h>
#include <omvek/bootparam.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/string.h>

bool acpi_madt_pcat_compat;
bool acpi_ioapic;
// "acpi=off": routing comes from the MP table alone.
static bool acpi_tables_off;

static int __init parse_acpi(char *arg)
{
	if (arg && !strcmp(arg, "off"))
		acpi_tables_off = true;
	return 0;
}
early_param("acpi", parse_acpi);

struct acpi_rsdp {
	char signature[8];	// "RSD PTR "
	u8 checksum;
	char oem_id[6];
	u8 revision;
	u32 rsdt_physical_address;
	u32 length;
	u64 xsdt_physical_address;
	u8 extended_checksum;
	u8 reserved[3];
} __attribute__((packed));
static_assert(sizeof(acpi_rsdp) == 36);

struct acpi_table_header {
	char signature[4];
	u32 length;
	u8 revision;
	u8 checksum;
	char oem_id[6];
	char oem_table_id[8];
	u32 oem_revision;
	char asl_compiler_id[4];
	u32 asl_compiler_revision;
} __attribute__((packed));
static_assert(sizeof(acpi_table_header) == 36);

struct acpi_table_madt {
	acpi_table_header header;
	u32 address;		// local APIC
	u32 flags;
} __attribute__((packed));
static_assert(sizeof(acpi_table_madt) == 44);

#define ACPI_MADT_PCAT_COMPAT 0x1

enum : u8 {
	ACPI_MADT_TYPE_LOCAL_APIC = 0,
	ACPI_MADT_TYPE_IO_APIC = 1,
	ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
};

struct acpi_madt_io_apic {
	u8 type;
	u8 length;
	u8 id;
	u8 reserved;
	u32 address;
	u32 global_irq_base;
} __attribute__((packed));
static_assert(sizeof(acpi_madt_io_apic) == 12);

struct acpi_madt_interrupt_override {
	u8 type;
	u8 length;
	u8 bus;
	u8 source_irq;
	u32 global_irq;
	u16 inti_flags;
} __attribute__((packed));
static_assert(sizeof(acpi_madt_interrupt_override) == 10);

#define MP_ISA_BUS 0
#define ACPI_MAP_PAGES (FIX_ACPI_END - FIX_ACPI_BEGIN + 1)

static u8 acpi_checksum(const void *p, u32 len)
{
	u8 sum = 0;
	for (const u8 *b = (const u8 *)p; len--; b++)
		sum += *b;
	return sum;
}

// Maps len bytes of firmware memory at pa into the fixed slots; one table
// at a time, null when it does not fit.
static const void *acpi_map(u64 pa, u32 len)
{
	u32 off = pa & ~PAGE_MASK;
	u32 pages = (off + len + PAGE_SIZE - 1) / PAGE_SIZE;
	if (!len || pages > ACPI_MAP_PAGES)
		return nullptr;
	u64 base = pa - off;
	for (u32 i = 0; i < pages; i++)
		set_fixmap_pte(fix_to_virt(FIX_ACPI_END - i), (base + (u64)i * PAGE_SIZE) | __PAGE_KERNEL);
	return (const void *)(fix_to_virt(FIX_ACPI_END) + off);
}

static const acpi_table_header *acpi_map_table(u64 pa)
{
	const acpi_table_header *h = (const acpi_table_header *)acpi_map(pa, sizeof(*h));
	if (!h)
		return nullptr;
	u32 len = h->length;
	if (len < sizeof(*h))
		return nullptr;
	h = (const acpi_table_header *)acpi_map(pa, len);
	if (!h || acpi_checksum(h, len))
		return nullptr;
	return h;
}

static u64 scan_for_rsdp(unsigned long start, unsigned long length)
{
	for (unsigned long pa = start; pa + 20 <= start + length; pa += 16) {
		const acpi_rsdp *r = (const acpi_rsdp *)__va(pa);
		if (!memcmp(r->signature, "RSD PTR ", 8) && !acpi_checksum(r, 20))
			return pa;
	}
	return 0;
}

struct efi_guid {
	u32 a;
	u16 b, c;
	u8 d[8];
};
static_assert(sizeof(efi_guid) == 16);

static constexpr efi_guid acpi_20_table_guid = {
	0x8868e871, 0xe4f1, 0x11d3, {0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81}};
static constexpr efi_guid acpi_table_guid = {
	0xeb9d2d30, 0x2d88, 0x11d3, {0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// Offsets in the EFI system table of the configuration-table count and
// array, for 32-bit and 64-bit firmware, and the size of one entry.
static constexpr u32 systab32_nr_tables = 64, systab32_tables = 68, entry32_size = 20;
static constexpr u32 systab64_nr_tables = 104, systab64_tables = 112, entry64_size = 24;

static u64 efi_find_table(u32 tables, u32 nr, bool efi_64, const efi_guid &guid)
{
	u32 size = efi_64 ? entry64_size : entry32_size;
	for (u32 i = 0; i < nr && i < 256; i++) {
		const u8 *e = (const u8 *)acpi_map(tables + (u64)i * size, size);
		if (!e || memcmp(e, &guid, sizeof(guid)))
			continue;
		u64 pa = 0;
		memcpy(&pa, e + 16, efi_64 ? 8 : 4);
		return pa;
	}
	return 0;
}

// The RSDP from the EFI configuration table, when an EFI loader started the
// kernel; ACPI 2.0 preferred.
static u64 efi_find_rsdp(void)
{
	const efi_info *ei = &boot_params.efi_info;
	bool efi_64;
	if (ei->efi_loader_signature == EFI64_LOADER_SIGNATURE)
		efi_64 = true;
	else if (ei->efi_loader_signature == EFI32_LOADER_SIGNATURE)
		efi_64 = false;
	else
		return 0;
	if (ei->efi_systab_hi || !ei->efi_systab)
		return 0;
	const u8 *st = (const u8 *)acpi_map(ei->efi_systab, systab64_tables + 8);
	if (!st)
		return 0;
	u32 nr, tables;
	memcpy(&nr, st + (efi_64 ? systab64_nr_tables : systab32_nr_tables), 4);
	memcpy(&tables, st + (efi_64 ? systab64_tables : systab32_tables), 4);
	if (efi_64) {
		u32 hi;
		memcpy(&hi, st + systab64_tables + 4, 4);
		if (hi)
			return 0;
	}
	u64 rsdp = efi_find_table(tables, nr, efi_64, acpi_20_table_guid);
	return rsdp ? rsdp : efi_find_table(tables, nr, efi_64, acpi_table_guid);
}

// The address the loader gave, else the EFI configuration table's, else a
// search of the BIOS areas.
u64 acpi_find_rsdp(void)
{
	if (boot_params.acpi_rsdp_addr)
		return boot_params.acpi_rsdp_addr;
	if (u64 pa = efi_find_rsdp())
		return pa;
	unsigned long ebda = (unsigned long)*(const u16 *)__va(0x40e) << 4;
	u64 pa = 0;
	if (ebda >= 0x400 && ebda < BIOS_BEGIN)
		pa = scan_for_rsdp(ebda, 0x400);
	if (!pa)
		pa = scan_for_rsdp(0xe0000, 0x20000);
	return pa;
}

// The MADT's physical address: through the XSDT from revision 2 on, else
// the RSDT; 0 when there is none.
static u64 find_madt(u64 rsdp_pa)
{
	const acpi_rsdp *r = (const acpi_rsdp *)acpi_map(rsdp_pa, sizeof(acpi_rsdp));
	if (!r || memcmp(r->signature, "RSD PTR ", 8))
		return 0;
	bool xsdt = r->revision >= 2 && r->xsdt_physical_address;
	u64 root = xsdt ? r->xsdt_physical_address : r->rsdt_physical_address;
	const acpi_table_header *h = acpi_map_table(root);
	if (!h)
		return 0;

	u32 size = xsdt ? 8 : 4;
	u32 count = (h->length - sizeof(*h)) / size;
	u64 entries[64];
	if (count > ARRAY_SIZE(entries))
		count = ARRAY_SIZE(entries);
	const u8 *p = (const u8 *)(h + 1);
	for (u32 i = 0; i < count; i++) {
		u64 e = 0;
		memcpy(&e, p + i * size, size);
		entries[i] = e;
	}
	for (u32 i = 0; i < count; i++) {
		const acpi_table_header *t = (const acpi_table_header *)acpi_map(entries[i], sizeof(*t));
		if (t && !memcmp(t->signature, "APIC", 4))
			return entries[i];
	}
	return 0;
}

static void mp_override_legacy_irq(u8 bus_irq, u8 polarity, u8 trigger, u32 gsi)
{
	int ioapic = mp_find_ioapic(gsi);
	if (ioapic < 0)
		return;
	int pin = mp_find_ioapic_pin(ioapic, gsi);
	if (pin < 0)
		return;
	mpc_intsrc m = {
		.type = MP_INTSRC,
		.irqtype = mp_INT,
		.irqflag = (u16)((trigger << 2) | polarity),
		.srcbus = MP_ISA_BUS,
		.srcbusirq = bus_irq,
		.dstapic = (u8)mpc_ioapic_id(ioapic),
		.dstirq = (u8)pin,
	};
	mp_save_irq(&m);
}

// ISA interrupts without an override reach the pin of their own number.
static void mp_config_acpi_legacy_irqs(void)
{
	__set_bit(MP_ISA_BUS, mp_bus_not_pci);
	mp_isa_bus = MP_ISA_BUS;
	int ioapic = mp_find_ioapic(0);
	if (ioapic < 0)
		return;
	for (int i = 0; i < 16; i++) {
		bool taken = false;
		for (int idx = 0; idx < mp_irq_entries; idx++) {
			const mpc_intsrc *m = &mp_irqs[idx];
			if ((m->srcbus == MP_ISA_BUS && m->srcbusirq == i) ||
			    (m->irqtype == mp_INT && m->irqflag == 0 && m->dstapic == mpc_ioapic_id(ioapic) &&
			     m->dstirq == i)) {
				taken = true;
				break;
			}
		}
		if (taken)
			continue;
		mpc_intsrc m = {
			.type = MP_INTSRC,
			.irqtype = mp_INT,
			.irqflag = 0,
			.srcbus = MP_ISA_BUS,
			.srcbusirq = (u8)i,
			.dstapic = (u8)mpc_ioapic_id(ioapic),
			.dstirq = (u8)i,
		};
		mp_save_irq(&m);
	}
}

// Local APIC entries (type 0): processor uid, APIC id and flags (bit 0:
// enabled); SMP bring-up starts the enabled ones.
static void __init acpi_record_processors(const acpi_table_madt *madt)
{
	const u8 *e = (const u8 *)(madt + 1);
	const u8 *end = (const u8 *)madt + madt->header.length;
	while (e + 2 <= end && e[1] >= 2 && e + e[1] <= end) {
		if (e[0] == ACPI_MADT_TYPE_LOCAL_APIC && e[1] >= 8) {
			u32 flags;
			memcpy(&flags, e + 4, sizeof(flags));
			smp_record_processor(e[3], flags & 1);
		}
		e += e[1];
	}
}

void __init acpi_boot_init(void)
{
	if (acpi_tables_off)
		return;
	u64 rsdp = acpi_find_rsdp();
	if (!rsdp)
		return;
	u64 madt_pa = find_madt(rsdp);
	if (!madt_pa)
		return;
	const acpi_table_madt *madt = (const acpi_table_madt *)acpi_map_table(madt_pa);
	if (!madt)
		return;
	acpi_madt_pcat_compat = madt->flags & ACPI_MADT_PCAT_COMPAT;
	acpi_record_processors(madt);
	if (ioapic_is_disabled)
		return;

	// Copy the entries out: registering an IO-APIC maps other pages.
	u32 len = madt->header.length - sizeof(*madt);
	static u8 entries[4 * PAGE_SIZE] __initdata;
	if (len > sizeof(entries))
		len = sizeof(entries);
	memcpy(entries, madt + 1, len);

	for (u32 off = 0; off + 2 <= len;) {
		const u8 *e = entries + off;
		if (e[1] < 2 || off + e[1] > len)
			break;
		if (e[0] == ACPI_MADT_TYPE_IO_APIC && e[1] >= sizeof(acpi_madt_io_apic)) {
			acpi_madt_io_apic io;
			memcpy(&io, e, sizeof(io));
			ioapic_domain_cfg cfg = {
				.type = io.global_irq_base < 16 ? IOAPIC_DOMAIN_LEGACY : IOAPIC_DOMAIN_STRICT,
				.ops = &mp_ioapic_irqdomain_ops,
				.dev = nullptr,
			};
			if (!mp_register_ioapic(io.id, io.address, io.global_irq_base, &cfg))
				acpi_ioapic = true;
		}
		off += e[1];
	}
	if (!acpi_ioapic)
		return;
	for (u32 off = 0; off + 2 <= len;) {
		const u8 *e = entries + off;
		if (e[1] < 2 || off + e[1] > len)
			break;
		if (e[0] == ACPI_MADT_TYPE_INTERRUPT_OVERRIDE && e[1] >= sizeof(acpi_madt_interrupt_override)) {
			acpi_madt_interrupt_override o;
			memcpy(&o, e, sizeof(o));
			mp_override_legacy_irq(o.source_irq, o.inti_flags & MP_IRQPOL_MASK,
					       (o.inti_flags & MP_IRQTRIG_MASK) >> 2, o.global_irq);
		}
		off += e[1];
	}
	mp_config_acpi_legacy_irqs();
	smp_found_config = true;
}

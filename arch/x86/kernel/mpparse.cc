// The MP configuration table of the BIOS: its IO-APICs, buses and
// interrupt sources, read when the ACPI tables named no IO-APIC.
//
// stand-in(arch/x86/kernel): the processor and local-interrupt entries
// (SMP bring-up reads them), the default configurations without a table,
// OEM tables and the checks of the table's extended part.
#define pr_fmt(fmt) "MPTABLE: " fmt
#include <asm/mpspec.h>
#include <asm/acpi.h>
#include <asm/e820.h>
#include <asm/io_apic.h>
#include <asm/page_32.h>
#include <omvek/bitops.h>
#include <omvek/init.h>
#include <omvek/printk.h>
#include <omvek/string.h>

bool smp_found_config;
int mp_isa_bus = -1;

struct mpf_intel {
	char signature[4];	// "_MP_"
	u32 physptr;
	u8 length;		// in 16-byte units
	u8 specification;
	u8 checksum;
	u8 feature1;
	u8 feature2;
	u8 feature3[3];
} __attribute__((packed));
static_assert(sizeof(mpf_intel) == 16);

struct mpc_table {
	char signature[4];	// "PCMP"
	u16 length;
	u8 spec;
	u8 checksum;
	char oem[8];
	char productid[12];
	u32 oemptr;
	u16 oemsize;
	u16 oemcount;
	u32 lapic;
	u32 reserved;
} __attribute__((packed));
static_assert(sizeof(mpc_table) == 44);

struct mpc_bus {
	u8 type;
	u8 busid;
	char bustype[6];
} __attribute__((packed));
static_assert(sizeof(mpc_bus) == 8);

#define MPC_CPU_ENTRY_SIZE 20

static u8 mp_checksum(const u8 *p, unsigned int len)
{
	u8 sum = 0;
	while (len--)
		sum += *p++;
	return sum;
}

// Below 1 MiB the direct map covers everything, RAM or not.
static const mpf_intel *smp_scan_config(unsigned long base, unsigned long length)
{
	for (unsigned long pa = base; pa + sizeof(mpf_intel) <= base + length; pa += 16) {
		const mpf_intel *mpf = (const mpf_intel *)__va(pa);
		if (memcmp(mpf->signature, "_MP_", 4) || mpf->length != 1 || mp_checksum((const u8 *)mpf, 16))
			continue;
		if (mpf->specification != 1 && mpf->specification != 4)
			continue;
		return mpf;
	}
	return nullptr;
}

static const mpf_intel *find_mpf(void)
{
	const mpf_intel *mpf = smp_scan_config(0x0, 0x400);
	if (!mpf)
		mpf = smp_scan_config(639 * 0x400, 0x400);
	if (!mpf)
		mpf = smp_scan_config(0xf0000, 0x10000);
	if (!mpf) {
		unsigned long ebda = (unsigned long)*(const u16 *)__va(0x40e) << 4;
		if (ebda >= 0x80000 && ebda < BIOS_BEGIN)
			mpf = smp_scan_config(ebda, 0x400);
	}
	return mpf;
}

static void mp_register_bus(const mpc_bus *m)
{
	if (!memcmp(m->bustype, "ISA", 3) || !memcmp(m->bustype, "EISA", 4)) {
		__set_bit(m->busid, mp_bus_not_pci);
		if (mp_isa_bus < 0)
			mp_isa_bus = m->busid;
	} else if (!memcmp(m->bustype, "PCI", 3)) {
		__clear_bit(m->busid, mp_bus_not_pci);
	}
}

void __init get_smp_config(void)
{
	if (acpi_ioapic)
		return;
	const mpf_intel *mpf = find_mpf();
	if (!mpf)
		return;
	if (!mpf->physptr || mpf->physptr + sizeof(mpc_table) > ISA_END_ADDRESS) {
		pr_warn("no configuration table in reach at 0x%x\n", mpf->physptr);
		return;
	}
	const mpc_table *mpc = (const mpc_table *)__va(mpf->physptr);
	if (memcmp(mpc->signature, "PCMP", 4) || mpf->physptr + mpc->length > ISA_END_ADDRESS ||
	    mp_checksum((const u8 *)mpc, mpc->length)) {
		pr_err("bad configuration table at 0x%x\n", mpf->physptr);
		return;
	}
	smp_found_config = true;

	const u8 *p = (const u8 *)(mpc + 1);
	const u8 *end = (const u8 *)mpc + mpc->length;
	static const ioapic_domain_cfg cfg = {
		.type = IOAPIC_DOMAIN_LEGACY,
		.ops = &mp_ioapic_irqdomain_ops,
		.dev = nullptr,
	};
	while (p < end) {
		switch (*p) {
		case MP_PROCESSOR:
			p += MPC_CPU_ENTRY_SIZE;
			break;
		case MP_BUS:
			mp_register_bus((const mpc_bus *)p);
			p += 8;
			break;
		case MP_IOAPIC: {
			const mpc_ioapic *m = (const mpc_ioapic *)p;
			if ((m->flags & MPC_APIC_USABLE) && !ioapic_is_disabled)
				(void)mp_register_ioapic(m->apicid, m->apicaddr, gsi_limit, &cfg);
			p += 8;
			break;
		}
		case MP_INTSRC:
			mp_save_irq((const mpc_intsrc *)p);
			p += 8;
			break;
		case MP_LINTSRC:
			p += 8;
			break;
		default:
			pr_err("unknown entry type %d, table ignored from here\n", *p);
			p = end;
			break;
		}
	}
	if (!ioapic_count)
		disable_ioapic_support();
}

// The IO-APICs: the firmware's IO-APIC registered with its GSI range,
// refused registrations, the ISA overrides, the legacy routing, GSI
// mapping with its attribute checks and use counts, the entry derived from
// the vector configuration, the hand EOI of a level interrupt accepted as
// edge, and saving and restoring the entries.
#include <omvek/ktest.h>
#include <omvek/errno.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/irqdomain.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/string.h>
#include <asm/acpi.h>
#include <asm/hw_irq.h>
#include <asm/i8259.h>
#include <asm/irq.h>
#include <asm/io_apic.h>
#include <asm/mpspec.h>

namespace {

// The IO-APIC of QEMU's PC: 24 pins at the standard address.
constexpr u32 QEMU_IOAPIC_ADDR = 0xfec00000;
constexpr int QEMU_IOAPIC_PINS = 24;

bool have_ioapic(ktest *t)
{
	if (!ioapic_count || !mp_ioapic_registered(0)) {
		ktest_skip(t, "no IO-APIC was registered in this boot (noapic)");
		return false;
	}
	return true;
}

bool have_routing(ktest *t)
{
	if (!have_ioapic(t))
		return false;
	if (ioapic_is_disabled) {
		ktest_skip(t, "the IO-APIC has no interrupt domain in this boot");
		return false;
	}
	return true;
}

void tc_firmware_ioapic(ktest *t)
{
	if (!have_ioapic(t))
		return;
	KEXPECT_EQ(t, mpc_ioapic_addr(0), QEMU_IOAPIC_ADDR);
	u32 ver = io_apic_read_reg(0, IO_APIC_VERSION);
	KEXPECT_EQ(t, ((ver >> 16) & 0xff) + 1, (u32)QEMU_IOAPIC_PINS);
	KEXPECT_EQ(t, (io_apic_read_reg(0, IO_APIC_ID) >> 24) & 0xff, (u32)mpc_ioapic_id(0));
	KEXPECT_EQ(t, gsi_limit, (u32)QEMU_IOAPIC_PINS);
	KEXPECT_EQ(t, mp_find_ioapic(0), 0);
	KEXPECT_EQ(t, mp_find_ioapic(QEMU_IOAPIC_PINS - 1), 0);
	KEXPECT_EQ(t, mp_find_ioapic_pin(0, 9), 9);
	u64 mark = ktest_log_mark();
	KEXPECT_EQ(t, mp_find_ioapic(QEMU_IOAPIC_PINS), -1);
	KEXPECT_TRUE(t, ktest_log_has(mark, "ERROR: Unable to locate IOAPIC for GSI 24"));
	// A legacy-type IO-APIC keeps its GSI numbers from dynamic allocation.
	if (!ioapic_is_disabled)
		KEXPECT_EQ(t, arch_dynirq_lower_bound(1), (unsigned int)QEMU_IOAPIC_PINS);
}

struct register_row {
	u32 address;
	u32 gsi_base;
	int err;
	const char *log;
};

void tc_register_refusals(ktest *t)
{
	if (!have_ioapic(t))
		return;
	const register_row rows[] = {
		{0, 100, -EINVAL, "Bogus (zero) I/O APIC address found, skipping!"},
		{QEMU_IOAPIC_ADDR, 100, -EEXIST, "address 0xfec00000 conflicts with IOAPIC0"},
	};
	const ioapic_domain_cfg cfg = {IOAPIC_DOMAIN_DYNAMIC, &mp_ioapic_irqdomain_ops, nullptr};
	for (const register_row &r : rows) {
		int count = ioapic_count;
		u64 mark = ktest_log_mark();
		KEXPECT_EQ(t, mp_register_ioapic(9, r.address, r.gsi_base, &cfg), r.err);
		KEXPECT_TRUE(t, ktest_log_has(mark, r.log));
		KEXPECT_EQ(t, ioapic_count, count);
		KEXPECT_FALSE(t, mp_ioapic_registered(r.gsi_base));
	}
	KEXPECT_EQ(t, mp_unregister_ioapic(100), -ENODEV);
}

struct override_row {
	u32 gsi;
	int ret;
	int is_level, active_low;
};

// QEMU's MADT: ISA IRQ 0 on GSI 2, the ACPI interrupt (9) level, active
// high; other ISA lines on their own pin, edge and active high.
void tc_isa_overrides(ktest *t)
{
	if (!have_ioapic(t))
		return;
	if (!acpi_ioapic)
		KTEST_SKIP(t, "routing came from the MP table (acpi=off)");
	const override_row rows[] = {
		{2, 0, 0, 0},
		{4, 0, 0, 0},
		{9, 0, 1, 0},
		{14, 0, 0, 0},
		{23, -1, -1, -1},
	};
	for (const override_row &r : rows) {
		int level = -1, low = -1;
		KEXPECT_EQ(t, acpi_get_override_irq(r.gsi, &level, &low), r.ret);
		KEXPECT_EQ(t, level, r.is_level);
		KEXPECT_EQ(t, low, r.active_low);
	}
}

// The IO-APIC pin an ISA line's source entry names, or -1.
int isa_source_pin(unsigned int irq)
{
	for (int i = 0; i < mp_irq_entries; i++)
		if (mp_irqs[i].irqtype == mp_INT && (int)mp_irqs[i].srcbus == mp_isa_bus && mp_irqs[i].srcbusirq == irq)
			return mp_irqs[i].dstirq;
	return -1;
}

// Every legacy line but the cascade that has a source entry (all of them
// with the MADT) is an IO-APIC interrupt on the entry's pin; IRQ 0 comes
// in on pin 2; IRQ 9, the ACPI interrupt, is level.
void tc_legacy_routing(ktest *t)
{
	if (!have_routing(t))
		return;
	KEXPECT_FALSE(t, ioapic_routed_irqs & (1ul << PIC_CASCADE_IR));
	KEXPECT_EQ(t, isa_source_pin(0), 2);
	for (unsigned int irq = 0; irq < 16; irq++) {
		if (irq == PIC_CASCADE_IR)
			continue;
		KEXPECT_TRUE(t, ioapic_routed_irqs & (1ul << irq));
		int want = isa_source_pin(irq);
		if (!acpi_ioapic && want < 0)
			continue;
		const irq_chip *chip = irq_get_chip(irq);
		int apic = -1;
		int pin = ioapic_irq_first_pin(irq, &apic);
		if (!KEXPECT_TRUE(t, chip && !strcmp(chip->name, "IO-APIC")) || !KEXPECT_EQ(t, pin, want) ||
		    !KEXPECT_EQ(t, apic, 0))
			ktest_fail(t, __FILE__, __LINE__, "IRQ %u", irq);
	}
	irq_desc *desc = irq_to_desc(4);
	KASSERT_TRUE(t, desc && desc->name);
	KEXPECT_TRUE(t, !strcmp(desc->name, "edge"));
	if (acpi_ioapic) {
		desc = irq_to_desc(9);
		KASSERT_TRUE(t, desc && desc->name);
		KEXPECT_TRUE(t, !strcmp(desc->name, "fasteoi"));
	}
}

// A source entry for a pin the machine does not use, removed again.
struct fake_source {
	int saved_count;
	explicit fake_source(u8 isa_irq, u8 pin, u16 flags) : saved_count(mp_irq_entries)
	{
		mpc_intsrc &m = mp_irqs[mp_irq_entries++];
		m = {MP_INTSRC, mp_INT, flags, (u8)(mp_isa_bus < 0 ? 0 : mp_isa_bus), isa_irq, MP_APIC_ALL, pin};
	}
	~fake_source() { mp_irq_entries = saved_count; }
};

constexpr u32 SPARE_GSI = 22;

// Mapping a GSI: level and active low from the request; the same
// attributes share the interrupt and count users, others are refused;
// the last unmap frees it; bad GSIs and the cascade are refused.
void tc_map_gsi(ktest *t)
{
	if (!have_routing(t))
		return;
	irq_alloc_info level_low, edge_high;
	ioapic_set_alloc_attr(&level_low, -1, 1, 1);
	ioapic_set_alloc_attr(&edge_high, -1, 0, 0);

	KEXPECT_EQ(t, mp_map_gsi_to_irq(SPARE_GSI, 0, nullptr), -ENOENT);
	int irq = mp_map_gsi_to_irq(SPARE_GSI, IOAPIC_MAP_ALLOC, &level_low);
	KASSERT_EQ(t, irq, (int)SPARE_GSI);
	KEXPECT_EQ(t, mp_map_gsi_to_irq(SPARE_GSI, IOAPIC_MAP_ALLOC, &level_low), irq);
	KEXPECT_EQ(t, mp_map_gsi_to_irq(SPARE_GSI, IOAPIC_MAP_ALLOC, &edge_high), -EBUSY);
	KEXPECT_EQ(t, mp_map_gsi_to_irq(SPARE_GSI, 0, nullptr), irq);
	KEXPECT_TRUE(t, !strcmp(irq_get_chip(irq)->name, "IO-APIC"));
	KEXPECT_TRUE(t, !strcmp(irq_to_desc(irq)->name, "fasteoi"));
	mp_unmap_irq(irq);
	KEXPECT_TRUE(t, irq_get_irq_data(irq) && irq_get_irq_data(irq)->domain);
	mp_unmap_irq(irq);
	irq_data *gone = irq_get_irq_data(irq);
	KEXPECT_TRUE(t, !gone || !gone->domain);
	KEXPECT_EQ(t, mp_map_gsi_to_irq(SPARE_GSI, 0, nullptr), -ENOENT);

	KEXPECT_EQ(t, mp_map_gsi_to_irq(SPARE_GSI, IOAPIC_MAP_ALLOC | IOAPIC_MAP_CHECK, nullptr), -ENODEV);
	KEXPECT_EQ(t, mp_map_gsi_to_irq(200, IOAPIC_MAP_ALLOC, nullptr), -ENODEV);
	{
		fake_source cascade(PIC_CASCADE_IR, SPARE_GSI, 0);
		KEXPECT_EQ(t, mp_map_gsi_to_irq(SPARE_GSI, IOAPIC_MAP_ALLOC, nullptr), -EINVAL);
	}
}

// Activation writes the vector configuration into the entry; mask and
// unmask touch only the mask bit; a level interrupt whose vector the local
// APIC holds as edge gets a hand EOI and counts one mismatch.
void tc_entry_from_vector_config(ktest *t)
{
	if (!have_routing(t))
		return;
	irq_alloc_info info;
	ioapic_set_alloc_attr(&info, -1, 1, 1);
	int irq = mp_map_gsi_to_irq(SPARE_GSI, IOAPIC_MAP_ALLOC, &info);
	KASSERT_EQ(t, irq, (int)SPARE_GSI);
	irq_data *irqd = irq_get_irq_data(irq);
	unsigned long flags;
	local_irq_save(flags);
	int err = irq_domain_activate_irq(irqd, false);
	KEXPECT_EQ(t, err, 0);
	struct irq_cfg *cfg = irqd_cfg(irqd);
	if (!err && KEXPECT_TRUE(t, cfg != nullptr)) {
		u64 e = ioapic_read_entry(0, SPARE_GSI);
		KEXPECT_EQ(t, e & IO_APIC_VECTOR_MASK, cfg->vector);
		KEXPECT_EQ(t, (e >> IO_APIC_DEST_SHIFT) & 0xff, cfg->dest_apicid & 0xff);
		KEXPECT_EQ(t, (e & IO_APIC_DELIVERY_MASK) >> IO_APIC_DELIVERY_SHIFT, IO_APIC_DELIVERY_FIXED);
		KEXPECT_TRUE(t, e & IO_APIC_LEVEL);
		KEXPECT_TRUE(t, e & IO_APIC_ACTIVE_LOW);
		KEXPECT_TRUE(t, e & IO_APIC_MASKED);
		irqd->chip->unmask(irqd);
		KEXPECT_EQ(t, ioapic_read_entry(0, SPARE_GSI), e & ~IO_APIC_MASKED);
		irqd->chip->mask(irqd);
		KEXPECT_EQ(t, ioapic_read_entry(0, SPARE_GSI), e);

		// Nothing arrived on the vector, so its trigger-mode bit is clear.
		unsigned int mis = misrouted_count;
		irqd->chip->eoi(irqd);
		KEXPECT_EQ(t, misrouted_count, mis + 1);
	}
	irq_domain_deactivate_irq(irqd);
	KEXPECT_TRUE(t, ioapic_read_entry(0, SPARE_GSI) & IO_APIC_MASKED);
	local_irq_restore(flags);
	mp_unmap_irq(irq);
}

// Suspend masks every entry; resume puts back what was saved.
void tc_save_mask_restore(ktest *t)
{
	if (!have_routing(t))
		return;
	unsigned long flags;
	local_irq_save(flags);
	u64 before[QEMU_IOAPIC_PINS];
	for (int pin = 0; pin < QEMU_IOAPIC_PINS; pin++)
		before[pin] = ioapic_read_entry(0, pin);
	KEXPECT_EQ(t, save_ioapic_entries(), 0);
	mask_ioapic_entries();
	for (int pin = 0; pin < QEMU_IOAPIC_PINS; pin++)
		KEXPECT_TRUE(t, ioapic_read_entry(0, pin) & IO_APIC_MASKED);
	KEXPECT_EQ(t, restore_ioapic_entries(), 0);
	for (int pin = 0; pin < QEMU_IOAPIC_PINS; pin++)
		KEXPECT_EQ(t, ioapic_read_entry(0, pin) & ~(IO_APIC_DELIVERY_STATUS | IO_APIC_REMOTE_IRR),
			   before[pin] & ~(IO_APIC_DELIVERY_STATUS | IO_APIC_REMOTE_IRR));
	local_irq_restore(flags);
}

} // namespace

KTEST_SUITE(ioapic, KTEST_CASE(tc_firmware_ioapic), KTEST_CASE(tc_register_refusals), KTEST_CASE(tc_isa_overrides),
	    KTEST_CASE(tc_legacy_routing), KTEST_CASE(tc_map_gsi), KTEST_CASE(tc_entry_from_vector_config),
	    KTEST_CASE(tc_save_mask_restore));

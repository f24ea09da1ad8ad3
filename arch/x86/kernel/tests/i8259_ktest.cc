// The 8259 pair: which mask port an IRQ's mask and unmask write, the
// spurious IRQ 7/15 detection in the acknowledgement, re-initialisation
// and the sleep hooks, the probe, and the lines it serves under "noapic".
#include <omvek/ktest.h>
#include <omvek/irq.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <asm/acpi.h>
#include <asm/i8259.h>
#include <asm/io.h>
#include <asm/io_apic.h>
#include <asm/irq.h>

namespace {

// Interrupts off, and the mask image, both mask registers and the
// controller record as they were put back at the end.
struct pic_fixture {
	unsigned long flags;
	u16 cache;
	u8 imr_master, imr_slave;
	legacy_pic_ops *pic;
	pic_fixture()
	{
		local_irq_save(flags);
		cache = pic_mask_cache;
		imr_master = inb(PIC_MASTER_IMR);
		imr_slave = inb(PIC_SLAVE_IMR);
		pic = legacy_pic;
	}
	~pic_fixture()
	{
		legacy_pic = pic;
		pic_mask_cache = cache;
		outb(imr_master, PIC_MASTER_IMR);
		outb(imr_slave, PIC_SLAVE_IMR);
		local_irq_restore(flags);
	}
};

// Lines without a device on the test machine, so that unmasking one for a
// moment raises nothing.
constexpr unsigned int quiet_irqs[] = {3, 5, 10, 15};

// Each operation writes the one mask register of the IRQ's controller:
// the other controller's image is made to differ from its register, which
// shows a stray write.
void tc_mask_writes_one_port(ktest *t)
{
	for (unsigned int irq : quiet_irqs) {
		pic_fixture f;
		bool slave = irq >= 8;
		u16 own_port = slave ? PIC_SLAVE_IMR : PIC_MASTER_IMR;
		u16 other_port = slave ? PIC_MASTER_IMR : PIC_SLAVE_IMR;
		u8 bit = 1u << (irq & 7);
		outb(0xff, PIC_MASTER_IMR);
		outb(0xff, PIC_SLAVE_IMR);
		pic_mask_cache = slave ? 0xff00 : 0x00ff;

		unmask_8259A_irq(irq);
		KEXPECT_EQ(t, inb(own_port), 0xffu & ~bit);
		KEXPECT_EQ(t, inb(other_port), 0xffu);
		mask_8259A_irq(irq);
		KEXPECT_EQ(t, inb(own_port), 0xffu);
		KEXPECT_EQ(t, inb(other_port), 0xffu);
		KEXPECT_EQ(t, pic_mask_cache, slave ? 0xff00u : 0x00ffu);
	}
}

struct ack_row {
	unsigned int irq;
	bool masked;		// the line was masked when it arrived
	unsigned int calls;
	unsigned int spurious;	// expected growth of the error count
	bool logged;
};

constexpr ack_row ack_rows[] = {
	// IRQ 7 and 15 arrive while masked and not in service: spurious,
	// counted each time, reported once.
	{7, true, 2, 2, true},
	{15, true, 2, 2, true},
	// An unmasked line is real; the acknowledgement masks it, so a
	// second arrival would be spurious.
	{3, false, 1, 0, false},
	{12, false, 1, 0, false},
};

void tc_spurious_irq7_and_15(ktest *t)
{
	for (const ack_row &r : ack_rows) {
		pic_fixture f;
		pic_mask_cache = r.masked ? 0xffff : 0xffff & ~(1u << r.irq);
		irq_data d = {};
		d.irq = r.irq;
		unsigned int before = spurious_error_count;
		char text[40];
		snprintf(text, sizeof(text), "spurious 8259A interrupt: IRQ%u.", r.irq);
		u64 mark = ktest_log_mark();
		for (unsigned int i = 0; i < r.calls; i++)
			mask_and_ack_8259A(&d);
		KEXPECT_EQ(t, spurious_error_count - before, r.spurious);
		KEXPECT_EQ(t, ktest_log_count(mark, text), r.logged ? 1 : 0);
		// Acknowledged either way: the line is left masked.
		KEXPECT_TRUE(t, pic_mask_cache & (1u << r.irq));
		KEXPECT_TRUE(t, inb(r.irq >= 8 ? PIC_SLAVE_IMR : PIC_MASTER_IMR) & (1u << (r.irq & 7)));
	}
}

// Re-initialising keeps the masks, and the acknowledgement follows the EOI
// mode; suspend and resume keep the edge/level registers but for the
// lines that are edge-only.
void tc_init_and_sleep_hooks(ktest *t)
{
	pic_fixture f;
	u8 elcr1 = inb(PIC_ELCR1), elcr2 = inb(PIC_ELCR2);
	pic_mask_cache = 0xfffb;	// all masked but the cascade
	KEXPECT_EQ(t, i8259A_suspend(), 0);
	init_8259A(1);
	KEXPECT_TRUE(t, i8259A_chip.mask_ack == disable_8259A_irq);
	outb(0xff, PIC_ELCR1);
	outb(0xff, PIC_ELCR2);
	init_8259A(0);
	KEXPECT_TRUE(t, i8259A_chip.mask_ack == mask_and_ack_8259A);
	i8259A_resume();
	KEXPECT_EQ(t, inb(PIC_MASTER_IMR), 0xfbu);
	KEXPECT_EQ(t, inb(PIC_SLAVE_IMR), 0xffu);
	KEXPECT_EQ(t, inb(PIC_ELCR1), elcr1 & 0xf8u);
	KEXPECT_EQ(t, inb(PIC_ELCR2), elcr2 & 0xdeu);
	outb(elcr1, PIC_ELCR1);
	outb(elcr2, PIC_ELCR2);
	pic_mask_cache = 0xffff;
	init_8259A(0);
}

// The test machine has the pair: the probe keeps the 8259 record.
void tc_probe_finds_the_pair(ktest *t)
{
	pic_fixture f;
	ktest_restore<bool> no_flag(&acpi_madt_pcat_compat, false);
	KEXPECT_EQ(t, probe_8259A(), 16);
	KEXPECT_TRUE(t, legacy_pic == &pic_8259_ops);
	KEXPECT_EQ(t, nr_legacy_irqs(), 16);
}

// Under "noapic" the 8259 serves every legacy line but the cascade.
void tc_noapic_lines_on_xt_pic(ktest *t)
{
	if (!ioapic_is_disabled)
		KTEST_SKIP(t, "an IO-APIC routes the legacy lines in this boot");
	KEXPECT_EQ(t, ioapic_routed_irqs, 0ul);
	for (unsigned int irq = 0; irq < 16; irq++) {
		if (irq == PIC_CASCADE_IR)
			continue;
		const irq_chip *chip = irq_get_chip(irq);
		if (!KEXPECT_TRUE(t, chip && !strcmp(chip->name, "XT-PIC")))
			ktest_fail(t, __FILE__, __LINE__, "IRQ %u", irq);
	}
}

} // namespace

KTEST_SUITE(i8259, KTEST_CASE(tc_mask_writes_one_port), KTEST_CASE(tc_spurious_irq7_and_15),
	    KTEST_CASE(tc_init_and_sleep_hooks), KTEST_CASE(tc_probe_finds_the_pair), KTEST_CASE(tc_noapic_lines_on_xt_pic));

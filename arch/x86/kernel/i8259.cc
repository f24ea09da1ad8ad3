// The legacy 8259 interrupt controller pair and the null controller of
// machines without one.
#include <asm/i8259.h>
#include <asm/acpi.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <asm/irq.h>
#include <asm/io_apic.h>
#include <omvek/delay.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/printk.h>
#include <omvek/spinlock.h>

static DEFINE_SPINLOCK(pic_lock);
u16 pic_mask_cache = 0xffff;		// pic_lock
static int automatic_eoi_setting;	// pic_lock
static u16 spurious_reported;		// pic_lock
static u8 saved_elcr[2];

static inline u8 cached_master_mask(void) { return pic_mask_cache & 0xff; }
static inline u8 cached_slave_mask(void) { return pic_mask_cache >> 8; }

// Writes the byte of the controller that serves irq.
static void write_irq_mask(unsigned int irq)
{
	if (irq & 8)
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
	else
		outb(cached_master_mask(), PIC_MASTER_IMR);
}

void mask_8259A_irq(unsigned int irq)
{
	spin_lock_irqsave_guard g(&pic_lock);
	pic_mask_cache |= 1u << irq;
	write_irq_mask(irq);
}

void unmask_8259A_irq(unsigned int irq)
{
	spin_lock_irqsave_guard g(&pic_lock);
	pic_mask_cache &= ~(1u << irq);
	write_irq_mask(irq);
}

void disable_8259A_irq(irq_data *data) { mask_8259A_irq(data->irq); }
void enable_8259A_irq(irq_data *data) { unmask_8259A_irq(data->irq); }

void mask_8259A(void)
{
	spin_lock_irqsave_guard g(&pic_lock);
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}

void unmask_8259A(void)
{
	spin_lock_irqsave_guard g(&pic_lock);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

int i8259A_irq_pending(unsigned int irq)
{
	spin_lock_irqsave_guard g(&pic_lock);
	// A read of the command port returns the request register.
	if (irq < 8)
		return inb(PIC_MASTER_CMD) & (1u << irq);
	return inb(PIC_SLAVE_CMD) & (1u << (irq - 8));
}

// Whether irq is in service: the in-service register is read through OCW3
// and the command port is left reading the request register again.
static bool i8259A_irq_real(unsigned int irq)
{
	u16 cmd = irq < 8 ? PIC_MASTER_CMD : PIC_SLAVE_CMD;
	outb(0x0b, cmd);
	u8 isr = inb(cmd);
	outb(0x0a, cmd);
	return isr & (1u << (irq & 7));
}

void mask_and_ack_8259A(irq_data *data)
{
	unsigned int irq = data->irq;
	u16 bit = 1u << irq;

	spin_lock_irqsave_guard g(&pic_lock);
	// IRQ 7 and 15 arrive even while masked when a request goes away
	// before the processor acknowledges it; such a one is not in service.
	if ((pic_mask_cache & bit) && !i8259A_irq_real(irq)) {
		if (!(spurious_reported & bit)) {
			printk_deferred(KERN_DEBUG "spurious 8259A interrupt: IRQ%d.\n", irq);
			spurious_reported |= bit;
		}
		__atomic_fetch_add(&spurious_error_count, 1, __ATOMIC_RELAXED);
	}
	pic_mask_cache |= bit;
	if (irq & 8) {
		inb(PIC_SLAVE_IMR);
		outb(cached_slave_mask(), PIC_SLAVE_IMR);
		outb(0x60 + (irq & 7), PIC_SLAVE_CMD);
		outb(0x60 + PIC_CASCADE_IR, PIC_MASTER_CMD);
	} else {
		inb(PIC_MASTER_IMR);
		outb(cached_master_mask(), PIC_MASTER_IMR);
		outb(0x60 + irq, PIC_MASTER_CMD);
	}
}

irq_chip i8259A_chip = {
	.name = "XT-PIC",
	.disable = disable_8259A_irq,
	.mask = disable_8259A_irq,
	.mask_ack = mask_and_ack_8259A,
	.unmask = enable_8259A_irq,
};

static inline void outb_paced(u8 v, u16 port)
{
	outb(v, port);
	udelay(2);
}

void init_8259A(int auto_eoi)
{
	spin_lock_irqsave_guard g(&pic_lock);
	automatic_eoi_setting = auto_eoi;
	outb(0xff, PIC_MASTER_IMR);

	outb_paced(0x11, PIC_MASTER_CMD);		// edge, cascade, ICW4 follows
	outb_paced(PIC_MASTER_VECTOR_BASE, PIC_MASTER_IMR);
	outb_paced(1u << PIC_CASCADE_IR, PIC_MASTER_IMR); // slave on input 2
	outb_paced(auto_eoi ? 0x03 : 0x01, PIC_MASTER_IMR);

	outb_paced(0x11, PIC_SLAVE_CMD);
	outb_paced(PIC_SLAVE_VECTOR_BASE, PIC_SLAVE_IMR);
	outb_paced(PIC_CASCADE_IR, PIC_SLAVE_IMR);	// cascade identity
	outb_paced(0x01, PIC_SLAVE_IMR);		// normal EOI on the slave

	// In automatic-EOI mode the controller acknowledges by itself.
	i8259A_chip.mask_ack = auto_eoi ? disable_8259A_irq : mask_and_ack_8259A;

	udelay(100);
	outb(cached_master_mask(), PIC_MASTER_IMR);
	outb(cached_slave_mask(), PIC_SLAVE_IMR);
}

int probe_8259A(void)
{
	if (acpi_madt_pcat_compat)
		return legacy_pic->nr_legacy_irqs;
	u8 probe_val = 0xff & ~(1u << PIC_CASCADE_IR);
	u8 read_back;
	{
		spin_lock_irqsave_guard g(&pic_lock);
		outb(0xff, PIC_SLAVE_IMR);
		outb(probe_val, PIC_MASTER_IMR);
		read_back = inb(PIC_MASTER_IMR);
	}
	if (read_back != probe_val) {
		pr_info("Using NULL legacy PIC\n");
		legacy_pic = &no_pic_ops;
	}
	return legacy_pic->nr_legacy_irqs;
}

void make_8259A_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	ioapic_routed_irqs &= ~(1ul << irq);
	irq_set_chip_and_handler(irq, &i8259A_chip, handle_level_irq);
	irq_set_status_flags(irq, IRQ_LEVEL);
	enable_irq(irq);
	lapic_assign_legacy_vector(irq, true);
}

void __init init_ISA_irqs(void)
{
	legacy_pic->probe();
	legacy_pic->init(0);
	for (unsigned int i = 0; i < (unsigned int)nr_legacy_irqs(); i++)
		irq_set_chip_and_handler(i, legacy_pic->chip, handle_level_irq);
}

int i8259A_suspend(void)
{
	saved_elcr[0] = inb(PIC_ELCR1) & 0xf8;	// IRQs 0-2 are edge only
	saved_elcr[1] = inb(PIC_ELCR2) & 0xde;	// so are IRQs 8 and 13
	return 0;
}

void i8259A_resume(void)
{
	init_8259A(automatic_eoi_setting);
	outb(saved_elcr[0], PIC_ELCR1);
	outb(saved_elcr[1], PIC_ELCR2);
}

void i8259A_shutdown(void)
{
	outb(0xff, PIC_MASTER_IMR);
	outb(0xff, PIC_SLAVE_IMR);
}
// stand-in(kernel/power): registering the three sleep hooks with the
// system-core suspend list.

void legacy_pic_noop(void) {}
void legacy_pic_uint_noop(unsigned int irq) { (void)irq; }
void legacy_pic_int_noop(int auto_eoi) { (void)auto_eoi; }
int legacy_pic_probe(void) { return 0; }
int legacy_pic_irq_pending_noop(unsigned int irq)
{
	(void)irq;
	return 0;
}

legacy_pic_ops pic_8259_ops = {
	.nr_legacy_irqs = 16,
	.chip = &i8259A_chip,
	.mask = mask_8259A_irq,
	.unmask = unmask_8259A_irq,
	.mask_all = mask_8259A,
	.restore_mask = unmask_8259A,
	.init = init_8259A,
	.probe = probe_8259A,
	.irq_pending = i8259A_irq_pending,
	.make_irq = make_8259A_irq,
};

legacy_pic_ops no_pic_ops = {
	.nr_legacy_irqs = 0,
	.chip = &dummy_irq_chip,
	.mask = legacy_pic_uint_noop,
	.unmask = legacy_pic_uint_noop,
	.mask_all = legacy_pic_noop,
	.restore_mask = legacy_pic_noop,
	.init = legacy_pic_int_noop,
	.probe = legacy_pic_probe,
	.irq_pending = legacy_pic_irq_pending_noop,
	.make_irq = legacy_pic_uint_noop,
};

legacy_pic_ops *legacy_pic = &pic_8259_ops;

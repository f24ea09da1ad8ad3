// Live legacy interrupts, through whichever controller routes them in this
// boot (an IO-APIC, or the 8259 under "noapic"): the PIT's IRQ 0 and the
// UART's IRQ 4, raised by a byte arriving at the serial port.
#include <omvek/ktest.h>
#include <omvek/delay.h>
#include <omvek/interrupt.h>
#include <omvek/irq.h>
#include <omvek/irqdesc.h>
#include <omvek/init.h>
#include <omvek/irqflags.h>
#include <omvek/kernel.h>
#include <omvek/printk.h>
#include <omvek/string.h>
#include <asm/hw_irq.h>
#include <asm/io.h>
#include <omvek/serial_8250.h>
#include <asm/i8253.h>
#include <asm/io_apic.h>
#include <omvek/clockchips.h>

namespace {

const char *expected_chip(void)
{
	return ioapic_is_disabled ? "XT-PIC" : "IO-APIC";
}

bool interrupts_can_arrive(ktest *t)
{
	if (irqs_disabled()) {
		ktest_skip(t, "the suites run with interrupts off");
		return false;
	}
	return true;
}

struct counter {
	volatile unsigned int hits;
	volatile u8 last;
};

irqreturn_t count_irq(int irq, void *dev)
{
	counter *c = static_cast<counter *>(dev);
	c->hits = c->hits + 1;
	return IRQ_SERVED;
}

// The chip of a line and, through an IO-APIC, its entry as the vector
// configuration says.
void check_route(ktest *t, unsigned int irq)
{
	const irq_chip *chip = irq_get_chip(irq);
	KEXPECT_TRUE(t, chip && !strcmp(chip->name, expected_chip()));
	if (ioapic_is_disabled)
		return;
	int apic = -1;
	int pin = ioapic_irq_first_pin(irq, &apic);
	struct irq_cfg *cfg = irq_cfg(irq);
	if (!KEXPECT_TRUE(t, pin >= 0 && cfg))
		return;
	u64 e = ioapic_read_entry(apic, pin);
	KEXPECT_EQ(t, e & IO_APIC_VECTOR_MASK, cfg->vector);
	KEXPECT_EQ(t, (e >> IO_APIC_DEST_SHIFT) & 0xff, cfg->dest_apicid & 0xff);
	KEXPECT_FALSE(t, e & IO_APIC_MASKED);
	KEXPECT_FALSE(t, e & IO_APIC_LEVEL);
}

// The PIT's channel 0 at about 1 kHz must raise IRQ 0 within 20 ms. When
// the tick already drives it, its own interrupts are counted instead.
void tc_pit_irq0(ktest *t)
{
	if (!interrupts_can_arrive(t))
		return;
	unsigned int before = kstat_irqs_usr(0);
	if (irq_has_action(0)) {
		check_route(t, 0);
		bool ticking = clockevent_state_periodic(&i8253_clockevent) ||
			       clockevent_state_oneshot(&i8253_clockevent);
		if (!ticking) {
			// The APIC timer took the tick over and the PIT was shut
			// down: run it for the count, its interrupts then go to
			// the timer handler, which ignores them.
			spin_lock_irqsave_guard guard(&i8253_lock);
			outb(0x34, 0x43);
			outb(1193 & 0xff, 0x40);
			outb(1193 >> 8, 0x40);
		}
		mdelay(50);
		if (!ticking) {
			spin_lock_irqsave_guard guard(&i8253_lock);
			outb(0x30, 0x43);
			outb(0, 0x40);
			outb(0, 0x40);
		}
		KEXPECT_TRUE(t, kstat_irqs_usr(0) > before);
		return;
	}
	counter c = {};
	KASSERT_EQ(t, request_irq(0, count_irq, 0, "ktest-pit", &c), 0);
	outb(0x34, 0x43);	// channel 0, both bytes, rate generator
	outb(1193 & 0xff, 0x40);
	outb(1193 >> 8, 0x40);
	check_route(t, 0);
	for (int ms = 0; ms < 200 && c.hits < 5; ms++)
		mdelay(1);
	outb(0x30, 0x43);	// one-shot with the longest count: quiet
	outb(0, 0x40);
	outb(0, 0x40);
	(void)free_irq(0, &c);
	KEXPECT_TRUE(t, c.hits >= 5);
	KEXPECT_TRUE(t, kstat_irqs_usr(0) >= before + c.hits);
}

constexpr u16 COM1 = 0x3f8;

irqreturn_t uart_irq(int irq, void *dev)
{
	counter *c = static_cast<counter *>(dev);
	if (inb(COM1 + UART_IIR) & 1)
		return IRQ_UNHANDLED;
	while (inb(COM1 + UART_LSR) & UART_LSR_DR)
		c->last = inb(COM1 + UART_RX);
	c->hits = c->hits + 1;
	return IRQ_SERVED;
}

int serial_driver_steps_aside(uart_port *)
{
	return 0;
}

// The UART's receive interrupt as it was; the port's registers are put
// back and the line released at the end. When the serial driver serves
// the console on this port it holds the line (shared): the test shares it
// and the driver's service routine leaves the port alone meanwhile.
struct uart_fixture {
	u8 ier, mcr;
	counter c = {};
	int err;
	u8250_port *driver_port = nullptr;
	int (*driver_handler)(uart_port *) = nullptr;
	uart_fixture() : ier(inb(COM1 + UART_IER)), mcr(inb(COM1 + UART_MCR))
	{
		while (inb(COM1 + UART_LSR) & UART_LSR_DR)
			(void)inb(COM1 + UART_RX);
		err = request_irq(4, uart_irq, 0, "ktest-uart", &c);
		if (err == -EBUSY) {
			driver_port = serial8250_get_port(0);
			driver_handler = driver_port->port.handle_irq;
			WRITE_ONCE(driver_port->port.handle_irq, serial_driver_steps_aside);
			err = request_irq(4, uart_irq, IRQR_SHARED, "ktest-uart", &c);
		}
	}
	~uart_fixture()
	{
		outb(ier, COM1 + UART_IER);
		outb(mcr, COM1 + UART_MCR);
		if (!err)
			(void)free_irq(4, &c);
		if (driver_port)
			WRITE_ONCE(driver_port->port.handle_irq, driver_handler);
	}
};

bool serial_is_fed(void)
{
	return saved_command_line && strstr(saved_command_line, "ktest_serial_feed");
}

// A byte received by the UART raises IRQ 4 and is read by the handler.
// With "ktest_serial_feed" the test run types "Z" into QEMU's serial input
// when asked; otherwise the UART's loopback sends the byte to itself.
void tc_uart_rx_irq4(ktest *t)
{
	if (!interrupts_can_arrive(t))
		return;
	uart_fixture f;
	if (f.err == -EBUSY)
		KTEST_SKIP(t, "IRQ 4 is taken by a driver");
	KASSERT_EQ(t, f.err, 0);
	check_route(t, 4);
	unsigned int before = kstat_irqs_usr(4);
	u8 want;
	if (serial_is_fed()) {
		want = 'Z';
		outb(f.mcr | UART_MCR_OUT2, COM1 + UART_MCR);
		outb(UART_IER_RDI, COM1 + UART_IER);
		pr_info("ktest: type into the serial port now\n");
		for (int ms = 0; ms < 20000 && !f.c.hits; ms++)
			mdelay(1);
	} else {
		// Nothing may be printed while the port talks to itself.
		want = 0xa5;
		outb(f.mcr | UART_MCR_OUT2 | UART_MCR_LOOP, COM1 + UART_MCR);
		outb(UART_IER_RDI, COM1 + UART_IER);
		outb(want, COM1 + UART_RX);
		for (int ms = 0; ms < 200 && !f.c.hits; ms++)
			mdelay(1);
		outb(0, COM1 + UART_IER);
		outb(f.mcr, COM1 + UART_MCR);
	}
	KEXPECT_TRUE(t, f.c.hits >= 1);
	KEXPECT_EQ(t, f.c.last, want);
	KEXPECT_TRUE(t, kstat_irqs_usr(4) >= before + 1);
}

} // namespace

KTEST_SUITE(legacy_irq, KTEST_CASE(tc_pit_irq0), KTEST_CASE(tc_uart_rx_irq4));

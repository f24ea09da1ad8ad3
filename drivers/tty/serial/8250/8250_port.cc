// A running 8250-family port: type identification, start-up and
// shut-down, the interrupt service routine, line settings and modem lines.
#include <omvek/serial_8250.h>
#include <omvek/console.h>
#include <omvek/delay.h>
#include <omvek/errno.h>
#include <omvek/interrupt.h>
#include <omvek/irqnr.h>
#include <omvek/printk.h>
#include <omvek/panic.h>
#include <omvek/irqflags.h>
#include <omvek/bitops.h>
#include <omvek/spinlock.h>
#include <asm/io.h>

#define T(n, f, l, c, t0, t1, t2, t3, caps) { n, f, l, c, { t0, t1, t2, t3 }, caps }

const u8250_type_entry u8250_types[PORT_MAX_8250 + 1] = {
	T("unknown", 1, 1, 0x00, 0, 0, 0, 0, 0),	// 0
	T("8250", 1, 1, 0x00, 0, 0, 0, 0, 0),	// 1
	T("16450", 1, 1, 0x00, 0, 0, 0, 0, 0),	// 2
	T("16550", 1, 1, 0x00, 0, 0, 0, 0, 0),	// 3
	T("16550A", 16, 16, 0x81, 1, 4, 8, 14, 0x100),	// 4
	T("Cirrus", 1, 1, 0x00, 0, 0, 0, 0, 0),	// 5
	T("ST16650", 1, 1, 0x00, 0, 0, 0, 0, 0x700),	// 6
	T("ST16650V2", 32, 16, 0x41, 8, 16, 24, 28, 0x700),	// 7
	T("TI16750", 64, 64, 0xA1, 1, 16, 32, 56, 0xD00),	// 8
	T("Startech", 1, 1, 0x00, 0, 0, 0, 0, 0),	// 9
	T("16C950/954", 128, 128, 0x41, 16, 32, 112, 120, 0x500),	// 10
	T("ST16654", 64, 32, 0x61, 8, 16, 56, 60, 0x700),	// 11
	T("XR16850", 128, 128, 0x81, 0, 0, 0, 0, 0x700),	// 12
	T("RSA", 2048, 2048, 0xC1, 0, 0, 0, 0, 0x100),	// 13
	T("NS16550A", 16, 16, 0x81, 0, 0, 0, 0, 0x108),	// 14
	T("XScale", 32, 32, 0x81, 0, 0, 0, 0, 0x3100),	// 15
	{},	// 16-16: unused
	T("OCTEON", 64, 64, 0x81, 0, 0, 0, 0, 0x100),	// 17
	T("AR7", 16, 16, 0x01, 0, 0, 0, 0, 0x100),	// 18
	T("U6_16550A", 64, 64, 0x81, 0, 0, 0, 0, 0x900),	// 19
	T("Tegra", 32, 8, 0x51, 1, 4, 8, 14, 0x2100),	// 20
	T("XR17D15X", 64, 64, 0x81, 0, 0, 0, 0, 0xF00),	// 21
	T("LPC3220", 64, 32, 0x09, 0, 0, 0, 0, 0x100),	// 22
	T("CIR port", 0, 0, 0x00, 0, 0, 0, 0, 0),	// 23
	T("XR17V35X", 256, 256, 0xF1, 0, 0, 0, 0, 0xF00),	// 24
	T("TruManage", 1, 1024, 0x00, 0, 0, 0, 0, 0x4000),	// 25
	T("Altera 16550 FIFO32", 32, 32, 0x81, 1, 8, 16, 30, 0x900),	// 26
	T("Altera 16550 FIFO64", 64, 64, 0x81, 1, 16, 32, 62, 0x900),	// 27
	T("Altera 16550 FIFO128", 128, 128, 0x81, 1, 32, 64, 126, 0x900),	// 28
	T("Palmchip BK-3103", 16, 16, 0x81, 1, 4, 8, 14, 0x100),	// 29
	T("16550A_FSL64", 64, 63, 0xA1, 0, 0, 0, 0, 0x40100),	// 30
	{}, {}, {}, {}, {}, {}, {}, {}, {},	// 31-39: unused
	T("Nuvoton 16550", 16, 16, 0x87, 1, 4, 8, 14, 0x100),	// 40
	{},	// 41-41: unused
	T("ASPEED VUART", 16, 16, 0x01, 1, 4, 8, 14, 0x100),	// 42
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},	// 43-75: unused
	T("Broadcom BCM7271 UART", 32, 32, 0x41, 1, 8, 16, 30, 0x900),	// 76
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},	// 77-94: unused
	T("TI DA8xx/66AK2x", 16, 16, 0x89, 1, 4, 8, 14, 0x900),	// 95
	{}, {}, {}, {},	// 96-99: unused
	T("MCHP16550A", 256, 256, 0x41, 2, 66, 130, 194, 0x100),	// 100
	{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},	// 101-116: unused
	T("MediaTek BTIF", 16, 16, 0x07, 0, 0, 0, 0, 0x100),	// 117
	{}, {}, {},	// 118-120: unused
	T("Sunix", 128, 128, 0x81, 1, 32, 64, 112, 0x500),	// 121
};
#undef T

namespace {

unsigned int io_serial_in(uart_port *p, int offset)
{
	return inb(p->iobase + (offset << p->regshift));
}

void io_serial_out(uart_port *p, int offset, int value)
{
	outb((u8)value, p->iobase + (offset << p->regshift));
}

unsigned int hub6_serial_in(uart_port *p, int offset)
{
	outb((u8)(p->hub6 - 1 + (offset << p->regshift)), p->iobase);
	return inb(p->iobase + 1);
}

void hub6_serial_out(uart_port *p, int offset, int value)
{
	outb((u8)(p->hub6 - 1 + (offset << p->regshift)), p->iobase);
	outb((u8)value, p->iobase + 1);
}

unsigned int mem_serial_in(uart_port *p, int offset)
{
	return *(volatile u8 *)(p->membase + (offset << p->regshift));
}

void mem_serial_out(uart_port *p, int offset, int value)
{
	*(volatile u8 *)(p->membase + (offset << p->regshift)) = (u8)value;
}

unsigned int mem16_serial_in(uart_port *p, int offset)
{
	return *(volatile u16 *)(p->membase + (offset << p->regshift));
}

void mem16_serial_out(uart_port *p, int offset, int value)
{
	*(volatile u16 *)(p->membase + (offset << p->regshift)) = (u16)value;
}

unsigned int mem32_serial_in(uart_port *p, int offset)
{
	return *(volatile u32 *)(p->membase + (offset << p->regshift));
}

void mem32_serial_out(uart_port *p, int offset, int value)
{
	*(volatile u32 *)(p->membase + (offset << p->regshift)) = (u32)value;
}

unsigned int mem32be_serial_in(uart_port *p, int offset)
{
	return __builtin_bswap32(*(volatile u32 *)(p->membase + (offset << p->regshift)));
}

void mem32be_serial_out(uart_port *p, int offset, int value)
{
	*(volatile u32 *)(p->membase + (offset << p->regshift)) = __builtin_bswap32((u32)value);
}

unsigned int default_serial_dl_read(u8250_port *up)
{
	return serial_in(up, UART_DLL) | (serial_in(up, UART_DLM) << 8);
}

void default_serial_dl_write(u8250_port *up, unsigned int value)
{
	serial_out(up, UART_DLL, value & 0xff);
	serial_out(up, UART_DLM, (value >> 8) & 0xff);
}

int serial8250_default_handle_irq(uart_port *port)
{
	unsigned int iir = serial_in(up_to_u8250p(port), UART_IIR);
	return serial8250_handle_irq(port, iir);
}

void set_io_from_upio(uart_port *p)
{
	u8250_port *up = up_to_u8250p(p);
	up->dl_read = default_serial_dl_read;
	up->dl_write = default_serial_dl_write;
	switch (p->iotype) {
	case UARTIO_HUB6:
		p->serial_in = hub6_serial_in;
		p->serial_out = hub6_serial_out;
		break;
	case UARTIO_MEM:
		p->serial_in = mem_serial_in;
		p->serial_out = mem_serial_out;
		break;
	case UARTIO_MEM16:
		p->serial_in = mem16_serial_in;
		p->serial_out = mem16_serial_out;
		break;
	case UARTIO_MEM32:
		p->serial_in = mem32_serial_in;
		p->serial_out = mem32_serial_out;
		break;
	case UARTIO_MEM32BE:
		p->serial_in = mem32be_serial_in;
		p->serial_out = mem32be_serial_out;
		break;
	default:
		p->serial_in = io_serial_in;
		p->serial_out = io_serial_out;
		break;
	}
	up->cur_iotype = p->iotype;
	p->handle_irq = serial8250_default_handle_irq;
}

// Line-status reads that may lose error bits keep them for the reader
// that acts on them.
u16 serial_lsr_in(u8250_port *up)
{
	u16 lsr = up->lsr_saved_flags | (u16)serial_in(up, UART_LSR);
	up->lsr_saved_flags = lsr & up->lsr_save_mask;
	return lsr;
}

void serial8250_clear_fifos(u8250_port *p)
{
	if (p->capabilities & U8250_CAP_FIFO) {
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(p, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
		serial_out(p, UART_FCR, 0);
	}
}

void serial_port_out_ier(u8250_port *up)
{
	serial_out(up, UART_IER, up->ier);
}

void autoconfig_16550a(u8250_port *up)
{
	up->port.type = PORT_16550A;
	up->capabilities |= U8250_CAP_FIFO;

	// Parts with an enhanced feature register show it under LCR 0x80.
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	if (serial_in(up, UART_EFR) == 0) {
		serial_out(up, UART_EFR, 0xA8);
		if (serial_in(up, UART_EFR) != 0) {
			up->port.type = PORT_16650;
			up->capabilities |= U8250_CAP_EFR | U8250_CAP_SLEEP;
		} else {
			serial_out(up, UART_LCR, 0);
			serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
			unsigned int iir = serial_in(up, UART_IIR);
			serial_out(up, UART_FCR, 0);
			serial_out(up, UART_LCR, 0);
			if ((iir & 0xE0) == 0xE0)
				up->port.type = PORT_16550A_FSL64;
		}
		serial_out(up, UART_EFR, 0);
		return;
	}
	serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
	if (serial_in(up, UART_EFR) == 0) {
		// stand-in(drivers/tty/serial/8250): the 16C950, XR16850 and
		// ST16654 identification by their ID registers and FIFO size.
		up->capabilities |= U8250_CAP_EFR | U8250_CAP_SLEEP;
		up->port.type = PORT_16650V2;
		return;
	}

	// National SuperIO parts mirror MCR bit 4 in bank 2's register 2.
	serial_out(up, UART_LCR, 0);
	unsigned int m = serial_in(up, UART_MCR);
	serial_out(up, UART_LCR, 0xE0);
	unsigned int x = serial_in(up, 2);
	if (!((x ^ m) & 0x10)) {
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, m ^ 0x10);
		serial_out(up, UART_LCR, 0xE0);
		x = serial_in(up, 2);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_MCR, m);
		if ((x ^ m) & 0x10) {
			serial_out(up, UART_LCR, 0xE0);
			unsigned int quot = up->dl_read(up) << 3;
			unsigned int excr2 = serial_in(up, 4);
			if ((excr2 & 0x30) != 0x10) {
				serial_out(up, 4, (excr2 & 0x4F) | 0x10);
				up->dl_write(up, quot);
			}
			serial_out(up, UART_LCR, 0);
			up->port.uartclk = 921600 * 16;
			up->port.type = PORT_NS16550A;
			up->capabilities |= U8250_CAP_NATSEMI;
			return;
		}
	}

	// A TI16750 grows its FIFO to 64 bytes only with the divisor latch open.
	serial_out(up, UART_LCR, 0);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	unsigned int s1 = serial_in(up, UART_IIR) & 0xE0;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, UART_LCR_DLAB);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | 0x20);
	unsigned int s2 = serial_in(up, UART_IIR) & 0xE0;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
	serial_out(up, UART_LCR, 0);
	if (s1 == 0xC0 && s2 == 0xE0) {
		up->port.type = PORT_16750;
		up->capabilities |= U8250_CAP_AFE | U8250_CAP_SLEEP;
		return;
	}

	// XScale parts have a unit-enable bit in IER that sticks.
	unsigned int ier = serial_in(up, UART_IER);
	serial_out(up, UART_IER, ier & ~UART_IER_UUE);
	if (!(serial_in(up, UART_IER) & UART_IER_UUE)) {
		serial_out(up, UART_IER, ier | UART_IER_UUE);
		if (serial_in(up, UART_IER) & UART_IER_UUE) {
			up->port.type = PORT_XSCALE;
			up->capabilities |= U8250_CAP_UUE | U8250_CAP_RTOIE;
			return;
		}
	}
	serial_out(up, UART_IER, ier);
}

void autoconfig(u8250_port *up)
{
	uart_port *port = &up->port;
	if (!port->iobase && !port->mapbase && !port->membase)
		return;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	up->capabilities = 0;
	up->bugs = 0;
	u32 old_caps = 0;

	if (!(port->flags & UARTF_BUGGY_UART)) {
		// A floating bus reads back what was last driven on it: the
		// writes to port 0x80 in between change that.
		unsigned int scratch = serial_in(up, UART_IER);
		serial_out(up, UART_IER, 0);
		outb(0xff, 0x80);
		unsigned int scratch2 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, 0x0f);
		outb(0, 0x80);
		unsigned int scratch3 = serial_in(up, UART_IER) & 0x0f;
		serial_out(up, UART_IER, scratch);
		if (scratch2 != 0 || scratch3 != 0x0f)
			goto out;
	}
	{
		unsigned int save_mcr = serial_in(up, UART_MCR);
		unsigned int save_lcr = serial_in(up, UART_LCR);
		if (!(port->flags & UARTF_SKIP_TEST)) {
			serial_out(up, UART_MCR, UART_MCR_LOOP | 0x0A);
			unsigned int status = serial_in(up, UART_MSR) & 0xF0;
			serial_out(up, UART_MCR, save_mcr);
			if (status != 0x90)
				goto out;
		}
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, 0);
		serial_out(up, UART_LCR, 0);
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		switch (serial_in(up, UART_IIR) & 0xC0) {
		case 0x00: {
			port->type = PORT_8250;
			unsigned int scr = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, 0xa5);
			unsigned int a = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, 0x5a);
			unsigned int b = serial_in(up, UART_SCR);
			serial_out(up, UART_SCR, scr);
			if (a == 0xa5 && b == 0x5a)
				port->type = PORT_16450;
			break;
		}
		case 0x40:
			port->type = PORT_UNKNOWN;
			break;
		case 0x80:
			port->type = PORT_16550;
			break;
		case 0xC0:
			autoconfig_16550a(up);
			break;
		}
		serial_out(up, UART_LCR, save_lcr);
		old_caps = up->capabilities;
		port->fifosize = u8250_types[port->type].fifo_size;
		up->capabilities = u8250_types[port->type].flags;
		up->tx_loadsz = u8250_types[port->type].tx_loadsz;
		if (port->type == PORT_UNKNOWN)
			goto out;
		serial_out(up, UART_MCR, save_mcr);
		serial8250_clear_fifos(up);
		serial_in(up, UART_RX);
		serial_out(up, UART_IER, (up->capabilities & U8250_CAP_UUE) ? UART_IER_UUE : 0);
	}
out:
	spin_unlock_irqrestore(&port->lock, flags);
	if (port->type && up->capabilities != old_caps)
		pr_warn("%s: detected caps %08x should be %08x\n", port->name, old_caps, up->capabilities);
}

void autoconfig_irq(u8250_port *up)
{
	uart_port *port = &up->port;
	probe_irq_off(probe_irq_on());
	unsigned int save_mcr = serial_in(up, UART_MCR);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int save_ier = serial_in(up, UART_IER);
	spin_unlock_irqrestore(&port->lock, flags);
	serial_out(up, UART_MCR, UART_MCR_OUT1 | UART_MCR_OUT2);
	unsigned long irqs = probe_irq_on();
	serial_out(up, UART_MCR, 0);
	udelay(10);
	serial_out(up, UART_MCR, (port->flags & UARTF_FOURPORT) ? 0x03 : 0x0B);
	spin_lock_irqsave(&port->lock, flags);
	serial_out(up, UART_IER, 0x0f);
	spin_unlock_irqrestore(&port->lock, flags);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_TX, 0xFF);
	udelay(20);
	int irq = probe_irq_off(irqs);
	serial_out(up, UART_MCR, save_mcr);
	spin_lock_irqsave(&port->lock, flags);
	serial_out(up, UART_IER, save_ier);
	spin_unlock_irqrestore(&port->lock, flags);
	port->irq = irq > 0 ? (u32)irq : 0;
}

void __stop_tx(u8250_port *p)
{
	if (p->ier & UART_IER_THRI) {
		p->ier &= ~UART_IER_THRI;
		serial_port_out_ier(p);
	}
}

unsigned int serial8250_tx_empty(uart_port *port)
{
	u8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	u16 lsr = serial_lsr_in(up);
	spin_unlock_irqrestore(&port->lock, flags);
	return (lsr & (UART_LSR_THRE | UART_LSR_TEMT)) == (UART_LSR_THRE | UART_LSR_TEMT);
}

void serial8250_set_mctrl(uart_port *port, unsigned int mctrl)
{
	if (port->set_mctrl) {
		port->set_mctrl(port, mctrl);
		return;
	}
	u8250_port *up = up_to_u8250p(port);
	u8 mcr = 0;
	if (mctrl & TIOCM_RTS)
		mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR)
		mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT1)
		mcr |= UART_MCR_OUT1;
	if (mctrl & TIOCM_OUT2)
		mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP)
		mcr |= UART_MCR_LOOP;
	serial_out(up, UART_MCR, mcr | up->mcr);
}

unsigned int serial8250_get_mctrl(uart_port *port)
{
	if (port->get_mctrl)
		return port->get_mctrl(port);
	unsigned int msr = serial8250_modem_status(up_to_u8250p(port));
	unsigned int ret = 0;
	if (msr & UART_MSR_DCD)
		ret |= TIOCM_CAR;
	if (msr & UART_MSR_RI)
		ret |= TIOCM_RNG;
	if (msr & UART_MSR_DSR)
		ret |= TIOCM_DSR;
	if (msr & UART_MSR_CTS)
		ret |= TIOCM_CTS;
	return ret;
}

void serial8250_stop_tx(uart_port *port)
{
	__stop_tx(up_to_u8250p(port));
}

void serial8250_start_tx(uart_port *port)
{
	u8250_port *up = up_to_u8250p(port);
	uart_line_state *state = port->state;
	if (!port->x_char && state->xmit.head == state->xmit.tail)
		return;
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_port_out_ier(up);
		// A part that does not raise the transmit interrupt on enabling
		// it is filled right away.
		if (up->bugs & U8250_BUG_TXEN) {
			u16 lsr = serial_lsr_in(up);
			if (lsr & UART_LSR_THRE)
				serial8250_tx_chars(up);
		}
	}
}

void serial8250_throttle(uart_port *port)
{
	if (port->throttle)
		port->throttle(port);
}

void serial8250_unthrottle(uart_port *port)
{
	if (port->unthrottle)
		port->unthrottle(port);
}

void serial8250_stop_rx(uart_port *port)
{
	u8250_port *up = up_to_u8250p(port);
	port->read_status_mask &= ~UART_LSR_DR;
	up->ier &= ~(UART_IER_RLSI | UART_IER_RDI);
	serial_port_out_ier(up);
}

void serial8250_enable_ms(uart_port *port)
{
	u8250_port *up = up_to_u8250p(port);
	if (up->bugs & U8250_BUG_NOMSR)
		return;
	up->ier |= UART_IER_MSI;
	serial_port_out_ier(up);
}

void serial8250_break_ctl(uart_port *port, int state)
{
	u8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	if (state == -1)
		up->lcr |= UART_LCR_SBC;
	else
		up->lcr &= ~UART_LCR_SBC;
	serial_out(up, UART_LCR, up->lcr);
	spin_unlock_irqrestore(&port->lock, flags);
}

int serial8250_do_startup(uart_port *port)
{
	u8250_port *up = up_to_u8250p(port);
	const u8250_type_entry *t = &u8250_types[port->type];
	if (!port->fifosize)
		port->fifosize = t->fifo_size;
	if (!up->tx_loadsz)
		up->tx_loadsz = t->tx_loadsz;
	if (!up->capabilities)
		up->capabilities = t->flags;
	up->mcr = 0;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);

	serial8250_clear_fifos(up);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	if (!(port->flags & UARTF_BUGGY_UART) && serial_in(up, UART_LSR) == 0xff) {
		pr_info("%s: LSR safety check engaged!\n", port->name);
		return -ENODEV;
	}
	if (port->irq && (port->flags & UARTF_SHARE_IRQ))
		port->irqflags |= IRQR_SHARED;
	int ret = up->ops->setup_irq(up);
	if (ret)
		return ret;

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	serial_out(up, UART_LCR, 0x03);
	if (port->flags & UARTF_FOURPORT) {
		if (!port->irq)
			port->mctrl |= TIOCM_OUT1;
	} else if (port->irq) {
		port->mctrl |= TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	if (!(port->quirks & UARTQ_NO_TXEN_TEST)) {
		serial_out(up, UART_IER, UART_IER_THRI);
		unsigned int lsr = serial_in(up, UART_LSR);
		unsigned int iir = serial_in(up, UART_IIR);
		serial_out(up, UART_IER, 0);
		if ((lsr & UART_LSR_TEMT) && (iir & UART_IIR_NO_INT))
			up->bugs |= U8250_BUG_TXEN;
		else
			up->bugs &= ~U8250_BUG_TXEN;
	}
	spin_unlock_irqrestore(&port->lock, flags);
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	return 0;
}

int serial8250_startup(uart_port *port)
{
	return port->startup ? port->startup(port) : serial8250_do_startup(port);
}

void serial8250_do_shutdown(uart_port *port)
{
	u8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	spin_unlock_irqrestore(&port->lock, flags);
	synchronize_irq(port->irq);
	spin_lock_irqsave(&port->lock, flags);
	if (port->flags & UARTF_FOURPORT) {
		inb((port->iobase & 0xfe0) | 0x1f);
		port->mctrl |= TIOCM_OUT1;
	} else {
		port->mctrl &= ~TIOCM_OUT2;
	}
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~UART_LCR_SBC);
	serial8250_clear_fifos(up);
	serial_in(up, UART_RX);
	synchronize_irq(port->irq);
	up->ops->release_irq(up);
}

void serial8250_shutdown(uart_port *port)
{
	if (port->shutdown)
		port->shutdown(port);
	else
		serial8250_do_shutdown(port);
}

void serial8250_flush_buffer(uart_port *)
{
}

void serial8250_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
	if (port->set_termios)
		port->set_termios(port, termios, old);
	else
		serial8250_do_set_termios(port, termios, old);
}

void serial8250_set_ldisc(uart_port *port, ktermios *termios)
{
	if (port->set_ldisc) {
		port->set_ldisc(port, termios);
		return;
	}
	u8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	// The PPS discipline reads the carrier edges as time pulses.
	if (termios->c_line == 18) {
		port->flags |= UARTF_HARDPPS_CD;
		spin_lock_irqsave(&port->lock, flags);
		serial8250_enable_ms(port);
		spin_unlock_irqrestore(&port->lock, flags);
		return;
	}
	port->flags &= ~UARTF_HARDPPS_CD;
	if (!(termios->c_cflag & CHWFLOW) && (termios->c_cflag & CLOCAL)) {
		spin_lock_irqsave(&port->lock, flags);
		up->ier &= ~UART_IER_MSI;
		serial_port_out_ier(up);
		spin_unlock_irqrestore(&port->lock, flags);
	}
}

void serial8250_pm(uart_port *port, unsigned int state, unsigned int)
{
	if (port->pm) {
		port->pm(port, state, 0);
		return;
	}
	u8250_port *up = up_to_u8250p(port);
	if (!(up->capabilities & U8250_CAP_SLEEP))
		return;
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	unsigned int lcr = 0, efr = 0;
	if (up->capabilities & U8250_CAP_EFR) {
		lcr = serial_in(up, UART_LCR);
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		efr = serial_in(up, UART_EFR);
		serial_out(up, UART_EFR, 0x10);
		serial_out(up, UART_LCR, 0);
	}
	serial_out(up, UART_IER, state ? UART_IER_RTOIE : 0);
	if (up->capabilities & U8250_CAP_EFR) {
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, UART_EFR, efr);
		serial_out(up, UART_LCR, lcr);
	}
	spin_unlock_irqrestore(&port->lock, flags);
}

const char *serial8250_type(uart_port *port)
{
	if (port->type > PORT_MAX_8250)
		return "unknown";
	return u8250_types[port->type].name;
}

// stand-in(kernel): the I/O-port and memory region registry; the standard
// region of a port is not claimed until it exists.
void serial8250_release_port(uart_port *)
{
}

int serial8250_request_port(uart_port *port)
{
	if (port->iotype >= UARTIO_MEM && !port->mapbase)
		return -EINVAL;
	return 0;
}

void serial8250_config_port(uart_port *port, int what)
{
	u8250_port *up = up_to_u8250p(port);
	if (serial8250_request_port(port) < 0)
		return;
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);
	if (what & UART_CONFIG_TYPE)
		autoconfig(up);
	if (port->type == PORT_TEGRA)
		up->bugs |= U8250_BUG_NOMSR;
	if (port->type != PORT_UNKNOWN && (what & UART_CONFIG_IRQ))
		autoconfig_irq(up);
	if (port->type == PORT_UNKNOWN)
		serial8250_release_port(port);
	up->fcr = u8250_types[port->type].fcr;
}

int serial8250_verify_port(uart_port *, serial_struct *ser)
{
	if (ser->irq >= nr_irqs || ser->irq < 0 || ser->baud_base < 9600 || ser->type < 0 ||
	    ser->type > (int)PORT_MAX_8250 || ser->type == (int)PORT_CIRRUS || ser->type == (int)PORT_STARTECH)
		return -EINVAL;
	return 0;
}

const uart_hw_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.throttle = serial8250_throttle,
	.unthrottle = serial8250_unthrottle,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = serial8250_flush_buffer,
	.set_termios = serial8250_set_termios,
	.set_ldisc = serial8250_set_ldisc,
	.pm = serial8250_pm,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = serial8250_verify_port,
};

} // namespace

void serial8250_init_port(u8250_port *up)
{
	uart_port *port = &up->port;
	spin_lock_init(&port->lock);
	port->ctrl_id = 0;
	port->pm = nullptr;
	port->ops = &serial8250_pops;
	up->cur_iotype = 0xFF;
}

void serial8250_set_defaults(u8250_port *up)
{
	uart_port *port = &up->port;
	if (port->flags & UARTF_FIXED_TYPE) {
		const u8250_type_entry *t = &u8250_types[port->type <= PORT_MAX_8250 ? port->type : 0];
		if (!port->fifosize)
			port->fifosize = t->fifo_size;
		if (!up->tx_loadsz)
			up->tx_loadsz = t->tx_loadsz;
		if (!up->capabilities)
			up->capabilities = t->flags;
	}
	set_io_from_upio(port);
}

void serial8250_read_char(u8250_port *up, u16 lsr)
{
	uart_port *port = &up->port;
	u8 ch = 0;
	if (lsr & UART_LSR_DR)
		ch = (u8)serial_in(up, UART_RX);
	u8 flag = FLAG_NORMAL;
	port->icount.rx++;
	lsr |= up->lsr_saved_flags;
	up->lsr_saved_flags = 0;
	if (lsr & UART_LSR_BRK_ERROR_BITS) {
		if (lsr & UART_LSR_BI) {
			lsr &= ~(UART_LSR_FE | UART_LSR_PE);
			port->icount.brk++;
			if (port->handle_break)
				port->handle_break(port);
			if ((port->flags & UARTF_SAK) && port->state->port.terminal)
				do_SAK(port->state->port.terminal);
		} else if (lsr & UART_LSR_PE) {
			port->icount.parity++;
		} else if (lsr & UART_LSR_FE) {
			port->icount.frame++;
		}
		if (lsr & UART_LSR_OE)
			port->icount.overrun++;
		lsr &= port->read_status_mask;
		if (lsr & UART_LSR_BI)
			flag = FLAG_BREAK;
		else if (lsr & UART_LSR_PE)
			flag = FLAG_PARITY;
		else if (lsr & UART_LSR_FE)
			flag = FLAG_FRAME;
	}
	uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
}

u16 serial8250_rx_chars(u8250_port *up, u16 lsr)
{
	for (int max = 256; max > 0; max--) {
		serial8250_read_char(up, lsr);
		lsr = (u16)serial_in(up, UART_LSR);
		if (!(lsr & (UART_LSR_DR | UART_LSR_BI)))
			break;
	}
	tty_flip_buffer_push(&up->port.state->port);
	return lsr;
}

void serial8250_tx_chars(u8250_port *up)
{
	uart_port *port = &up->port;
	uart_line_state *state = port->state;
	if (port->x_char) {
		uart_xchar_out(port, UART_TX);
		return;
	}
	if (uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	if (state->xmit.head == state->xmit.tail) {
		__stop_tx(up);
		return;
	}
	int count = (int)up->tx_loadsz;
	do {
		serial_out(up, UART_TX, state->xmit.buf[state->xmit.tail]);
		state->xmit.tail = (state->xmit.tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (up->bugs & U8250_BUG_TXRACE)
			serial_in(up, UART_SCR);
		if (state->xmit.head == state->xmit.tail)
			break;
		if ((up->capabilities & U8250_CAP_HFIFO) &&
		    (serial_in(up, UART_LSR) & (UART_LSR_THRE | UART_LSR_TEMT)) != (UART_LSR_THRE | UART_LSR_TEMT))
			break;
		if ((up->capabilities & U8250_CAP_MINI) && !(serial_in(up, UART_LSR) & UART_LSR_THRE))
			break;
	} while (--count > 0);
	if (uart_circ_chars_pending(state->xmit.head, state->xmit.tail) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	// Stopping here rather than on the next interrupt saves one interrupt
	// per burst.
	if (state->xmit.head == state->xmit.tail)
		__stop_tx(up);
}

unsigned int serial8250_modem_status(u8250_port *up)
{
	uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR) | up->msr_saved_flags;
	up->msr_saved_flags = 0;
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

int serial8250_handle_irq(uart_port *port, unsigned int iir)
{
	if (iir & UART_IIR_NO_INT)
		return 0;
	u8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	u16 status = serial_lsr_in(up);
	if ((status & UART_LSR_FIFOE) && !(status & UART_LSR_DR)) {
		serial8250_clear_fifos(up);
		serial_out(up, UART_FCR, up->fcr);
	}
	bool skip_rx = !(status & (UART_LSR_FIFOE | UART_LSR_BRK_ERROR_BITS)) &&
		       (port->status & (UARTS_AUTOCTS | UARTS_AUTORTS)) && !(port->read_status_mask & UART_LSR_DR);
	if ((status & (UART_LSR_DR | UART_LSR_BI)) && !skip_rx)
		status = serial8250_rx_chars(up, status);
	serial8250_modem_status(up);
	if ((status & UART_LSR_THRE) && (up->ier & UART_IER_THRI))
		serial8250_tx_chars(up);
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}

u8 serial8250_compute_lcr(u8250_port *up, unsigned int cflag)
{
	u8 cval = (u8)(tty_get_char_size(cflag) - 5);
	if (cflag & CSTOPB)
		cval |= 0x04;
	if (cflag & PARENB)
		cval |= 0x08;
	if (!(cflag & PARODD))
		cval |= 0x10;
	if (cflag & CSTICKPARITY)
		cval |= 0x20;
	(void)up;
	return cval;
}

unsigned int serial8250_get_baud_rate(uart_port *port, ktermios *termios, const ktermios *old)
{
	unsigned int tolerance = port->uartclk / 100;
	unsigned int min = port->uartclk / 16 / 0xffff;
	unsigned int max = (port->uartclk + tolerance) / 16;
	if (port->flags & UARTF_MAGIC_MULTIPLIER) {
		min /= 2;
		max = (port->uartclk + tolerance) / 4;
	}
	return uart_get_baud_rate(port, termios, old, min, max);
}

unsigned int serial8250_get_divisor_of(uart_port *port, unsigned int baud)
{
	u8250_port *up = up_to_u8250p(port);
	unsigned int quot;
	if ((port->flags & UARTF_MAGIC_MULTIPLIER) && baud >= port->uartclk / 6)
		quot = 0x8001;
	else if ((port->flags & UARTF_MAGIC_MULTIPLIER) && baud >= port->uartclk / 12)
		quot = 0x8002;
	else if (port->type == 40)
		quot = (port->uartclk + (8 * baud + 1)) / (16 * baud + 2) - 2;
	else
		quot = uart_get_divisor(port, baud);
	if ((up->bugs & U8250_BUG_QUOT) && (quot & 0xff) == 0)
		quot++;
	return quot;
}

void serial8250_do_set_termios(uart_port *port, ktermios *termios, const ktermios *old)
{
	u8250_port *up = up_to_u8250p(port);
	if (up->capabilities & U8250_CAP_MINI) {
		termios->c_cflag &= ~(CSTOPB | PARENB | PARODD | CSTICKPARITY);
		if ((termios->c_cflag & CSIZE) == CS5 || (termios->c_cflag & CSIZE) == CS6)
			termios->c_cflag = (termios->c_cflag & ~CSIZE) | CS7;
	}
	u8 cval = serial8250_compute_lcr(up, termios->c_cflag);
	unsigned int baud = serial8250_get_baud_rate(port, termios, old);
	unsigned int quot = port->get_divisor ? port->get_divisor(port, baud, nullptr)
					      : serial8250_get_divisor_of(port, baud);

	unsigned long flags;
	spin_lock_irqsave(&port->lock, flags);
	up->lcr = cval;
	if ((up->capabilities & U8250_CAP_FIFO) && port->fifosize > 1 && baud < 2400)
		up->fcr &= ~0xC0;
	if (up->capabilities & U8250_CAP_AFE) {
		up->mcr &= ~UART_MCR_AFE;
		if (termios->c_cflag & CHWFLOW)
			up->mcr |= UART_MCR_AFE;
	}
	uart_update_timeout(port, termios->c_cflag, baud);
	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (termios->c_iflag & INPCK)
		port->read_status_mask |= UART_LSR_FE | UART_LSR_PE;
	if (termios->c_iflag & (IGNBRK | BRKINT | PARMRK))
		port->read_status_mask |= UART_LSR_BI;
	port->ignore_status_mask = 0;
	if (termios->c_iflag & IGNPAR)
		port->ignore_status_mask |= UART_LSR_PE | UART_LSR_FE;
	if (termios->c_iflag & IGNBRK) {
		port->ignore_status_mask |= UART_LSR_BI;
		if (termios->c_iflag & IGNPAR)
			port->ignore_status_mask |= UART_LSR_OE;
	}
	if (!(termios->c_cflag & CREAD))
		port->ignore_status_mask |= UART_LSR_DR;
	up->ier &= ~UART_IER_MSI;
	if (!(up->bugs & U8250_BUG_NOMSR) &&
	    ((port->flags & UARTF_HARDPPS_CD) || (termios->c_cflag & CHWFLOW) || !(termios->c_cflag & CLOCAL)))
		up->ier |= UART_IER_MSI;
	if (up->capabilities & U8250_CAP_UUE)
		up->ier |= UART_IER_UUE;
	if (up->capabilities & U8250_CAP_RTOIE)
		up->ier |= UART_IER_RTOIE;
	serial_port_out_ier(up);
	if (up->capabilities & U8250_CAP_EFR) {
		u8 efr = (termios->c_cflag & CHWFLOW) ? 0x80 : 0;
		serial_out(up, UART_LCR, UART_LCR_CONF_MODE_B);
		serial_out(up, (port->flags & UARTF_EXAR_EFR) ? 9 : UART_EFR, efr);
	}
	if (port->set_divisor) {
		port->set_divisor(port, baud, quot, 0);
	} else {
		serial_out(up, UART_LCR, (up->capabilities & U8250_CAP_NATSEMI) ? 0xE0 : up->lcr | UART_LCR_DLAB);
		up->dl_write(up, quot);
	}
	if (port->type == PORT_16750)
		serial_out(up, UART_FCR, up->fcr);
	serial_out(up, UART_LCR, up->lcr);
	if (port->type != PORT_16750 && (up->fcr & UART_FCR_ENABLE_FIFO)) {
		serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO);
		serial_out(up, UART_FCR, up->fcr);
	}
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
	if (tty_termios_baud_rate(termios))
		tty_termios_encode_baud_rate(termios, baud, baud);
}

namespace {

void wait_for_xmitr(u8250_port *up, u16 bits)
{
	for (unsigned int tmout = 10000; tmout; tmout--) {
		u16 status = serial_lsr_in(up);
		if ((status & bits) == bits)
			break;
		udelay(1);
	}
	if (up->port.flags & UARTF_CONS_FLOW) {
		for (unsigned int tmout = 1000000; tmout; tmout--) {
			unsigned int msr = serial_in(up, UART_MSR);
			up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
			if (msr & UART_MSR_CTS)
				break;
			udelay(1);
		}
	}
}

void serial8250_console_putchar(uart_port *port, unsigned char ch)
{
	u8250_port *up = up_to_u8250p(port);
	wait_for_xmitr(up, UART_LSR_THRE);
	serial_out(up, UART_TX, ch);
}

void serial8250_console_fifo_write(u8250_port *up, const char *s, unsigned int count)
{
	const char *end = s + count;
	unsigned int fifosize = up->tx_loadsz;
	bool cr_sent = false;
	while (s != end) {
		wait_for_xmitr(up, UART_LSR_THRE);
		unsigned int i;
		for (i = 0; i < fifosize && s != end; i++) {
			if (*s == '\n' && !cr_sent) {
				serial_out(up, UART_TX, '\r');
				cr_sent = true;
			} else {
				serial_out(up, UART_TX, *s++);
				cr_sent = false;
			}
		}
	}
}

} // namespace

void serial8250_console_write(u8250_port *up, const char *s, unsigned int count)
{
	uart_port *port = &up->port;
	unsigned long flags;
	bool locked = true;
	local_irq_save(flags);
	if (oops_in_progress)
		locked = spin_trylock(&port->lock);
	else
		spin_lock(&port->lock);
	unsigned int ier = serial_in(up, UART_IER);
	serial_out(up, UART_IER, (up->capabilities & U8250_CAP_UUE) ? UART_IER_UUE : 0);
	bool fifo = (up->capabilities & U8250_CAP_FIFO) && !(up->capabilities & U8250_CAP_MINI) &&
		    up->tx_loadsz > 1 && (up->fcr & UART_FCR_ENABLE_FIFO) && port->state &&
		    test_bit(PORTF_INITIALIZED, &port->state->port.state_flags) &&
		    !(port->flags & UARTF_CONS_FLOW);
	if (fifo)
		serial8250_console_fifo_write(up, s, count);
	else
		uart_console_write(port, s, count, serial8250_console_putchar);
	wait_for_xmitr(up, UART_LSR_THRE | UART_LSR_TEMT);
	serial_out(up, UART_IER, ier);
	if (up->msr_saved_flags)
		serial8250_modem_status(up);
	if (locked)
		spin_unlock(&port->lock);
	local_irq_restore(flags);
}

int serial8250_console_setup(uart_port *port, char *options, bool probe)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	if (!port->iobase && !port->membase)
		return -ENODEV;
	u8250_port *up = up_to_u8250p(port);
	if (port->iotype != up->cur_iotype)
		set_io_from_upio(port);
	if (options) {
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	} else if (probe) {
		unsigned int lcr = serial_in(up, UART_LCR);
		serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
		unsigned int quot = up->dl_read(up);
		serial_out(up, UART_LCR, lcr);
		if (quot)
			baud = (int)(port->uartclk / 16 / quot);
	}
	return uart_set_options(port, port->cons, baud, parity, bits, flow);
}

// Serial console of the decompressor, chosen from "earlyprintk=" or, failing
// that, from a "console=uart8250,io,..." or "console=uart,io,..." option.
#include "misc.h"

namespace boot {

static constexpr u16 DEFAULT_SERIAL_PORT = 0x3f8;
static constexpr u32 DEFAULT_BAUD = 9600;
static constexpr u32 UART_CLOCK_BAUD = 115200;

// 8250 register offsets and the divisor-latch bit of the line control.
enum : u16 { TXR = 0, DLL = 0, IER = 1, DLH = 1, FCR = 2, LCR = 3, MCR = 4 };
static constexpr u8 DLAB = 0x80;

u16 early_serial_base;

static bool starts_with(const char *s, const char *prefix)
{
	return !strncmp(s, prefix, strlen(prefix));
}

// A port number from the command line; anything that is not a 16-bit
// non-zero value is no port.
static u16 port_value(unsigned long long v)
{
	return v > 0xffff ? 0 : (u16)v;
}

static u32 baud_value(unsigned long long v)
{
	return v > 0xffffffffULL ? 0xffffffffU : (u32)v;
}

// "earlyprintk=" value: [serial][,0xPORT | ,ttyS<n>][,BAUD] or ttyS<n>[,BAUD].
serial_choice parse_earlyprintk(const char *arg)
{
	serial_choice r = { 0, DEFAULT_BAUD, false };
	const char *p = arg;
	bool port_given = false;
	char *e;

	if (starts_with(p, "serial")) {
		r.port = DEFAULT_SERIAL_PORT;
		p += 6;
		if (*p == ',') {
			p++;
			if (p[0] == '0' && p[1] == 'x') {
				u16 port = port_value(simple_strtoull(p, &e, 16));
				if (port)
					r.port = port;
				p = e;
				port_given = true;
			}
		}
	} else if (*p == ',') {
		p++;
	}

	if (!port_given && starts_with(p, "ttyS")) {
		p += 4;
		r.port = *p == '1' ? 0x2f8 : DEFAULT_SERIAL_PORT;
		// Never step over the terminator.
		if (*p)
			p++;
	}

	if (*p == ',')
		p++;
	unsigned long long baud = simple_strtoull(p, &e, 0);
	if (baud != 0 && e != p)
		r.baud = baud_value(baud);
	return r;
}

// "console=uart8250,io,PORT[,BAUD]" or "console=uart,io,PORT[,BAUD]"; without
// a rate the one the UART is programmed with is kept.
serial_choice parse_console_uart(const char *arg)
{
	serial_choice r = { 0, 0, false };
	const char *p;
	char *e;

	if (starts_with(arg, "uart8250,io,"))
		p = arg + 12;
	else if (starts_with(arg, "uart,io,"))
		p = arg + 8;
	else
		return r;

	u16 port = port_value(simple_strtoull(p, &e, 0));
	if (e == p || !port)
		return r;
	r.port = port;
	if (*e == ',') {
		const char *b = e + 1;
		unsigned long long baud = simple_strtoull(b, &e, 0);
		if (e != b) {
			r.baud = baud ? baud_value(baud) : DEFAULT_BAUD;
			return r;
		}
	}
	r.read_back = true;
	return r;
}

// The rate the UART is programmed with now; an unprogrammed divisor of 0
// gives the default rate instead of a division by zero.
u32 probe_baud(u16 port)
{
	u8 lcr = pio_ops.inb(port + LCR);
	pio_ops.outb(lcr | DLAB, port + LCR);
	u8 dll = pio_ops.inb(port + DLL);
	u8 dlh = pio_ops.inb(port + DLH);
	pio_ops.outb(lcr, port + LCR);

	u32 quot = ((u32)dlh << 8) | dll;
	return quot ? UART_CLOCK_BAUD / quot : DEFAULT_BAUD;
}

// Programs 8N1 at the given rate, no interrupts or FIFO, DTR and RTS up,
// and routes console output to the port.
void early_serial_init(u16 port, u32 baud)
{
	u32 divisor;
	u8 c;

	if (!baud)
		baud = DEFAULT_BAUD;
	divisor = UART_CLOCK_BAUD / baud;
	// Rates above the UART clock would program the invalid divisor 0.
	if (!divisor)
		divisor = 1;

	pio_ops.outb(0x3, port + LCR);
	pio_ops.outb(0, port + IER);
	pio_ops.outb(0, port + FCR);
	pio_ops.outb(0x3, port + MCR);

	c = pio_ops.inb(port + LCR);
	pio_ops.outb(c | DLAB, port + LCR);
	pio_ops.outb(divisor & 0xff, port + DLL);
	pio_ops.outb((divisor >> 8) & 0xff, port + DLH);
	pio_ops.outb(c & ~DLAB, port + LCR);

	early_serial_base = port;
}

// Chooses and programs the serial console from the command line.
void console_init()
{
	serial_choice c = { 0, 0, false };
	char arg[32];

	if (cmdline_find_option("earlyprintk", arg, sizeof(arg)) > 0)
		c = parse_earlyprintk(arg);

	if (!c.port) {
		char optstr[64];
		if (cmdline_find_option("console", optstr, sizeof(optstr)) > 0)
			c = parse_console_uart(optstr);
	}

	if (c.port)
		early_serial_init(c.port, c.read_back ? probe_baud(c.port) : c.baud);
}

} // namespace boot

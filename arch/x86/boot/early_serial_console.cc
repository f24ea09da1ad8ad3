// Serial console of the setup program, chosen by "earlyprintk=" or, failing
// that, by "console=uart8250,io,..." / "console=uart,io,...".
#include "boot.h"
#include "early_serial_console.h"

#define DEFAULT_SERIAL_PORT 0x3f8
#define DEFAULT_BAUD 9600

#define XMTRDY 0x20
#define TXR 0 // transmit register
#define RXR 0 // receive register
#define IER 1 // interrupt enable
#define IIR 2 // interrupt id
#define FCR 2 // FIFO control
#define LCR 3 // line control
#define MCR 4 // modem control
#define LSR 5 // line status
#define MSR 6 // modem status
#define DLL 0 // divisor latch low
#define DLH 1 // divisor latch high
#define DLAB 0x80

void early_serial_init(int port, int baud)
{
	u8 c;
	unsigned int divisor;

	outb(0x3, port + LCR); // 8n1
	outb(0, port + IER);   // no interrupts
	outb(0, port + FCR);   // no FIFO
	outb(0x3, port + MCR); // DTR + RTS

	// Rates above 115200 cannot be divided down to; the fastest is used.
	divisor = baud > 0 && baud <= 115200 ? 115200 / baud : 1;
	c = inb(port + LCR);
	outb(c | DLAB, port + LCR);
	outb(divisor & 0xff, port + DLL);
	outb((divisor >> 8) & 0xff, port + DLH);
	outb(c & ~DLAB, port + LCR);

	early_serial_base = port;
}

int parse_earlyprintk(const char *arg, int *baud)
{
	int port = 0;
	const char *e = arg;
	char *end;
	bool hex_port = false;

	if (!strncmp(arg, "serial", 6)) {
		port = DEFAULT_SERIAL_PORT;
		e = arg + 6;
		if (*e == ',') {
			e++;
			if (e[0] == '0' && e[1] == 'x') {
				// Like 0, a number beyond the 16-bit I/O space is
				// no port: the default one is used.
				unsigned long v = boot_strtoul(e, &end, 16);
				port = v == 0 || v > 0xffff || end == e ? DEFAULT_SERIAL_PORT : (int)v;
				e = end;
				hex_port = true;
			}
		}
	} else if (*e == ',') {
		e++;
	}

	if (!hex_port && !strncmp(e, "ttyS", 4)) {
		port = e[4] == '1' ? 0x2f8 : DEFAULT_SERIAL_PORT;
		e += 4;
		// Step over the unit digit, but never over the terminator.
		if (*e)
			e++;
	}

	if (*e == ',')
		e++;
	*baud = boot_strtoul(e, &end, 0);
	if (*baud == 0 || end == e)
		*baud = DEFAULT_BAUD;
	return port;
}

// Rate the UART is programmed for now; what a loader or the firmware set up
// is kept when the option gives no rate.
static int probe_baud(int port)
{
	u8 lcr, dll, dlh;
	unsigned int divisor;

	lcr = inb(port + LCR);
	outb(lcr | DLAB, port + LCR);
	dll = inb(port + DLL);
	dlh = inb(port + DLH);
	outb(lcr, port + LCR);
	divisor = (dlh << 8) | dll;

	// A divisor of 0 is not a rate: fall back to the default.
	return divisor ? 115200 / divisor : DEFAULT_BAUD;
}

int parse_console_uart(const char *arg, int *baud)
{
	const char *options;
	char *e;
	int port;

	if (!strncmp(arg, "uart8250,io,", 12))
		options = arg + 12;
	else if (!strncmp(arg, "uart,io,", 8))
		options = arg + 8;
	else
		return 0;

	port = boot_strtoul(options, &e, 0);
	if (!port || e == options)
		return 0;
	if (*e == ',') {
		*baud = boot_strtoul(e + 1, &e, 0);
		if (*baud == 0)
			*baud = DEFAULT_BAUD;
	} else {
		*baud = probe_baud(port);
	}
	return port;
}

void console_init()
{
	char optstr[64];
	int port, baud;

	if (cmdline_find_option("earlyprintk", optstr, 32) > 0) {
		port = parse_earlyprintk(optstr, &baud);
		if (port) {
			early_serial_init(port, baud);
			return;
		}
	}
	if (cmdline_find_option("console", optstr, sizeof(optstr)) > 0) {
		port = parse_console_uart(optstr, &baud);
		if (port)
			early_serial_init(port, baud);
	}
}

// The two earliest consoles: a polled 8250-style serial port and the VGA
// text screen, chosen by "earlyprintk=" long before the real console drivers
// exist.
#include <omvek/console.h>
#include <omvek/init.h>
#include <omvek/kernel.h>
#include <omvek/sprintf.h>
#include <omvek/string.h>
#include <omvek/kstrtox.h>
#include <omvek/bootparam.h>
#include <asm/io.h>
#include <asm/page_32.h>
#include <asm/pci-direct.h>
#include <asm/processor.h>
#include <asm/setup.h>

#define XMTRDY 0x20
#define DLAB 0x80
#define TXR 0 // transmit register
#define IER 1 // interrupt enable
#define FCR 2 // FIFO control
#define LCR 3 // line control
#define MCR 4 // modem control
#define LSR 5 // line status
#define DLL 0 // divisor latch low
#define DLH 1 // divisor latch high
#define DEFAULT_BAUD 9600

static unsigned long early_serial_base = 0x3f8;

static unsigned int io_serial_in(unsigned long addr, int offset)
{
	return inb(addr + offset);
}

static void io_serial_out(unsigned long addr, int offset, int value)
{
	outb(value, addr + offset);
}

static unsigned int mem32_serial_in(unsigned long addr, int offset)
{
	return *(volatile u32 *)(addr + offset * 4);
}

static void mem32_serial_out(unsigned long addr, int offset, int value)
{
	*(volatile u32 *)(addr + offset * 4) = value;
}

static unsigned int (*serial_in)(unsigned long addr, int offset) = io_serial_in;
static void (*serial_out)(unsigned long addr, int offset, int value) = io_serial_out;

static int early_serial_putc(unsigned char ch)
{
	unsigned int timeout = 0xffff;
	while ((serial_in(early_serial_base, LSR) & XMTRDY) == 0 && --timeout)
		cpu_relax();
	serial_out(early_serial_base, TXR, ch);
	return timeout ? 0 : -1;
}

static void early_serial_write(console *con, const char *s, unsigned int n)
{
	while (*s && n-- > 0) {
		if (*s == '\n')
			early_serial_putc('\r');
		early_serial_putc(*s);
		s++;
	}
}

static void early_serial_hw_init(unsigned int divisor)
{
	serial_out(early_serial_base, LCR, 0x3); // 8n1
	serial_out(early_serial_base, IER, 0);
	serial_out(early_serial_base, FCR, 0);
	serial_out(early_serial_base, MCR, 0x3); // DTR and RTS
	unsigned char c = serial_in(early_serial_base, LCR);
	serial_out(early_serial_base, LCR, c | DLAB);
	serial_out(early_serial_base, DLL, divisor & 0xff);
	serial_out(early_serial_base, DLH, (divisor >> 8) & 0xff);
	serial_out(early_serial_base, LCR, c & ~DLAB);
}

static unsigned int parse_baud(const char *s)
{
	unsigned long baud = simple_strtoul(s, nullptr, 0);
	return baud ? baud : DEFAULT_BAUD;
}

// Programs the port the text after the keyword names. Returns false, with
// the port left alone, for a port number beyond the 16-bit I/O space: the
// port accessors would cut it and poll some other device.
static __init bool early_serial_init(const char *s)
{
	unsigned long baud = DEFAULT_BAUD;

	if (*s == ',')
		++s;
	if (*s) {
		char *e;
		if (!strncmp(s, "0x", 2)) {
			unsigned long long port = simple_strtoull(s, &e, 16);
			if (port > 0xffff) {
				printk(KERN_ERR "earlyprintk: serial port %.*s is not an I/O port\n",
				       (int)strcspn(s, ","), s);
				return false;
			}
			early_serial_base = port;
		} else {
			static const int bases[] = {0x3f8, 0x2f8};
			if (!strncmp(s, "ttyS", 4))
				s += 4;
			unsigned long port = simple_strtoul(s, &e, 10);
			if (port > 1 || s == e)
				port = 0;
			early_serial_base = bases[port];
		}
		s += strcspn(s, ",");
		if (*s == ',')
			s++;
	}
	if (*s)
		baud = parse_baud(s);
	serial_in = io_serial_in;
	serial_out = io_serial_out;
	early_serial_hw_init(115200 / baud);
	return true;
}

// "force,"]bus:device.function[,speed or "nocfg"]: a 16550-compatible UART
// on a PCI card, found before the PCI core exists.
static __init void early_pci_serial_init(const char *s)
{
	bool force = false;

	if (*s == ',')
		++s;
	if (!*s)
		return;
	if (!strncmp(s, "force", 5)) {
		force = true;
		s += 5;
		if (*s == ',')
			++s;
	}

	char *e;
	unsigned int bus = simple_strtoul(s, &e, 16);
	if (s == e || *e != ':')
		return;
	s = e + 1;
	unsigned int slot = simple_strtoul(s, &e, 16);
	if (s == e || *e != '.')
		return;
	s = e + 1;
	unsigned int func = simple_strtoul(s, &e, 16);
	if (s == e)
		return;
	s = e;

	u16 cmd = read_pci_config_16(bus, slot, func, 0x04);
	u32 classcode = read_pci_config(bus, slot, func, 0x08);
	u32 bar0 = read_pci_config(bus, slot, func, 0x10);

	// The class word holds class, subclass and programming interface.
	if (!force && ((classcode >> 16 != 0x0703 && classcode >> 16 != 0x0700) ||
		       ((classcode >> 8) & 0xff) != 0x02))
		return;

	if (bar0 & 0x01) {
		early_serial_base = bar0 & ~0x3u;
		serial_in = io_serial_in;
		serial_out = io_serial_out;
		write_pci_config_16(bus, slot, func, 0x04, cmd | 0x1);
	} else {
		// stand-in(arch/x86/mm): the early fixed-map mapping service;
		// the low memory direct map reaches a UART below 896 MiB only.
		u32 phys = bar0 & ~0xfu;
		if (phys >= 0x38000000)
			return;
		early_serial_base = (unsigned long)__va(phys);
		serial_in = mem32_serial_in;
		serial_out = mem32_serial_out;
		write_pci_config_16(bus, slot, func, 0x04, cmd | 0x2);
	}

	if (*s == ',')
		s++;
	if (!strcmp(s, "nocfg"))
		return;
	unsigned long baud = simple_strtoul(s, &e, 0);
	if (!baud || s == e)
		baud = DEFAULT_BAUD;
	early_serial_hw_init(115200 / baud);
}

static console early_serial_console = {
	.name = "earlyser",
	.write = early_serial_write,
	.flags = CONSOLE_REPLAY,
	.index = -1,
};

// The text screen as the boot loader left it, seen through the direct map.
static unsigned int max_xpos, max_ypos, current_ypos = 25, current_xpos;
#define VGABASE ((volatile u16 *)__va(0xb8000))

static void early_vga_write(console *con, const char *str, unsigned int n)
{
	char c;
	while ((c = *str++) != '\0' && n-- > 0) {
		if (current_ypos >= max_ypos) {
			for (unsigned int k = 1; k < max_ypos; k++)
				for (unsigned int i = 0; i < max_xpos; i++)
					VGABASE[(k - 1) * max_xpos + i] = VGABASE[k * max_xpos + i];
			for (unsigned int i = 0; i < max_xpos; i++)
				VGABASE[(max_ypos - 1) * max_xpos + i] = 0x0720;
			current_ypos = max_ypos - 1;
		}
		if (c == '\n') {
			current_xpos = 0;
			current_ypos++;
		} else if (c != '\r') {
			VGABASE[current_ypos * max_xpos + current_xpos] = 0x0700 | (unsigned char)c;
			if (++current_xpos >= max_xpos) {
				current_xpos = 0;
				current_ypos++;
			}
		}
	}
}

static console early_vga_console = {
	.name = "earlyvga",
	.write = early_vga_write,
	.flags = CONSOLE_REPLAY,
	.index = -1,
};

static console *early_console;
static bool early_console_initialized;

static __init void early_console_register(console *con, bool keep_early)
{
	if (con->index != -1) {
		printk(KERN_CRIT "ERROR: earlyprintk= %s already used\n", con->name);
		return;
	}
	early_console = con;
	if (keep_early)
		early_console->flags &= ~CONSOLE_EARLY;
	else
		early_console->flags |= CONSOLE_EARLY;
	register_console(early_console);
}

static int __init setup_early_printk(char *buf)
{
	if (!buf)
		return 0;
	if (early_console_initialized)
		return 0;
	early_console_initialized = true;

	bool keep = strstr(buf, "keep") != nullptr;

	while (*buf != '\0') {
		if (!strncmp(buf, "serial", 6)) {
			buf += 6;
			if (early_serial_init(buf))
				early_console_register(&early_serial_console, keep);
			if (!strncmp(buf, ",ttyS", 5))
				buf += 5;
		}
		if (!strncmp(buf, "ttyS", 4)) {
			if (early_serial_init(buf + 4))
				early_console_register(&early_serial_console, keep);
		}
		if (!strncmp(buf, "pciserial", 9)) {
			early_pci_serial_init(buf + 9);
			early_console_register(&early_serial_console, keep);
			buf += 9;
		}
		if (!strncmp(buf, "vga", 3) && boot_params.screen_info.orig_video_isVGA == 1) {
			max_xpos = boot_params.screen_info.orig_video_cols;
			max_ypos = boot_params.screen_info.orig_video_lines;
			current_ypos = boot_params.screen_info.orig_y;
			early_console_register(&early_vga_console, keep);
		}
		// stand-in(arch/x86/xen): the "xen" hypervisor console, which
		// arrives with the paravirtual guest support.
		// A keyword may have brought the scan to the value's end; never
		// step over its terminator into the rest of the command line.
		if (*buf)
			buf++;
	}
	return 0;
}
early_param("earlyprintk", setup_early_printk);

void early_printk(const char *fmt, ...)
{
	if (!early_console)
		return;
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	int n = vscnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	early_console->write(early_console, buf, n);
}

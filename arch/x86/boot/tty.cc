// Console of the setup program: the BIOS teletype, mirrored to the serial
// port when one was set up, and the BIOS keyboard.
#include "boot.h"

int early_serial_base;

static void serial_putchar(int ch)
{
	unsigned int timeout = 0xffff;

	// A missing or stuck UART must not stop the boot: give up waiting for
	// the transmitter after a bounded number of polls.
	while ((inb(early_serial_base + 5) & 0x20) == 0 && --timeout)
		cpu_relax();
	outb(ch, early_serial_base);
}

static void bios_putchar(int ch)
{
	biosregs ireg;

	initregs(&ireg);
	ireg.bx = 0x0007; // page 0, light grey
	ireg.cx = 0x0001;
	ireg.ah = 0x0e;
	ireg.al = ch;
	intcall(0x10, &ireg, nullptr);
}

void boot_putchar(int ch)
{
	if (ch == '\n')
		boot_putchar('\r');
	bios_putchar(ch);
	if (early_serial_base)
		serial_putchar(ch);
}

void boot_puts(const char *s)
{
	while (*s)
		boot_putchar(*s++);
}

int boot_getchar()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	// ah = 0: wait for a key
	intcall(0x16, &ireg, &oreg);
	return oreg.al;
}

static bool kbd_pending()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x01;
	intcall(0x16, &ireg, &oreg);
	return !(oreg.eflags & X86_EFLAGS_ZF);
}

void kbd_flush()
{
	while (kbd_pending())
		boot_getchar();
}

// Seconds byte of the real-time clock, or -1 when the BIOS has no clock.
static int gettime()
{
	biosregs ireg, oreg;

	initregs(&ireg);
	ireg.ah = 0x02;
	intcall(0x1a, &ireg, &oreg);
	if (oreg.eflags & X86_EFLAGS_CF)
		return -1;
	return oreg.dh;
}

int getchar_timeout()
{
	int cnt = 30;
	int t0, t1;

	t0 = gettime();
	while (cnt) {
		if (kbd_pending())
			return boot_getchar();
		t1 = gettime();
		// Without a clock the wait could never end: take it as time-out.
		if (t1 < 0)
			return 0;
		if (t0 != t1) {
			cnt--;
			t0 = t1;
		}
	}
	return 0;
}

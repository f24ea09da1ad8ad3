// Console output of the decompressor: the serial port chosen on the command
// line and the text screen described by the boot-parameter record.
#include "misc.h"
#include <asm/vdso/processor.h>

namespace boot {

struct port_io_ops pio_ops;

u8 *vidmem;
u16 vidport;
void (*console_hook)(const char *s);
u32 screen_lines, screen_cols;

static u8 plain_inb(u16 port)
{
	u8 v;
	asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
	return v;
}

static void plain_outb(u8 v, u16 port)
{
	asm volatile("outb %0, %1" : : "a"(v), "Nd"(port));
}

static void plain_outw(u16 v, u16 port)
{
	asm volatile("outw %0, %1" : : "a"(v), "Nd"(port));
}

// Plain IN and OUT instructions; filled in at run time so that it also works
// before the image's own relocations are applied.
void init_default_io_ops()
{
	pio_ops.inb = plain_inb;
	pio_ops.outb = plain_outb;
	pio_ops.outw = plain_outw;
}

// No console at all: nothing is printed until the set-up finds one.
void console_reset()
{
	console_hook = nullptr;
	early_serial_base = 0;
	vidmem = nullptr;
	vidport = 0;
	screen_lines = screen_cols = 0;
}

// Text screen from the record: monochrome mode 7 lives at 0xB0000 behind the
// CRT controller at 0x3b4, every other mode at 0xB8000 behind 0x3d4.
void console_screen_init(struct boot_params *bp)
{
	if (bp->screen_info.orig_video_mode == 7) {
		vidmem = (u8 *)0xb0000;
		vidport = 0x3b4;
	} else {
		vidmem = (u8 *)0xb8000;
		vidport = 0x3d4;
	}
	screen_lines = bp->screen_info.orig_video_lines;
	screen_cols = bp->screen_info.orig_video_cols;
}

static void serial_putchar(char ch)
{
	unsigned int timeout = 0xffff;

	// Line status bit 5: the transmitter holding register is empty.
	while ((pio_ops.inb(early_serial_base + 5) & 0x20) == 0 && --timeout)
		cpu_relax();
	pio_ops.outb(ch, early_serial_base + 0);
}

static void serial_putstr(const char *s)
{
	for (; *s; s++) {
		if (*s == '\n')
			serial_putchar('\r');
		serial_putchar(*s);
	}
}

static void scroll()
{
	u32 row = screen_cols * 2;

	memmove(vidmem, vidmem + row, (screen_lines - 1) * row);
	for (u32 i = (screen_lines - 1) * row; i < screen_lines * row; i += 2)
		vidmem[i] = ' ';
}

static void screen_putstr(const char *s)
{
	struct boot_params *bp = boot_params_ptr;
	u32 x = bp->screen_info.orig_x;
	u32 y = bp->screen_info.orig_y;
	char c;

	// A cursor outside the screen would put characters outside video memory.
	if (x >= screen_cols)
		x = 0;
	if (y >= screen_lines)
		y = screen_lines - 1;

	while ((c = *s++)) {
		if (c != '\n') {
			vidmem[(x + screen_cols * y) * 2] = c;
			if (++x < screen_cols)
				continue;
		}
		x = 0;
		if (++y >= screen_lines) {
			scroll();
			y--;
		}
	}

	bp->screen_info.orig_x = x;
	bp->screen_info.orig_y = y;

	u32 pos = (x + screen_cols * y) * 2;
	pio_ops.outb(14, vidport);
	pio_ops.outb(0xff & (pos >> 9), vidport + 1);
	pio_ops.outb(15, vidport);
	pio_ops.outb(0xff & (pos >> 1), vidport + 1);
}

// Writes a string to the serial console and the text screen, whichever exist,
// or, while firmware owns the devices, only through the firmware's console.
void putstr(const char *s)
{
	if (console_hook) {
		console_hook(s);
		return;
	}
	if (early_serial_base)
		serial_putstr(s);
	if (screen_lines && screen_cols && vidmem && boot_params_ptr)
		screen_putstr(s);
}

// Eight lower-case hexadecimal digits, no prefix.
void puthex(u32 value)
{
	char buf[9];

	for (int i = 7; i >= 0; i--) {
		buf[i] = "0123456789abcdef"[value & 0xf];
		value >>= 4;
	}
	buf[8] = '\0';
	putstr(buf);
}

// A message set apart by blank lines; the boot goes on.
void warn(const char *msg)
{
	putstr("\n\n");
	putstr(msg);
	putstr("\n\n");
}

// Formats the message (at most 1023 characters), drops one trailing newline
// and stops through error.
void panic(const char *fmt, ...)
{
	char buf[1024];
	va_list args;

	va_start(args, fmt);
	vsnprintf(buf, sizeof(buf), fmt, args);
	va_end(args);

	size_t len = strlen(buf);
	if (len && buf[len - 1] == '\n')
		buf[len - 1] = '\0';
	error(buf);
}

} // namespace boot

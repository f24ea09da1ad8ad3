// The first PC serial port as a terminal and a console.
//
// stand-in(drivers/tty/serial): the serial core and the 8250 driver (port
// discovery, interrupts, line settings, modem lines, the transmit ring);
// until they exist ttyS0 alone is served: output is written to the UART by
// polling, input comes through the receive interrupt once a user process
// has opened the line itself (the kernel's own opens, such as the first
// program's descriptors, leave IRQ 4 to others), and the console of that
// line is what /dev/console opens.
#include <omvek/tty.h>
#include <omvek/console.h>
#include <omvek/errno.h>
#include <omvek/err.h>
#include <omvek/init.h>
#include <omvek/kdev_t.h>
#include <omvek/module.h>
#include <omvek/panic.h>
#include <omvek/interrupt.h>
#include <omvek/sched.h>
#include <omvek/workqueue.h>
#include <asm/io.h>

namespace {

constexpr unsigned int serial_base = 0x3f8;
constexpr unsigned int UART_TX = 0, UART_RX = 0, UART_IER = 1, UART_MCR = 4, UART_LSR = 5;
constexpr unsigned int serial_irq = 4;
constexpr u8 UART_LSR_DR = 0x01, UART_LSR_THRE = 0x20;

tty_driver *serial_driver;
tty_port serial_port;

void uart_putc(u8 c)
{
	for (unsigned int i = 0; i < 0xffff && !(inb(serial_base + UART_LSR) & UART_LSR_THRE); i++)
		;
	outb(c, serial_base + UART_TX);
}

void serial_console_write(console *, const char *s, unsigned int count)
{
	for (unsigned int i = 0; i < count; i++) {
		if (s[i] == '\n')
			uart_putc('\r');
		uart_putc((u8)s[i]);
	}
}

tty_driver *serial_console_device(console *co, int *index)
{
	*index = co->index < 0 ? 0 : co->index;
	return serial_driver;
}

console serial_console = {
	.name = "ttyS",
	.write = serial_console_write,
	.device = serial_console_device,
	.flags = CONSOLE_REPLAY,
	.index = -1,
};

irqreturn_t serial_interrupt(int, void *)
{
	bool got = false;
	while (inb(serial_base + UART_LSR) & UART_LSR_DR) {
		tty_insert_flip_char(&serial_port, inb(serial_base + UART_RX), FLAG_NORMAL);
		got = true;
	}
	if (got)
		tty_flip_buffer_push(&serial_port);
	return got ? IRQ_SERVED : IRQ_UNHANDLED;
}

bool irq_taken;	// under the port's mutex

int serial_take_irq(void)
{
	if (irq_taken || !current->mm)
		return 0;
	int err = request_irq(serial_irq, serial_interrupt, 0, "serial", &serial_port);
	if (err)
		return err;
	irq_taken = true;
	// OUT2 routes the UART's interrupt to the PIC; only received data
	// raises it.
	outb(inb(serial_base + UART_MCR) | 0x08, serial_base + UART_MCR);
	outb(0x01, serial_base + UART_IER);
	return 0;
}

void serial_shutdown(tty_port *)
{
	if (!irq_taken)
		return;
	outb(0, serial_base + UART_IER);
	(void)free_irq(serial_irq, &serial_port);
	irq_taken = false;
}

const tty_port_ops serial_port_ops = {
	.shutdown = serial_shutdown,
};

int serial_open(tty_struct *tty, file *filp)
{
	mutex_lock(&serial_port.port_mutex);
	int err = serial_take_irq();
	mutex_unlock(&serial_port.port_mutex);
	if (err)
		return err;
	return tty_port_open(&serial_port, tty, filp);
}

void serial_close(tty_struct *tty, file *filp)
{
	tty_port_close(&serial_port, tty, filp);
}

ssize_t serial_write(tty_struct *, const u8 *buf, size_t count)
{
	for (size_t i = 0; i < count; i++)
		uart_putc(buf[i]);
	return (ssize_t)count;
}

unsigned int serial_write_room(tty_struct *)
{
	return 4096;
}

void serial_hangup(tty_struct *)
{
	tty_port_hangup(&serial_port);
}

const tty_driver_ops serial_ops = {
	.open = serial_open,
	.close = serial_close,
	.write = serial_write,
	.write_room = serial_write_room,
	.hangup = serial_hangup,
};

int __init serial8250_console_init(void)
{
	register_console(&serial_console);
	return 0;
}
console_initcall(serial8250_console_init);

int __init serial8250_init(void)
{
	tty_driver *d = __tty_alloc_driver(1, nullptr, TTYDRV_REAL_RAW);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	d->driver_label = "serial";
	d->name = "ttyS";
	d->major = 4;
	d->first_minor = 64;
	d->initial_termios = tty_std_termios;
	d->initial_termios.c_cflag = 0x1002 | CS8 | CREAD | HUPCL | CLOCAL;	// 115200
	d->initial_termios.c_ispeed = d->initial_termios.c_ospeed = 115200;
	tty_set_operations(d, &serial_ops);
	tty_port_init(&serial_port);
	serial_port.ops = &serial_port_ops;
	serial_port.is_console = 1;
	tty_port_link_device(&serial_port, d, 0);
	int err = tty_register_driver(d);
	if (err) {
		tty_driver_kref_put(d);
		return err;
	}
	serial_driver = d;
	return 0;
}
device_initcall(serial8250_init);

} // namespace

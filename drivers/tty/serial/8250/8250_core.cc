// The 8250 driver as a whole: the table of 16 lines, the legacy PC ports,
// registration of ports found elsewhere, interrupts shared by several
// ports, and the "ttyS" console.
#include <omvek/serial_8250.h>
#include <omvek/console.h>
#include <omvek/errno.h>
#include <omvek/init.h>
#include <omvek/interrupt.h>
#include <omvek/mutex.h>
#include <omvek/printk.h>
#include <omvek/slab.h>
#include <omvek/spinlock.h>
#include <omvek/string.h>

namespace {

constexpr unsigned int UART_NR = 16;
constexpr u32 BASE_BAUD_CLK = 1843200;

unsigned int nr_uarts = UART_NR;
bool share_irqs = true;
bool skip_txen_test;

u8250_port serial8250_ports[UART_NR];

struct isa_port {
	u32 iobase;
	u32 irq;
	u64 flags;
};

const isa_port old_serial_ports[] = {
	{ 0x3F8, 4, UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST },
	{ 0x2F8, 3, UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST },
	{ 0x3E8, 4, UARTF_BOOT_AUTOCONF | UARTF_SKIP_TEST },
	{ 0x2E8, 3, UARTF_BOOT_AUTOCONF },
};

// One chain per interrupt line in use: the ports that share it.
struct u8250_irq_chain {
	u8250_irq_chain *next;	// in its hash bucket
	unsigned int irq;
	spinlock_t lock;
	list_head *head;
};

u8250_irq_chain *irq_lists[32];
DEFINE_MUTEX(hash_mutex);
DEFINE_MUTEX(serial_mutex);

irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	u8250_irq_chain *chain = static_cast<u8250_irq_chain *>(dev_id);
	int pass_counter = 0;
	bool handled = false;
	spin_lock(&chain->lock);
	list_head *l = chain->head, *end = nullptr;
	do {
		u8250_port *up = container_of(l, u8250_port, list);
		if (up->port.handle_irq(&up->port)) {
			handled = true;
			end = nullptr;
		} else if (!end) {
			end = l;
		}
		l = l->next;
		if (l == chain->head && pass_counter++ > 512)
			break;
	} while (l != end);
	spin_unlock(&chain->lock);
	(void)irq;
	return handled ? IRQ_SERVED : IRQ_UNHANDLED;
}

int univ8250_setup_irq(u8250_port *up)
{
	unsigned int irq = up->port.irq;
	if (!irq)
		return 0;
	mutex_lock(&hash_mutex);
	u8250_irq_chain *chain = irq_lists[irq & 31];
	while (chain && chain->irq != irq)
		chain = chain->next;
	if (!chain) {
		chain = static_cast<u8250_irq_chain *>(kzalloc(sizeof(*chain), GFP_KERNEL));
		if (!chain) {
			mutex_unlock(&hash_mutex);
			return -ENOMEM;
		}
		spin_lock_init(&chain->lock);
		chain->irq = irq;
		chain->next = irq_lists[irq & 31];
		irq_lists[irq & 31] = chain;
	}
	mutex_unlock(&hash_mutex);

	unsigned long flags;
	spin_lock_irqsave(&chain->lock, flags);
	if (chain->head) {
		list_add(&up->list, chain->head);
		spin_unlock_irqrestore(&chain->lock, flags);
		return 0;
	}
	INIT_LIST_HEAD(&up->list);
	chain->head = &up->list;
	spin_unlock_irqrestore(&chain->lock, flags);
	int ret = request_irq(irq, serial8250_interrupt, up->port.irqflags, up->port.name, chain);
	if (ret < 0) {
		spin_lock_irqsave(&chain->lock, flags);
		chain->head = nullptr;
		spin_unlock_irqrestore(&chain->lock, flags);
	}
	return ret;
}

void univ8250_release_irq(u8250_port *up)
{
	unsigned int irq = up->port.irq;
	if (!irq)
		return;
	mutex_lock(&hash_mutex);
	u8250_irq_chain **pp = &irq_lists[irq & 31];
	while (*pp && (*pp)->irq != irq)
		pp = &(*pp)->next;
	u8250_irq_chain *chain = *pp;
	if (!chain) {
		mutex_unlock(&hash_mutex);
		return;
	}
	bool alone = list_empty(chain->head);
	if (alone)
		(void)free_irq(irq, chain);
	unsigned long flags;
	spin_lock_irqsave(&chain->lock, flags);
	if (alone) {
		chain->head = nullptr;
	} else {
		if (chain->head == &up->list)
			chain->head = up->list.next;
		list_del(&up->list);
	}
	spin_unlock_irqrestore(&chain->lock, flags);
	if (alone) {
		*pp = chain->next;
		kfree(chain);
	}
	mutex_unlock(&hash_mutex);
}

void univ8250_setup_timer(u8250_port *)
{
	// stand-in(drivers/tty/serial/8250): polling of ports without an
	// interrupt and the backup timer of parts that lose THRE.
}

const u8250_core_ops univ8250_driver_ops = {
	.setup_irq = univ8250_setup_irq,
	.release_irq = univ8250_release_irq,
	.setup_timer = univ8250_setup_timer,
};

void serial8250_setup_port(unsigned int index)
{
	u8250_port *up = &serial8250_ports[index];
	up->port.line = index;
	up->port.port_id = index;
	serial8250_init_port(up);
	up->ops = &univ8250_driver_ops;
	serial8250_set_defaults(up);
}

bool isa_ports_set_up;

void serial8250_isa_init_ports(void)
{
	if (isa_ports_set_up)
		return;
	isa_ports_set_up = true;
	if (nr_uarts > UART_NR)
		nr_uarts = UART_NR;
	for (unsigned int i = 0; i < nr_uarts; i++)
		serial8250_setup_port(i);
	for (unsigned int i = 0; i < 4 && i < nr_uarts; i++) {
		u8250_port *up = &serial8250_ports[i];
		uart_port *port = &up->port;
		port->iobase = old_serial_ports[i].iobase;
		port->irq = old_serial_ports[i].irq == 2 ? 9u : old_serial_ports[i].irq;
		port->irqflags = share_irqs ? (u32)IRQR_SHARED : 0u;
		port->uartclk = BASE_BAUD_CLK;
		port->flags = old_serial_ports[i].flags;
		port->hub6 = 0;
		port->regshift = 0;
		port->iotype = UARTIO_PORT;
		serial8250_set_defaults(up);
	}
}

void univ8250_console_write(console *co, const char *s, unsigned int count)
{
	serial8250_console_write(&serial8250_ports[co->index], s, count);
}

int univ8250_console_setup(console *co, char *options)
{
	if (co->index < 0 || co->index >= (int)UART_NR)
		co->index = 0;
	serial8250_isa_init_ports();
	if ((unsigned int)co->index >= nr_uarts) {
		for (unsigned int i = nr_uarts; i <= (unsigned int)co->index; i++)
			serial8250_setup_port(i);
		nr_uarts = co->index + 1;
	}
	uart_port *port = &serial8250_ports[co->index].port;
	port->cons = co;
	int ret = serial8250_console_setup(port, options, false);
	if (ret)
		port->cons = nullptr;
	return ret;
}

int univ8250_console_exit(console *)
{
	return 0;
}

console univ8250_console = {
	.name = "ttyS",
	.write = univ8250_console_write,
	.device = uart_console_device,
	.setup = univ8250_console_setup,
	.exit = univ8250_console_exit,
	.flags = CONSOLE_REPLAY | CONSOLE_ANY_TIME,
	.index = -1,
};

uart_driver serial8250_reg = {
	.owner = nullptr,
	.driver_name = "serial",
	.dev_name = "ttyS",
	.major = 4,
	.minor = 64,
	.nr = UART_NR,
	.cons = &univ8250_console,
};

int __init univ8250_console_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	univ8250_console.data = &serial8250_reg;
	register_console(&univ8250_console);
	return 0;
}
console_initcall(univ8250_console_init);

void serial8250_register_ports(uart_driver *drv)
{
	for (unsigned int i = 0; i < nr_uarts; i++) {
		u8250_port *up = &serial8250_ports[i];
		if (up->port.type == PORT_8250_CIR)
			continue;
		if (skip_txen_test)
			up->port.quirks |= UARTQ_NO_TXEN_TEST;
		(void)uart_add_one_port(drv, &up->port);
	}
}

int __init serial8250_init(void)
{
	if (nr_uarts == 0)
		return -ENODEV;
	serial8250_isa_init_ports();
	pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %s\n", nr_uarts,
		share_irqs ? "enabled" : "disabled");
	int ret = uart_register_driver(&serial8250_reg);
	if (ret)
		return ret;
	// stand-in(drivers/base): the "serial8250" platform device and driver,
	// and the PnP driver; until the device model exists the legacy ports
	// are attached directly.
	serial8250_register_ports(&serial8250_reg);
	return 0;
}
device_initcall(serial8250_init);

} // namespace

u8250_port *serial8250_get_port(int line)
{
	return &serial8250_ports[line];
}
